#!/usr/bin/env bash
# Runs every benchmark: each folder under bench/ with a run.sh is given the build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
status=0
for run in "$top"/bench/*/run.sh; do
  [ -f "$run" ] || continue
  echo "== $(basename "$(dirname "$run")")"
  bash "$run" "$build" || status=1
done
exit $status
