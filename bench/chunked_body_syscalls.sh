#!/usr/bin/env bash
# System calls that the engine spends per MiB of a chunked body, by the size of the peer's
# chunks: 1-byte chunks (6 bytes of framing per body byte, the worst a peer can send) against
# 64 KiB chunks, in both directions: an upload (client workload to server workload) and a
# download (server workload to client workload). A body is forwarded in pieces of what was read,
# so the count should follow the bytes read rather than the peer's chunks.
#
# One transfer per row, one request on a new connection; the engine is pinned to one core, the
# peers (one Python process) to another. The engine's system calls are counted over the transfer
# with perf's syscall tracepoints (no performance monitoring unit needed): all of them, and the
# writes among them (sendmsg, sendto, write, writev). Every transfer checks that the body arrived
# whole.
#
#   bench/chunked_body_syscalls.sh [--build DIR] [--small-mib N] [--large-mib N]
#
# --small-mib: the body of the 1-byte-chunk rows (default 4), --large-mib: that of the 64 KiB
# rows (default 64). Needs root (perf's tracepoints), perf, python3 and the kestro_proxy_host and
# kestro_bench_control_plane programs (the engine reaches the bench control plane over TLS, a
# process of its own on the peers' core, so its system calls are not counted as the engine's).
# Prints one table.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
small_mib=4
large_mib=64
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_dir=$2; shift 2 ;;
    --small-mib) small_mib=$2; shift 2 ;;
    --large-mib) large_mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--small-mib N] [--large-mib N]" >&2; exit 2 ;;
  esac
done
. bench/bench_common.sh
bench_setup "$build_dir" perf
[ "$(nproc)" -ge 2 ] || { echo "$0: needs 2 CPUs (engine, peers)" >&2; exit 1; }
proxy_cpu=0
peer_cpu=1

bench_begin chunked_body_syscalls

# The peers: a server workload that takes a chunked upload whole and answers with the body's
# length, or sends a chunked download of the size and chunk size its target names; and a client
# that does one transfer through the engine and checks every byte came.
cat > "$run/peers.py" <<'EOF'
import signal, socket, subprocess, sys, time

def chunked(size, chunk):
    body = bytes(b"abcdefghijklmnopqrstuvwxyz"[i % 26] for i in range(26)) * (size // 26 + 1)
    out = bytearray()
    for at in range(0, size, chunk):
        piece = body[at:at + chunk]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out) + b"0\r\n\r\n", body[:size]

class Reader:
    def __init__(self, conn):
        self.conn, self.data, self.at = conn, bytearray(), 0
    def fill(self):
        more = self.conn.recv(1 << 20)
        if not more:
            raise EOFError("the peer ended the connection")
        if self.at > (1 << 20):
            del self.data[:self.at]
            self.at = 0
        self.data += more
    def line(self):
        while True:
            end = self.data.find(b"\r\n", self.at)
            if end >= 0:
                text = bytes(self.data[self.at:end])
                self.at = end + 2
                return text
            self.fill()
    def take(self, n):
        while len(self.data) - self.at < n:
            self.fill()
        out = bytes(self.data[self.at:self.at + n])
        self.at += n
        return out
    def head(self):
        lines = []
        while True:
            line = self.line()
            if not line:
                return lines
            lines.append(line)
    def chunked_body(self):
        body, chunks = bytearray(), 0
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return bytes(body), chunks
            body += self.take(size)
            chunks += 1
            if self.take(2) != b"\r\n":
                raise ValueError("broken chunk")

DOWNLOADS = {}

def serve(port, bodies):
    # The download bodies are made before any transfer, so that no transfer waits for them.
    for size, chunk in bodies:
        DOWNLOADS[(size, chunk)] = chunked(size, chunk)[0]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            answer(conn)
        except (EOFError, OSError):
            pass  # a probe of the port, or a transfer that failed (its client says so)
        conn.close()

def answer(conn):
    reader = Reader(conn)
    head = reader.head()
    method, target = head[0].split(b" ")[:2]
    if method == b"POST":
        body, _ = reader.chunked_body()
        count = b"%d" % len(body)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % len(count) + count)
    else:
        size, chunk = (int(x) for x in target.rsplit(b"/", 2)[1:])
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     + DOWNLOADS[(size, chunk)])

