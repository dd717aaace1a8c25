#!/usr/bin/env bash
# Runs every command of README.md, so that the guide cannot rot: each ```sh block, and
# each "$ " line of a ```console block. Blocks that build run in the checkout; the others
# run in a scratch home with stand-ins for the user's own scripts, crontab and systemctl.
# apt-get only simulates (the names must resolve, but the machine keeps its packages), and
# apt installs no recommended packages.
# Blocks that need root are skipped (and said so) when not run as root, and so is a block
# marked by a "<!-- readme-test: skip (reason) -->" line before it. What the blocks install
# as root is gone again when the test ends; anything the README's own uninstall leaves, an
# empty directory included, is a failure (and removed).
# Usage: tests/readme_test.sh [checkout]
set -u
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
scratch=$(mktemp -d)
home="$scratch/home"
shims="$scratch/shims"
mkdir -p "$home/bin" "$home/My Documents" "$shims" "$scratch/tmp"
root=""
[ "$(id -u)" = 0 ] && root=1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# What the shell and its tools print when a command line is broken.
shell_errors='command not found|No such file|not found$'
shell_errors+='|Syntax error|unexpected|Permission denied|cannot open'

# What the install blocks put on the machine: the package, and the files of the manifest
# that `cmake --install` writes, with the directories it made for them.
manifest="$repo/build/install_manifest.txt"
package_installed() { dpkg-query -W -f='${Status}' quorvin 2>/dev/null | grep -q ' installed$'; }
if [ -n "$root" ]; then
  touch "$scratch/started"
  had_package=""
  package_installed && had_package=1
  find /usr/local -type d 2>/dev/null | sort >"$scratch/dirs-before"
fi
remove_leftovers() {
  [ -n "$root" ] || return 0
  if [ -f "$manifest" ] && [ "$manifest" -nt "$scratch/started" ]; then
    local file dir
    while IFS= read -r file || [ -n "$file" ]; do
      if [ -e "$file" ] || [ -L "$file" ]; then
        fail "the README's uninstall left $file"
        rm -f -- "$file"
      fi
      dir=$(dirname "$file")
      while [ "$dir" != / ] && ! grep -qxF "$dir" "$scratch/dirs-before" &&
          rmdir -- "$dir" 2>/dev/null; do
        fail "the README's uninstall left the empty directory $dir"
        dir=$(dirname "$dir")
      done
    done <"$manifest"
  fi
  if [ -z "$had_package" ] && package_installed; then
    fail "the README's uninstall left the package installed"
    /usr/bin/apt-get remove -y quorvin >/dev/null 2>&1
  fi
}
trap 'remove_leftovers >/dev/null; rm -rf "$scratch"' EXIT

# The user's own scripts and files that the recipes use.
for script in "$home/bin/backup.sh" "$home/bin/clean-up" "$home/bin/refresh-cache"; do
  printf '#!/bin/sh\necho "%s ran"\n' "$(basename "$script")" >"$script"
  chmod +x "$script"
