#!/usr/bin/env bash
# Runs every benchmark program in BIN_DIR (the *_bench executables) one after the other, then
# idle_bench once more against the Windows build's service under wine when both are there.
set -euo pipefail
bin_dir=$(realpath "$1")
cd "$(dirname "$0")/.."
shopt -s nullglob
for bench in "$bin_dir"/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done

echo "== idle_bench (the Windows build under wine)"
if ! { [ -x /usr/lib/wine/wine64 ] || command -v wine >/dev/null; } ||
  [ ! -f build/windows/CMakeCache.txt ] || [ ! -x "$bin_dir/idle_bench" ]; then
  echo "skipped: needs wine, the Windows build (make windows) and idle_bench"
else
  cmake --build --preset windows --target idle_service >/dev/null
  "$bin_dir/idle_bench" --wine scripts/wine-run.sh build/windows/bin/idle_service.exe
fi
