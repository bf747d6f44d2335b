#!/usr/bin/env bash
# Starts the reference library server with its demo library on
# http://127.0.0.1:8097 (data in build/demo/server) and prints how to reach
# it and the demo accounts. Stop it with Ctrl+C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${OXLE_BIN:-$top/build/bin}
data=$top/build/demo/server
listen=127.0.0.1:8097
mkdir -p "$data"

# The server's standard output comes through fd 3; its request log goes to stderr.
exec 3< <(exec "$bin/oxle-library-server" --data "$data" --demo --listen "$listen")
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT INT TERM

origin=
while IFS= read -r line <&3; do
  case $line in
    "listening on "*) origin=${line#listening on }; break ;;
    "demo member:"* | "demo administrator:"* | "demo join code:"*) ;;  # printed from the file below
    *) echo "$line" ;;
  esac
done
if [ -z "$origin" ]; then
  echo "The server did not start." >&2
  exit 1
fi

echo
echo "Oxle demo library server: $origin"
echo "Sign in with one of these (saved in $data/demo-accounts.txt):"
sed 's/^/  /' "$data/demo-accounts.txt"
echo "The join code creates one new member account."
echo

# Further demo parts (such as the desktop client) start here, once the server is ready.

cat <&3 || true
wait "$server_pid"
