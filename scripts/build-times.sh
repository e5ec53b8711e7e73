#!/usr/bin/env bash
# Lists the slowest compile and link steps of a build from its .ninja_log (the last run of each
# output), slowest first. Usage: build-times.sh [BUILD_DIR] [COUNT]   (default build/dev, 25)
set -euo pipefail
dir=${1:-build/dev}
count=${2:-25}
log=$dir/.ninja_log
[ -f "$log" ] || { echo "no $log: build $dir first" >&2; exit 1; }
awk -F '\t' 'NR > 1 { last[$4] = $2 - $1 } END { for (o in last) printf "%8.1f s  %s\n", last[o] / 1000, o }' "$log" |
  sort -rn | head -n "$count"
awk -F '\t' 'NR > 1 { last[$4] = $2 - $1 } END { for (o in last) t += last[o]; printf "%8.1f s  in all (%d steps)\n", t / 1000, length(last) }' "$log"
