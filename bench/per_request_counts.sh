#!/usr/bin/env bash
# Counts, per forwarded request, what the engine spends beside nginx doing the same job as an
# explicit forward proxy: system calls, user-space instructions and heap allocations (calls of
# malloc, calloc and realloc in libc). The counts do not depend on the machine's load, unlike
# times, so one run on a busy machine still compares.
#
# Both proxies run on one pinned core, forward `GET http://127.0.0.1:<backend>/` over a new
# backend connection per request (nginx: HTTP/1.0 upstream, no keep-alive pool) and get the same
# load from wrk (64 keep-alive connections, one thread, on other cores). The counters are read
# from the proxy's process alone, with perf, over a measured window that follows a warm-up; the
# request count of that window is wrk's.
#
#   bench/per_request_counts.sh [--seconds N] [--build DIR]
#
# Needs root (perf's tracepoints and uprobes), perf, wrk, nginx and the kestro_proxy_host and
# kestro_bench_control_plane programs. Prints one table. The engine reaches the bench control
# plane, a process of its own on the backend's core, over TLS: the engine's figures include its
# side of the control-plane calls and access-event reports (building, framing, encrypting and
# sending them), not the receiving side. The allocation probes slow both proxies down, which
# changes no count per request.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
build_dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--build DIR]" >&2; exit 2 ;;
  esac
done
. bench/bench_common.sh
bench_setup "$build_dir" perf wrk nginx

cpus=$(nproc)
[ "$cpus" -ge 4 ] || { echo "$0: needs 4 CPUs (backend, proxy, load)" >&2; exit 1; }
backend_cpu=0
proxy_cpu=1
load_cpus=2-$((cpus - 1))

bench_begin per_request_counts
bench_at_exit() { perf probe -q -d 'probe_libc:*' 2>/dev/null || true; }
start_static_backend "$backend_cpu" 1
nginx_port=$(free_port)
token=$(random_token)
write_forward_nginx "$run/nginx.conf" "$nginx_port" 1 "$token"

# The libc that the proxies load, for the allocation probes.
libc=$(ldd "$host" | awk '/libc\.so/ {print $3}')
perf probe -q -d 'probe_libc:*' 2>/dev/null || true
for fn in malloc calloc realloc; do perf probe -q -x "$libc" "$fn" >/dev/null; done

# measure <name> <pid> <port>: warm-up, then the counters over one window of load.
measure() {
  local name=$1 pid=$2 port=$3
  local url="http://127.0.0.1:$backend_port/"
  wait_listening "$port"
  # wrk speaks to the proxy as to a forward proxy: absolute-form target, Host of the backend.
  cat > "$run/forward.lua" <<EOF
wrk.path = "$url"
wrk.headers["Host"] = "127.0.0.1:$backend_port"
EOF
  taskset -c "$load_cpus" wrk -t1 -c64 -d3s -s "$run/forward.lua" "http://127.0.0.1:$port" \
    >/dev/null
  perf stat -x, -o "$run/$name.perf" -p "$pid" \
    -e instructions:u -e raw_syscalls:sys_enter \
    -e probe_libc:malloc -e probe_libc:calloc -e probe_libc:realloc \
    -- sleep "$((seconds + 1))" &
  local perf_pid=$!
  sleep 0.5
  taskset -c "$load_cpus" wrk -t1 -c64 -d"${seconds}s" -s "$run/forward.lua" \
    "http://127.0.0.1:$port" > "$run/$name.wrk"
  wait "$perf_pid"
  local requests
  requests=$(awk '/requests in/ {print $1}' "$run/$name.wrk")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$run/$name.wrk")
  [ -z "$non2xx" ] || { echo "$0: $name answered $non2xx requests with no 2xx" >&2; exit 1; }
  awk -F, -v name="$name" -v n="$requests" '
    $3 == "instructions:u" { ins = $1 }
    $3 == "raw_syscalls:sys_enter" { sys = $1 }
    $3 ~ /^probe_libc:/ { alloc += $1 }
    END {
      # A machine without a performance monitoring unit (most virtual ones) counts no
      # instructions; callgrind does, at a cost this window cannot afford.
      per = ins ~ /^[0-9]+$/ ? sprintf("%.0f", ins / n) : "n/a"
      printf "%-10s %10d %14.1f %16s %14.1f\n", name, n, sys / n, per, alloc / n
    }
  ' "$run/$name.perf"
}

printf "%-10s %10s %14s %16s %14s\n" proxy requests syscalls/req instructions/req allocs/req

taskset -c "$proxy_cpu" nginx -c "$run/nginx.conf" -p "$run" &
nginx_pid=$!
pids+=("$nginx_pid")
measure nginx "$nginx_pid" "$nginx_port"

engine_port=$(free_port)
# The bench control plane hands out a directive injecting the token and takes the access events,
# as in the shared bench.
start_bench_control_plane "$backend_cpu" "$token"
taskset -c "$proxy_cpu" "$host" --listen "127.0.0.1:$engine_port" "${host_control_plane_args[@]}" \
  > "$run/engine.out" 2> "$run/engine.err" &
engine_pid=$!
pids+=("$engine_pid")
measure engine "$engine_pid" "$engine_port"
