#!/usr/bin/env bash
# Runs of quorvin from many "machines" on one record in a real etcd cluster: three members
# on 127.0.0.1 with free high ports and data in a temporary directory, stopped by their
# process ids at the end. Members are killed, stopped and frozen while runs go on; users,
# roles and TLS are set up as the README shows.
#   etcd_cluster_test.sh QUORVIN [ROUNDS]
# QUORVIN_HUNG_NAMES is the library of tests/hung_names.cc, preloaded where a name is to
# never resolve.
set -uo pipefail
quorvin=$1
rounds=${2:-20}
runs_per_machine=100

# A build or machine without libcurl (a 32-bit build on a 64-bit system) cannot take part:
# the test is skipped (status 77), saying why.
probe=$("$quorvin" /s /ietcd://127.0.0.1:1/probe @day true 2>&1)
case $probe in
  *"Unable to reach control record"*)
    echo "skipped: $probe"
    exit 77
    ;;
esac

scratch=$(mktemp -d)
. "$(dirname "$0")/etcd_members.sh"
failures=0

proxy=
trap 'stop_all; [ -z "$proxy" ] || kill "$proxy" 2>/dev/null; rm -rf "$scratch"' EXIT

plan_members

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
check() {  # check <what> <expected> <actual>
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected $2, got $3"; fi
}

# One round: the record removed, then `runs_per_machine` runs from each of three machines
# (each with a HOME of its own) at one moment. Prints the number of actions.
round() {  # round <name> [extra environment...]
  local name=$1 machine n
  shift
  ctl del "$name" >/dev/null
  : >"$scratch/actions"
  for machine in 1 2 3; do
    mkdir -p "$scratch/home$machine"
    for n in $(seq 1 "$runs_per_machine"); do
      env HOME="$scratch/home$machine" "$@" \
        "$quorvin" /s "/ietcd://$endpoints/$name" @day "echo $machine >>$scratch/actions" \
        >>"$scratch/round.out" 2>>"$scratch/round.err" &
    done
  done
  wait_runs
  wc -l <"$scratch/actions" | tr -d ' '
}
wait_runs() {  # waits for the runs started in the background, not for the members
  local job
  for job in $(jobs -p); do
    case " ${pid[*]} " in *" $job "*) continue ;; esac
    wait "$job" 2>/dev/null
  done
}

for i in 0 1 2; do start_member "$i"; done
wait_healthy || exit 1

# A first run and a second one.
name="etcd://$endpoints/quorvin/first"
"$quorvin" "/i$name" @day echo RAN >"$scratch/out" 2>&1
check "a first run runs" 0 $?
grep -qx RAN "$scratch/out" || fail "the action's output: $(cat "$scratch/out")"
"$quorvin" "/i$name" @day echo RAN >"$scratch/out" 2>&1
check "a second run is not due" 1 $?
grep -q '^No run this time' "$scratch/out" || fail "no 'No run this time': $(cat "$scratch/out")"
check "etcdctl shows the record" "\$echo RAN " "$(ctl get --print-value-only quorvin/first | sed -n 2p)"

# A member whose name never resolves, named first: it gets its second to connect, and the
# live member after it serves the run, well inside the ten seconds of the run. Every
# member so: the run ends 255 after the second of each, naming both.
if [ -n "${QUORVIN_HUNG_NAMES:-}" ]; then
  hung_run() {  # hung_run <hosts> <name>: the status, the time in ms in $elapsed_ms
    local started
    started=$(date +%s%N)
    LD_PRELOAD=$QUORVIN_HUNG_NAMES "$quorvin" /s "/ietcd://$1/quorvin/$2" @day \
      "echo x >>$scratch/actions" >"$scratch/out" 2>&1
    local status=$?
    elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
    return $status
  }
  : >"$scratch/actions"
  hung_run "stale-member.example:2379,127.0.0.1:${client[1]}" stale
  status=$?
  check "a name that never resolves, then a live member: the status ($(cat "$scratch/out"))" 0 \
    "$status"
  check "a name that never resolves, then a live member: one action" 1 \
    "$(wc -l <"$scratch/actions" | tr -d ' ')"
  [ "$elapsed_ms" -lt 4000 ] && echo "ok: the live member served in ${elapsed_ms} ms" ||
    fail "a name that never resolves, then a live member: ${elapsed_ms} ms"
  : >"$scratch/actions"
  hung_run "stale-a.example:2379,stale-b.example:2379" stale
  check "names that never resolve: the status" 255 $?
  [ "$elapsed_ms" -lt 4000 ] && echo "ok: no member resolved, 255 in ${elapsed_ms} ms" ||
    fail "names that never resolve: ${elapsed_ms} ms"
  for member in stale-a.example:2379 stale-b.example:2379; do
    grep -qF "http://$member: Resolving timed out after 1000 milliseconds" "$scratch/out" ||
      fail "names that never resolve: $member not named: $(cat "$scratch/out")"
  done
  check "names that never resolve: no action" 0 "$(wc -l <"$scratch/actions" | tr -d ' ')"
