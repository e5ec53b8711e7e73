#!/usr/bin/env bash
# Runs a cross-built Windows program under wine: CMake's CMAKE_CROSSCOMPILING_EMULATOR for the
# windows preset. The wine prefix lives in the build tree, beside bin/ (build/windows/wine), and
# is booted once by the first program that needs it. Usage: wine-run.sh program.exe [args...]
set -euo pipefail

program="$1"
shift
build_dir="$(cd "$(dirname "$program")/.." && pwd)"
source "$(dirname "$0")/lib/wine.sh"
use_wine_prefix "${WINEPREFIX:-$build_dir/wine}"

if [ ! -f "$WINEPREFIX/$wine_prefix_marker" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/$wine_prefix_marker" ]; then
      boot_wine_prefix
      touch "$WINEPREFIX/$wine_prefix_marker"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

exec "$wine_loader" "$program" "$@"
