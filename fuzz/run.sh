#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each for SECONDS seconds
# (default 20). Corpora live in build/fuzz/corpus/<target> and are seeded from the form fixtures.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build="$root/build/fuzz"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

seed_multipart="$build/corpus/multipart_fuzz"
seed_header="$build/corpus/mime_header_fuzz"
mkdir -p "$seed_multipart" "$seed_header"
for fixture in "$root"/tests/data/multipart/*.http; do
  # Seeds in the targets' formats: the Content-Type value, a line end and the body; a header block.
  name=$(basename "$fixture")
  head_bytes=0
  while IFS= read -r line && [[ $line != $'\r' ]]; do
    head_bytes=$((head_bytes + ${#line} + 1))
  done < "$fixture"
  { grep -a -m 1 -i '^content-type:' "$fixture" | sed -e 's/^[^:]*: *//' | tr -d '\r'
    tail -c "+$((head_bytes + 3))" "$fixture"; } > "$seed_multipart/$name"
  tail -c "+$((head_bytes + 3))" "$fixture" | head -c 400 > "$seed_header/$name"
done

for target in multipart_fuzz mime_header_fuzz; do
  echo "== $target (${seconds}s)"
  mkdir -p "$build/artifacts/$target"
  (cd "$build" && "./$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
     "$build/corpus/$target" 2>&1 | tail -n 12)
  # libFuzzer exits non-zero on a finding; pipefail carries it out.
done