else
  fail "QUORVIN_HUNG_NAMES is not set: the names that never resolve are not tried"
fi

# The answer of a run's write lost on its way back: a proxy in front of one member hangs
# up once the member has committed the write. The run finds its own record, runs its
# action once, and its write went out once (the second transaction is its result line).
python3 "$(dirname "$0")/hang_up_proxy.py" "${client[0]}" "$scratch/proxy.port" \
  "$scratch/proxy.log" 2>>"$scratch/proxy.err" &
proxy=$!
for _ in $(seq 100); do [ -s "$scratch/proxy.port" ] && break; sleep 0.1; done
proxied="etcd://127.0.0.1:$(cat "$scratch/proxy.port")/quorvin/lost-answer"
: >"$scratch/actions"
"$quorvin" /s "/i$proxied" @day "echo lost >>$scratch/actions" >"$scratch/out" 2>&1
status=$?
check "a write whose answer was lost: the status ($(cat "$scratch/out"))" 0 "$status"
check "a write whose answer was lost: one action" 1 "$(wc -l <"$scratch/actions" | tr -d ' ')"
check "a write whose answer was lost went out once" "lost passed" \
  "$(tr '\n' ' ' <"$scratch/proxy.log" | sed 's/ $//')"
"$quorvin" /s "/i$proxied" @day "echo lost >>$scratch/actions" >/dev/null 2>&1
check "after the lost answer, the next run is not due" 1 $?
kill "$proxy" 2>/dev/null
wait "$proxy" 2>/dev/null
proxy=

# --list of a prefix: a row for each record under it, one written by a run and one by
# etcdctl, and none for the key beside it. The lister's state directory is empty.
prefix="etcd://$endpoints/quorvin/list/"
mkdir -p "$scratch/lister"
HOME="$scratch/lister" "$quorvin" /s "/i${prefix}a" @day true >/dev/null 2>&1
printf '@week\n$echo b \n#0:00;1/1/2099\n' | ctl put quorvin/list/b >/dev/null
ctl put quorvin/list0 beside >/dev/null
HOME="$scratch/lister" "$quorvin" --list "/i$prefix" >"$scratch/out" 2>"$scratch/err"
check "--list of a prefix: the status" 0 $?
check "--list of a prefix: the records' names" "$(printf '%s\n' "${prefix}a" "${prefix}b")" \
  "$(sed 1d "$scratch/out" | awk '{print $NF}')"
grep -q "  ok  .*  @day  .*${prefix}a\$" "$scratch/out" || fail "--list, the record a run wrote: $(cat "$scratch/out")"
grep -q "  @week  .*${prefix}b\$" "$scratch/out" || fail "--list, the record etcdctl wrote: $(cat "$scratch/out")"
grep -q . "$scratch/err" && fail "--list of a prefix wrote errors: $(cat "$scratch/err")"

# Exactly one action per round among 300 runs from three machines.
bad_rounds=0
for r in $(seq 1 "$rounds"); do
  actions=$(round "quorvin/race")
  [ "$actions" -eq 1 ] || { bad_rounds=$((bad_rounds + 1)); echo "round $r: $actions actions"; }
