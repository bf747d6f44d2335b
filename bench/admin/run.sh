#!/usr/bin/env bash
# The administrator inbox of 5,000 tickets: reply arrival to the table painted
# and peak memory over the idle client. $1: build folder.
set -euo pipefail
build=${1:?build folder}
"$build/bin/admin_inbox_bench"
