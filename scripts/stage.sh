#!/usr/bin/env bash
# Runs one stage of a make target and prints its wall time; with STAGE_LOG set, also appends
# "seconds<TAB>name" to that file so that the target can print a table at its end.
# Usage: stage.sh NAME COMMAND [ARG...]
#        stage.sh --begin FILE      (starts FILE; the summary's total counts from here)
#        stage.sh --summary FILE    (the table, and the wall time since --begin)
# Stages that ran side by side (side-by-side.sh) each show their own time, so the total is less
# than the column's sum.
set -uo pipefail
if [ "${1:-}" = "--begin" ]; then
  : >"$2"
  date +%s >"$2.start"
  exit 0
fi
if [ "${1:-}" = "--summary" ]; then
  [ -f "$2" ] || exit 0
  echo "== stage times (wall seconds)"
  awk -F '\t' '{ printf "   %6d  %s\n", $1, $2 }' "$2"
  [ -f "$2.start" ] && printf "   %6d  total\n" $(($(date +%s) - $(cat "$2.start")))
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