done
check "$rounds rounds of 3 x $runs_per_machine runs, one action each" 0 "$bad_rounds"
if grep -v '^$' "$scratch/round.err" | grep -q .; then
  fail "runs of the rounds wrote errors: $(sort "$scratch/round.err" | uniq -c | head -5)"
fi
: >"$scratch/round.err"

# The leader killed during a round: never two actions. The next round, with two members
# left, one again; and once the member is back, one again.
lead=$(leader)
ctl del quorvin/leader >/dev/null
: >"$scratch/actions"
for n in $(seq 1 "$runs_per_machine"); do
  "$quorvin" /s "/ietcd://$endpoints/quorvin/leader" @day "echo x >>$scratch/actions" \
    >/dev/null 2>>"$scratch/round.err" &
  [ "$n" -eq 30 ] && stop_member "$lead"
done
wait_runs
actions=$(wc -l <"$scratch/actions" | tr -d ' ')
[ "$actions" -le 1 ] && echo "ok: the leader killed during a round: $actions action" ||
  fail "the leader killed during a round: $actions actions"
wait_healthy || exit 1
check "the round after the leader was killed" 1 "$(round quorvin/after-leader)"
start_member "$lead"
wait_healthy || exit 1
check "the round after the member came back" 1 "$(round quorvin/member-back)"
: >"$scratch/round.err"

# Two members stopped: no quorum. 255 within the time bound (two seconds for the one left,
# the others refuse at once), and no action.
stop_member "$(( (lead + 1) % 3 ))"
stop_member "$(( (lead + 2) % 3 ))"
: >"$scratch/actions"
started=$(date +%s%N)
"$quorvin" "/ietcd://$endpoints/quorvin/no-quorum" @day "echo x >>$scratch/actions" \
  >"$scratch/out" 2>"$scratch/err"
status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
check "no quorum: the status" 255 "$status"
check "no quorum: no action" 0 "$(wc -l <"$scratch/actions" | tr -d ' ')"
[ "$elapsed_ms" -lt 4000 ] && echo "ok: no quorum answered in ${elapsed_ms} ms" ||
  fail "no quorum took ${elapsed_ms} ms"
for port in "${client[@]}"; do
  grep -q "127.0.0.1:$port" "$scratch/err" || fail "the message names no 127.0.0.1:$port: $(cat "$scratch/err")"
done
start_member "$(( (lead + 1) % 3 ))"
start_member "$(( (lead + 2) % 3 ))"
wait_healthy || exit 1

# One member frozen: the others serve, one action a round, none lost or doubled. The frozen
# one is named first, so every run meets it.
frozen=$(( ($(leader) + 1) % 3 ))
kill -STOP "${pid[$frozen]}"
others=""
for i in 0 1 2; do [ "$i" -eq "$frozen" ] || others+=",127.0.0.1:${client[i]}"; done
saved_endpoints=$endpoints
endpoints="127.0.0.1:${client[frozen]}$others"
ETCDCTL_API=3 etcdctl --endpoints="${others#,}" del quorvin/frozen >/dev/null
: >"$scratch/actions"
for n in $(seq 1 "$runs_per_machine"); do
  "$quorvin" /s "/ietcd://$endpoints/quorvin/frozen" @day "echo x >>$scratch/actions" \
    >/dev/null 2>>"$scratch/round.err" &
done
wait_runs
check "a member frozen: one action among $runs_per_machine runs" 1 "$(wc -l <"$scratch/actions" | tr -d ' ')"
if grep -q . "$scratch/round.err"; then fail "with a member frozen: $(sort "$scratch/round.err" | uniq -c | head -3)"; fi
kill -CONT "${pid[$frozen]}"
endpoints=$saved_endpoints
wait_healthy || exit 1

