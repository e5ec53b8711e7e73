#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each for SECONDS seconds
# (default 20). Corpora live in build/fuzz/corpus/<target> and are seeded from the form fixtures.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build="$root/build/fuzz"
# Through the compiler cache the other builds share (the Makefile's settings), so that a fresh clone
# reuses the objects of an earlier one.
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

seed_multipart="$build/corpus/multipart_fuzz"
seed_header="$build/corpus/mime_header_fuzz"
seed_form="$build/corpus/draft_form_fuzz"
seed_blocks="$build/corpus/multipart_blocks_fuzz"
mkdir -p "$seed_multipart" "$seed_header" "$seed_form" "$seed_blocks"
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
  cp "$seed_multipart/$name" "$seed_form/$name"
  # The block target's input begins with the byte that seeds its block sizes.
  { printf 'k'; cat "$seed_multipart/$name"; } > "$seed_blocks/$name"
done

# Seeds of the other targets: request targets, login-sync bodies, Hikoon answers (status byte
# first).
seed() { mkdir -p "$build/corpus/$1"; printf '%b' "$3" > "$build/corpus/$1/seed-$2"; }
seed target_fuzz 1 '/health'
seed target_fuzz 2 '//health;x?a=1#f'
seed target_fuzz 3 'http://127.0.0.1:8765/artist-search?name=%E4%B8%AD+x&name=2&=v&k'
seed cookie_push_fuzz 1 '{"other": 1, "cookie": " a=b; c=d \\t"}'
seed cookie_push_fuzz 2 '{"cookie": ["a=b", 1.5, null, {"k": "v\\u0001"}]}'
seed cookie_push_fuzz 3 '["a=b"]'
seed hikoon_json_fuzz 1 '\x00{"code": 0, "status": 0, "message": "ok", "data": {"list": [{"id": 3, "n": 1.5e-7}]}}'
seed hikoon_json_fuzz 2 '\x80{"code": 401, "status": 401, "message": "\\u4e2d\\ud83c\\udfb5", "data": null}'
# An answer nested deeper than the reader takes, which fails with its own message.
# A release whose picks confirm both performers, one with a nested record.
seed draft_form_fuzz 1 'multipart/form-data; boundary=b\n--b\r\nContent-Disposition: form-data; name="songName"\r\n\r\n晴天\r\n--b\r\nContent-Disposition: form-data; name="artist"\r\n\r\n林夕，周深\r\n--b\r\nContent-Disposition: form-data; name="selectedArtists"\r\n\r\n[{"requested_name": "林夕", "singer_id": 10086}, {"requested_name": " 周深 ", "singer_id": "7", "extra": {"a": [1.5, null]}}]\r\n--b\r\nContent-Disposition: form-data; name="audio"; filename="a.wav"\r\n\r\nRIFF\r\n--b--\r\n'
seed hikoon_json_fuzz 3 "\\x5b$(printf '[%.0s' $(seq 1 279))\"#&\":"

# The largest input of each target. The JSON readers bound nesting depth, so the JSON targets
# take inputs as large as the others.
max_len=65536

# A unit is a hang after 60 s: every input runs in well under a second, and a shorter limit
# reports a busy or paused machine as a hang.
# FUZZ_JOBS=N runs N targets at a time, each for SECONDS (make fuzz-smoke runs one per core);
# FUZZ_PARALLEL=1 runs all of them side by side. Side by side, each target's output goes to
# build/fuzz/logs/<target>.log and its last lines are printed once all have ended. By default the
# targets run one after the other.
targets=(multipart_fuzz multipart_blocks_fuzz mime_header_fuzz target_fuzz cookie_push_fuzz
         hikoon_json_fuzz draft_form_fuzz)
run_target() {
  local target=$1
  mkdir -p "$build/artifacts/$target" "$build/corpus/$target"
  (cd "$build" && "./$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
     "$build/corpus/$target" 2>&1)
}

jobs=${FUZZ_JOBS:-1}
[[ ${FUZZ_PARALLEL:-0} == 1 ]] && jobs=${#targets[@]}
if ((jobs > 1)); then
  mkdir -p "$build/logs"
  declare -A pid_of
  status=0
  for target in "${targets[@]}"; do
    # At most `jobs` running: wait for one to end before starting the next.
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || status=1; done
    run_target "$target" > "$build/logs/$target.log" &
    pid_of[$target]=$!
  done
  for target in "${targets[@]}"; do
    wait "${pid_of[$target]}" 2>/dev/null || [[ $? == 127 ]] || status=1
  done
  for target in "${targets[@]}"; do
    echo "== $target (${seconds}s)"
    tail -n 12 "$build/logs/$target.log"
  done
  exit "$status"
fi

for target in "${targets[@]}"; do
  echo "== $target (${seconds}s)"
  run_target "$target" | tail -n 12
  # libFuzzer exits non-zero on a finding; pipefail carries it out.
done
