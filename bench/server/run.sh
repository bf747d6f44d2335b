#!/usr/bin/env bash
# Load benchmark of oxle-library-server: slow clients, sign-in floods, memory
# under huge names and header floods, and file serving beside nginx, which is
# unpacked from Debian's package into a temporary folder (never installed).
#   bench/server/run.sh [BUILD_DIR] [SECONDS] [PHASES]
# PHASES: some of memory,bodies,slow,hammer,files,small, comma-separated (default all).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
seconds=${2:-10}
phases=${3:-memory,bodies,slow,hammer,files,small}
work=$(mktemp -d /tmp/oxle-server-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# nginx workers may run as another user: they must reach the library folder.
chmod 755 "$work"
server=$(find "$build" -name oxle-library-server -type f -executable | head -1)
bench=$(find "$build" -name server_bench -type f -executable | head -1)
[ -n "$server" ] && [ -n "$bench" ] || { echo "build oxle-library-server and server_bench first" >&2; exit 2; }
( cd "$work" && apt-get download nginx >/dev/null 2>&1 ) || { echo "cannot download the nginx package" >&2; exit 2; }
dpkg -x "$work"/nginx_*.deb "$work/nginx-root"
ulimit -n "$(ulimit -Hn)"
"$bench" "$server" "$work/nginx-root/usr/sbin/nginx" "$work/run" "$seconds" "$phases"
