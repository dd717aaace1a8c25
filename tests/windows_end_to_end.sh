#!/usr/bin/env bash
# quorvin.exe under wine, its clock untouched: messages with CR LF, the control file's
# bytes, the statuses, the default directory, the command processor, actions as typed, the
# prompt without a console, runs started at once, a zone rule in TZ, and names outside ASCII.
# Usage: windows_end_to_end.sh <quorvin.exe> [<wine> [<print_args.exe>]]
set -uo pipefail
exe=$(realpath "$1")
wine=${2:-wine}
print_args=${3:+$(realpath "$3")}
export WINEDEBUG=-all LC_ALL=C.UTF-8 TZ=UTC0

own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix
fi
scratch=$(mktemp -d)
default_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/quorvin"
cleanup() {
  rm -rf "$scratch"
  rm -f "$default_dir/7days.qvn" "$default_dir/7days.qvn.lock"
  if [ -n "$own_prefix" ]; then
    wineserver -k >/dev/null 2>&1
    rm -rf "$own_prefix"
  fi
}
trap cleanup EXIT

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
# The Windows name of a file in the scratch directory: Z: is the Unix root.
win() { local path="$scratch/$1"; printf 'Z:%s' "${path//\//\\}"; }

# What cmd's echo writes to a file for the text, line end removed: the code page there.
cmd_echo() {
  local said
  said=$("$wine" cmd /c echo "$1" 2>/dev/null </dev/null; printf x)
  printf '%s' "${said%$'\r\nx'}"
}

# Runs quorvin.exe; its output in $out and $err (bytes kept, CR included), status in $status.
q() {
  "$wine" "$exe" "$@" >"$scratch/.out" 2>"$scratch/.err" <"${stdin:-/dev/null}"
  status=$?
  out=$(cat "$scratch/.out"; printf x)
  out=${out%x}
  err=$(cat "$scratch/.err"; printf x)
  err=${err%x}
}
expect_status() { [ "$status" -eq "$1" ] || fail "$2: status $status, not $1"; }
expect_in() {  # expect_in <text> <piece> <what>
  case "$1" in *"$2"*) ;; *) fail "$3: no $(printf '%q' "$2") in $(printf '%q' "$1")" ;; esac
}

# A scratch file's bytes, its last line end included, in $bytes.
load() {
  bytes=$(cat "$scratch/$1" 2>/dev/null; printf x)
  bytes=${bytes%x}
}

# The banner's date as the run shows it, `offset` seconds east of UTC; a run that crosses
# a minute may show the one after.
shown_now() { date -u -d "@$(($(date +%s) + ${1:-0}))" '+%-H:%M on %a %-d %b %Y'; }
tomorrow() { date -u -d tomorrow "+${1}"; }

# Usage text and status.
q '/?'
expect_status 0 "usage"
expect_in "$err" $'Quorvin v1.1 format is:\r\n' "usage"
[ -z "$out" ] || fail "usage writes nothing on standard output"

# The first and the second call, exactly, and the control file's bytes.
before=$(shown_now)
q "/i$(win day.qvn)" @day echo hello
after=$(shown_now)
expect_status 0 "first call"
next="0:00 on $(tomorrow '%a %-d %b %Y')"
first_rest=$'\r\n'"Control file $(win day.qvn) will be created after the first run"$'\r\n'"Next run time is on or after $next"$'\r\n'$'Running command: echo hello \r\nhello \r\n'
if [ "$out" != "Quorvin v1.1: It is now $before$first_rest" ] &&
  [ "$out" != "Quorvin v1.1: It is now $after$first_rest" ]; then
  fail "first call: $(printf '%q' "$out")"
