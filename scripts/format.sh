#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format 16 and .clang-format.
# Usage: scripts/format.sh [--check]
#   --check  changes nothing; lists the files that are not formatted and
#            exits 1 when there is one
# Hand-laid tables keep their layout between "clang-format off" and
# "clang-format on" comments.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == --check ]]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format-16 --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if ((${#bad[@]} > 0)); then
    printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
  exit 0
fi
clang-format-16 -i "${files[@]}"
