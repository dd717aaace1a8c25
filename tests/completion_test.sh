#!/usr/bin/env bash
# Sources the bash completion script and asks it for completions.
set -u
script="$1"
# shellcheck source=/dev/null
source "$script"
failures=0

# complete <expected words...> -- <command line words...>
expect() {
  local expected=() words=()
  while [ "$1" != "--" ]; do expected+=("$1"); shift; done
  shift
  words=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _quorvin
  if [ "${COMPREPLY[*]}" != "${expected[*]}" ]; then
    echo "FAIL: '${words[*]}' gave '${COMPREPLY[*]}', expected '${expected[*]}'"
    failures=$((failures + 1))
  fi
}

expect @Tuesday -- quorvin @Tu
expect @2Tuesday -- quorvin @2tu
expect @month @Monday -- quorvin @mon
expect @month -- quorvin @mont
expect @day -- quorvin @d
expect @45min @45minute -- quorvin /s @45mi
expect @Sunday @Saturday -- quorvin @S
expect -- quorvin @x
expect /s /p /r /i /t /h '/?' "/'" '/!' -- quorvin /
expect -ss -sp -sr -si -st -sh '-s?' "-s'" '-s!' -- quorvin -s

dir=$(mktemp -d)
touch "$dir/control.qvn" "$dir/other"
expect "/i$dir/control.qvn" -- quorvin "/i$dir/con"
expect "$dir/other" -- quorvin @day echo "$dir/ot"
# After the action starts, "@" words are the action's own.
expect -- quorvin @day echo @nothing-here
rm -rf "$dir"

# The action's first word is a command.
COMP_WORDS=(quorvin @day bas)
COMP_CWORD=2
_quorvin
case " ${COMPREPLY[*]} " in
  *" bash "*) ;;
  *) echo "FAIL: 'bas' did not offer the command bash"; failures=$((failures + 1)) ;;
esac

[ "$failures" -eq 0 ] && echo "completion: all cases passed"
exit "$failures"
