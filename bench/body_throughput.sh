#!/usr/bin/env bash
# How fast a large body crosses the engine, beside the same transfer straight to the backend and
# through nginx as a forward proxy: one 1 GiB download and one 1 GiB upload each, MiB/s as curl
# measures them.
#
# The backend is nginx serving a 1 GiB file (Content-Length); an upload goes to a small sink that
# reads it whole in 1 MiB reads and drops it before it answers (nginx itself drops an upload it
# does not forward 4 KiB at a time, which would set the pace). The proxies are pinned to one core,
# the backend, the sink and curl to others; every transfer is one request on a new connection.
#
#   bench/body_throughput.sh [--build DIR] [--size MiB] [--runs N]
#
# Needs nginx, curl, python3 and the kestro_proxy_host and kestro_bench_control_plane programs
# (the engine reaches the bench control plane over TLS, a process of its own on the backend's
# core). Prints one table; with --runs N each figure is the best of N.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
size_mib=1024
runs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--size MiB] [--runs N]" >&2; exit 2 ;;
  esac
done
. bench/bench_common.sh
bench_setup "$build_dir" nginx curl

cpus=$(nproc)
[ "$cpus" -ge 4 ] || { echo "$0: needs 4 CPUs (backend, proxy, client, sink)" >&2; exit 1; }
backend_cpu=0
proxy_cpu=1
client_cpu=2
sink_cpu=3

bench_begin body_throughput
# The body lives in memory, so that no disk sets the pace.
data=$(mktemp -d /dev/shm/body_throughput.XXXXXX)
bench_at_exit() { rm -rf "$data"; }

# What the backend serves and curl uploads. (A sparse file would read slower than memory.)
mkdir -p "$run/tmp"
head -c "${size_mib}M" /dev/urandom > "$data/big"
size_bytes=$((size_mib * 1024 * 1024))

token=$(random_token)
backend_port=$(free_port)
cat > "$run/backend.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $run/backend.pid;
error_log $run/backend.err warn;
events { worker_connections 1024; use epoll; }
http { access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $run/tmp; proxy_temp_path $run/tmp;
  fastcgi_temp_path $run/tmp; uwsgi_temp_path $run/tmp; scgi_temp_path $run/tmp;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$backend_port backlog=1024;
    client_max_body_size 0;
    root $data;
    location / { } } }
EOF
taskset -c "$backend_cpu" nginx -c "$run/backend.conf" -p "$run" &
pids+=($!)

sink_port=$(free_port)
cat > "$run/sink.py" <<'EOF'
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
piece = memoryview(bytearray(1 << 20))
while True:
    conn, _ = listener.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        more = conn.recv(65536)
        if not more:
            break
        head += more
    top, _, body = head.partition(b"\r\n\r\n")
    length = 0
    for line in top.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    left = length - len(body)
    while left > 0:
        n = conn.recv_into(piece, min(left, len(piece)))
        if n == 0:
            break
        left -= n
    if left == 0:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
    conn.close()
EOF
taskset -c "$sink_cpu" python3 "$run/sink.py" "$sink_port" &
pids+=($!)

nginx_port=$(free_port)
cat > "$run/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $run/nginx.pid;
error_log $run/nginx.err warn;
events { worker_connections 1024; use epoll; }
http { access_log off;
  client_body_temp_path $run/tmp; proxy_temp_path $run/tmp;
  fastcgi_temp_path $run/tmp; uwsgi_temp_path $run/tmp; scgi_temp_path $run/tmp;
  server { listen 127.0.0.1:$nginx_port backlog=1024;
    client_max_body_size 0;
    location / { proxy_pass http://\$http_host; proxy_http_version 1.1;
      # Streamed both ways, as the engine does (no body held on disk), in 256 KiB pieces.
      proxy_request_buffering off; proxy_buffering off;
      client_body_buffer_size 256k; proxy_buffer_size 256k; proxy_buffers 4 256k;
      proxy_busy_buffers_size 512k;
      proxy_set_header Authorization "Bearer $token"; } } }
EOF
taskset -c "$proxy_cpu" nginx -c "$run/nginx.conf" -p "$run" &
pids+=($!)

engine_port=$(free_port)
start_bench_control_plane "$backend_cpu" "$token"
taskset -c "$proxy_cpu" "$host" --listen "127.0.0.1:$engine_port" "${host_control_plane_args[@]}" \
  > "$run/engine.out" 2> "$run/engine.err" &
pids+=($!)

wait_listening "$backend_port"
wait_listening "$sink_port"
wait_listening "$nginx_port"
wait_listening "$engine_port"

# transfer <download|upload> [proxy port]: MiB/s of one transfer; fails unless every byte moved
# and the answer was 200.
transfer() {
  local way=$1 port=${2:-}
  local proxy=()
  [ -z "$port" ] || proxy=(-x "http://127.0.0.1:$port")
  local out
  if [ "$way" = download ]; then
    out=$(taskset -c "$client_cpu" curl -sS "${proxy[@]}" -o /dev/null \
      -w '%{http_code} %{size_download} %{speed_download}' \
      "http://127.0.0.1:$backend_port/big")
  else
    # No "Expect: 100-continue": the backend answers at once and the body would not be sent.
    out=$(taskset -c "$client_cpu" curl -sS "${proxy[@]}" -o /dev/null -H 'Expect:' \
      -T "$data/big" -w '%{http_code} %{size_upload} %{speed_upload}' \
      "http://127.0.0.1:$sink_port/upload")
  fi
  read -r code size speed <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$size_bytes" ]; then
    echo "$0: $way through ${port:-no proxy}: status $code, $size of $size_bytes bytes" >&2
    exit 1
  fi
  awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }'
}

best() {
  local top=0 v
  for _ in $(seq "$runs"); do
    v=$(transfer "$@")
    [ "$v" -le "$top" ] || top=$v
  done
  echo "$top"
}

printf "%-8s %16s %16s\n" path "download MiB/s" "upload MiB/s"
for row in direct:"" nginx:"$nginx_port" engine:"$engine_port"; do
  name=${row%%:*}
  port=${row#*:}
  printf "%-8s %16s %16s\n" "$name" "$(best download $port)" "$(best upload $port)"
done
