#!/usr/bin/env bash
# Compares the options of a program's --help with those of its man page:
# every option --help lists must have an entry in the man page's OPTIONS
# section (a .TP tag), and every such entry must be an option of --help.
#
#   tests/package/man_page_check.sh PROGRAM MAN_PAGE   (plain or .gz)
#
# Prints both lists when they differ and exits 1.
set -euo pipefail

program=$1 page=$2

# --help: the option column of the lines that begin with a dash ("  -h, -help    text").
from_help() {
  "$program" --help 2>&1 | sed -nE 's/^[[:space:]]+(-.*)$/\1/p' | sed -E 's/[[:space:]]{2,}.*//' |
    grep -oE '(^|[ ,])-{1,2}[a-z][a-z0-9-]*' | tr -d ' ,' | sort -u
}

# The man page: the tag line after each .TP of the OPTIONS section.
from_man() {
  local text
  if [[ $page == *.gz ]]; then text=$(zcat "$page"); else text=$(cat "$page"); fi
  awk '/^\.SH /{ section = $0; next }
       section ~ /OPTIONS/ && tag { print; tag = 0; next }
       section ~ /OPTIONS/ && /^\.TP/ { tag = 1 }' <<<"$text" |
    sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/^\.[A-Z]+ //' |
    grep -oE '(^|[ ,"])-{1,2}[a-z][a-z0-9-]*' | tr -d ' ,"' | sort -u
}

help=$(from_help)
man=$(from_man)
[[ -n $help ]] || { echo "FAIL: $program --help lists no option"; exit 1; }
if [[ $help != "$man" ]]; then
  echo "FAIL: the options of $program --help and of $page differ"
  diff <(echo "$help") <(echo "$man") | sed -nE 's/^< /  only in --help: /p; s/^> /  only in the man page: /p'
  exit 1
fi
echo "ok $(basename "$page"): $(echo "$help" | tr '\n' ' ')"
