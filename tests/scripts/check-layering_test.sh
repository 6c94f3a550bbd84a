#!/usr/bin/env bash
# The layer map part of scripts/check-layering.sh: each case runs the check
# with --map on the repository's docs/ARCHITECTURE.md after one edit, and
# expects its exit status and a line of its output (the unchanged map with
# the whole check, the edits with --map-only, which leaves the include graph
# out). A map that leaves out a
# source folder (top, nested library, or a sub-folder of a library), names a
# folder that holds no sources, names one twice, gives another rank or
# library, has no layer table or does not exist fails; the map as it is
# passes.
#
#   bash tests/scripts/check-layering_test.sh     # exit 0 = every case held
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-layering.sh
real=$root/docs/ARCHITECTURE.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# run_case NAME STATUS TEXT MAP [OPTION...]: the check on MAP must end with
# STATUS and print a line holding TEXT.
run_case() {
  local name=$1 want=$2 text=$3 map=$4 out got=0
  shift 4
  out=$(bash "$check" --map "$map" "$@" 2>&1) || got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED $name: status $got (expected $want), expected a line with: $text"
    sed 's/^/    /' <<<"$out"
    failed=1
  else
    echo "ok $name"
  fi
}
# edited NAME SED: the real map edited by the sed script SED.
edited() {
  sed -e "$2" "$real" >"$work/$1.md"
  echo "$work/$1.md"
}

run_case unchanged 0 "layer map agree" "$real"
run_case top_folder_missing 1 "src/procstats/ holds sources but has no row" \
  "$(edited top_folder_missing '/^| [0-9]* | `src\/procstats\/` |/d')" --map-only
run_case nested_library_missing 1 "src/services/ftpd/ holds sources but has no row" \
  "$(edited nested_library_missing '/^| [0-9]* | `src\/services\/ftpd\/` |/d')" --map-only
run_case library_subfolder_missing 1 "src/base/logging/ holds sources but has no row" \
  "$(edited library_subfolder_missing '/^| [0-9]* | `src\/base\/logging\/` |/d')" --map-only
run_case names_folder_without_sources 1 "names src/nosuch/, which holds no sources" \
  "$(edited names_folder_without_sources '$a | 1 | `src/nosuch/` | kv_nosuch | nothing |')" --map-only
run_case names_folder_twice 1 "names src/db/ twice" \
  "$(edited names_folder_twice '/^| [0-9]* | `src\/db\/` |/p')" --map-only
run_case wrong_rank 1 "gives src/console/ rank 2, the layering has 3" \
  "$(edited wrong_rank 's/^| 3 | `src\/console\/` |/| 2 | `src\/console\/` |/')" --map-only
run_case wrong_library 1 "gives src/services/ftpd/ library kv_services, CMakeLists.txt has kv_ftpd" \
  "$(edited wrong_library 's/^\(| [0-9]* | `src\/services\/ftpd\/` |\) kv_ftpd |/\1 kv_services |/')" --map-only
run_case no_table 1 "has no layer table" "$(edited no_table '/^| [0-9]* | `src\//d')" --map-only
run_case map_missing 1 "does not exist" "$work/nothing-here.md" --map-only

exit "$failed"
