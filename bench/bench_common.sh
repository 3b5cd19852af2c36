# Sourced by the bench scripts: what they all set up the same way. A private run directory whose
# processes stop at exit, free ports, a static backend, nginx as the same forward proxy as the
# engine, and the bench control plane as a process of its own.

# bench_setup BUILD_DIR TOOL...: sets $host to the build's kestro_proxy_host (an absolute path),
# which must be there, and checks that each TOOL is on the PATH.
bench_setup() {
  host="$(cd "$1" 2>/dev/null && pwd)/kestro/testing/proxy_host/kestro_proxy_host"
  shift
  [ -x "$host" ] || { echo "$0: no $host (build kestro_proxy_host first)" >&2; exit 1; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
  done
}

# bench_begin NAME: sets $run (a private directory, removed at exit unless KEEP_RUN is set) and the
# array pids (stopped with TERM at exit). A script with more to undo defines bench_at_exit.
bench_begin() {
  run=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if declare -F bench_at_exit >/dev/null; then bench_at_exit; fi
  [ -n "${KEEP_RUN:-}" ] || rm -rf "$run"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_listening PORT: up to a minute (a proxy under valgrind starts slowly).
wait_listening() {
  for _ in $(seq 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$0: nothing listens on port $1" >&2
  exit 1
}

random_token() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# nginx_process_lines WORKERS: one worker runs alone; several under a master, sharing the port.
nginx_process_lines() {
  if [ "$1" -gt 1 ]; then
    echo "daemon off; master_process on; worker_processes $1;"
  else
    echo "daemon off; master_process off; worker_processes 1;"
  fi
}

# start_static_backend CPUS WORKERS: nginx answering every request with a few bytes, pinned to
# CPUS; sets backend_port once it listens.
start_static_backend() {
  backend_port=$(free_port)
  cat > "$run/backend.conf" <<EOF
$(nginx_process_lines "$2") pid $run/backend.pid;
error_log $run/backend.err warn;
events { worker_connections 8192; use epoll; }
http { access_log off; keepalive_requests 10000000;
  server { listen 127.0.0.1:$backend_port backlog=8192 reuseport;
    location / { return 200 "ok\n"; } } }
EOF
  taskset -c "$1" nginx -c "$run/backend.conf" -p "$run" &
  pids+=($!)
  wait_listening "$backend_port"
}

# write_forward_nginx CONF PORT WORKERS TOKEN: nginx as an explicit forward proxy to the static
# backend doing the engine's job: a new backend connection per request (HTTP/1.0 upstream, no
# keep-alive pool) carrying a bearer credential it adds.
write_forward_nginx() {
  mkdir -p "$run/ptmp"
  cat > "$1" <<EOF
$(nginx_process_lines "$3") pid $1.pid;
error_log $run/nginx.err warn;
events { worker_connections 8192; use epoll; }
http { access_log off; keepalive_requests 10000000; keepalive_timeout 300s;
  client_body_temp_path $run/ptmp; proxy_temp_path $run/ptmp;
  fastcgi_temp_path $run/ptmp; uwsgi_temp_path $run/ptmp; scgi_temp_path $run/ptmp;
  server { listen 127.0.0.1:$2 backlog=8192 reuseport;
    location / { proxy_pass http://127.0.0.1:$backend_port; proxy_http_version 1.0;
      proxy_set_header Authorization "Bearer $4"; } } }
EOF
}

# start_bench_control_plane CPU TOKEN: starts kestro_bench_control_plane pinned to CPU with TOKEN
# as the credential its directive injects, waits until it listens and sets host_control_plane_args
# to the host's arguments that reach it. Its output (the last line counts the events it received)
# goes to $run/control_plane.out. The program is looked for beside $host (kestro_proxy_host).
start_bench_control_plane() {
  local cpu=$1 token=$2
  local program
  program="$(dirname "$host")/kestro_bench_control_plane"
  [ -x "$program" ] || {
    echo "$0: no $program (build kestro_bench_control_plane first)" >&2
    exit 1
  }
  local port
  port=$(free_port)
  taskset -c "$cpu" "$program" --listen "127.0.0.1:$port" --token "$token" \
    --ca-file "$run/control_plane_ca.pem" > "$run/control_plane.out" 2> "$run/control_plane.err" &
  pids+=($!)
  wait_listening "$port"
  host_control_plane_args=(--control-plane "https://127.0.0.1:$port"
    --access-token bench-access-token --control-plane-roots "$run/control_plane_ca.pem")
}
