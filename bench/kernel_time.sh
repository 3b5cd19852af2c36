#!/usr/bin/env bash
# Where the engine's system time goes, beside nginx doing the same job as an explicit forward
# proxy: per forwarded request and per thread, the user and system CPU time, the context switches
# (voluntary: the thread slept and was woken; involuntary: it was preempted) and the system calls
# by name. With --record DIR it also keeps a perf profile with kernel stacks of each proxy's core
# (DIR/<proxy>.perf.data) and prints each one's heaviest kernel paths.
#
# Both proxies run pinned to one core, forward `GET http://127.0.0.1:<backend>/` over a new
# backend connection per request (nginx: HTTP/1.0 upstream, no keep-alive pool) and get the same
# load from wrk (keep-alive connections, one thread, on other cores). Each proxy gets a
# warm-up and then two measured windows of the same length: the first untouched (times and
# switches, from /proc), the second under `perf trace -s` (system calls by name; tracing slows the
# proxy, which changes no count per request). The engine reaches the bench control plane, a process
# of its own on the backend's core, over TLS, as in the shared bench.
#
#   bench/kernel_time.sh [--seconds N] [--connections C] [--build DIR] [--record DIR]
#                        [--only nginx|engine]
#
# --connections 1 shows the cost of a request on a connection that waits between requests (every
# request begins with a wake-up), 64 (the default) that of a busy core.
#
# Needs root, perf, wrk, nginx and the kestro_proxy_host and kestro_bench_control_plane programs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
connections=64
build_dir=build
record_dir=
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    --record) record_dir=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *)
      echo "usage: $0 [--seconds N] [--connections C] [--build DIR] [--record DIR]" \
        "[--only nginx|engine]" >&2
      exit 2
      ;;
  esac
done
[ -z "$record_dir" ] || mkdir -p "$record_dir"
. bench/bench_common.sh
bench_setup "$build_dir" perf wrk nginx

cpus=$(nproc)
[ "$cpus" -ge 4 ] || { echo "$0: needs 4 CPUs (backend, proxy, load)" >&2; exit 1; }
backend_cpu=0
proxy_cpu=1
load_cpus=2-$((cpus - 1))
ticks=$(getconf CLK_TCK)

bench_begin kernel_time
start_static_backend "$backend_cpu" 1
nginx_port=$(free_port)
token=$(random_token)
write_forward_nginx "$run/nginx.conf" "$nginx_port" 1 "$token"

# thread_sample PID: one line per thread: tid utime stime voluntary involuntary (ticks, counts).
thread_sample() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    local tid=${task##*/}
    # Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    local times
    times=$(sed 's/^.*) //' "$task/stat" 2>/dev/null | awk '{print $12, $13}') || continue
    local switches
    switches=$(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2}
      END {print v, n}' "$task/status" 2>/dev/null) || continue
    echo "$tid $times $switches"
  done
}

# load SECONDS PORT OUT: wrk's forward-proxy load; prints nothing, leaves wrk's report in OUT.
load() {
  taskset -c "$load_cpus" wrk -t1 -c"$connections" -d"$1s" -s "$run/forward.lua" "http://127.0.0.1:$2" > "$3"
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$3")
  [ -z "$non2xx" ] || { echo "$0: $non2xx answers with no 2xx" >&2; exit 1; }
}

requests_of() { awk '/requests in/ {print $1}' "$1"; }

