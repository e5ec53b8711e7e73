#!/usr/bin/env bash
# Runs two stages of `make check` at once: FIRST, a stage that mostly waits (on wine, on a
# browser), in the foreground, and SECOND, a build, beside it at low priority, so that the build
# takes the processor time the first leaves idle and never slows it. The second stage's output is
# held back until the first has ended, so the two never interleave. Each stage is timed by
# stage.sh as usual.
# Usage: side-by-side.sh FIRST_NAME SECOND_NAME FIRST_COMMAND... -- SECOND_COMMAND...
set -uo pipefail
stage="$(dirname "$0")/stage.sh"
first_name=$1
second_name=$2
shift 2
first=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  first+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: side-by-side.sh FIRST_NAME SECOND_NAME FIRST... -- SECOND..." >&2; exit 2; }
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "== $second_name: running beside $first_name, at low priority; its output follows that stage's"
nice -n 15 "$stage" "$second_name" "$@" >"$log" 2>&1 &
second_pid=$!
"$stage" "$first_name" "${first[@]}"
first_status=$?
wait "$second_pid"
second_status=$?
cat "$log"
[ "$first_status" -ne 0 ] && exit "$first_status"
exit "$second_status"