done
echo "notes" >"$home/My Documents/notes.txt"
# Services that a test machine does not run: record what they were asked. Cron runs each
# @reboot line at once, with cron's own environment; its PATH, /usr/bin:/bin, may not hold
# the quorvin that was installed, so the line must name it by its path or set PATH.
cat >"$shims/crontab" <<SHIM
#!/bin/sh
[ "\$1" = "-l" ] && exit 1
path_set=""
while IFS= read -r line; do
  echo "\$line" >>"$scratch/services.log"
  case \$line in
    PATH=*) path_set=1 ;;
    "@reboot "*)
      job=\${line#@reboot }
      case \$path_set\$job in
        /* | 1*) ;;
        *) echo "relies on cron's PATH: \$line" >>"$scratch/cron.out" ;;
      esac
      (cd "$home" && env -i HOME="$home" PATH=/usr/bin:/bin sh -c "\$job") \
        >>"$scratch/cron.out" 2>&1
      echo "status \$?" >>"$scratch/cron.out"
      ;;
  esac
done
SHIM
printf '#!/bin/sh\necho "systemctl $*" >>"%s"\n' "$scratch/services.log" >"$shims/systemctl"
cat >"$shims/apt-get" <<SHIM
#!/bin/sh
case " \$* " in *" update "*) exit 0 ;; esac
echo "\$*" >>"$scratch/apt-get.log"
exec /usr/bin/apt-get --simulate "\$@"
SHIM
# The package goes in without what it recommends, which the machine may not have had.
cat >"$shims/apt" <<'SHIM'
#!/bin/sh
if [ "$1" = install ]; then
  shift
  exec /usr/bin/apt install --no-install-recommends "$@"
fi
exec /usr/bin/apt "$@"
SHIM
chmod +x "$shims/crontab" "$shims/systemctl" "$shims/apt-get" "$shims/apt"
# As root, sudo is only the command itself, and keeps the PATH with the shims.
if [ -n "$root" ]; then
  printf '#!/bin/sh\nexec "$@"\n' >"$shims/sudo"
  chmod +x "$shims/sudo"
fi
# Until the package is installed, quorvin comes from the build tree.
mkdir -p "$scratch/build-bin"
ln -s "$repo/build/quorvin" "$scratch/build-bin/quorvin"

export HOME="$home" MANPAGER=cat PAGER=cat TMPDIR="$scratch/tmp"
unset XDG_STATE_HOME
export PATH="$shims:/usr/local/bin:/usr/bin:/bin:$scratch/build-bin"

blocks=0
profile_checked=
check_profile_recipe() {
  profile_checked=yes
  { grep -q 'quorvin /s @day' "$home/.profile" && bash -c ". ~/.profile" | grep -q .; } ||
    fail "profile recipe: ~/.profile runs no backup"
}

run_block() {
  local text=$1 where=$home
  case $text in *"/quorvin/d' ~/.profile"*) check_profile_recipe ;; esac
  case $text in *"cmake "* | *"./build/"* | bench/*) where=$repo ;; esac
  if [[ $text == *sudo* || $text == *"man quorvin"* || $text == *bash-completion/completions* ]] &&
      [ -z "$root" ]; then
    echo "skipped (needs root): ${text%%$'\n'*}"
    return
  fi
  blocks=$((blocks + 1))
  local out="$scratch/out" status
  (cd "$where" && bash -c "$text" </dev/null >"$out" 2>&1)
  status=$?
  cat "$out" >>"$scratch/all.out"
  # Status 1 is "not due": an answer, not a failure. Anything else, or a shell's complaint
  # about a command, a file or a quote, means the README no longer matches the tool.
  if [ "$status" -gt 1 ] || grep -qE "$shell_errors" "$out"; then
    fail "($status): $text"
    sed 's/^/    /' "$out"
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

# The recipes did what they say. The profile's is looked at before the uninstall takes
# its line out again.
[ -n "$profile_checked" ] || check_profile_recipe
grep -q '^@reboot ' "$scratch/services.log" 2>/dev/null || fail "cron recipe: no @reboot line"
if ! grep -qE '^status [01]$' "$scratch/cron.out" 2>/dev/null ||
    grep -qE "$shell_errors|^relies on" "$scratch/cron.out"; then
  fail "cron recipe: the line does not run with cron's PATH"
  sed 's/^/    /' "$scratch/cron.out" 2>/dev/null
fi
grep -q 'systemctl --user enable' "$scratch/services.log" || fail "systemd recipe"
[ ! -e "$home/Makefile" ] || fail "Makefile recipe: it wrote a Makefile where it was started"
tar tzf "$home/b.tgz" 2>/dev/null | grep -qx 'My Documents/notes.txt' ||
  fail "quoting: the archive of \"My Documents\" was not made"
grep -qx "it's done" "$scratch/all.out" || fail "quoting: the echo of \"it's done\" did not run"
grep -q '^NEXT RUN  *LEFT  *LAST RUN  *RESULT  *HOST  *INTERVAL  *ACTION  *FILE$' "$scratch/all.out" ||
  fail "see what is due: --list showed no table"
grep -q '^Next run times:$' "$scratch/all.out" || fail "see what is due: --next listed no times"
# The month end carries over as the README says: 31 January, then 3 March.
grep -qx '  0:00 on Sun 3 Mar 2030' "$scratch/all.out" ||
  fail "dates: --next did not show 31 February as 3 March"
grep -qx '  3:30 on Sun 31 Mar 2030' "$scratch/all.out" ||
  fail "dates: --next did not show 2:30 in the skipped hour as 3:30"
if [ -n "$root" ]; then
  for package in g++ cmake libgtest-dev groff-base man-db bash-completion; do
    grep -sE '(^| )install ' "$scratch/apt-get.log" | tr ' ' '\n' | grep -qxF -- "$package" ||
      fail "prerequisites: no apt-get install of $package"
  done
else
  echo "skipped (needs root): the prerequisites line"
fi
remove_leftovers

echo "README: $blocks commands or blocks run, $failures failed"
[ "$failures" -eq 0 ]
