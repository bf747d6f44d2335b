#!/usr/bin/env bash
# The JSON editor showing and publishing a 10,000-entry catalogue (each client
# a fresh child process, its own peak memory read by the kernel), then the
# administrator inbox of 5,000 tickets (reply arrival to the table painted and
# peak memory over the idle client). $1: build folder.
set -euo pipefail
build=${1:?build folder}
QT_QPA_PLATFORM=offscreen OXLE_SERVER_BIN="$build/bin/oxle-library-server" "$build/bin/admin_json_bench"
"$build/bin/admin_inbox_bench"
