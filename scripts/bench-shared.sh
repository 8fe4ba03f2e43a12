#!/usr/bin/env bash
# Shared decisions end to end: the real `kelbo master` and two real daemons
# (nodes A and B) with the nft backend, each in a network namespace of its
# own joined by a bridge, TLS pinned by the fingerprint `kelbo master-node
# add` prints, the nodes at the smallest interval (5 s). COUNT blocks are
# made on A; the figure is the time until all of them are in B's kernel
# block4 set, counted from the first block and from the last. The master's
# reports from A and B's applied rounds are printed with their times, to
# show where the time goes.
#
# FROM=rule (the default) makes them as a flood does: request records of
# COUNT offenders through `kelbo logpipe` into A's HTTP socket, a rule that
# blocks each on its second record. FROM=manual makes them with the
# control socket's "block", one request per connection as `kelbo block`
# sends them, PARALLEL at a time: each such block waits for a firewall
# write of its own on A, so this measures A's manual blocks more than the
# sharing (use a smaller COUNT).
#
#   scripts/bench-shared.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   COUNT=10000   blocks made on A (single addresses of 198.18.0.0/15)
#   FROM=rule     rule or manual
#   PARALLEL=64   FROM=manual: requests at once
#   KEEP=1        keep the temporary directory
#
# Needs root (namespaces, nft), ip, unshare, nsenter and python3. Runs in
# private network and mount namespaces of its own; touches nothing outside
# its temporary directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
COUNT=${COUNT:-10000}
PARALLEL=${PARALLEL:-64}
FROM=${FROM:-rule}
case "$FROM" in rule|manual) ;; *) echo "bench-shared: FROM must be rule or manual" >&2; exit 1 ;; esac

