#!/usr/bin/env bash
# Runs every command of README.md, so that the guide cannot rot: each ```sh block, and
# each "$ " line of a ```console block. Blocks that build run in the checkout; the others
# run in a scratch home with stand-ins for the user's own scripts, crontab and systemctl.
# Blocks that need root are skipped (and said so) when not run as root, and so is a block
# marked by a "<!-- readme-test: skip (reason) -->" line before it.
# Usage: tests/readme_test.sh [checkout]
set -u
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home="$scratch/home"
shims="$scratch/shims"
mkdir -p "$home/bin" "$shims"

# The user's own scripts that the recipes run.
for script in "$home/bin/backup.sh" "$home/bin/clean-up" "$home/refresh-cache.sh"; do
  printf '#!/bin/sh\necho "%s ran"\n' "$(basename "$script")" >"$script"
  chmod +x "$script"
done
# Services that a test machine does not run: record what they were asked.
printf '#!/bin/sh\n[ "$1" = "-l" ] && exit 1\ncat >>"%s"\n' "$scratch/services.log" >"$shims/crontab"
printf '#!/bin/sh\necho "systemctl $*" >>"%s"\n' "$scratch/services.log" >"$shims/systemctl"
chmod +x "$shims/crontab" "$shims/systemctl"
if [ "$(id -u)" = 0 ] && ! command -v sudo >/dev/null; then
  printf '#!/bin/sh\nexec "$@"\n' >"$shims/sudo"
  chmod +x "$shims/sudo"
fi
# Until the package is installed, quorvin comes from the build tree.
mkdir -p "$scratch/build-bin"
ln -s "$repo/build/quorvin" "$scratch/build-bin/quorvin"

export HOME="$home" MANPAGER=cat PAGER=cat
unset XDG_STATE_HOME
export PATH="$shims:/usr/local/bin:/usr/bin:/bin:$scratch/build-bin"

failures=0
blocks=0
run_block() {
  local text=$1 where=$home
  case $text in *"cmake "* | *"./build/"* | bench/*) where=$repo ;; esac
  if [[ $text == *sudo* || $text == *"man quorvin"* || $text == *bash-completion/completions* ]] &&
      [ "$(id -u)" != 0 ]; then
    echo "skipped (needs root): ${text%%$'\n'*}"
    return
  fi
  blocks=$((blocks + 1))
  local out="$scratch/out" status
  (cd "$where" && bash -c "$text" </dev/null >"$out" 2>&1)
  status=$?
  # Status 1 is "not due": an answer, not a failure. Anything else, or a missing command
  # or file, means the README no longer matches the tool.
  if [ "$status" -gt 1 ] || grep -qE 'command not found|No such file|not found$' "$out"; then
    echo "FAIL ($status): $text"
    sed 's/^/    /' "$out"
    failures=$((failures + 1))
  else
    echo "ok: ${text%%$'\n'*}"
  fi
}

kind=""
text=""
skip=""
while IFS= read -r line; do
  if [ -z "$kind" ]; then
    case $line in
      '<!-- readme-test: skip'*) skip=${line#*skip } ;;
      '```sh') kind=sh text="" ;;
      '```console') kind=console text="" ;;
    esac
    continue
  fi
  if [ "$line" = '```' ]; then
    if [ -n "$skip" ]; then
      echo "skipped ${skip% -->}: ${text%%$'\n'*}"
    elif [ -n "$text" ]; then
      run_block "$text"
    fi
    kind=""
    skip=""
    continue
  fi
  if [ "$kind" = sh ]; then
    text+="$line"$'\n'
  elif [[ $line == '$ '* ]]; then
    run_block "${line#\$ }"
  fi
done <"$repo/README.md"

# The recipes did what they say.
grep -q 'quorvin /s @day' "$home/.profile" && bash -c ". ~/.profile" | grep -q . || { echo "FAIL: ~/.profile recipe"; failures=$((failures + 1)); }
grep -q '@reboot quorvin' "$scratch/services.log" || { echo "FAIL: cron recipe"; failures=$((failures + 1)); }
grep -q 'systemctl --user enable' "$scratch/services.log" || { echo "FAIL: systemd recipe"; failures=$((failures + 1)); }

echo "README: $blocks commands or blocks run, $failures failed"
[ "$failures" -eq 0 ]
