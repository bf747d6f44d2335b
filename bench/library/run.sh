#!/usr/bin/env bash
# The library view on a generated catalogue of 10,000 entries: filtering,
# entering the section, memory and scrolling, against the goals. $1: build folder.
set -euo pipefail
build=${1:?build folder}
QT_QPA_PLATFORM=offscreen "$build/bin/library_bench"
