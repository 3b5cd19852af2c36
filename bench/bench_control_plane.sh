# Sourced by the bench scripts: the bench control plane as a process of its own, reached over TLS
# as a deployed control plane is, so that its side of the work (answers, receiving the access
# events) runs on another core and stays out of the engine's figures. The engine's own side
# (building, framing and encrypting its calls and reports) stays in them.
#
# Needs, from the sourcing script: $host (the kestro_proxy_host binary), $run (a private
# directory), the array pids (stopped at exit with TERM), free_port and wait_listening.

# start_bench_control_plane CPU TOKEN: starts kestro_bench_control_plane pinned to CPU with TOKEN
# as the credential its directive injects, waits until it listens and sets host_control_plane_args
# to the host's arguments that reach it. Its output (the last line counts the events it received)
# goes to $run/control_plane.out.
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
