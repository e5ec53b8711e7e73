#!/usr/bin/env bash
# The libraries' dependency rule, checked on their sources: a file of src/<folder> includes
# headers only from its own folder and the folders below it,
#   launcher -> service -> drafts -> hikoon -> platform, common
# (common includes nothing of ours but common), never from sim/ or tests/, plus the generated
# headers under norta/. Prints every include in the way and fails when there is one.
# Usage: check-layering.sh [SOURCE_ROOT]   (the tree's root; this script's parent by default)
# Run by ctest as `layering`.
set -euo pipefail
root=${1:-$(dirname "$0")/..}

allowed_for() {
  case $1 in
    common) echo "common" ;;
    platform) echo "platform common" ;;
    hikoon) echo "hikoon platform common" ;;
    drafts) echo "drafts hikoon platform common" ;;
    service) echo "service drafts hikoon platform common" ;;
    launcher) echo "launcher service drafts hikoon platform common" ;;
    *) return 1 ;;
  esac
}

# The first folder of every path a source could include of ours, besides norta/ (generated).
ours="common|platform|hikoon|drafts|service|launcher|sim|tests|bench|fuzz"

faults=0
for dir in "$root"/src/*/; do
  library=$(basename "$dir")
  if ! allowed=$(allowed_for "$library"); then
    echo "src/$library: a folder the layering rule does not know; add it to $0" >&2
    faults=$((faults + 1))
    continue
  fi
  while IFS=: read -r file line text; do
    [[ $text =~ include[[:space:]]*[\"\<]([^\">]*) ]] || continue
    target=${BASH_REMATCH[1]}
    # A path relative to the including file (no folder, or ../) is resolved from that file.
    case $target in
      ../* | ./*)
        resolved=$(realpath -m --relative-to="$root/src" "$(dirname "$file")/$target")
        ;;
      */*) resolved=$target ;;
      *) continue ;;
    esac
    top=${resolved%%/*}
    [[ $top =~ ^($ours)$ ]] || [[ $resolved == ../* ]] || continue
    if [[ " $allowed " != *" $top "* ]]; then
      echo "${file#"$root"/}:$line: src/$library includes \"$target\"," \
        "outside what it may use ($allowed)" >&2
      faults=$((faults + 1))
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$dir" || true)
done

if [ "$faults" -ne 0 ]; then
  echo "layering: $faults include(s) against the dependency rule" >&2
  exit 1
fi
echo "layering: every include of src/ follows the dependency rule"
