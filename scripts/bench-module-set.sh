#!/usr/bin/env bash
# Round trips of "module_set" through the real daemon's control socket, one
# connection per request as the client makes them:
#   status       the socket and the dispatcher alone ("status")
#   unchanged    module_set of mode to the value it has: the request, the
#                raw file read and the module cards, without a file change
#   changed      module_set of mode switched each time: the same plus the
#                file transaction (edit, validate, backup, fsync, rename)
#                and the daemon's reload
# The difference of the last two is the file transaction with the reload.
#
#   scripts/bench-module-set.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   N=100            requests per measurement
#   SERVER_CPUS=2    cores of the daemon
#   KEEP=1           keep the temporary directory
#
# The daemon runs on the in-memory firewall with its files in a temporary
# directory; it needs neither root nor a network.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
N=${N:-100}
SERVER_CPUS=${SERVER_CPUS:-2}

die() { echo "bench-module-set: $*" >&2; exit 1; }
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
command -v python3 >/dev/null || die "python3 is not installed"

dir=$(mktemp -d /tmp/kelbo-bench-modset.XXXXXX)
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

cat >"$dir/kelbo.conf" <<EOF
{
  "mode": "log",
  "state_dir": "$dir/state",
  "event_log": "$dir/events.log",
  "control_socket": "$dir/control.sock",
  "http_socket": "$dir/http.sock",
  "nginx_socket": "",
  "access_logs": {"mode": "off"},
  "update": {"url": ""},
  "web": {"listen": ""},
  "firewall": {"backend": "dry"}
}
EOF
taskset -c "$SERVER_CPUS" "$KELBO" -c "$dir/kelbo.conf" daemon 2>"$dir/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$dir/control.sock" ] && break; sleep 0.1; done
[ -S "$dir/control.sock" ] || die "the daemon did not start: $(cat "$dir/daemon.log")"

python3 - "$dir/control.sock" "$N" <<'EOF'
import json, socket, statistics, sys, time

path, n = sys.argv[1], int(sys.argv[2])

def ask(req):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((json.dumps(req) + "\n").encode())
    buf = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        buf += b
    s.close()
    reply = json.loads(buf)
    if not reply.get("ok"):
        sys.exit("bench-module-set: " + reply.get("error", "no reply"))
    return reply.get("data")

def measure(name, make):
    times = []
    for i in range(n):
        req = make(i)
        t = time.perf_counter()
        data = ask(req)
        times.append((time.perf_counter() - t) * 1000)
        if isinstance(data, dict) and data.get("error"):
            sys.exit("bench-module-set: " + data["error"])
    times.sort()
    print(f"{name:10s} n={n}  median {statistics.median(times):7.2f} ms  p90 {times[int(n * 0.9) - 1]:7.2f} ms  "
          f"max {times[-1]:7.2f} ms")
    return statistics.median(times)

def mode(on):
    return {"cmd": "module_set", "data": {"module": "mode", "on": on}}

measure("status", lambda i: {"cmd": "status"})
same = measure("unchanged", lambda i: mode(False))
changed = measure("changed", lambda i: mode(i % 2 == 0))
print(f"file transaction and reload: {changed - same:.2f} ms of the changed request's median")
EOF
