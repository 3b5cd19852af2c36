#!/usr/bin/env bash
# User instructions per forwarded request of the engine's test host, counted by callgrind over a
# fixed window of load after a warm-up. The host reaches the bench control plane over TLS, a
# process of its own outside callgrind: its side of the calls and event reports is counted, the
# receiving side is not.
# The host runs one worker per CPU unless --workers says how many: the shared bench's engine has
# one, and a worker with all the connections keeps more requests under way than one of eight.
#   instructions_per_request.sh [--build DIR] [--seconds N] [--connections C] [--workers W] [--top K]
set -euo pipefail
build_dir=build; seconds=20; conns=8; top=25; workers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) conns=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --workers) workers=(--workers "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--connections C] [--workers W] [--top K]" >&2; exit 2 ;;
  esac
done
. "$(dirname "$0")/bench_common.sh"
bench_setup "$build_dir" valgrind wrk nginx
bench_begin ipr
start_static_backend "0-$(($(nproc) - 1))" 1
port=$(free_port)
token=$(random_token)
start_bench_control_plane "0-$(($(nproc) - 1))" "$token"
(cd "$run" && exec valgrind --tool=callgrind --callgrind-out-file="$run/cg.out.%p" "$host" --listen "127.0.0.1:$port" "${workers[@]}" "${host_control_plane_args[@]}" >"$run/host.out" 2>"$run/host.err") & pids+=($!)
wait_listening "$port"
cat > "$run/forward.lua" <<EOL
wrk.path = "http://127.0.0.1:$backend_port/"
wrk.headers["Host"] = "127.0.0.1:$backend_port"
EOL
wrk -t1 -c"$conns" -d5s --timeout 10s -s "$run/forward.lua" "http://127.0.0.1:$port" >/dev/null
vpid=$(pgrep -f "valgrind.*$run/cg.out" | head -1)
callgrind_control -z "$vpid" >/dev/null
wrk -t1 -c"$conns" -d"${seconds}s" --timeout 10s -s "$run/forward.lua" "http://127.0.0.1:$port" > "$run/wrk.out"
callgrind_control -d "$vpid" >/dev/null
sleep 1
requests=$(awk '/requests in/ {print $1}' "$run/wrk.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$run/wrk.out")
[ -z "$non2xx" ] || echo "WARNING: $non2xx non-2xx answers" >&2
dump=$(ls -t "$run"/cg.out.*.* 2>/dev/null | head -1)
total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1; exit}')
echo "requests: $requests"
echo "instructions (Ir) in window: $total"
awk -v t="$total" -v n="$requests" 'BEGIN { printf "instructions per request: %.0f\n", t / n }'
keep="$(dirname "$host")/last_callgrind.out"
cp "$dump" "$keep" 2>/dev/null || true
echo "(dump kept at $keep for callgrind_annotate --inclusive=yes; overwritten by the next run)"
echo "--- top functions by their own instructions ---"
callgrind_annotate --threshold=100 "$dump" 2>/dev/null | sed -n '/^Ir/,$p' | head -$((top + 3)) || true
