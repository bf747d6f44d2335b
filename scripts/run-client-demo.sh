#!/usr/bin/env bash
# Starts the reference server with its demo library on 127.0.0.1:8097, then the
# client on a data folder of its own under the build tree that already points
# at that server. The server stops when the client exits.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OXLE_BUILD_DIR:-$top/build}
bin=$build/bin
origin=http://127.0.0.1:8097
server_data=$build/demo/server
client_data=$build/demo/client-data

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the client window cannot open."
    echo "Run it under a virtual X server instead:  xvfb-run make run"
    exit 1
fi

if [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; then
    cmake --build "$build" --target oxle-library oxle-library-server
fi

mkdir -p "$server_data" "$client_data/OxleGameLibraryV2"
settings=$client_data/OxleGameLibraryV2/settings.json
python3 - "$settings" "$origin" <<'PY'
import json, os, sys
path, origin = sys.argv[1], sys.argv[2]
settings = {}
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
settings["origin"] = origin
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump(settings, f, indent=2, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY

server_log=$build/demo/server.log
"$bin/oxle-library-server" --data "$server_data" --demo --listen 127.0.0.1:8097 >"$server_log" 2>&1 &
server_pid=$!
stop_server() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
trap stop_server EXIT

for _ in $(seq 1 300); do
    grep -q "^listening on " "$server_log" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "The reference server did not start:"; cat "$server_log"; exit 1
    fi
    sleep 0.1
done
grep -q "^listening on " "$server_log" || { echo "The reference server did not answer in time:"; cat "$server_log"; exit 1; }

echo "Reference server: $origin (data in $server_data, log in $server_log)"
if [ -f "$server_data/demo-accounts.txt" ]; then
    sed 's/^/  /' "$server_data/demo-accounts.txt"
fi
echo "Client data folder: $client_data/OxleGameLibraryV2"

set +e
XDG_DATA_HOME=$client_data "$bin/oxle-library"
code=$?
set -e
exit $code
