#!/usr/bin/env bash
# Client start-up time and peak memory against a bare Qt window. $1: build folder.
set -euo pipefail
build=${1:?build folder}
"$build/bin/client_startup_bench"
