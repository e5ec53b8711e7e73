#!/bin/sh
# Compiler launcher of the file-local name checks (cmake/batched_sources.cmake): runs the compile
# command it is given with -fsyntax-only, then leaves an empty object file where the command would
# have written one, so that the build sees the check done. Nothing links that object.
set -e
"$@" -fsyntax-only
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then
    : >"$2"
    exit 0
  fi
  shift
done
