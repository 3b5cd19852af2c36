#!/usr/bin/env bash
# The engine beside nginx and HAProxy doing the same job as explicit forward proxies: each gets
# absolute-form requests (`GET http://127.0.0.1:<backend>/`) over keep-alive client connections,
# opens a new backend connection per request and sets `Authorization: Bearer <token>` on each.
# The backend (nginx, CPUs 0-1) answers 403 unless that header is exactly right, so a proxy that
# forgets it, or adds a second one beside the client's, shows as an error, not as speed.
#
#   bench/forward_compare.sh [--build DIR] [--seconds N] [--rounds R] [--connections C] [--idle N]
#
# The three proxies run at once, each pinned to CPU 2 and only one under load at a time; wrk and
# the idle clients run on CPUs 4-7. The engine (kestro_proxy_host, one worker as it may use one
# CPU) takes its directive from kestro_bench_control_plane, a process of its own on CPU 3 reached
# over TLS, and reports its access events there: the engine's CPU includes its side of those
# calls, the control plane's CPU is printed on its own line. Per round and proxy: 2 s of warm-up,
# latency with one connection (wrk -t1 -c1, p50), throughput with C connections (wrk -t4, 64 by
# default): requests per second, the proxy's own CPU time per request (/proc/PID/stat) and the
# backend connections accepted per request (nginx stub_status; about 1 when each request has its
# own). Memory per idle connection: the RSS growth after N clients (2000 by default) each forward
# one request and stay connected. Rows are interleaved per round; each figure is the median over
# the rounds, and each ratio is the median of the same round's ratios, which is what to compare on
# a busy machine (the first line says how busy it was before the run).
#
# Needs 8 CPUs, nginx, haproxy, wrk, curl and python3 (Debian 12: apt-get install nginx-light
# haproxy wrk curl python3) and the kestro_proxy_host and kestro_bench_control_plane programs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
seconds=10
rounds=3
conns=64
idle_n=2000
usage="usage: $0 [--build DIR] [--seconds N] [--rounds R] [--connections C] [--idle N]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connections) conns=$2; shift 2 ;;
    --idle) idle_n=$2; shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
for n in "$seconds" "$rounds" "$conns" "$idle_n"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
done
[ "$(nproc)" -ge 8 ] ||
  { echo "$0: needs 8 CPUs (backend, proxy, control plane, load)" >&2; exit 1; }
PATH=$PATH:/usr/sbin
. bench/bench_common.sh
bench_setup "$build_dir" nginx haproxy wrk curl python3 taskset
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $((2 * idle_n + 256)) ] ||
  { echo "$0: the open-file limit $(ulimit -n) is too low for --idle $idle_n" >&2; exit 1; }

backend_cpus=0-1 proxy_cpu=2 control_plane_cpu=3 load_cpus=4-7
hz=$(getconf CLK_TCK)

# busy_percent: how busy the whole machine was over one second, from /proc/stat.
busy_percent() {
  local a b
  a=$(awk '/^cpu / {print $2+$3+$4+$5+$6+$7+$8+$9, $5+$6}' /proc/stat)
  sleep 1
  b=$(awk '/^cpu / {print $2+$3+$4+$5+$6+$7+$8+$9, $5+$6}' /proc/stat)
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " "); t = y[1] - x[1]
    printf "%.0f", (t > 0 ? 100 * (t - (y[2] - x[2])) / t : 0) }'
}
busy_before=$(busy_percent)

bench_begin forward_compare
token=$(random_token)
body=$(printf '0123456789abcdef%.0s' $(seq 64))

backend_port=$(free_port)
cat > "$run/backend.conf" <<EOF
daemon off; master_process on; worker_processes 2; worker_cpu_affinity 00000001 00000010;
pid $run/backend.pid; error_log $run/backend.err warn;
events { worker_connections 16384; use epoll; }
http { access_log off; keepalive_requests 10000000; keepalive_timeout 300s;
  client_body_temp_path $run/btmp; proxy_temp_path $run/btmp;
  fastcgi_temp_path $run/btmp; uwsgi_temp_path $run/btmp; scgi_temp_path $run/btmp;
  server { listen 127.0.0.1:$backend_port backlog=8192;
    location / { if (\$http_authorization != "Bearer $token") { return 403; } return 200 "$body"; }
    location = /__bench_status { stub_status; } } }
EOF
taskset -c "$backend_cpus" nginx -c "$run/backend.conf" -p "$run" -e "$run/backend.err" &
pids+=($!)
wait_listening "$backend_port"

