#!/usr/bin/env bash
# Checks the bash completion of orvyn-tool against the tool itself: the subcommands and the long
# options it offers are those each --help lists, and the words of a few arguments complete.
#   bash packaging/check_completion.sh ORVYN_TOOL
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed" >&2; exit 1; }
# shellcheck disable=SC1091
source "$here/bash-completion/orvyn-tool"

failures=0
# complete_line "orvyn-tool virtual a": the sorted words offered for the line's last word.
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _orvyn_tool orvyn-tool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}
expect() {
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "'$1' completes to '$got', not '$2'" >&2
    failures=$((failures + 1))
  fi
}
# The subcommands or long options one --help lists, sorted.
help_words() {
  local text
  text=$("$tool" "$@" --help)
  if grep -q '^Subcommands:' <<<"$text"; then
    sed -n '/^Subcommands:/,$p' <<<"$text" | awk 'NR > 1 && NF {print $1}' | sort | xargs
  else
    grep -o -E -- '--[a-z][a-z-]*' <<<"$text" | sort -u | xargs
  fi
}

expect "orvyn-tool " "$(help_words)"
expect "orvyn-tool --" "--help --version"
expect "orvyn-tool virtual " "$(help_words virtual)"
for command in list info features get set id multicast passive watch snapshot "virtual list" "virtual add" "virtual remove"; do
  # shellcheck disable=SC2086 # "virtual add" is two words of the command line
  expect "orvyn-tool $command --" "$(help_words $command)"
done
expect "orvyn-tool passive " "off on status"
expect "orvyn-tool multicast 1001 " "group off on"
expect "orvyn-tool virtual add 1001 --error-handling merge" "merge-on-complete merge-on-new"
expect "orvyn-tool watch --virtual " ""
[ "$failures" -eq 0 ] && echo "completion ok"
exit $((failures > 0))
