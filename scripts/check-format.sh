#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format; with --fix, formats them
# in place instead. The sources are the files git tracks (outside a checkout,
# every such file below the source folders).
#
#   bash scripts/check-format.sh          # exit 0 = every file as formatted
#   bash scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(src tests bench fuzz)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
else
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [[ ${#files[@]} -eq 0 ]]; then
  echo "no sources found" >&2
  exit 1
fi

if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
