#!/usr/bin/env bash
# The cases named carry the ctest label "soak" and no other case does; each
# keeps the labels of its executable beside it.
#
#   tests/soak/soak_labels_test.sh BUILD_DIR CASE...
#
# A parameterised case is named without the "  # GetParam() = ..." that
# discovery appends.
set -euo pipefail
build=$1
shift
fail() { echo "FAIL: $*"; exit 1; }
# The names of the cases `ctest -N ARGS` lists.
cases() { (cd "$build" && ctest -N "$@") | sed -nE 's/^ *Test +#[0-9]+: //p' | sed -E 's/  # GetParam\(\) = .*$//' | sort; }

listed=$(cases -L '^soak$')
want=$(printf '%s\n' "$@" | sort)
# A case renamed or removed would lose its label without a word.
discovered=$(cases)
missing=$(comm -23 <(echo "$want") <(echo "$discovered"))
[[ -z $missing ]] || fail "no such case (renamed? built?): $missing"
[[ $listed == "$want" ]] || fail "labelled soak:
$listed
want:
$want"
left=$(cases -LE '^soak$')
while read -r name; do
  grep -qxF "$name" <<<"$left" && fail "$name is not left out by -LE soak"
done <<<"$want"
echo "ok: $(wc -l <<<"$want") soak cases, left out by -LE soak"
