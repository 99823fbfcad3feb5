#!/usr/bin/env bash
# The benchmark's own packages: nginx-light as the reference server and wrk as the load generator,
# installed when missing (the dpkg lock is retried, since others share the machine).
set -euo pipefail
missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "setup-nginx: apt-get failed (attempt $attempt), retrying" >&2
  sleep 15
done
exit 1