def transfer(proxy_port, server_port, way, size, chunk, count):
    # What is sent and expected is made first; `count` runs over the transfer alone.
    wire, expected = chunked(size, chunk)
    counting = subprocess.Popen(count)
    time.sleep(0.5)  # perf attaches
    conn = socket.create_connection(("127.0.0.1", proxy_port))
    reader = Reader(conn)
    origin = "127.0.0.1:%d" % server_port
    if way == "upload":
        conn.sendall(("POST http://%s/sink HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                      % (origin, origin)).encode() + wire)
        head = reader.head()
        length = [l for l in head if l.lower().startswith(b"content-length:")][0]
        body = reader.take(int(length.split(b":")[1]))
        ok = head[0].split(b" ")[1] == b"200" and int(body) == size
    else:
        conn.sendall(("GET http://%s/source/%d/%d HTTP/1.1\r\nHost: %s\r\n\r\n"
                      % (origin, size, chunk, origin)).encode())
        head = reader.head()
        body, _ = reader.chunked_body()
        ok = head[0].split(b" ")[1] == b"200" and body == expected
    conn.close()
    counting.send_signal(signal.SIGINT)
    counting.wait()
    if not ok:
        sys.exit("%s of %d bytes in %d-byte chunks did not arrive whole" % (way, size, chunk))

if sys.argv[1] == "serve":
    serve(int(sys.argv[2]), [(int(a), int(b)) for a, b in (x.split(":") for x in sys.argv[3:])])
else:
    transfer(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]),
             sys.argv[7:])
EOF

server_port=$(free_port)
taskset -c "$peer_cpu" python3 "$run/peers.py" serve "$server_port" \
  "$((small_mib * 1048576)):1" "$((large_mib * 1048576)):65536" > "$run/server.out" &
pids+=($!)

engine_port=$(free_port)
token=$(random_token)
start_bench_control_plane "$peer_cpu" "$token"
taskset -c "$proxy_cpu" "$host" --listen "127.0.0.1:$engine_port" "${host_control_plane_args[@]}" \
  > "$run/engine.out" 2> "$run/engine.err" &
engine_pid=$!
pids+=("$engine_pid")
wait_listening "$server_port"
wait_listening "$engine_port"

# row <upload|download> <chunk bytes> <MiB>
row() {
  local way=$1 chunk=$2 mib=$3
  local size=$((mib * 1024 * 1024))
  rm -f "$run/perf"
  taskset -c "$peer_cpu" python3 "$run/peers.py" transfer "$engine_port" "$server_port" \
    "$way" "$size" "$chunk" \
    perf stat -x, -o "$run/perf" -p "$engine_pid" -e raw_syscalls:sys_enter \
    -e syscalls:sys_enter_recvmsg -e syscalls:sys_enter_recvfrom -e syscalls:sys_enter_read \
    -e syscalls:sys_enter_epoll_wait \
    -e syscalls:sys_enter_sendmsg -e syscalls:sys_enter_sendto -e syscalls:sys_enter_write \
    -e syscalls:sys_enter_writev
  awk -F, -v way="$way" -v chunk="$chunk" -v mib="$mib" '
    $3 == "raw_syscalls:sys_enter" { all = $1 }
    $3 ~ /^syscalls:sys_enter_(sendmsg|sendto|write|writev)$/ { writes += $1 }
    $3 ~ /^syscalls:sys_enter_(recvmsg|recvfrom|read)$/ { reads += $1 }
    $3 == "syscalls:sys_enter_epoll_wait" { waits = $1 }
    END {
      printf "%-9s %10s %6d %12.1f %12.1f %12.1f %14.1f\n", way, chunk, mib, writes / mib,
        reads / mib, waits / mib, all / mib
    }
  ' "$run/perf"
}

printf "%-9s %10s %6s %12s %12s %12s %14s\n" way chunk MiB "writes/MiB" "reads/MiB" \
  "waits/MiB" "syscalls/MiB"
for way in upload download; do
  row "$way" 1 "$small_mib"
  row "$way" 65536 "$large_mib"
done
