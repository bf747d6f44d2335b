#!/usr/bin/env bash
# The client's growth for each large reply against its size on the wire, each
# case a fresh client process reading its own VmHWM and VmRSS. $1: build folder.
set -euo pipefail
build=${1:?build folder}
QT_QPA_PLATFORM=offscreen OXLE_SERVER_BIN="$build/bin/oxle-library-server" "$build/bin/reply_memory_bench"
