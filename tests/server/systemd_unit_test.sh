#!/usr/bin/env bash
# The systemd unit: `systemd-analyze verify` finds nothing to say, and its exposure rating is at
# most 2.5. Runs without systemd as PID 1 (a container, CI): verify works on a throwaway root that
# holds the system's own units, the unit and the executable at the place the unit names.
#   systemd_unit_test.sh path/to/quorvane-server.service path/to/QuorvaneServer
set -euo pipefail
unit=$1
executable=$2
limit=2.5

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
name=$(basename "$unit")
target=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd" "$root$(dirname "$target")"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$unit" "$root/etc/systemd/system/$name"
cp "$executable" "$root$target"

failed=0
said=$(systemd-analyze verify --root="$root" "$name" 2>&1) || failed=1
if [ "$failed" -ne 0 ] || [ -n "$said" ]; then
  echo "systemd-analyze verify $name: ${said:-exit code $failed}" >&2
  exit 1
fi
echo "verify: nothing to say"

report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
rating=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$rating" ]; then
  printf '%s\n' "$report" >&2
  echo "no exposure rating in the report above" >&2
  exit 1
fi
echo "exposure: $rating (at most $limit)"
if ! awk -v r="$rating" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then
  printf '%s\n' "$report" | grep '✗' >&2
  echo "exposure $rating is above $limit" >&2
  exit 1
fi
