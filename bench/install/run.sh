#!/usr/bin/env bash
# Package hash check and extraction, side by side with the usual tools:
#   verify of a 1 GiB file   vs  openssl dgst -sha256, sha256sum
#   extract (a) one 1 GiB stored member, (b) one 1 GiB deflated member,
#           (c) 50,000 small files            vs  bsdtar -xf, unzip -q
# Runs alternate, with the order of ours and the peers reversed every other
# round, repeat REPEATS times (default 5), and the medians, the ratios, our peak
# memory and the machine's load are printed. Usage: run.sh BUILD_FOLDER
set -euo pipefail
build=${1:?usage: run.sh BUILD_FOLDER}
tool=$build/bin/oxle-package
inputs=$build/bench/oxle-install-bench-inputs
repeats=${REPEATS:-5}
for program in "$tool" "$inputs"; do
  [ -x "$program" ] || { echo "missing $program: build the oxle-package and oxle-install-bench-inputs targets" >&2; exit 1; }
done
for peer in bsdtar unzip openssl sha256sum /usr/bin/time; do
  command -v "$peer" >/dev/null || { echo "missing $peer (Debian: libarchive-tools, unzip, openssl, coreutils, time)" >&2; exit 1; }
done

# About 2.7 GiB of packages plus one extracted copy at a time.
base=${BENCH_TMP:-/var/tmp}
free_kib=$(df -Pk "$base" | awk 'NR==2 {print $4}')
if [ "$free_kib" -lt $((6 * 1024 * 1024)) ]; then
  echo "need 6 GiB free under $base (set BENCH_TMP)" >&2
  exit 1
fi
work=$(mktemp -d "$base/oxle-install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating packages in $work ..."
"$inputs" "$work"
expected=$(sha256sum "$work/stored.zip" | cut -d' ' -f1)

results=$work/results
: > "$results"
# measure NAME COMMAND...: wall seconds and peak resident KiB of one run, after the
# previous run's dirty pages are on disk so no run pays for another.
measure() {
  local name=$1
  shift
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null
  echo "$name $(cat "$work/time")" >> "$results"
}
fresh() { rm -rf "$work/out"; mkdir "$work/out"; }

load_before=$(uptime)
# one_run CASE WHO: one measured run of WHO (ours, or a peer) on CASE.
one_run() {
  case "$1.$2" in
    verify.ours) measure verify.ours "$tool" verify "$work/stored.zip" "$expected" ;;
    verify.openssl) measure verify.openssl openssl dgst -sha256 "$work/stored.zip" ;;
    verify.sha256sum) measure verify.sha256sum sha256sum "$work/stored.zip" ;;
    *.ours) fresh; measure "$1.ours" "$tool" extract "$work/$1.zip" "$work/out" ;;
    *.bsdtar) fresh; measure "$1.bsdtar" bsdtar -xf "$work/$1.zip" -C "$work/out" ;;
    *.unzip) fresh; measure "$1.unzip" unzip -q "$work/$1.zip" -d "$work/out" ;;
  esac
}
for round in $(seq "$repeats"); do
  echo "round $round of $repeats ..."
  if [ $((round % 2)) -eq 1 ]; then
    order_verify="ours openssl sha256sum"; order_extract="ours bsdtar unzip"
  else
    order_verify="sha256sum openssl ours"; order_extract="unzip bsdtar ours"
  fi
  for who in $order_verify; do one_run verify "$who"; done
  for package in stored deflated small; do
    for who in $order_extract; do one_run "$package" "$who"; done
  done
  rm -rf "$work/out"
done

median() {  # median of field $2 for rows named $1
  awk -v name="$1" -v field="$2" '$1 == name {print $field}' "$results" | sort -g |
    awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo
echo "load before: $load_before"
echo "load after:  $(uptime)"
echo "medians of $repeats runs (wall seconds; ratio = peer time / our time, above 1 means we are faster)"
printf '%-22s %9s %9s %9s %10s %10s %14s\n' case ours peer1 peer2 ratio1 ratio2 "ours peak MiB"
row() {  # row LABEL CASE PEER1 PEER2
  local ours p1 p2 mem
  ours=$(median "$2.ours" 2); p1=$(median "$2.$3" 2); p2=$(median "$2.$4" 2)
  mem=$(median "$2.ours" 3)
  awk -v l="$1" -v o="$ours" -v a="$p1" -v b="$p2" -v m="$mem" -v n1="$3" -v n2="$4" 'BEGIN {
    printf "%-22s %9.2f %9.2f %9.2f %10.2f %10.2f %14.1f   (peer1 %s, peer2 %s)\n", l, o, a, b, a / o, b / o, m / 1024, n1, n2 }'
}
row "verify 1 GiB" verify openssl sha256sum
row "extract 1 GiB stored" stored bsdtar unzip
row "extract 1 GiB deflated" deflated bsdtar unzip
row "extract 50,000 files" small bsdtar unzip
ours_verify=$(median verify.ours 2)
awk -v t="$ours_verify" 'BEGIN { printf "verify throughput: %.2f GB/s\n", 1.073741824 / t }'