# A user whose role may read and write only its prefix, as the README sets it up.
ctl user add root:root-pw >/dev/null
ctl user add quorvin:quorvin-pw >/dev/null
ctl role add quorvin-jobs >/dev/null
ctl role grant-permission quorvin-jobs --prefix=true readwrite quorvin/ >/dev/null
ctl user grant-role quorvin quorvin-jobs >/dev/null
ctl user grant-role root root >/dev/null 2>&1
ctl auth enable >/dev/null
: >"$scratch/actions"
ETCDCTL_USER=quorvin:quorvin-pw "$quorvin" "/ietcd://$endpoints/quorvin/auth" @day \
  "echo x >>$scratch/actions" >/dev/null 2>"$scratch/err"
check "the user of the prefix runs" 0 $?
ETCDCTL_USER=quorvin:wrong-pw "$quorvin" "/ietcd://$endpoints/quorvin/auth2" @day \
  "echo x >>$scratch/actions" >"$scratch/out" 2>"$scratch/err"
check "a wrong password: the status" 255 $?
grep -q "authentication failed" "$scratch/err" || fail "a wrong password: $(cat "$scratch/err")"
grep -q "wrong-pw" "$scratch/out" "$scratch/err" && fail "the password was shown"
ETCDCTL_USER=quorvin ETCDCTL_PASSWORD=quorvin-pw "$quorvin" "/ietcd://$endpoints/other/job" \
  @day "echo x >>$scratch/actions" >/dev/null 2>"$scratch/err"
check "a key outside the prefix: the status" 255 $?
grep -q "permission denied" "$scratch/err" || fail "outside the prefix: $(cat "$scratch/err")"
"$quorvin" "/ietcd://$endpoints/quorvin/anonymous" @day "echo x >>$scratch/actions" \
  >/dev/null 2>"$scratch/err"
check "no user on a cluster with authentication: the status" 255 $?
check "only the user of the prefix ran" 1 "$(wc -l <"$scratch/actions" | tr -d ' ')"
ETCDCTL_USER=root:root-pw ctl auth disable >/dev/null
stop_all

# TLS: a CA, a server and a client certificate made here.
tls=$scratch/tls
mkdir "$tls"
(
  cd "$tls" || exit 1
  for ca in ca other-ca; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quorvin test $ca" \
      -keyout "$ca.key" -out "$ca.pem" 2>/dev/null
  done
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >ext
  for who in server client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$who" -keyout "$who.key" -out "$who.csr" \
      2>/dev/null
    openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext -out "$who.pem" 2>/dev/null
  done
  # One for the name localhost alone, which a run looks up before TLS checks it.
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n' >ext-localhost
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext-localhost -out server-localhost.pem 2>/dev/null
  # Certificates of the same CA that were valid once, and that will be.
  mkdir issued && : >index && echo 01 >serial
  printf '[ca]\ndefault_ca=test\n[test]\ndatabase=index\nserial=serial\nnew_certs_dir=issued\ncertificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n[both]\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >ca.cnf
  issue() {  # issue <csr> <out> <start> <end>
    openssl ca -batch -config ca.cnf -extensions both -in "$1" -out "$2" -startdate "$3" \
      -enddate "$4" >/dev/null 2>&1
  }
  issue server.csr server-expired.pem 20200101000000Z 20200102000000Z &&
    issue server.csr server-future.pem 20990101000000Z 20990102000000Z &&
    issue client.csr client-expired.pem 20200101000000Z 20200102000000Z
) || fail "openssl"
# A member of a cluster of its own that serves TLS with `certificate`, on 127.0.0.1 at
# `port`, and asks for a client certificate; known as pid[<name>]. True once its health is
# answered at `host`:`port`, false after twenty seconds.
start_tls_member() {  # start_tls_member <name> <certificate> <host> <port>
  local name=$1 certificate=$2 host=$3 port=$4 peer tries
  peer=$(free_port)
  etcd --name "$name" --data-dir "$scratch/$name" \
    --listen-client-urls "https://127.0.0.1:$port" \
    --advertise-client-urls "https://$host:$port" \
    --listen-peer-urls "http://127.0.0.1:$peer" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "$name=http://127.0.0.1:$peer" \
    --cert-file "$certificate" --key-file "$tls/server.key" \
    --client-cert-auth --trusted-ca-file "$tls/ca.pem" >>"$scratch/$name.log" 2>&1 &
  pid[$name]=$!
  for tries in $(seq 1 100); do
    if ETCDCTL_API=3 etcdctl --endpoints="https://$host:$port" --cacert "$tls/ca.pem" \
      --cert "$tls/client.pem" --key "$tls/client.key" endpoint health >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}
