#!/usr/bin/env bash
# Starts the reference server with its demo library (and, once built, the client).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
data=$top/build/demo/server
mkdir -p "$data"
echo "Starting the reference library server on http://127.0.0.1:8097 (data in $data)"
exec "$bin/oxle-library-server" --data "$data" --demo --listen 127.0.0.1:8097
