#!/usr/bin/env bash
# Runs a build beside stages of `make check` that mostly wait (the tests, the browser, wine): the
# stages in the foreground as given, and the build at low priority beside them, so that it takes
# the processor time they leave idle and never slows them. The build's output is held back until
# the foreground has ended, so the two never interleave. The build is timed by stage.sh as a stage
# of its own (with STAGE_LOG, into the table).
# Usage: side-by-side.sh BUILD_NAME FOREGROUND_COMMAND... -- BUILD_COMMAND...
set -uo pipefail
stage="$(dirname "$0")/stage.sh"
build_name=$1
shift
foreground=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  foreground+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: side-by-side.sh BUILD_NAME FOREGROUND... -- BUILD..." >&2; exit 2; }
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "== $build_name: running beside the next stages, at low priority; its output follows theirs"
nice -n 15 "$stage" "$build_name" "$@" >"$log" 2>&1 &
build_pid=$!
"${foreground[@]}"
foreground_status=$?
wait "$build_pid"
build_status=$?
cat "$log"
[ "$foreground_status" -ne 0 ] && exit "$foreground_status"
exit "$build_status"
