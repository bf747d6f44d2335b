#!/usr/bin/env bash
# A verified chunked upload to the reference server over loopback, against
# `openssl dgst -sha256` and the pacing floor. Usage: bench/upload/run.sh BUILD_DIR
# UPLOAD_BENCH_MIB (default 1024) sets the file size.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bench="$build/bench/upload_bench"
[ -x "$bench" ] || cmake --build "$build" --target upload_bench
exec "$bench" "${UPLOAD_BENCH_MIB:-1024}"
