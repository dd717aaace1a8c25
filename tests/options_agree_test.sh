#!/usr/bin/env bash
# The options are one set of facts: the option letters and long options that --help lists
# are those that the manual page describes and those that the bash completion offers. An
# option missing from one of them fails, named with the text that lacks it.
# Usage: tests/options_agree_test.sh <quorvin> <manual page> <completion script>
set -u
quorvin=$1 manual=$2 completion=$3

# From --help: the first column of its option lists ("? or h", "ifile", "--next[=N]"); a
# letter option is its first character, a long option its name. "--" ends the options and
# is none of them.
from_help() {
  "$quorvin" --help | awk '
    /^Options, after/ || /^Long options/ { listing = 1; next }
    /^$/ { listing = 0 }
    listing && /^  [^ ]/ {
      sub(/^  /, ""); sub(/  .*/, "")
      n = split($0, names, / or /)
      for (i = 1; i <= n; i++) {
        name = names[i]
        if (name == "--") continue
        if (name ~ /^--/) { sub(/\[.*/, "", name); print name } else print substr(name, 1, 1)
      }
    }' | sort -u
}

# From the manual page: the bold words of each .TP heading in OPTIONS and LONG OPTIONS
# (".BR ? \", \" h", ".BI i file", ".B \-\-list"), those that are one letter or a long
# option.
from_manual() {
  awk '
    /^\.SH / { section = $0; sub(/^\.SH "?/, "", section); sub(/"$/, "", section); next }
    section != "OPTIONS" && section != "LONG OPTIONS" { next }
    /^\.TP/ { heading = 1; next }
    heading {
      heading = 0
      macro = $1
      line = substr($0, length(macro) + 2)
      # Words, a quoted one as one word; .B is all bold, .BR and .BI bold from the first on.
      count = 0; word = ""; quoted = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") { quoted = !quoted; continue }
        if (c == " " && !quoted) { if (word != "") words[++count] = word; word = ""; continue }
        word = word c
      }
      if (word != "") words[++count] = word
      for (i = 1; i <= count; i += (macro == ".B" ? 1 : 2)) {
        name = words[i]
        gsub(/\\-/, "-", name); gsub(/\\\(aq/, "\047", name); gsub(/\\f[BIPR]/, "", name)
        if (length(name) == 1 || name ~ /^--[a-z]/) print name
      }
    }' "$manual" | sort -u
}

# From the completion, asked as bash asks it: the candidates after "/" and after "--".
from_completion() {
  # shellcheck source=/dev/null
  source "$completion"
  local typed
  for typed in / --; do
    COMP_LINE="quorvin $typed" COMP_POINT=$((8 + ${#typed}))
    COMP_WORDS=(quorvin "$typed") COMP_CWORD=1
    COMPREPLY=()
    _quorvin
    if [ "$typed" = / ]; then
      printf '%s\n' "${COMPREPLY[@]#/}"
    else
      printf '%s\n' "${COMPREPLY[@]}"
    fi
  done | sort -u
}

help=$(from_help)
manual_names=$(from_manual)
completion_names=$(from_completion)
failures=0
compare() {  # compare <name of a text> <its options>: what --help lists and it lacks, and back
  local missing extra
  missing=$(comm -23 <(echo "$help") <(echo "$2"))
  extra=$(comm -13 <(echo "$help") <(echo "$2"))
  if [ -n "$missing" ]; then
    echo "FAIL: $1 lacks what --help lists:" $missing
    failures=$((failures + 1))
  fi
  if [ -n "$extra" ]; then
    echo "FAIL: --help lacks what $1 has:" $extra
    failures=$((failures + 1))
  fi
}
[ "$(wc -l <<<"$help")" -ge 10 ] || { echo "FAIL: --help listed no options"; exit 1; }
compare "the manual page" "$manual_names"
compare "the completion" "$completion_names"
echo "the options of --help:" $help
[ "$failures" -eq 0 ] && echo "the manual page and the completion have the same options"
[ "$failures" -eq 0 ]
