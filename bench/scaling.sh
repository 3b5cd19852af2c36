#!/usr/bin/env bash
# How the engine's forwarding scales with cores, beside nginx doing the same job: requests per
# second with the proxy on one core and on four (taskset), each as an explicit forward proxy that
# opens a backend connection per request. nginx runs `worker_processes` equal to its cores; the
# engine runs one worker per CPU it may use.
#
#   bench/scaling.sh [--seconds N] [--connections C] [--build DIR]
#
# Needs 8 CPUs (backend 0-1, proxy 2-5, load 6-7), nginx, wrk and the kestro_proxy_host and
# kestro_bench_control_plane programs; the engine reaches the bench control plane over TLS, a
# process of its own on CPU 7 beside the load. The backend's cores are no place for it: under the
# engine's four-core load the two together kept CPUs 0-1 near 90 % busy and the engine's own cores
# waited on them. Prints one table and how busy the peers' CPUs were in each four-core window; the
# ratio that counts is each proxy's four-core figure over its one-core figure, from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
conns=256
build_dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --connections) conns=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--connections C] [--build DIR]" >&2; exit 2 ;;
  esac
done
[ "$(nproc)" -ge 8 ] || { echo "$0: needs 8 CPUs (backend, proxy, load)" >&2; exit 1; }
. bench/bench_common.sh
bench_setup "$build_dir" wrk nginx

bench_begin scaling
start_static_backend 0-1 2

cat > "$run/forward.lua" <<EOL
wrk.path = "http://127.0.0.1:$backend_port/"
wrk.headers["Host"] = "127.0.0.1:$backend_port"
EOL

# cpu_busy <before> <after> <cpu>...: percent of the window the CPUs were busy, from two copies
# of /proc/stat.
cpu_busy() {
  local before=$1 after=$2
  shift 2
  local cpus=" $* "
  paste "$before" "$after" | awk -v cpus="$cpus" '
    $1 ~ /^cpu[0-9]/ && index(cpus, " " substr($1, 4) " ") {
      t0 = 0; for (i = 2; i <= 11; i++) t0 += $i
      t1 = 0; for (i = 13; i <= 22; i++) t1 += $i
      total += t1 - t0; idle += ($16 + $17) - ($5 + $6)
    }
    END { printf "%.0f%%", total ? 100 * (total - idle) / total : 0 }'
}

# load <port>: requests per second over the window, after a warm-up; how busy the backend's and
# the load's CPUs were goes to $run/peers.
load() {
  taskset -c 6-7 wrk -t2 -c"$conns" -d3s -s "$run/forward.lua" "http://127.0.0.1:$1" >/dev/null
  cp /proc/stat "$run/stat.before"
  taskset -c 6-7 wrk -t2 -c"$conns" -d"${seconds}s" -s "$run/forward.lua" \
    "http://127.0.0.1:$1" > "$run/wrk.out"
  cp /proc/stat "$run/stat.after"
  echo "backend CPUs 0-1 $(cpu_busy "$run/stat.before" "$run/stat.after" 0 1)," \
    "load and control plane 6-7 $(cpu_busy "$run/stat.before" "$run/stat.after" 6 7)," \
    "proxy's $(cpu_busy "$run/stat.before" "$run/stat.after" 2 3 4 5) of 2-5" > "$run/peers"
  if grep -q "Non-2xx" "$run/wrk.out"; then
    echo "$0: answers without 2xx: $(grep Non-2xx "$run/wrk.out")" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$run/wrk.out"
}

# nginx <cpus> <workers>
nginx_rps() {
  local port
  port=$(free_port)
  write_forward_nginx "$run/nginx-$2.conf" "$port" "$2" token
  taskset -c "$1" nginx -c "$run/nginx-$2.conf" -p "$run" &
  local pid=$!
  wait_listening "$port"
  load "$port"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

engine_rps() {
  local port
  port=$(free_port)
  taskset -c "$1" "$host" --listen "127.0.0.1:$port" "${host_control_plane_args[@]}" \
    > "$run/engine.out" 2> "$run/engine.err" &
  local pid=$!
  wait_listening "$port"
  load "$port"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

start_bench_control_plane 7 token
n1=$(nginx_rps 2 1)
n4=$(nginx_rps 2-5 4)
n4_peers=$(cat "$run/peers")
e1=$(engine_rps 2)
e4=$(engine_rps 2-5)
e4_peers=$(cat "$run/peers")
printf "%-8s %14s %14s %10s\n" proxy "1 core req/s" "4 cores req/s" scaling
awk -v a="$n1" -v b="$n4" 'BEGIN { printf "%-8s %14.0f %14.0f %9.2fx\n", "nginx", a, b, b / a }'
awk -v a="$e1" -v b="$e4" 'BEGIN { printf "%-8s %14.0f %14.0f %9.2fx\n", "engine", a, b, b / a }'
echo "# ${seconds}s windows, $conns connections, backend on CPUs 0-1, proxy on 2 or 2-5, wrk on 6-7, bench control plane on 7"
echo "# busy in the four-core windows: nginx: $n4_peers; engine: $e4_peers"
