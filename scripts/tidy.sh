#!/usr/bin/env bash
# Runs clang-tidy 16 with the checks of .clang-tidy over the project's C++
# sources and prints every finding, then their number per directory.
# Usage: scripts/tidy.sh [path-regex]
#   path-regex: the files, relative to the repository root (default: every
#   source file under cmd, internal, libs, tools, tests and bench)
#
# clang-tidy needs clang's view of the flags, so the compile commands come
# from a configure-only clang build directory, $TMX_TIDY_BUILD_DIR
# (build-tidy). Exit status 1 when there is a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${TMX_TIDY_BUILD_DIR:-build-tidy}"
filter="${1:-(cmd|internal|libs|tools|tests|bench)/}"

CC=clang-16 CXX=clang++-16 scripts/setup.sh --tidy "$build_dir" -DTMX_TESTS=ON -DTMX_BENCH=ON \
  >/dev/null

files="^$root/${filter}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# run-clang-tidy runs one clang-tidy per file in parallel and prints each
# file's findings together.
run-clang-tidy-16 -quiet -p "$build_dir" -j "$(nproc)" "$files" >"$out" 2>/dev/null || true
grep -v '^clang-tidy-16 \|^[0-9]* warnings\? generated\|^Suppressed \|^Use -header-filter' "$out" || true

# Each finding once (a header's finding repeats for every file including it).
findings=$(grep -oE "^$root/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.,-]+\]$" "$out" |
  sort -u || true)
if [[ -z $findings ]]; then
  echo "tidy: no findings"
  exit 0
fi
echo "tidy: findings per directory"
sed -E "s|^$root/||; s|/[^/]+:[0-9]+:[0-9]+: .*||" <<<"$findings" | sort | uniq -c | sort -rn
echo "tidy: findings per check"
grep -oE '\[[a-z0-9.,-]+\]$' <<<"$findings" | sort | uniq -c | sort -rn
exit 1