declare -A port pid
port[nginx]=$(free_port)
cat > "$run/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; worker_rlimit_nofile $((4 * idle_n + 1024));
pid $run/nginx.pid; error_log $run/nginx.err warn;
events { worker_connections $((2 * idle_n + 1024)); use epoll; }
http { access_log off; keepalive_requests 10000000; keepalive_timeout 300s;
  client_body_temp_path $run/ntmp; proxy_temp_path $run/ntmp;
  fastcgi_temp_path $run/ntmp; uwsgi_temp_path $run/ntmp; scgi_temp_path $run/ntmp;
  server { listen 127.0.0.1:${port[nginx]} backlog=8192;
    location / { proxy_pass http://127.0.0.1:$backend_port; proxy_http_version 1.0;
      proxy_set_header Authorization "Bearer $token"; } } }
EOF
taskset -c "$proxy_cpu" nginx -c "$run/nginx.conf" -p "$run" -e "$run/nginx.err" &
pid[nginx]=$!
pids+=("${pid[nginx]}")

# HAProxy keeps the client's connection and closes the backend's after each response; the
# request goes on in origin form, as a forward proxy sends it to an origin server.
port[haproxy]=$(free_port)
cat > "$run/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn $((2 * idle_n + 1024))
defaults
  mode http
  option http-server-close
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  timeout http-keep-alive 300s
frontend fe
  bind 127.0.0.1:${port[haproxy]}
  http-request set-header Authorization "Bearer $token"
  default_backend be
backend be
  http-reuse never
  http-request set-uri %[pathq]
  server s1 127.0.0.1:$backend_port
EOF
taskset -c "$proxy_cpu" haproxy -db -f "$run/haproxy.cfg" > "$run/haproxy.out" 2>&1 &
pid[haproxy]=$!
pids+=("${pid[haproxy]}")

start_bench_control_plane "$control_plane_cpu" "$token"
control_plane_pid=${pids[-1]}
port[engine]=$(free_port)
taskset -c "$proxy_cpu" "$host" --listen "127.0.0.1:${port[engine]}" \
  "${host_control_plane_args[@]}" > "$run/engine.out" 2> "$run/engine.err" &
pid[engine]=$!
pids+=("${pid[engine]}")

proxies=(engine nginx haproxy)
target="http://127.0.0.1:$backend_port/"
for p in "${proxies[@]}"; do
  wait_listening "${port[$p]}"
  # The exact body, with and without a wrong credential of the client's own.
  for wrong in "" "Authorization: Bearer wrong"; do
    answer=$(curl -sS --max-time 10 --proxy "http://127.0.0.1:${port[$p]}" ${wrong:+-H "$wrong"} \
      -w '\n%{http_code}' "$target") || true
    if [ "$answer" != "$body"$'\n'200 ]; then
      echo "$0: $p did not forward with the credential set" \
        "(${wrong:-no client credential}): ${answer##*$'\n'}" >&2
      exit 1
    fi
  done
done

cat > "$run/forward.lua" <<EOF
wrk.path = "$target"
wrk.headers["Host"] = "127.0.0.1:$backend_port"
EOF

# The idle clients: N connections, one forwarded GET each, then idle until told to go.
cat > "$run/idle.py" <<'EOF'
import resource, socket, sys
port, n, authority, body_len = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = hard if hard != resource.RLIM_INFINITY else n + 64
resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
req = f"GET http://{authority}/ HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()
socks, ok = [], 0
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(req)
    buf = b""
    while True:
        head_end = buf.find(b"\r\n\r\n")
        if head_end >= 0 and len(buf) - head_end - 4 >= body_len:
            break
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    ok += buf.startswith(b"HTTP/1.1 200")
    socks.append(s)
print(f"ready {ok}", flush=True)
sys.stdin.readline()
EOF
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
backend_accepts() {
  curl -s --max-time 5 "http://127.0.0.1:$backend_port/__bench_status" | awk 'NR == 3 {print $1}'
}

declare -A kb_per_conn
for p in "${proxies[@]}"; do
  before=$(rss_kb "${pid[$p]}")
  coproc IDLE { taskset -c "$load_cpus" python3 "$run/idle.py" "${port[$p]}" "$idle_n" \
    "127.0.0.1:$backend_port" "${#body}"; }
  read -r _ ok <&"${IDLE[0]}"
  [ "$ok" = "$idle_n" ] ||
    { echo "$0: $p answered $ok of $idle_n idle clients with 200" >&2; exit 1; }
  sleep 1
  kb_per_conn[$p]=$(awk -v a="$before" -v b="$(rss_kb "${pid[$p]}")" -v n="$idle_n" \
    'BEGIN { printf "%.2f", (b - a) / n }')
  echo >&"${IDLE[1]}"
  wait "$IDLE_PID" 2>/dev/null || true
