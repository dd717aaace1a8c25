# Three etcd members on 127.0.0.1 for tests and benchmarks, sourced by their scripts: free
# ports, data and logs in "$scratch" (the caller's temporary directory), and each member
# known by its process id, so that it is stopped by that id and nothing else is.
declare -A pid=()

used_ports=" "
free_port() {
  local port
  while :; do
    # Below the ports the system hands out for outgoing connections.
    port=$((20000 + RANDOM % 12000))
    case $used_ports in *" $port "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      used_ports+="$port "
      echo "$port"
      return
    fi
  done
}

plan_members() {  # free ports for three members: client[], peer[], cluster, endpoints
  local i
  client=() peer=()
  for i in 0 1 2; do
    client[i]=$(free_port)
    peer[i]=$(free_port)
  done
  cluster="m0=http://127.0.0.1:${peer[0]},m1=http://127.0.0.1:${peer[1]},m2=http://127.0.0.1:${peer[2]}"
  endpoints="127.0.0.1:${client[0]},127.0.0.1:${client[1]},127.0.0.1:${client[2]}"
}


start_member() {  # start_member <index>: as a new member, or again on its data
  local i=$1
  etcd --name "m$i" --data-dir "$scratch/m$i" \
    --listen-client-urls "http://127.0.0.1:${client[i]}" \
    --advertise-client-urls "http://127.0.0.1:${client[i]}" \
    --listen-peer-urls "http://127.0.0.1:${peer[i]}" \
    --initial-advertise-peer-urls "http://127.0.0.1:${peer[i]}" \
    --initial-cluster "$cluster" --initial-cluster-token "quorvin-$$" \
    --initial-cluster-state new >>"$scratch/m$i.log" 2>&1 &
  pid[$i]=$!
}
stop_member() {  # stop_member <index>
  kill -9 "${pid[$1]}" 2>/dev/null || true
  wait "${pid[$1]}" 2>/dev/null || true
  unset "pid[$1]"
}

ctl() { ETCDCTL_API=3 etcdctl --endpoints="$endpoints" --dial-timeout=2s --command-timeout=5s "$@"; }

wait_healthy() {  # until every live member answers a linearizable read, a minute at most
  local deadline=$((SECONDS + 60)) log
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ctl --command-timeout=2s get --consistency=l nothing >/dev/null 2>&1 &&
      [ "$(ctl --command-timeout=2s endpoint health 2>&1 | grep -c 'is healthy')" -eq "${#pid[@]}" ]; then
      return 0
    fi
    sleep 0.2
  done
  echo "the cluster did not become healthy; members running: ${!pid[*]}"
  for log in "$scratch"/m*.log; do echo "--- $log"; tail -5 "$log"; done
  return 1
}

stop_all() {
  local i
  for i in "${!pid[@]}"; do
    kill -CONT "${pid[$i]}" 2>/dev/null || true
    kill "${pid[$i]}" 2>/dev/null || true
  done
  for i in "${!pid[@]}"; do wait "${pid[$i]}" 2>/dev/null || true; done
  pid=()
}
leader() {  # the index of the member that leads
  local i
  for i in "${!pid[@]}"; do
    if ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:${client[i]}" endpoint status -w simple \
      2>/dev/null | awk -F', ' '{print $5}' | grep -qx true; then
      echo "$i"
      return
    fi
  done
}
