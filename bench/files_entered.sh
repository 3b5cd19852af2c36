#!/usr/bin/env bash
# The source files one forwarded GET passes through on the engine's worker, from its accept to its
# last byte: a new client connection through the host (one worker, the bench control plane over
# TLS in its own process) after five warm-up requests, recorded by function entry and exit.
# Prints per thread the files entered, the entries and the returns to a file already left.
#
#   bench/files_entered.sh BUILD_DIR [--modules] [--list]
#
# BUILD_DIR is a measuring build of its own, every function of ours instrumented:
#   g++ -O2 -c bench/files_entered/tracer.cpp -o /tmp/kestro-tracer.o
#   cmake -S . -B build-trace -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     "-DCMAKE_CXX_FLAGS=-finstrument-functions -finstrument-functions-exclude-file-list=/usr/include,/usr/lib,asio_patches,.pb." \
#     "-DCMAKE_EXE_LINKER_FLAGS=/tmp/kestro-tracer.o -ldl"
#   cmake --build build-trace --target kestro_proxy_host kestro_bench_control_plane
#
# --modules counts a header and its source as one; --list names each file with its entries.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--modules] [--list]" >&2; exit 2; }
. bench/bench_common.sh
bench_setup "$1" nginx curl addr2line
shift

bench_begin files_entered
start_static_backend 0 1
port=$(free_port)
start_bench_control_plane 0 "$(random_token)"
TRACE_OUT="$run/records" "$host" --listen "127.0.0.1:$port" --workers 1 \
  "${host_control_plane_args[@]}" > "$run/host.out" 2> "$run/host.err" &
host_pid=$!
pids+=("$host_pid")
wait_listening "$port"

get() { curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" "http://127.0.0.1:$backend_port/"; }
for _ in 1 2 3 4 5; do get > /dev/null; done
kill -USR1 "$host_pid"
sleep 0.2
[ "$(get)" = 200 ] || { echo "$0: the recorded request was not answered 200" >&2; exit 1; }
# The access events' report may follow the answer; the worker's figures do not include it.
sleep 0.5
kill -USR2 "$host_pid"
for _ in $(seq 50); do [ -s "$run/records" ] && break; sleep 0.1; done
sleep 0.5
python3 bench/files_entered/files_entered.py "$host" "$run/records" "$@"
