#!/usr/bin/env bash
# Runs the server in the foreground on this machine until Ctrl-C: installs the packages, builds the
# release executable, and prepares its working folder (default build/run, or the first argument):
#   QuorvaneServer          the executable; it works in its own folder
#   Config/global.qvglb     web-server settings, written only when missing: 127.0.0.1, HTTPS 8443,
#                           HTTP 8080, so that no privilege is needed (QV_IP, QV_HTTPS_PORT and
#                           QV_HTTP_PORT choose others for a new file)
#   Config/project.qvprj    the simulated network; the server creates it empty
#   Logs/                   ServiceLog.txt and CommunicationsLog.db
#   TLS/cert.pem, key.pem   a self-signed pair, made only when either is missing
#   WebApp/                 static files; no browser application ships, only a placeholder page
set -euo pipefail
usage() {
  cat <<'TEXT'
Usage: scripts/run.sh [FOLDER]
       scripts/run.sh --help

Installs the packages, builds the release executable, prepares FOLDER (default build/run in the
repository; a relative FOLDER is taken from the current directory) with the executable, Config,
Logs, WebApp and a self-signed certificate in TLS, and runs the server there in the foreground
until Ctrl-C. A new Config/global.qvglb listens on 127.0.0.1 with HTTPS 8443 and HTTP 8080;
QV_IP, QV_HTTPS_PORT and QV_HTTP_PORT choose other values for a new file. An existing file is
kept as it is.
TEXT
}
case "${1:-}" in
  --help) usage; exit 0 ;;
  -*) echo "run: \"$1\" is no folder name (a folder may not begin with \"-\"; see --help)" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "run: one folder at most (see --help)" >&2
  exit 2
fi
# A relative folder is the caller's, not the repository's.
folder=${1:-}
if [ -n "$folder" ] && [ "${folder#/}" = "$folder" ]; then
  folder=$(pwd)/$folder
fi
cd "$(dirname "$0")/.."
root=$(pwd)
folder=${folder:-$root/build/run}

scripts/install-deps.sh

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --target QuorvaneServer --parallel "$(nproc)"

mkdir -p "$folder/Config" "$folder/Logs" "$folder/WebApp" "$folder/TLS"
folder=$(cd "$folder" && pwd)

# Copied beside its files, since the service works in the folder of its executable. A copy and a
# rename, so that a server still running from the old file is not disturbed.
cp "$root/build/release/server/QuorvaneServer" "$folder/.QuorvaneServer.new"
mv -f "$folder/.QuorvaneServer.new" "$folder/QuorvaneServer"

if [ ! -e "$folder/WebApp/index.html" ]; then
  cat > "$folder/WebApp/index.html" <<'HTML'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvane Server</title></head>
<body><h1>Quorvane Server</h1>
<p>No browser application ships with this build. Use the REST API under /api/ (see README.md).</p>
</body></html>
HTML
fi

if [ ! -s "$folder/TLS/cert.pem" ] || [ ! -s "$folder/TLS/key.pem" ]; then
  echo "run: making a self-signed certificate in $folder/TLS"
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$folder/TLS/key.pem" -out "$folder/TLS/cert.pem" 2>/dev/null)
fi

ip=${QV_IP:-127.0.0.1}
https_port=${QV_HTTPS_PORT:-8443}
http_port=${QV_HTTP_PORT:-8080}
if [ ! -e "$folder/Config/global.qvglb" ]; then
  # The layout the server itself writes.
  cat > "$folder/Config/global.qvglb" <<JSON
{
    "children" : {
        "webServerThread" : {
            "self" : {
                "ipAddress" : "$ip",
                "portHTTPS" : $https_port,
                "portHTTP" : $http_port,
                "tlsCertPath" : "./TLS/cert.pem",
                "tlsKeyPath" : "./TLS/key.pem"
            }
        }
    }
}
JSON
else
  echo "run: keeping $folder/Config/global.qvglb"
fi

# What the file says, kept or new, for the message below.
setting() { sed -n "s/.*\"$1\" *: *\"\{0,1\}\([^\",]*\).*/\\1/p" "$folder/Config/global.qvglb" | head -n 1; }
ip=$(setting ipAddress)
https_port=$(setting portHTTPS)
http_port=$(setting portHTTP)
{ [ -z "$ip" ] || [ "$ip" = "0.0.0.0" ]; } && ip=127.0.0.1
# The server runs on without a listener it cannot open (it reports it and tries again), so a
# second one on the same ports would seem to start while every request still reaches the first.
for port in "$https_port" "$http_port"; do
  if timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$ip" "$port" 2>/dev/null; then
    echo "run: $ip:$port is already in use (is a server still running? pgrep -a QuorvaneServer)" >&2
    exit 1
  fi
done
echo "run: serving from $folder (REST API: https://$ip:$https_port/api/version); Ctrl-C stops"
cd "$folder"
exec ./QuorvaneServer
