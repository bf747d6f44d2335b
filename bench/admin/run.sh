#!/usr/bin/env bash
# The JSON editor showing and publishing a 10,000-entry catalogue. $1: build folder.
set -euo pipefail
build=${1:?build folder}
QT_QPA_PLATFORM=offscreen OXLE_SERVER_BIN="$build/bin/oxle-library-server" "$build/bin/admin_json_bench"
