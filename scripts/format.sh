#!/usr/bin/env bash
# Lays out every C++ file of the project as .clang-format says (`make format`), or with --check lists
# the files that differ and fails (`make format-check`, run by CI). Only files git knows are read, so
# build folders never count.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "$mode" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf '%s\n' "${bad[@]}" >&2
    echo "${#bad[@]} file(s) above are not laid out as .clang-format says: run make format." >&2
    exit 1
  fi
  echo "All ${#files[@]} C++ files are laid out as .clang-format says."
else
  clang-format -i "${files[@]}"
fi
