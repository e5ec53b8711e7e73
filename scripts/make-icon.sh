#!/usr/bin/env bash
# Renders the program's icon (an SVG) into a Windows .ico with every size the shell asks for:
# 16-48 for lists, title bars and the taskbar at 100-300 %, 256 for Explorer's large views.
# Run by the Windows build (src/launcher/CMakeLists.txt). Usage: make-icon.sh icon.svg out.ico
set -euo pipefail
svg=$1
ico=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=()
for size in 16 20 24 32 40 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  frames+=("$work/$size.png")
done
convert "${frames[@]}" "$work/icon.ico"
mv "$work/icon.ico" "$ico"
