#!/usr/bin/env bash
# Sets up everything, builds, starts the test brokers and runs every test.
# Usage: scripts/test.sh [--full] [ctest args...]
#
# --full (what .ci/run runs, and the default under CI=true) adds, each in a
# build directory of its own and with the same brokers:
#   build-tsa   the tree built by clang with its thread-safety analysis as errors
#   build-fuzz  each fuzz target for $TMX_FUZZ_SECONDS (60) s over its corpus
#   build-tsan  the suite under ThreadSanitizer
#   build-tidy  clang-tidy's checks (.clang-tidy) over the tree, failing on any finding,
#               and clang-format's check (scripts/format.sh --check)
#   build-asan  the suite under AddressSanitizer + UndefinedBehaviorSanitizer
# Every stage runs, even when an earlier one failed; the script fails if any
# stage failed or could not run (a missing tool fails its stage). The
# sanitizer suites leave out the cases labelled "soak" (load and flood runs
# that the plain suite covers, listed in tests/soak/CMakeLists.txt); the
# ctest args apply to every suite run. The README gives each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${TMX_BUILD_DIR:-build}"
jobs=$(nproc)
fuzz_seconds="${TMX_FUZZ_SECONDS:-60}"

# CI runs every stage; a plain local run stays quick.
full=0
[[ "${CI:-}" == true ]] && full=1
if [[ "${1:-}" == --full ]]; then
  full=1
  shift
fi
ctest_args=("$@")

# Sanitizer settings for every process the suites start (tests, the service
# binary, tools). Reports in libraries we do not own are suppressed by name in
# scripts/sanitizers/, each with its reason.
supp="$root/scripts/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

# The processor time the waited-for children of this (sub)shell used, read
# without forking so that the count is this shell's.
cpu_seconds() {
  local stat rest fields tick
  read -r stat </proc/$BASHPID/stat
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  tick=$(getconf CLK_TCK)
  echo "$1 cpu: $(((fields[13] + fields[14]) / tick))s (user+sys of its processes)"
}

timings=()
failed=()
# Runs stage function $1 in a subshell that stops at its first failing
# command, and records its outcome and duration.
run_stage() {
  local name=$1 start=$SECONDS rc
  echo "==== test.sh: $name ($(date +%T))" >&2
  set +e
  (set -e && trap 'cpu_seconds "$name" >&2' EXIT && "$name")
  rc=$?
  set -e
  timings+=("$(printf '%-12s %5ss %s' "$name" $((SECONDS - start)) "$([[ $rc == 0 ]] && echo ok || echo FAILED)")")
  [[ $rc == 0 ]] || failed+=("$name")
}

# suite DIR [ctest args]: the suite of one build directory.
suite() {
  local dir=$1
  shift
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@" "${ctest_args[@]}")
}

# Fails the stage that needs a tool this machine does not have.
require() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "test.sh: cannot run: $tool is missing (scripts/setup.sh --fuzz --tidy installs it)" >&2
      return 1
    fi
  done
}

configure() {
  local setup_args=()
  [[ $full == 1 ]] && setup_args+=(--fuzz --tidy)
  scripts/setup.sh "${setup_args[@]}" "$build_dir" -DTMX_TESTS=ON
}

plain() {
  cmake --build "$build_dir" -j "$jobs"
  suite "$build_dir"
}

# Sanitized suites: tests only (no benchmarks), Debug with -O1 so that
# assertions stay on.
asan() {
  CMAKE_BUILD_TYPE=Debug scripts/setup.sh build-asan -DTMX_SANITIZE=address -DTMX_TESTS=ON -DTMX_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  suite build-asan -LE soak
}

tsan() {
  CMAKE_BUILD_TYPE=Debug scripts/setup.sh build-tsan -DTMX_SANITIZE=thread -DTMX_TESTS=ON -DTMX_BENCH=OFF
  cmake --build build-tsan -j "$jobs"
  suite build-tsan -LE soak
}

# The analysis runs while compiling; without optimisation or tests the build
# stays short.
tsa() {
  require clang-16 clang++-16
  CC=clang-16 CXX=clang++-16 CMAKE_BUILD_TYPE=None scripts/setup.sh build-tsa \
    -DTMX_THREAD_SAFETY=ON -DTMX_TESTS=OFF -DTMX_BENCH=OFF
  cmake --build build-tsa -j "$jobs"
}

# clang-tidy over every source of the tree (scripts/tidy.sh, in parallel),
# then clang-format's check; any finding or unformatted file fails the stage.
tidy() {
  local rc=0
  require clang-tidy-16 clang-format-16
  scripts/tidy.sh || rc=1
  scripts/format.sh --check || rc=1
  return $rc
}

# New inputs go to a scratch directory, never into the checked-in corpus.
fuzz() {
  require clang-16 clang++-16
  CC=clang-16 CXX=clang++-16 scripts/setup.sh build-fuzz -DTMX_FUZZ=ON -DTMX_TESTS=OFF -DTMX_BENCH=OFF
  local targets=() source name scratch
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
  for name in "${targets[@]}"; do
    scratch=$(mktemp -d)
    echo "fuzzing $name for ${fuzz_seconds}s" >&2
    "build-fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/build-fuzz/$name-" "$scratch" "fuzz/corpus/$name"
    rm -rf "$scratch"
  done
}

run_stage configure
if [[ " ${failed[*]} " == *" configure "* ]]; then exit 1; fi

# Brokers for the integration tests run from a work directory of their own and
# are stopped when this script ends (by the guard of brokers.sh when it is
# killed).
export TMX_TEST_WORKDIR="${TMX_TEST_WORKDIR:-$root/var/test}"
mkdir -p "$TMX_TEST_WORKDIR"
if [[ -x scripts/brokers.sh ]]; then
  trap '"$root/scripts/brokers.sh" stop || true' EXIT
  TMX_BROKER_OWNER=$$ scripts/brokers.sh start
  # shellcheck disable=SC1091
  source "$TMX_TEST_WORKDIR/brokers.env"
fi

run_stage plain
if [[ $full == 1 ]]; then
  for extra in tsa fuzz tsan tidy asan; do run_stage "$extra"; done
fi

# What failed, where a log's tail shows it: each failed test of a suite and
# the first lines of any sanitizer report in its output.
digest() {
  local dir=$1 failed_log=$1/Testing/Temporary/LastTestsFailed.log
  [[ -s $failed_log ]] || return 0
  echo "---- failed in $dir:"
  head -n 20 "$failed_log"
  awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3; shown = 0 }
       /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/ && shown < 1 {
         print test ":"; n = 8; shown++
       }
       n > 0 { print "  " $0; n-- }' "$dir/Testing/Temporary/LastTest.log" | head -n 60
}
for stage in "${failed[@]}"; do
  case $stage in
    plain) digest "$build_dir" >&2 ;;
    asan | tsan) digest "build-$stage" >&2 ;;
  esac
done
printf '%s\n' "${timings[@]}" >&2
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