# measure <name> <pid> <port>
measure() {
  local name=$1 pid=$2 port=$3
  wait_listening "$port"
  cat > "$run/forward.lua" <<EOF
wrk.path = "http://127.0.0.1:$backend_port/"
wrk.headers["Host"] = "127.0.0.1:$backend_port"
EOF
  load 3 "$port" /dev/null

  # Window one: times and switches per thread.
  thread_sample "$pid" > "$run/$name.before"
  load "$seconds" "$port" "$run/$name.wrk"
  thread_sample "$pid" > "$run/$name.after"
  local n
  n=$(requests_of "$run/$name.wrk")
  echo
  echo "== $name: $n requests in ${seconds}s (per request; threads with no CPU left out)"
  printf "%-9s %10s %10s %12s %12s\n" thread user_us sys_us vol_switch invol_switch
  awk -v n="$n" -v tick_us="$((1000000 / ticks))" -v pid="$pid" '
    FNR == NR { u[$1] = $2; s[$1] = $3; v[$1] = $4; i[$1] = $5; next }
    ($1 in u) {
      du = $2 - u[$1]; ds = $3 - s[$1]; dv = $4 - v[$1]; di = $5 - i[$1]
      if (du + ds + dv + di == 0) next
      label = $1 == pid ? "main" : $1
      printf "%-9s %10.1f %10.1f %12.3f %12.3f\n", label, du * tick_us / n, ds * tick_us / n, dv / n, di / n
      tu += du; ts += ds; tv += dv; ti += di
    }
    END { printf "%-9s %10.1f %10.1f %12.3f %12.3f\n", "all", tu * tick_us / n, ts * tick_us / n, tv / n, ti / n }
  ' "$run/$name.before" "$run/$name.after"
  # Which side of the backend connections waits in TIME-WAIT: the one that closed first. On the
  # proxy's side every connect() has to search past them for a free port.
  echo "TIME-WAIT now: proxy side $(ss -Htan state time-wait "( dport = :$backend_port )" | wc -l)," \
    "backend side $(ss -Htan state time-wait "( sport = :$backend_port )" | wc -l)"

  # Window two: system calls by thread and name.
  perf trace -s -p "$pid" -o "$run/$name.trace" &
  local trace_pid=$!
  sleep 1
  load "$seconds" "$port" "$run/$name.traced.wrk"
  kill -INT "$trace_pid"
  wait "$trace_pid" || true
  n=$(requests_of "$run/$name.traced.wrk")
  echo "-- system calls per request by thread: count and µs inside (traced: $n requests)"
  awk -v n="$n" '
    / \([0-9]+\), [0-9]+ events/ {
      tid = $0; sub(/^.*\(/, "", tid); sub(/\).*$/, "", tid); next
    }
    $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && tid != "" {
      count[tid] += $2; ms[tid] += $4; by[tid, $1] = $2; in_ms[tid, $1] = $4
      names[tid] = names[tid] " " $1
    }
    END {
      for (t in count) {
        if (count[t] / n < 0.01) continue
        printf "  %-8s %-16s %6.2f %7.2f\n", t, "(all)", count[t] / n, ms[t] * 1000 / n
        k = split(names[t], list, " ")
        for (j = 1; j <= k; ++j) {
          c = by[t, list[j]] / n
          if (c >= 0.005) printf "  %-8s %-16s %6.2f %7.2f\n", "", list[j], c, in_ms[t, list[j]] * 1000 / n
        }
      }
    }
  ' "$run/$name.trace"

  if [ -n "$record_dir" ]; then
    # A sample every 50 µs of the proxy's CPU time, so that samples convert to time exactly.
    perf record -q -g -e cpu-clock -c 50000 -p "$pid" -o "$record_dir/$name.perf.data" \
      -- sleep "$((seconds + 1))" 2>/dev/null &
    local record_pid=$!
    sleep 0.5
    load "$seconds" "$port" "$run/$name.recorded.wrk"
    wait "$record_pid" || true
    n=$(requests_of "$run/$name.recorded.wrk")
    local data="$record_dir/$name.perf.data" total
    total=$(perf report -q -i "$data" -n -g none --no-children --sort dso 2>/dev/null |
      awk '{s += $2} END {print s}')
    echo "-- kernel µs per request by entry (inclusive)"
    perf report -q -i "$data" -g none --children --sort sym 2>/dev/null |
      awk -v n="$n" -v total="$total" '$4 ~ /^(__x64_sys_|schedule$|ret_from_fork$|irqentry_exit_to_user_mode$|asm_sysvec_|__irq_exit_rcu$)/ {
        pct = $1; sub(/%/, "", pct); us = pct / 100 * total * 50 / n
        if (us >= 0.2) printf "  %-36s %6.2f\n", $4, us }'
  fi
}

if [ "$only" != engine ]; then
  taskset -c "$proxy_cpu" nginx -c "$run/nginx.conf" -p "$run" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  measure nginx "$nginx_pid" "$nginx_port"
fi

if [ "$only" != nginx ]; then
  engine_port=$(free_port)
  start_bench_control_plane "$backend_cpu" "$token"
  taskset -c "$proxy_cpu" "$host" --listen "127.0.0.1:$engine_port" \
    "${host_control_plane_args[@]}" > "$run/engine.out" 2> "$run/engine.err" &
  engine_pid=$!
  pids+=("$engine_pid")
  measure engine "$engine_pid" "$engine_port"
fi
