#!/usr/bin/env bash
# quorvin.exe under wine on records in a real three-member etcd cluster on 127.0.0.1: a
# first and a second run, runs started at once on one record (one action, the others
# "No run this time"), and endpoints where nobody listens. The members are stopped by
# their process ids at the end.
#   windows_etcd_round.sh <quorvin.exe> [<wine>]
set -uo pipefail
exe=$(realpath "$1")
wine=${2:-wine}
export WINEDEBUG=-all
runs_at_once=6

scratch=$(mktemp -d)
. "$(dirname "$0")/etcd_members.sh"
trap 'stop_all; rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
check() {  # check <what> <expected> <actual>
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected $2, got $3"; fi
}
# The Windows name of a scratch file: Z: is the Unix root.
win() { local path="$scratch/$1"; printf 'Z:%s' "${path//\//\\}"; }

plan_members
for i in 0 1 2; do start_member "$i"; done
wait_healthy || exit 1

name="etcd://$endpoints/quorvin/windows-first"
"$wine" "$exe" "/i$name" @day echo RAN >"$scratch/out" 2>&1
check "a first run runs" 0 $?
grep -q '^RAN' "$scratch/out" || fail "the action's output: $(cat "$scratch/out")"
"$wine" "$exe" "/i$name" @day echo RAN >"$scratch/out" 2>&1
check "a second run is not due" 1 $?
grep -q '^No run this time' "$scratch/out" || fail "no 'No run this time': $(cat "$scratch/out")"
check "etcdctl shows the record" "\$echo RAN " \
  "$(ctl get --print-value-only quorvin/windows-first | sed -n 2p | tr -d '\r')"

# A run on an etcd record loads WinHTTP, from the system directory.
loaded=$(WINEDEBUG=+loaddll "$wine" "$exe" "/i$name" @day echo RAN 2>&1 >/dev/null </dev/null)
if grep -qiF 'Loaded L"C:\\windows\\system32\\winhttp.dll"' <<<"$loaded"; then
  echo "ok: a run on an etcd record loads winhttp.dll from the system directory"
else
  fail "a run on an etcd record loads no winhttp.dll from the system directory"
fi

# Runs at once on one record, the same action in each: one action, every other run status 1.
for n in $(seq 1 "$runs_at_once"); do
  (
    "$wine" "$exe" /s "/ietcd://$endpoints/quorvin/windows-race" @day \
      echo run ">>" "$(win actions.txt)" >"$scratch/race$n.out" 2>&1
    echo $? >"$scratch/race$n.status"
  ) &
done
wait_runs() {  # the runs started in the background, not the members
  local job
  for job in $(jobs -p); do
    case " ${pid[*]} " in *" $job "*) continue ;; esac
    wait "$job" 2>/dev/null
  done
}
wait_runs
check "$runs_at_once runs at once: actions" 1 "$(grep -c run "$scratch/actions.txt" 2>/dev/null)"
check "$runs_at_once runs at once: statuses" "0 $(printf '1 %.0s' $(seq 2 "$runs_at_once"))" \
  "$(cat "$scratch"/race*.status | sort | tr '\n' ' ')"
if grep -l '^Error' "$scratch"/race*.out >/dev/null 2>&1; then
  fail "a run wrote an error: $(cat "$scratch"/race*.out | grep '^Error' | head -3)"
fi

# Nobody listens: 255, no action, the endpoint named.
stop_all
"$wine" "$exe" /s "/ietcd://$endpoints/quorvin/windows-down" @day \
  echo down '>>' "$(win down.txt)" >"$scratch/out" 2>"$scratch/err"
check "no member: the status" 255 $?
[ ! -e "$scratch/down.txt" ] || fail "no member: the action ran"
grep -q "127.0.0.1:${client[0]}" "$scratch/err" ||
  fail "no member: the message: $(cat "$scratch/err")"

[ "$failures" -eq 0 ] && echo "quorvin.exe on etcd: all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
