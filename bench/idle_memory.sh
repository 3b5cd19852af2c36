#!/usr/bin/env bash
# What idle keep-alive client connections cost the proxy host in memory, and whether it gets that
# memory back once they are gone.
#
# The host runs pinned to one core (one worker) as an explicit forward proxy in front of a static
# nginx backend, with the bench control plane handing out its directive. For each N, N clients
# each open a keep-alive connection, forward one GET through it and then sit idle; the host's RSS
# is read before they connect and once they are all idle (per connection = the growth / N). Then
# they all close, and after a pause the RSS is read again and compared with the level before.
#
#   bench/idle_memory.sh [--build DIR] [--detail] [N...]      (default N: 2000 10000)
#
# --detail also prints, at each of the three readings, the host's largest resident mappings
# (address range, resident KB, name): which heap, stack or other mapping holds the memory.
#
# Needs nginx, python3 and the kestro_proxy_host and kestro_bench_control_plane programs; enough
# descriptors for 2 N sockets (raised here when the hard limit allows). Prints one line per N.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
detail=0
counts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --detail) detail=1; shift ;;
    -*) echo "usage: $0 [--build DIR] [--detail] [N...]" >&2; exit 2 ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(2000 10000)
. bench/bench_common.sh
bench_setup "$build_dir" nginx
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cpus=$(nproc)
[ "$cpus" -ge 3 ] || { echo "$0: needs 3 CPUs (backend, proxy, clients)" >&2; exit 1; }

bench_begin idle_memory
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The five mappings of process $1 with the most resident memory, under the heading $2.
largest_mappings() {
  [ "$detail" = 1 ] || return 0
  awk -v what="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / { range = $1; name = ($6 == "" ? "[anon]" : $6) }
    /^Rss:/ { if ($2 > 0) print $2, range, name }' "/proc/$1/smaps" |
    sort -rn | head -5 | awk -v what="$2" '{ printf "  %-7s %8d KB  %s %s\n", what, $1, $2, $3 }' >&2
}

start_static_backend 0 1

token=$(random_token)
start_bench_control_plane 0 "$token"
# The clients: N connections with one forwarded GET each, then idle until told to go. Opened in
# a loop of its own so that the script can wait for "ready" and read the RSS meanwhile.
cat > "$run/clients.py" <<'EOF'
import resource, socket, sys
port, n, backend = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = n + 64 if hard == resource.RLIM_INFINITY else min(hard, n + 64)
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
req = (f"GET http://{backend}/ HTTP/1.1\r\nHost: {backend}\r\n"
       "User-Agent: idle-memory\r\n\r\n").encode()
socks, ok = [], 0
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf or not buf.endswith(b"ok\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    ok += buf.startswith(b"HTTP/1.1 200")
    socks.append(s)
print(f"ready {ok}", flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
print("closed", flush=True)
EOF

# A fresh host for each N, warmed with one round of a few connections first, so that the level
# before counts the host's warm state (directive cached, control-plane link up, first events sent)
# and not its start-up nor an earlier round.
start_host() {
  engine_port=$(free_port)
  taskset -c 1 "$host" --listen "127.0.0.1:$engine_port" "${host_control_plane_args[@]}" \
    > "$run/engine.out" 2> "$run/engine.err" &
  engine_pid=$!
  pids+=("$engine_pid")
  wait_listening "$engine_port"
  echo | taskset -c 2-$((cpus - 1)) python3 "$run/clients.py" "$engine_port" 50 \
    "127.0.0.1:$backend_port" > /dev/null
  sleep 2
}

printf "%-8s %10s %10s %12s %10s %10s %10s\n" conns ok before_kb idle_kb B/conn after_kb after/before
for n in "${counts[@]}"; do
  start_host
  before=$(rss_kb "$engine_pid")
  largest_mappings "$engine_pid" before
  coproc CLIENTS { taskset -c 2-$((cpus - 1)) python3 "$run/clients.py" "$engine_port" "$n" \
    "127.0.0.1:$backend_port"; }
  read -r _ ok <&"${CLIENTS[0]}"
  sleep 2
  idle=$(rss_kb "$engine_pid")
  largest_mappings "$engine_pid" idle
  echo >&"${CLIENTS[1]}"
  read -r _ <&"${CLIENTS[0]}"
  wait "$CLIENTS_PID" 2>/dev/null || true
  # The host sees the closes, ends the connections and sends their last events.
  sleep 5
  after=$(rss_kb "$engine_pid")
  largest_mappings "$engine_pid" after
  awk -v n="$n" -v ok="$ok" -v b="$before" -v i="$idle" -v a="$after" 'BEGIN {
    printf "%-8d %10d %10d %12d %10.0f %10d %9.1f%%\n", n, ok, b, i, (i - b) * 1024 / n, a,
      (a - b) * 100 / b }'
  kill "$engine_pid"
  wait "$engine_pid" 2>/dev/null || true
done
