#!/usr/bin/env bash
# "Check files" of a 1 GiB installation, as 50,000 files and as one file,
# against `sha256sum` and `cksum` over the same files, alternating.
# Usage: bench/checkfiles/run.sh BUILD_DIR  (CHECKFILES_ROUNDS, default 5;
# BENCH_TMP, default /var/tmp, holds the 2 GiB of inputs).
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bench="$build/bench/checkfiles_bench"
[ -x "$bench" ] || cmake --build "$build" --target checkfiles_bench
for peer in sha256sum cksum; do
  command -v "$peer" >/dev/null || { echo "missing $peer (Debian: coreutils)" >&2; exit 1; }
done
base=${BENCH_TMP:-/var/tmp}
work=$(mktemp -d "$base/oxle-checkfiles-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" "$work" "${CHECKFILES_ROUNDS:-5}"
uptime
