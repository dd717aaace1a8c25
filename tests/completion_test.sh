#!/usr/bin/env bash
# Sources the bash completion script and asks it for completions as bash would, then
# checks the candidates and what readline would make of the line with them.
set -u
script="$1"
# shellcheck source=/dev/null
source "$script"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# COMP_WORDBREAKS without blanks and quotes: the characters that split a word.
breaks() {
  local b=${COMP_WORDBREAKS-}
  printf '%s' "${b//[[:space:]\"\']/}"
}

# Sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD as bash does for the cursor at the
# end of `line`: words split at blanks, and each run of word-break characters a word too.
set_line() {
  local line=$1 b word="" kind="" c k i
  b=$(breaks)
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == [[:space:]] ]]; then
      k=""
    elif [[ -n $b && $b == *"$c"* ]]; then
      k="break"
    else
      k=word
    fi
    if [ "$k" != "$kind" ] && [ -n "$word" ]; then
      COMP_WORDS+=("$word")
      word=""
    fi
    kind=$k
    [ -n "$k" ] && word+=$c
  done
  if [ -n "$word" ]; then COMP_WORDS+=("$word"); else COMP_WORDS+=(""); fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# Where readline starts the text it replaces in `line`: after the last blank or word-break
# character before the end, except that an "@" or "$" stays in the text.
replace_start() {
  local line=$1 b start=${#1} c
  b=$(breaks)
  while [ "$start" -gt 0 ]; do
    c=${line:start-1:1}
    [[ $c == [[:space:]] ]] && break
    if [[ -n $b && $b == *"$c"* ]]; then
      [[ $c == [@\$] ]] && start=$((start - 1))
      break
    fi
    start=$((start - 1))
  done
  printf '%s' "$start"
}

# The longest prefix that all arguments share: what readline inserts for them.
common_prefix() {
  local prefix=$1 word
  shift
  for word; do
    while [[ $word != "$prefix"* ]]; do prefix=${prefix%?}; done
  done
  printf '%s' "$prefix"
}

# expect <expected whole words...> -- <command line words...>
expect() {
  local expected=() words=()
  while [ "$1" != "--" ]; do expected+=("$1"); shift; done
  shift
  words=("$@")
  local line="${words[*]}" typed=${words[-1]}
  set_line "$line"
  COMPREPLY=()
  _quorvin
  # Readline replaces the text from its start with the candidates: as whole words, they
  # are what lies between the word's first character and that start, then the candidate.
  local start word_start kept whole=()
  start=$(replace_start "$line")
  word_start=$((${#line} - ${#typed}))
  kept=""
  [ "$start" -gt "$word_start" ] && kept=${line:word_start:start-word_start}
  local candidate
  for candidate in "${COMPREPLY[@]}"; do whole+=("$kept$candidate"); done
  if [ "${whole[*]}" != "${expected[*]}" ]; then
    fail "'$line' gave '${whole[*]}', expected '${expected[*]}'"
  fi
  # With the candidates' common prefix in place, the line must still hold what was typed.
  if [ "${#COMPREPLY[@]}" -gt 0 ]; then
    local after
    after="${line:0:start}$(common_prefix "${COMPREPLY[@]}")"
    [[ $after == "$line"* ]] || fail "'$line' would become '$after'"
  fi
}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/control.qvn" "$dir/other" "$dir/a:b.qvn"

cases() {
  # Candidates in the letter case typed.
  expect @Tuesday -- quorvin @Tu
  expect @2tuesday -- quorvin @2tu
  expect @month @monday -- quorvin @mon
  expect @Month @Monday -- quorvin @Mon
  expect @MONTH @MONDAY -- quorvin @MON
  expect @month -- quorvin @mont
  expect @day -- quorvin @d
  expect @Day -- quorvin @D
  expect @45min @45minute -- quorvin /s @45mi
  expect @Sunday @Saturday -- quorvin @S
  expect @sunday @saturday -- quorvin @s
  expect @day @min @minute @hour @week @month @year @Sunday @Monday @Tuesday @Wednesday \
    @Thursday @Friday @Saturday -- quorvin @
  expect @3day @3min @3minute @3hour @3week @3month @3year @3Sunday @3Monday @3Tuesday \
    @3Wednesday @3Thursday @3Friday @3Saturday -- quorvin @3
  expect -- quorvin @x
  expect /s /p /r /i /t /h '/?' "/'" '/!' '/~' -- quorvin /
  expect -ss -sp -sr -si -st -sh '-s?' "-s'" '-s!' '-s~' -- quorvin -s
  expect --list --json --next --retry-failed --help --version -- quorvin --
  expect --retry-failed -- quorvin --r
  expect --next -- quorvin --n
  expect --list -- quorvin /s --l
  expect -- quorvin --x
  # After a long option the interval and the action are still completed.
  expect @week -- quorvin --next @wee
  expect "$dir/other" -- quorvin --next @day echo "$dir/ot"

  expect "/i$dir/control.qvn" -- quorvin "/i$dir/con"
  expect "/i$dir/a:b.qvn" -- quorvin "/i$dir/a:"
  expect "$dir/other" -- quorvin @day echo "$dir/ot"
  # After the action starts, "@" words are the action's own.
  expect -- quorvin @day echo @nothing-here
  # A path begins the action, and so does the word after "--"; options with slashes do not.
  # (The scratch directory's path, /tmp/..., holds letters that are no options.)
  expect "$dir/control.qvn" -- quorvin @day "$dir/con"
  expect -- quorvin "$dir/other" @d
  expect -- quorvin /s -- @d
  expect "$dir/other" -- quorvin -- /s "$dir/ot"
  expect @day -- quorvin /s/p /t45/p "/i$dir/x" @d

  # The action's first word is a command.
  set_line "quorvin @day bas"
  _quorvin
  case " ${COMPREPLY[*]} " in
    *" bash "*) ;;
    *) fail "'bas' did not offer the command bash" ;;
  esac
}

# With bash's own word breaks, and with "@" and ":" taken out of them, as some set it.
cases
COMP_WORDBREAKS=${COMP_WORDBREAKS//[@:]/}
cases

[ "$failures" -eq 0 ] && echo "completion: all cases passed"
exit "$failures"
