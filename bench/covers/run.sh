#!/usr/bin/env bash
# Decode + Lanczos fit of a 4000x3000 JPEG into the 200x296 cover box: the
# client's fit_cover against Pillow (ImageOps.pad with LANCZOS), with and
# without Pillow's draft mode, alternated in one run. $1: build folder.
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
# Pillow comes from the system's Python (python3-pil).
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" "$here/pillow_fit.py" make "$work/photo.jpg"
echo "test photo: 4000x3000 JPEG, $(stat -c %s "$work/photo.jpg") bytes"

rounds=${COVER_BENCH_ROUNDS:-7}
per_round=${COVER_BENCH_ITERATIONS:-5}
for _ in $(seq "$rounds"); do
    "$build/bin/cover_bench" "$work/photo.jpg" "$per_round" "$work/ours.png" >> "$work/ours.txt"
    "$py" "$here/pillow_fit.py" fit "$work/photo.jpg" "$per_round" full "$work/pillow.png" >> "$work/pillow.txt"
    "$py" "$here/pillow_fit.py" fit "$work/photo.jpg" "$per_round" draft "$work/draft.png" >> "$work/draft.txt"
done

"$py" - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
def median(name):
    with open(f"{work}/{name}.txt") as f:
        return statistics.median(float(line) for line in f if line.strip())
ours, pillow, draft = median("ours"), median("pillow"), median("draft")
print(f"client fit_cover (DCT-scaled decode + pixman Lanczos-3): {ours:8.2f} ms")
print(f"Pillow ImageOps.pad LANCZOS, full decode:               {pillow:8.2f} ms   ratio Pillow/client {pillow / ours:5.2f}")
print(f"Pillow ImageOps.pad LANCZOS, draft decode:              {draft:8.2f} ms   ratio Pillow/client {draft / ours:5.2f}")
PY
echo "mean absolute difference per channel, client vs Pillow full: $("$py" "$here/pillow_fit.py" compare "$work/ours.png" "$work/pillow.png")"
echo "mean absolute difference per channel, client vs Pillow draft: $("$py" "$here/pillow_fit.py" compare "$work/ours.png" "$work/draft.png")"