die() { echo "bench-shared: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespaces, nft)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
for tool in ip unshare nsenter python3 /usr/sbin/nft; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
[ "$COUNT" -le 131072 ] || die "COUNT is at most 131072 (198.18.0.0/15)"
KELBO=$(readlink -f "$KELBO")
# The system's interpreter when there is one: a version manager's shim
# can take a second to start, which the timings below would include.
PYTHON=$(command -v /usr/bin/python3 || command -v python3)

# Everything below runs in fresh network and mount namespaces: the bridge,
# the nodes' namespaces (bound to files there) and every process end with
# this script.
if [ -z "${KELBO_BENCH_SHARED_INSIDE:-}" ]; then
  exec env KELBO_BENCH_SHARED_INSIDE=1 unshare -n -m --propagation private "$0" "$KELBO"
fi

dir=$(mktemp -d /tmp/kelbo-bench-shared.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  umount "$dir/net-a" "$dir/net-b" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
utc() { date -u -d "@$1" +%H:%M:%S.%3N; }
wait_for() {  # file, text, seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no \"$2\" in $1 within $3 s: $(tail -3 "$1")"
}

ip link set lo up
ip link add br0 type bridge
ip addr add 10.37.0.1/24 dev br0
ip link set br0 up
for n in a b; do
  addr=10.37.0.$([ $n = a ] && echo 2 || echo 3)
  : >"$dir/net-$n"
  unshare --net="$dir/net-$n" true
  ip link add "v$n" type veth peer name eth0 netns "$dir/net-$n"
  ip link set "v$n" master br0
  ip link set "v$n" up
  nsenter --net="$dir/net-$n" sh -c "ip link set lo up && ip addr add $addr/24 dev eth0 && ip link set eth0 up"
done

# The master, its nodes added by the command.
mkdir -p "$dir/master"
printf '{"listen": "10.37.0.1:8545", "state_dir": "%s"}\n' "$dir/master/state" >"$dir/master/master.conf"
"$KELBO" -c "$dir/master/master.conf" master-node add a 10.37.0.2 >"$dir/add-a.txt"
"$KELBO" -c "$dir/master/master.conf" master-node add b 10.37.0.3 >"$dir/add-b.txt"
"$KELBO" -c "$dir/master/master.conf" master 2>"$dir/master.log" &
pids+=($!)
wait_for "$dir/master.log" 'msg="kelbo master radi"' 10

for n in a b; do
  mkdir -p "$dir/$n"
  # The snippet as printed, with the interval added.
  snippet=$(sed -n '/^  "master": {$/,/^  },$/p' "$dir/add-$n.txt" | sed '1a\    "interval": "5s",')
  cat >"$dir/$n/kelbo.conf" <<EOF
{
  "mode": "enforce",
  "state_dir": "$dir/$n/state",
  "event_log": "$dir/$n/events.log",
  "control_socket": "$dir/$n/control.sock",
  "http_socket": "$dir/$n/http.sock",
  "nginx_socket": "",
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "network": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "log_rules": [],
  "safety": {"max_new_per_minute": 0, "max_tracked_keys": 1000000},
  "http_rules": [
    { "name": "flood", "key": "ip", "limit": 1, "window": "60s", "action": "block", "duration": "1h" }
  ],
$snippet
  "firewall": {"backend": "nft"}
}
EOF
  nsenter --net="$dir/net-$n" "$KELBO" -c "$dir/$n/kelbo.conf" daemon 2>"$dir/$n.log" &
  pids+=($!)
done
for n in a b; do wait_for "$dir/$n.log" 'msg="kelbo radi"' 20; done
# Both nodes have made their first round with the master.
for n in a b; do
  for _ in $(seq 100); do
    "$KELBO" -c "$dir/$n/kelbo.conf" status | grep -q 'OK, poslednja sinhronizacija' && break
    sleep 0.1
  done
done

# The flood's addresses in B's set.
b_count() {
  nsenter --net="$dir/net-b" /usr/sbin/nft list set inet kelbo block4 | { grep -oE '198\.18\.[0-9]+\.[0-9]+' || true; } | wc -l
}

# The flood's records: offender n is 198.18.0.0 plus n, twice (the second
# fires the rule), written at 20,000 records a second.
"$PYTHON" - "$COUNT" >"$dir/flood.txt" <<'EOF'
import sys, time
base = (198 << 24) | (18 << 16)
now = "%.3f" % time.time()
out = []
for i in range(int(sys.argv[1])):
    a = base + i
    who = "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)
    out.append("%s\t%s\t%s\tshop.test\tPOST\t/wp-login.php\t200\tMozilla/5.0 (flood)\n" % (now, who, who) * 2)
sys.stdout.write("".join(out))
EOF
pace() {
  "$PYTHON" -c '
import sys, time
lines = open(sys.argv[1], "rb").read().splitlines(keepends=True)
out, start = sys.stdout.buffer, time.monotonic()
for k, i in enumerate(range(0, len(lines), 100)):
    due = start + k * 0.005
    if due > time.monotonic():
        time.sleep(due - time.monotonic())
    out.write(b"".join(lines[i:i + 100]))
    out.flush()
' "$1"
}

t0=$(now)
if [ "$FROM" = rule ]; then
  pace "$dir/flood.txt" | "$KELBO" -c "$dir/a/kelbo.conf" logpipe 2>"$dir/logpipe.log"
else
"$PYTHON" - "$dir/a/control.sock" "$COUNT" "$PARALLEL" <<'EOF'
import socket, sys, threading
path, count, parallel = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = (198 << 24) | (18 << 16)
failed = []

def block(i):
    a = base + i
    subject = "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(('{"cmd":"block","subject":"%s","duration":"1h"}\n' % subject).encode())
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    if b'"ok":true' not in reply:
        failed.append("block %s: %s" % (subject, reply.decode(errors="replace")))

def worker(k):
    for i in range(k, count, parallel):
        block(i)

threads = [threading.Thread(target=worker, args=(k,)) for k in range(parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failed:
    sys.exit("%d blocks failed, the first: %s" % (len(failed), failed[0]))
EOF
fi
t1=$(now)
got=0
for _ in $(seq 1200); do
  got=$(b_count)
  [ "$got" -ge "$COUNT" ] && break
  sleep 0.1
done
t2=$(now)
[ "$got" -ge "$COUNT" ] || die "B holds $got of $COUNT after $(secs "$t0" "$t2")s"

echo "blocks on A ($FROM): $COUNT made in $(secs "$t0" "$t1")s ($(utc "$t0") to $(utc "$t1") UTC)"
echo "all $COUNT in B's block4 set at $(utc "$t2"): $(secs "$t0" "$t2")s after the first block, $(secs "$t1" "$t2")s after the last"
echo "-- the master's reports from A"
grep 'msg="master: izveštaj"' "$dir/master.log" | sed 's/ level=INFO//' || true
echo "-- B's applied rounds"
grep 'msg="master: primljene odluke"' "$dir/b.log" | sed 's/ level=INFO//' || true
