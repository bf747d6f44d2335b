#!/usr/bin/env bash
# Our download against `curl -o` from the same local server and file,
# alternating and repeated; then the speed limit's accuracy and our peak
# memory. Usage: bench/download/run.sh BUILD_DIR
# DOWNLOAD_BENCH_RUNS (default 5) and DOWNLOAD_BENCH_MIB (default 1024) adjust it.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bench="$build/bench/download_bench"
runs=${DOWNLOAD_BENCH_RUNS:-5}
mib=${DOWNLOAD_BENCH_MIB:-1024}
limit=1048576        # 1,024 KiB/s
limited_mib=6        # about six seconds at the limit
[ -x "$bench" ] || cmake --build "$build" --target download_bench

work=$(mktemp -d "$build/bench-download.XXXXXX")
server_pid=
cleanup() {
  [ -n "${server_in:-}" ] && exec {server_in}>&- || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating a $mib MiB file and a $limited_mib MiB file"
head -c $((mib * 1048576)) /dev/urandom > "$work/big.bin"
head -c $((limited_mib * 1048576)) /dev/urandom > "$work/small.bin"

mkfifo "$work/server.in"
"$bench" serve "$work" < "$work/server.in" > "$work/server.out" &
server_pid=$!
exec {server_in}> "$work/server.in"
until grep -q '^port=' "$work/server.out" 2>/dev/null; do
  kill -0 "$server_pid" || { echo "server did not start"; exit 1; }
  sleep 0.02
done
port=$(sed -n 's/^port=//p' "$work/server.out")
origin="http://127.0.0.1:$port"
big="/api/v2/files?path=downloads%2Fbig.bin"
small="/api/v2/files?path=downloads%2Fsmall.bin"

now() { date +%s.%N; }
value() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours_s="" curl_s="" peaks=""
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  out=$("$bench" fetch "$origin" "$big" "$work/ours.bin")
  t1=$(now)
  cmp -s "$work/ours.bin" "$work/big.bin" || { echo "our download differs from the file"; exit 1; }
  rm -f "$work/ours.bin"
  ours_s+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') "
  peaks+="$(value "$out" peak_kib) "

  t0=$(now)
  curl -sS -o "$work/curl.bin" "$origin$big"
  t1=$(now)
  rm -f "$work/curl.bin"
  curl_s+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') "
done
mo=$(median <<<"$ours_s")
mc=$(median <<<"$curl_s")
peak=$(median <<<"$peaks")
peak_max=$(tr ' ' '\n' <<<"$peaks" | grep . | sort -g | tail -1)

out=$("$bench" fetch "$origin" "$small" "$work/limited.bin" "$limit")
rate=$(value "$out" rate)
job_speed=$(value "$out" job_speed)

echo "download vs $(curl --version | head -1 | cut -d' ' -f1-2), $mib MiB over loopback, medians of $runs alternating runs"
awk -v b=$((mib * 1048576)) -v o="$mo" -v c="$mc" 'BEGIN {
  printf "unthrottled: ours %.3f s (%.2f GB/s), curl -o %.3f s (%.2f GB/s), ratio curl/ours %.2fx\n",
    o, b / o / 1e9, c, b / c / 1e9, c / o }'
awk -v p="$peak" -v m="$peak_max" 'BEGIN {
  printf "peak resident memory of our process: median %.1f MiB, largest %.1f MiB (goal < 32 MiB): %s\n",
    p / 1024, m / 1024, (m < 32 * 1024) ? "ok" : "OVER" }'
awk -v r="$rate" -v j="$job_speed" -v l="$limit" -v n=$((limited_mib * 1048576)) 'BEGIN {
  d = (r - l) / l * 100
  printf "limit %d B/s over %.1f s: measured %.0f B/s (%+.2f%%), job speed %.0f B/s (goal within 2%% of the limit): %s\n",
    l, n / r, r, d, j, (d <= 2 && d >= -2) ? "ok" : "OFF" }'
