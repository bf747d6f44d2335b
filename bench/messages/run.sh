#!/usr/bin/env bash
# The conversation window on a conversation of 500 messages made on the
# reference server: from the reply's arrival to the transcript painted, and
# memory over the idle client. $1: build folder.
set -euo pipefail
build=${1:?build folder}
OXLE_SERVER_BIN=${OXLE_SERVER_BIN:-$build/bin/oxle-library-server} QT_QPA_PLATFORM=offscreen "$build/bin/messages_bench"
