#!/usr/bin/env bash
# Runs every benchmark program in BIN_DIR (the *_bench executables) one after the other.
set -euo pipefail
bin_dir=$1
shopt -s nullglob
for bench in "$bin_dir"/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