fi
[ -z "$err" ] || fail "first call wrote on standard error: $err"
record=$'@day\r\n$echo hello \r\n#0:00;'"$(tomorrow '%-d/%-m/%Y')"$'\r\n'
cmp -s <(printf '%s' "$record") <(head -c "${#record}" "$scratch/day.qvn") || fail "record bytes"
# Then how the run ended, on a line of its own.
tail -c +"$((${#record} + 1))" "$scratch/day.qvn" |
  grep -qaxE 'result id=[^ ]+ host=[^ ]+ pid=[0-9]+ started=[0-9]+ status=0 ms=[0-9]+'$'\r' ||
  fail "result line: $(tail -c +"$((${#record} + 1))" "$scratch/day.qvn" | od -c | head -3)"
cp "$scratch/day.qvn" "$scratch/day.before"
q "/i$(win day.qvn)" @day echo hello
expect_status 1 "second call"
expect_in "$out" $'\r\nAlready existing control file is '"$(win day.qvn)"$'\r\nNo run this time - next run time is on or after '"$next"$'\r\n' "second call"

# The long options: the version, a help for Windows, and --next and --list, which write
# nothing.
q --version
expect_status 0 "version"
[ "$out" = $'quorvin 1.1\r\n' ] || fail "version: $(printf '%q' "$out")"
q --help
expect_status 0 "help"
expect_in "$out" $'Control files: %LOCALAPPDATA%\\quorvin\\\r\n' "help"
expect_in "$out" 'run by cmd.exe /s /c once' "help"
q --next=2 "/i$(win day.qvn)" @day echo hello
expect_status 1 "next"
expect_in "$out" $'Not due now: no run before '"$next"$'\r\nNext run times:\r\n  '"$next"$'\r\n' "next"
q --list --json "/i$(win day.qvn)"
expect_status 0 "list"
expect_in "$out" '"state":"waiting","problem":null,' "list"
cmp -s "$scratch/day.before" "$scratch/day.qvn" || fail "--next or --list changed the record"
[ ! -e "$scratch/day.qvn.new" ] || fail "--next or --list left a new record"

# A control file with LF ends reads the same.
printf '@day\n$echo hello \n#0:00;%s\n' "$(tomorrow '%-d/%-m/%Y')" >"$scratch/lf.qvn"
q "/i$(win lf.qvn)" @day echo hello
expect_status 1 "LF file"
expect_in "$out" "No run this time - next run time is on or after $next"$'\r\n' "LF file"

# 255: another action on the same file.
q "/i$(win day.qvn)" @day echo other
expect_status 255 "conflict"
expect_in "$err" $'\r\nError - control file '"$(win day.qvn)"' already in use.' "conflict"

# The words of the Linux build, with Windows' reason: a directory as the control file, and
# a folder that is not there.
mkdir "$scratch/folder.qvn"
q "/i$(win folder.qvn)" @day
expect_status 255 "a directory as the control file"
expect_in "$err" $'Error: Unable to read control file '"$(win folder.qvn)"$'\r\n'"$(win folder.qvn)"$': not a regular file\r\n' "a directory as the control file"
q "/i$(win no-folder/x.qvn)" @day
expect_status 255 "a missing folder"
# One message names the folder, before the banner and any lock.
[ -z "$out" ] || fail "a missing folder: $(printf '%q' "$out") on standard output"
expect_in "$err" $'Error: No directory for control file '"$(win no-folder)"$'\\x.qvn\r\n'"$(win no-folder)"$': ' "a missing folder"

# A file marked read-only, and a directory at <name>.new: the write message, with the file
# that failed and why.
printf '@day\r\n$\r\n#0:00;1/1/1990\r\n' >"$scratch/kept.qvn"
"$wine" cmd /c attrib +r "$(win kept.qvn)" >/dev/null 2>&1 </dev/null
mkdir "$scratch/blocked.qvn.new"
for name in kept.qvn blocked.qvn; do
  q "/i$(win $name)" @day
  expect_status 255 "$name not written"
  expect_in "$err" $'Error: Unable to open data file '"$(win $name)"$' so unable to set up delay for next run\r\n' "$name not written"
done
expect_in "$err" "$(win blocked.qvn.new): not a regular file"$'\r\n' "a directory at .new"
q "/i$(win kept.qvn)" @day
expect_in "$err" "$(win kept.qvn): marked read-only"$'\r\n' "a read-only file"
[ -z "$(ls "$scratch" | grep -E 'kept.qvn.new')" ] || fail "a read-only file left its .new"

# The default file under %LOCALAPPDATA%\quorvin, shown with backslashes.
rm -f "$default_dir/7days.qvn"
q /s @7days
expect_status 0 "default file"
[ -f "$default_dir/7days.qvn" ] || fail "no $default_dir/7days.qvn"
q @7days
expect_status 1 "default file again"
expect_in "$out" $'Already existing control file is C:\\users\\'"$(id -un)"$'\\AppData\\Local\\quorvin\\7days.qvn\r\n' "default file"

# A not-due run, naming its file or finding %LOCALAPPDATA%, loads the DLLs any program
# loads and no others (not the shell's, nor the access-list calls of advapi32); without
# LOCALAPPDATA the shell's known folder gives the same directory.
loaded_dlls() {  # loaded_dlls <exe> <args...>: the DLLs that process loaded, lower case
  # Only the lines of the program's own thread: a wine that starts its server also
  # starts its services, which load DLLs of their own.
  WINEDEBUG=+loaddll "$wine" "$@" 2>&1 >/dev/null </dev/null |
    awk -v exe="$(basename "$1")" -F: '
      /Loaded L"/ && index(tolower($0), tolower(exe) "\"") { own = $1 }
      own != "" && $1 == own && /Loaded L"/ { print }' |
    sed 's/.*Loaded L"\([^"]*\)".*/\1/; s/.*\\//' | tr 'A-Z' 'a-z'
}
for args in "/i$(win day.qvn) @day echo hello" "@7days"; do
  # shellcheck disable=SC2086
  dlls=$(loaded_dlls "$exe" /s $args)
  expect_in "$dlls" kernel32.dll "DLLs of a not-due run ($args)"
  if grep -vqE '^(quorvin\.exe|ntdll|kernelbase|kernel32|msvcrt)(\.dll)?$' <<<"$dlls"; then
    fail "a not-due run ($args) loads more than a plain program: $(tr '\n' ' ' <<<"$dlls")"
  fi
done
printf '@set LOCALAPPDATA=\r\n@"%s" @7days\r\n' "Z:${exe//\//\\}" >"$scratch/known.cmd"
text=$("$wine" cmd /c "$(win known.cmd)" 2>&1)
expect_in "$text" $'Already existing control file is C:\\users\\'"$(id -un)"$'\\AppData\\Local\\quorvin\\7days.qvn\r\n' "known folder"

# COMSPEC unset, or naming a file that is not there: cmd.exe runs the action. Wine sets
# COMSPEC itself, so a batch file changes it for the call.
for comspec in "" 'C:\no\such\processor.exe'; do
  printf '@set COMSPEC=%s\r\n@"%s" /s /r /i%s @day echo processor-found\r\n' "$comspec" \
    "Z:${exe//\//\\}" "$(win comspec.qvn)" >"$scratch/comspec.cmd"
  text=$("$wine" cmd /c "$(win comspec.cmd)" 2>&1)
  expect_in "$text" "processor-found" "COMSPEC=$comspec"
done

# "/" begins an option wherever it stands, as under MS-DOS; "--" ends the options.
q "/i$(win slash.qvn)" @day /bin/true
expect_status 255 "a path with slashes"
expect_in "$err" $'Illegal option b\r\n' "a path with slashes"
q /s "/i$(win dashes.qvn)" @day -- /s-after-dashes
expect_status 0 "after --"
expect_in "$(cat "$scratch/dashes.qvn")" $'$/s-after-dashes \r\n' "after --"

# An action cmd does not know has run: status 0.
q /s /r "/i$(win unknown.qvn)" @day no-such-command-anywhere
expect_status 0 "unknown command"

# An action that ends as Ctrl-C or Ctrl-Break ends it makes the run end so too, once its
# record is kept: STATUS_CONTROL_C_EXIT, of which wine gives its caller the low byte.
q /s "/i$(win interrupted.qvn)" @day exit -1073741510
expect_status 58 "an action ended by Ctrl-C"
expect_in "$(cat "$scratch/interrupted.qvn")" ' signal=INT ' "an action ended by Ctrl-C"

# The action reaches cmd as typed. A batch file stands for the user: it runs print_args.exe
# with each text itself and through quorvin.exe, and the program must get the same words,
# the expected ones, both times.
if [ -n "$print_args" ]; then
  mkdir -p "$scratch/with blank" "$scratch/John Smith/scripts" "$scratch/typed"
  cp "$print_args" "$scratch/with blank/print_args.exe"
  printf '@echo backup ran\r\n' >"$scratch/John Smith/scripts/backup.cmd"
  program="\"$(win 'with blank/print_args.exe')\""
  profile=$(win 'John Smith')
  # Pairs: the text typed after the program, and the words it gives, one per line.
  typed_cases=(
    '"x y"' 'x y'
    '"a|b" "a&b" "x>y"' $'a|b\na&b\nx>y'
    "'\$HOME' \"\$HOME\"" $'\'$HOME\'\n$HOME'
    "'%USERPROFILE%'" "'${profile% *}"$'\n'"Smith'"
    '"%USERPROFILE%\scripts\backup.cmd"' "$profile\\scripts\\backup.cmd"
    'a "" b' $'a\n\nb'
    '# *.none a#b' $'#\n*.none\na#b'
    'x  "two  blanks"' $'x\ntwo  blanks'
  )
  {
    printf '@echo off\r\ncd /d %s\r\nset USERPROFILE=%s\r\n' "$(win typed)" "$profile"
    for ((i = 0; i < ${#typed_cases[@]}; i += 2)); do
      printf '%s %s >%s\r\n' "$program" "${typed_cases[i]}" "$(win "typed/direct-$i.txt")"
      printf '"%s" /s /r /i%s @day %s %s >%s\r\n' "Z:${exe//\//\\}" "$(win "typed/$i.qvn")" \
        "$program" "${typed_cases[i]}" "$(win "typed/via-$i.txt")"
    done
    # One word with a pipe is a pipe; so is the operator typed with its escape.
    printf '"%s" /s /r /i%s @day echo:piped^|more >%s\r\n' "Z:${exe//\//\\}" \
      "$(win typed/pipe.qvn)" "$(win typed/pipe.txt)"
    # Doubled in the batch file, a variable is left to the action's cmd.
    printf '"%s" /s /r /i%s @day %s "%%%%USERPROFILE%%%%" >%s\r\n' "Z:${exe//\//\\}" \
      "$(win typed/later.qvn)" "$program" "$(win typed/later.txt)"
    # The logon line of the README, for a profile whose path has a blank.
    printf '"%s" /s /r /i%s @day "%%USERPROFILE%%\\scripts\\backup.cmd" >%s\r\n' \
      "Z:${exe//\//\\}" "$(win typed/logon.qvn)" "$(win typed/logon.txt)"
    # Quoted words and a redirection into a path with a blank reach cmd exactly.
    printf '"%s" /s /r /i%s @day echo "quoted  words" ^> "%s"\r\n' "Z:${exe//\//\\}" \
      "$(win quoted.qvn)" "$(win 'with blank/out.txt')"
  } >"$scratch/typed.cmd"
  "$wine" cmd /c "$(win typed.cmd)" >"$scratch/typed.out" 2>&1
  for ((i = 0; i < ${#typed_cases[@]}; i += 2)); do
    expected=${typed_cases[i + 1]//$'\n'/$'\r\n'}$'\r\n'
    load "typed/direct-$i.txt"
    direct=$bytes
    load "typed/via-$i.txt"
    via=$bytes
    [ "$direct" == "$expected" ] ||
      fail "typed ${typed_cases[i]}: print_args itself got $(printf '%q' "$direct")"
    [ "$via" == "$expected" ] ||
      fail "typed ${typed_cases[i]}: the action got $(printf '%q' "$via"), not $(printf '%q' "$expected")"
  done
  load typed/0.qvn
  expect_in "$bytes" $'\r\n$'"$program"$' "x y" \r\n' "typed record"
  load typed/pipe.txt
  expect_in "$bytes" $'piped\r\n' "a pipe in one word"
  load typed/later.qvn
  expect_in "$bytes" $'\r\n$'"$program"$' "%USERPROFILE%" \r\n' "a variable for the action's cmd"
  load typed/later.txt
  [ "$bytes" == "$profile"$'\r\n' ] || fail "a variable for the action's cmd: $(printf '%q' "$bytes")"
  load typed/logon.txt
  expect_in "$bytes" $'backup ran\r\n' "the logon line"
  expect_in "$(cat "$scratch/with blank/out.txt" 2>/dev/null)" '"quoted  words"' "quoted action"
  expect_in "$(cat "$scratch/quoted.qvn" 2>/dev/null)" \
    $'$echo "quoted  words" > "'"$(win 'with blank/out.txt')"$'" \r\n' "quoted record"
fi

# Without a console no key comes: input from a file or pipe is never read, the question is
# written once with the word that nobody can answer it, the run goes ahead at once, and
# nothing of the prompt reaches standard output.
printf y >"$scratch/y"
stdin="$scratch/y" q /p /t1 "/i$(win prompt-y.qvn)" @day echo answered
expect_status 0 "prompt with input from a file"
expect_in "$err" $'Time interval since last run expired - action is:\r\n     echo answered \r\nDo you want to proceed? (y)  - no terminal to answer - action proceeding\r\n' "prompt with input from a file"
expect_in "$out" $'Running command: echo answered \r\nanswered \r\n' "prompt with input from a file"
case "$out" in *"timed out"* | *$'\r\ny\r\n'*) fail "the prompt wrote on standard output: $(printf '%q' "$out")" ;; esac
# All the input is the action's.
printf 'yrest of the input\r\n' >"$scratch/y-and-more"
stdin="$scratch/y-and-more" q /s /p /t1 "/i$(win prompt-more.qvn)" @day more
expect_status 0 "prompt, then input for the action"
[ "$out" == $'yrest of the input\r\n' ] || fail "input for the action: $(printf '%q' "$out")"
mkfifo "$scratch/silent"
sleep 6 >"$scratch/silent" &
writer=$!
started=$(date +%s)
stdin="$scratch/silent" q /p /t5 "/i$(win prompt-wait.qvn)" @day echo waited
took=$(($(date +%s) - started))
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
expect_status 0 "prompt with nobody to answer"
expect_in "$err" $'Do you want to proceed? (y)  - no terminal to answer - action proceeding\r\n' "no countdown"
[ "$took" -le 3 ] || fail "the run waited ${took}s with nobody to answer"

# Eight runs started at once: one action.
for i in 1 2 3 4 5 6 7 8; do
  "$wine" "$exe" /s "/i$(win together.qvn)" @day echo "run $i" '>>' "$(win together.txt)" \
    >/dev/null 2>&1 &
done
wait
runs=$(grep -c run "$scratch/together.txt" 2>/dev/null)
[ "$runs" == 1 ] || fail "8 runs at once gave ${runs:-no} actions"

# Eight runs at once, each spelling the one control file its own way (Windows drops a
# name's trailing dots and blanks and ignores its case): one lock, one action a round.
spellings=(ld ld. LD 'ld. .' ld ld. LD 'ld ')
q /s "/i$(win ld)" @day echo spelled '>>' "$(win spelled.txt)"
for round in 1 2 3 4 5 6; do
  : >"$scratch/spelled.txt"
  sed -i 's/^#.*;[0-9/]*\r$/#0:00;1\/1\/2024\r/' "$scratch/ld"
  for spelling in "${spellings[@]}"; do
    "$wine" "$exe" /s "/i$(win "$spelling")" @day echo spelled '>>' "$(win spelled.txt)" \
      >/dev/null 2>&1 &
  done
  wait
  runs=$(grep -c spelled "$scratch/spelled.txt")
  [ "$runs" == 1 ] || fail "round $round: 8 spellings at once gave $runs actions"
done
[ ! -e "$scratch/ld..lock" ] || fail "a second lock file for one control file"

# A rule string in TZ moves the banner's hour.
before=$(shown_now 20700)
TZ='<+0545>-5:45' q /r "/i$(win zone.qvn)" @hour
after=$(shown_now 20700)
case "$out" in
  "Quorvin v1.1: It is now $before"$'\r\n'* | "Quorvin v1.1: It is now $after"$'\r\n'*) ;;
  *) fail "banner at +5:45: $(printf '%q' "${out%%$'\r'*}"), not $before" ;;
esac

# A file name and an action word outside ASCII round-trip.
q /s "/i$(win 'été.qvn')" @day echo 'café' 'naïve'
expect_status 0 "UTF-8 names"
[ -f "$scratch/été.qvn" ] || fail "no été.qvn"
expect_in "$(cat "$scratch/été.qvn")" $'$echo café naïve \r\n' "UTF-8 record"
q "/i$(win 'été.qvn')" @day echo 'café' 'naïve'
expect_status 1 "UTF-8 names, second call"
expect_in "$out" "Already existing control file is $(cmd_echo "$(win 'été.qvn')")" "message"

# Redirected, quorvin writes in the code page cmd and the action write to the same file:
# one log, one encoding. Without a console (as here) that is the ANSI code page.
q /r "/i$(win 'größe.qvn')" @day echo 'Größe'
expect_status 0 "non-ASCII action"
said=${out##*$'Running command: echo '}
word=${said%% *}
said=${said#*$'\n'}
[ -n "$word" ] && [ "$word" == "${said%% *}" ] ||
  fail "the action's word and quorvin's differ: $(printf '%q' "$out")"
[ "$word" == "$(cmd_echo 'Größe')" ] || fail "not cmd's code page: $(printf '%q' "$word")"
[ "$word" != 'Größe' ] || fail "redirected output in UTF-8, not in the ANSI code page"
expect_in "$(cat "$scratch/größe.qvn")" $'$echo Größe \r\n' "the record stays UTF-8"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all Windows end-to-end checks passed"
