#!/usr/bin/env bash
# README.txt's example commands, taken from README.txt itself, run from a .cmd file under
# wine with quorvin.exe at C:\Tools\quorvin\ as the guide has it, so that a recipe that
# fails cannot ship. Each example quorvin.exe line (an indented line, after any C:\>
# prompt) runs in the order of the guide, with the reader's scripts as stand-ins that
# leave a mark; a line that names a cluster of another machine is left out. A line fails
# with a status other than 0 or 1, and a script that an example runs must have run.
# Usage: tests/windows_readme.sh <quorvin.exe> <wine> <README.txt>   (WINEPREFIX set)
set -u
exe=$1 wine=$2 guide=$3
drive=$WINEPREFIX/drive_c
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$drive/Tools/quorvin" "$drive/My Scripts" "$drive/readme"
cp "$exe" "$drive/Tools/quorvin/quorvin.exe"
# The reader's scripts: each leaves a file that says it ran.
printf '@echo off\r\necho ran> C:\\readme\\backup.ran\r\n' >"$drive/Tools/backup.cmd"
printf '@echo off\r\necho ran %%*> C:\\readme\\my-scripts.ran\r\n' >"$drive/My Scripts/backup.cmd"
printf '@echo off\r\necho ran> C:\\readme\\dash.ran\r\n' >"$drive/readme/-dash-script.cmd"

# The examples, each followed by its status.
{
  printf '@echo off\r\ncd /d C:\\readme\r\n'
  tr -d '\r' <"$guide" | sed -n 's/^    \(C:\\>\)\{0,1\}\(C:\\Tools\\quorvin\\quorvin\.exe .*\)/\2/p' |
    grep -v 'etcd://' | while IFS= read -r line; do
      printf 'echo ^> %s\r\n%s\r\necho status %%ERRORLEVEL%%\r\n' "${line//[&|<>^]/^&}" "$line"
    done
} >"$drive/readme/examples.cmd"
echo "README.txt's examples:"
grep -c "^echo \^> " "$drive/readme/examples.cmd" | sed "s/$/ lines/"

out=$(cd "$drive/readme" && "$wine" cmd /c 'C:\readme\examples.cmd' 2>&1 | tr -d '\r')
echo "$out" | sed 's/^/    /'
[ "$(grep -c '^status ' <<<"$out")" -ge 8 ] || fail "the examples did not all run"
if grep -E '^status ' <<<"$out" | grep -vqE '^status [01]$'; then
  fail "an example ended with an error"
fi
grep -qiE "not recognized|Can't recognize|cannot find" <<<"$out" && fail "cmd could not find an action"
[ -e "$drive/readme/backup.ran" ] || fail "C:\\Tools\\backup.cmd never ran"
[ -e "$drive/readme/my-scripts.ran" ] || fail "the quoted C:\\My Scripts\\backup.cmd never ran"
grep -q -- '--full' "$drive/readme/my-scripts.ran" 2>/dev/null ||
  fail "C:\\My Scripts\\backup.cmd did not get --full"
[ -e "$drive/readme/dash.ran" ] || fail "-dash-script.cmd never ran"
grep -q 'done' "$drive/Tools/done.log" 2>/dev/null || fail "the echo into C:\\Tools\\done.log"
echo "README.txt: $failures failed"
[ "$failures" -eq 0 ]