tls_port=$(free_port)
start_tls_member t0 "$tls/server.pem" 127.0.0.1 "$tls_port"
check "the TLS member is up" 0 $?
: >"$scratch/actions"
tls_host=127.0.0.1:$tls_port
tls_run() {  # tls_run <expected status> <what> <words of the message, or -> [environment...]
  local expected=$1 what=$2 words=$3
  shift 3
  env "$@" "$quorvin" "/ietcd://$tls_host/quorvin/tls" @day \
    "echo x >>$scratch/actions" >/dev/null 2>"$scratch/err"
  check "TLS, $what" "$expected" $?
  if [ "$words" != - ] && ! grep -qF "$words" "$scratch/err"; then
    fail "TLS, $what: no \"$words\" in: $(cat "$scratch/err")"
  fi
}
client_files=(ETCDCTL_CERT="$tls/client.pem" ETCDCTL_KEY="$tls/client.key")
tls_run 255 "no client certificate" "no client certificate: the member asks for one" \
  ETCDCTL_CACERT="$tls/ca.pem"
tls_run 255 "a CA that does not match" "the member's certificate is of an unknown authority" \
  ETCDCTL_CACERT="$tls/other-ca.pem" "${client_files[@]}"
tls_run 255 "an expired client certificate" "the member refused the client certificate" \
  ETCDCTL_CACERT="$tls/ca.pem" ETCDCTL_CERT="$tls/client-expired.pem" ETCDCTL_KEY="$tls/client.key"
tls_run 255 "no TLS" -
tls_host=localhost:$tls_port
tls_run 255 "a host name the certificate is not for" \
  "the member's certificate is not for the host name of the endpoint" \
  ETCDCTL_CACERT="$tls/ca.pem" "${client_files[@]}"
tls_host=127.0.0.1:$tls_port
tls_run 0 "a CA and a client certificate" - ETCDCTL_CACERT="$tls/ca.pem" "${client_files[@]}"
# A member whose certificate is for the name localhost: reached by that name, as looked up
# from the hosts file, and refused by its address.
named_port=$(free_port)
start_tls_member t1 "$tls/server-localhost.pem" localhost "$named_port"
check "the TLS member for localhost is up" 0 $?
tls_host=localhost:$named_port
tls_run 0 "a member by the name of its certificate, localhost" - ETCDCTL_CACERT="$tls/ca.pem" \
  "${client_files[@]}"
tls_host=127.0.0.1:$named_port
tls_run 255 "that member by its address" \
  "the member's certificate is not for the host name of the endpoint" \
  ETCDCTL_CACERT="$tls/ca.pem" "${client_files[@]}"
tls_host=127.0.0.1:$tls_port
# The server's certificate out of its time, from a TLS server that is no etcd: the words
# come before anything is sent.
for when in expired future; do
  bad_port=$(free_port)
  openssl s_server -quiet -accept "$bad_port" -cert "$tls/server-$when.pem" \
    -key "$tls/server.key" >/dev/null 2>&1 &
  pid[s]=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$bad_port") 2>/dev/null && break; sleep 0.1; done
  tls_host=127.0.0.1:$bad_port
  case $when in
    expired) words="the member's certificate has expired" ;;
    future) words="the member's certificate is not yet valid" ;;
  esac
  tls_run 255 "a server certificate $when" "$words" ETCDCTL_CACERT="$tls/ca.pem" \
    "${client_files[@]}"
  kill "${pid[s]}" 2>/dev/null
  wait "${pid[s]}" 2>/dev/null
  unset "pid[s]"
done
check "TLS: one action on each member, by the runs that could" 2 \
  "$(wc -l <"$scratch/actions" | tr -d ' ')"

stop_all
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  for log in "$scratch"/*.log; do echo "--- $log"; tail -5 "$log"; done
  exit 1
fi
echo "all passed"
