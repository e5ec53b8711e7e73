#!/usr/bin/env bash
# Runs a cross-built Windows program under wine: CMake's CMAKE_CROSSCOMPILING_EMULATOR for the
# windows preset. The wine prefix lives in the build tree, beside bin/ (build/windows/wine), and
# is booted once by the first program that needs it. Usage: wine-run.sh program.exe [args...]
set -euo pipefail

program="$1"
shift
build_dir="$(cd "$(dirname "$program")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$build_dir/wine}"
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

source "$(dirname "$0")/wine-prefix.sh"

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
