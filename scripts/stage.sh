#!/usr/bin/env bash
# Runs one stage of a make target and prints its wall time; with STAGE_LOG set, also appends
# "seconds<TAB>name" to that file so that the target can print a table at its end.
# Usage: stage.sh NAME COMMAND [ARG...]     stage.sh --summary FILE
set -uo pipefail
if [ "${1:-}" = "--summary" ]; then
  [ -f "$2" ] || exit 0
  echo "== stage times (wall seconds)"
  awk -F '\t' '{ printf "   %6d  %s\n", $1, $2; total += $1 } END { printf "   %6d  total\n", total }' "$2"
  exit 0
fi
name=$1
shift
start=$(date +%s)
echo "== $name"
"$@"
status=$?
seconds=$(($(date +%s) - start))
if [ "$status" -eq 0 ]; then
  echo "== $name: ${seconds} s"
else
  echo "== $name: failed (exit $status) after ${seconds} s"
fi
[ -n "${STAGE_LOG:-}" ] && printf '%s\t%s\n' "$seconds" "$name" >>"$STAGE_LOG"
exit "$status"
