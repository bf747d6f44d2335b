#!/usr/bin/env bash
# Client start-up time and peak memory against a bare Qt window, and the
# latency of a posted event against a queued invocation, and the details window
# with a long description against a plain label. $1: build folder.
set -euo pipefail
build=${1:?build folder}
"$build/bin/client_startup_bench"
"$build/bin/client_events_bench"
"$build/bin/client_details_bench"
