#!/usr/bin/env bash
# The catalogue editor against the reference server with a published
# catalogue of 10,000 entries: opening, searching, publishing and memory,
# against the goals. $1: build folder.
set -euo pipefail
build=${1:?build folder}
cat /proc/loadavg
QT_QPA_PLATFORM=offscreen "$build/bin/catalog_bench"