done

# wrk_us VALUE: wrk's "85.00us", "1.20ms" or "1.00s" in microseconds.
wrk_us() {
  awk -v v="$1" 'BEGIN { f = 1; if (v ~ /ms$/) f = 1e3; else if (v ~ /[^mu]s$/) f = 1e6
    sub(/[a-z]+$/, "", v); printf "%.0f", v * f }'
}
# per_request_us TICKS_BEFORE TICKS_AFTER REQUESTS: CPU time per request in microseconds.
per_request_us() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END {
  if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A rps cpu p50 upconn rps_ratio cpu_ratio
control_plane_cpu_us=""
for ((r = 1; r <= rounds; r++)); do
  declare -A round_rps=() round_cpu=()
  for p in "${proxies[@]}"; do
    echo "round $r/$rounds: $p" >&2
    url="http://127.0.0.1:${port[$p]}"
    taskset -c "$load_cpus" wrk -t4 -c"$conns" -d2s -s "$run/forward.lua" "$url" > /dev/null
    taskset -c "${load_cpus%-*}" wrk -t1 -c1 -d"${seconds}s" --latency -s "$run/forward.lua" \
      "$url" > "$run/latency.out"
    a0=$(backend_accepts) t0=$(cpu_ticks "${pid[$p]}") c0=$(cpu_ticks "$control_plane_pid")
    taskset -c "$load_cpus" wrk -t4 -c"$conns" -d"${seconds}s" -s "$run/forward.lua" "$url" \
      > "$run/throughput.out"
    t1=$(cpu_ticks "${pid[$p]}") c1=$(cpu_ticks "$control_plane_pid") a1=$(backend_accepts)
    for out in latency throughput; do
      if grep -qE 'Non-2xx|Socket errors' "$run/$out.out"; then
        echo "$0: $p: $(grep -E 'Non-2xx|Socket errors' "$run/$out.out" | tr -s ' ')" >&2
        exit 1
      fi
    done
    n=$(awk '/ requests in / {print $1}' "$run/throughput.out")
    round_rps[$p]=$(awk '/^Requests\/sec:/ {print $2}' "$run/throughput.out")
    round_cpu[$p]=$(per_request_us "$t0" "$t1" "$n")
    rps[$p]+=" ${round_rps[$p]}"
    cpu[$p]+=" ${round_cpu[$p]}"
    p50[$p]+=" $(wrk_us "$(awk '$1 == "50%" {print $2}' "$run/latency.out")")"
    # The second status read's own connection is the one accept that is no request's.
    upconn[$p]+=" $(awk -v a="$a0" -v b="$a1" -v n="$n" 'BEGIN { printf "%.3f", (b - a - 1) / n }')"
    if [ "$p" = engine ]; then
      control_plane_cpu_us+=" $(per_request_us "$c0" "$c1" "$n")"
    fi
  done
  for base in nginx haproxy; do
    rps_ratio[$base]+=" $(ratio "${round_rps[engine]}" "${round_rps[$base]}")"
    cpu_ratio[$base]+=" $(ratio "${round_cpu[engine]}" "${round_cpu[$base]}")"
  done
done

printf "%-8s %10s %11s %7s %12s %11s\n" proxy req/s cpu_us/req p50_us KB/idle_conn upconn/req
for p in "${proxies[@]}"; do
  printf "%-8s %10.0f %11.1f %7.0f %12s %11.3f\n" "$p" "$(median <<< "${rps[$p]}")" \
    "$(median <<< "${cpu[$p]}")" "$(median <<< "${p50[$p]}")" "${kb_per_conn[$p]}" \
    "$(median <<< "${upconn[$p]}")"
done
for base in nginx haproxy; do
  echo "engine/$base: cpu_per_req=$(median <<< "${cpu_ratio[$base]}")" \
    "req_s=$(median <<< "${rps_ratio[$base]}")"
done
echo "# medians of $rounds round(s) of ${seconds}s with $conns connections (ratios: of the same" \
  "round's figures); $idle_n idle connections; the machine was ${busy_before}% busy before the run"
echo "# bench control plane (CPU $control_plane_cpu, not in the engine's figure):" \
  "$(median <<< "$control_plane_cpu_us") cpu_us/req"
