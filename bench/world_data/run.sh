#!/usr/bin/env bash
# World data against prismarine-nbt on the same bytes, alternating runs.
# Usage: bench/world_data/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ours="$build/bench/world_data_bench"
work="$build/bench-world-data"
runs=${WORLD_BENCH_RUNS:-5}
[ -x "$ours" ] || cmake --build "$build" --target world_data_bench
mkdir -p "$work"
if [ ! -d "$work/node_modules/prismarine-nbt" ]; then
  echo "installing prismarine-nbt into $work"
  (cd "$work" && npm install --no-audit --no-fund --silent prismarine-nbt >/dev/null)
fi
cp "$here/peer.js" "$work/peer.js"
if [ ! -f "$work/region.mca" ] || [ "$ours" -nt "$work/region.mca" ]; then "$ours" generate "$work"; fi
ver=$(node -e "console.log(require('$work/node_modules/prismarine-nbt/package.json').version)")

value() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A got
for mode in level region; do
  rounds=$([ $mode = level ] && echo 30 || echo 3)
  for ((i = 0; i < runs; i++)); do
    a=$("$ours" $mode "$work/$( [ $mode = level ] && echo level.nbt || echo region.mca)" $rounds)
    b=$(cd "$work" && node peer.js $mode "$( [ $mode = level ] && echo level.nbt || echo region.mca)" $rounds)
    got[$mode-ours]+="$(value "$a" median_ms) "
    got[$mode-peer]+="$(value "$b" median_ms) "
    [ $mode = level ] && got[peak]+="$(value "$a" peak_ratio) "
  done
done

level_bytes=$(stat -c %s "$work/level.nbt")
lo=$(tr ' ' '\n' <<<"${got[level-ours]}" | grep . | median)
lp=$(tr ' ' '\n' <<<"${got[level-peer]}" | grep . | median)
ro=$(tr ' ' '\n' <<<"${got[region-ours]}" | grep . | median)
rp=$(tr ' ' '\n' <<<"${got[region-peer]}" | grep . | median)
pk=$(tr ' ' '\n' <<<"${got[peak]}" | grep . | median)
echo "world_data vs prismarine-nbt $ver (node $(node --version)), medians of $runs alternating runs"
awk -v b="$level_bytes" -v lo="$lo" -v lp="$lp" -v ro="$ro" -v rp="$rp" -v pk="$pk" 'BEGIN {
  printf "(a) level.dat %.2f MiB parse+encode: ours %.3f ms (%.0f MB/s), prismarine-nbt %.3f ms (%.0f MB/s), ratio %.1fx\n",
    b / 1048576, lo, b / 1e3 / lo, lp, b / 1e3 / lp, lp / lo
  printf "    peak memory: %.2fx the document size (goal < 4x): the input once, plus the most bytes held at once\n", pk
  printf "    by every malloc (parse tree, text, output) from the start of parsing to the end of encoding\n"
  printf "(b) region, 1024 zlib chunks inflate+parse+encode: ours %.1f ms (%.0f chunks/s), prismarine-nbt %.1f ms (%.0f chunks/s), ratio %.1fx\n",
    ro, 1024e3 / ro, rp, 1024e3 / rp, rp / ro
}'
