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

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader="$(command -v wine64 || command -v wine)"

if [ ! -f "$WINEPREFIX/.norta-booted" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.norta-booted" ]; then
      "$loader" wineboot --init >/dev/null 2>&1
      "${loader%64}server" -w 2>/dev/null || wineserver -w 2>/dev/null || true
      touch "$WINEPREFIX/.norta-booted"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

exec "$loader" "$program" "$@"
