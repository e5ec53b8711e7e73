#!/usr/bin/env bash
# Runs every benchmark program in BIN_DIR (the *_bench executables) one after the other, then
# idle_bench, draft_bench and load_bench once more against the Windows build's service under wine
# when both are there.
set -euo pipefail
bin_dir=$(realpath "$1")
cd "$(dirname "$0")/.."
shopt -s nullglob
for bench in "$bin_dir"/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done

wine_benches=(idle_bench draft_bench load_bench)
windows_ready=1
if ! { [ -x /usr/lib/wine/wine64 ] || command -v wine >/dev/null; } ||
  [ ! -f build/windows/CMakeCache.txt ]; then
  windows_ready=0
fi
if [ $windows_ready = 1 ]; then
  cmake --build --preset windows --target idle_service >/dev/null
fi
status=0
for bench in "${wine_benches[@]}"; do
  echo "== $bench (the Windows build under wine)"
  if [ $windows_ready = 0 ] || [ ! -x "$bin_dir/$bench" ]; then
    echo "skipped: needs wine, the Windows build (make windows) and $bench"
  else
    "$bin_dir/$bench" --wine scripts/wine-run.sh build/windows/bin/idle_service.exe || status=$?
  fi
done
exit $status
