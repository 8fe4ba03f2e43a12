#!/usr/bin/env bash
# The daemon's memory per blocked subject, after a flood and after a
# restart on its own state, beside an empty table in the same run.
#
# Each run starts a real kelbo daemon in a private network namespace with
# the real nftables backend and an empty state directory, lets it settle
# (two sweep ticks) and reads its VmRSS and VmHWM (the empty baseline).
# `kelbo logpipe` (as Apache runs it) then feeds two records for each of
# OFFENDERS new addresses; the one rule fires on the second, so every
# address is blocked through the daemon's own input. Once every block is
# decided and the daemon has settled again (two sweep ticks, its nft runs
# done), the memory is read again: "flood". The daemon is stopped (the
# state file is saved), started again on the same state directory, and
# the time until `kelbo status` answers is taken; once it settled, the
# memory is read a third time: "restart". Both daemons of a run share one
# network namespace, so the restart finds the first one's table in place,
# as on a server.
#
# Printed per run, and as min/median/max of the runs: bytes per subject
# ((VmRSS - baseline VmRSS) / OFFENDERS, the same for VmHWM), the
# absolute VmRSS and VmHWM in MB, the state file's size and the
# restart's time to answer in ms.
#
#   scripts/bench-memory.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   OFFENDERS=200000   blocked subjects per run
#   RUNS=3             runs
#   RATE=100000        records per second fed through logpipe
#   QLEN=512           net.unix.max_dgram_qlen in the daemon's namespace
#   SETTLE=21          seconds of settling (two sweep ticks of 10 s)
#   KEEP=1             keep the temporary directory
#
# Needs root (a network namespace and nft), python3 and jq. Touches nothing
# outside its temporary directory and the namespaces.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
OFFENDERS=${OFFENDERS:-200000}
RUNS=${RUNS:-3}
RATE=${RATE:-100000}
QLEN=${QLEN:-512}
SETTLE=${SETTLE:-21}

die() { echo "bench-memory: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespace, nft)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
command -v python3 >/dev/null || die "python3 is not installed"
command -v jq >/dev/null || die "jq is not installed"
command -v nft >/dev/null || die "nft is not installed"
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-memory.XXXXXX)
daemon_pid=
netns_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$netns_pid" ]; then kill "$netns_pid" 2>/dev/null || true; wait "$netns_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# Offender n is 100.64.0.0/10 plus n; its second record fires the rule.
python3 - "$OFFENDERS" >"$dir/flood.txt" <<'EOF'
import sys
n = int(sys.argv[1])
base = (100 << 24) | (64 << 16)
out = []
for i in range(n):
    v = base + i
    a = "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)
    line = "1797328800.000\t%s\t%s\tshop.test\tPOST\t/wp-login.php\t200\tMozilla/5.0 (flood)\n" % (a, a)
    out.append(line)
    out.append(line)
sys.stdout.write("".join(out))
EOF

# Writes the file to standard output at the given rate of lines per second,
# in slices of 5 ms.
cat >"$dir/pace.py" <<'EOF'
import sys, time
path, rate = sys.argv[1], int(sys.argv[2])
lines = open(path, "rb").read().splitlines(keepends=True)
step = 0.005
per = max(1, int(rate * step))
out = sys.stdout.buffer
start = time.monotonic()
for k, i in enumerate(range(0, len(lines), per)):
    due = start + k * step
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    out.write(b"".join(lines[i:i + per]))
    out.flush()
EOF

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
kb() { awk -v k="$1" '$1 == k ":" { print $2 }' "/proc/$daemon_pid/status"; }
# CPU ticks of the daemon and of its finished children (the nft runs).
busy() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$daemon_pid/stat"; }

# One private network namespace a run, held by a sleeping process, so that
# the restarted daemon finds the table the first one left in the kernel, as
# a restart on a server does.
new_netns() {
  if [ -n "$netns_pid" ]; then kill "$netns_pid"; wait "$netns_pid" 2>/dev/null || true; fi
  unshare -n sh -c "sysctl -qw net.unix.max_dgram_qlen=$QLEN && exec sleep infinity" &
  netns_pid=$!
  local i
  for i in $(seq 100); do
    [ "$(readlink "/proc/$netns_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] &&
      [ "$(cat "/proc/$netns_pid/comm")" = sleep ] && return
    sleep 0.02
  done
  die "the namespace did not come up"
}

start_daemon() {
  local run=$1 log=$2
  nsenter -t "$netns_pid" -n "$KELBO" -c "$run/kelbo.conf" daemon 2>>"$log" &
  daemon_pid=$!
}

# The restarted daemon's own table write, in ms, from its log line (empty
# when it wrote the table before answering).
table_ms() {
  { grep 'msg="firewall tabela upisana"' "$1" || true; } | tail -n 1 | sed -n 's/.* ms=\([0-9]*\).*/\1/p'
}

# Until `kelbo status` answers (at most 60 s); prints the ms it took.
wait_status() {
  local conf=$1 t0 t
  t0=$(now_ms)
  while :; do
    "$KELBO" -c "$conf" status --json >/dev/null 2>&1 && break
    kill -0 "$daemon_pid" 2>/dev/null || die "the daemon ended"
    t=$(now_ms)
    [ $((t - t0)) -ge 60000 ] && die "the daemon did not answer within 60 s"
    sleep 0.02
  done
  echo $(( $(now_ms) - t0 ))
}

# Two sweep ticks, then until the daemon and its nft runs used no CPU for
# half a second (at most 60 s more).
settle() {
  local last now quiet=0 t0
  sleep "$SETTLE"
  t0=$(now_ms)
  last=$(busy)
  while [ "$quiet" -lt 10 ] && [ $(( $(now_ms) - t0 )) -lt 60000 ]; do
    sleep 0.05
    now=$(busy)
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
  done
}

stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

fmt='%-4s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n'
# shellcheck disable=SC2059
printf "$fmt" run base-rss base-hwm flood-B flood-hwmB flood-rss flood-hwm restart-B rest-hwmB rest-hwm rest-ms table-ms state-MB
for i in $(seq "$RUNS"); do
  run=$dir/run-$i
  mkdir -p "$run"
  conf=$run/kelbo.conf
  cat >"$conf" <<EOF
{
  "mode": "enforce",
  "state_dir": "$run/state",
  "event_log": "$run/events.log",
  "control_socket": "$run/control.sock",
  "http_socket": "$run/http.sock",
  "nginx_socket": "",
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "nft"},
  "safety": {"max_new_per_minute": 0, "max_tracked_keys": 1000000},
  "http_rules": [
    { "name": "flood", "key": "ip", "limit": 1, "window": "60s", "action": "block", "duration": "24h" }
  ]
}
EOF
  new_netns
  start_daemon "$run" "$run/daemon.log"
  wait_status "$conf" >/dev/null
  settle
  base_rss=$(kb VmRSS) base_hwm=$(kb VmHWM)

  python3 "$dir/pace.py" "$dir/flood.txt" "$RATE" | "$KELBO" -c "$conf" logpipe 2>"$run/logpipe.log"
  # Until every offender is decided, or nothing moves for ten seconds.
  prev= still=0
  while :; do
    dec=$(grep -c '"action":"block"' "$run/events.log" 2>/dev/null || true)
    dec=${dec:-0}
    [ "$dec" -ge "$OFFENDERS" ] && break
    if [ "$dec" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 200 ] && die "run $i: only $dec of $OFFENDERS offenders decided"
    prev=$dec
    sleep 0.05
  done
  settle
  flood_rss=$(kb VmRSS) flood_hwm=$(kb VmHWM)
  stop_daemon
  state_bytes=$(stat -c %s "$run/state/state.json")

  start_daemon "$run" "$run/restart.log"
  answer_ms=$(wait_status "$conf")
  blocked=$("$KELBO" -c "$conf" status --json | jq '.engine.block')
  [ "$blocked" = "$OFFENDERS" ] || die "run $i: $blocked of $OFFENDERS entries back after the restart"
  settle
  rest_rss=$(kb VmRSS) rest_hwm=$(kb VmHWM)
  stop_daemon
  tms=$(table_ms "$run/restart.log")

  per() { echo $(( ($1 - $2) * 1024 / OFFENDERS )); }
  row="$i $base_rss $base_hwm $(per "$flood_rss" "$base_rss") $(per "$flood_hwm" "$base_hwm") \
$((flood_rss / 1024)) $((flood_hwm / 1024)) $(per "$rest_rss" "$base_rss") $(per "$rest_hwm" "$base_hwm") \
$((rest_hwm / 1024)) $answer_ms ${tms:-0} $((state_bytes / 1048576))"
  # shellcheck disable=SC2059,SC2086
  printf "$fmt" $row
  echo "$row" >>"$dir/rows.txt"
done

echo
echo "columns: base-rss, base-hwm in kB (empty table); flood-B, restart-B: (VmRSS - base) per subject in bytes;"
echo "flood-hwmB, rest-hwmB: (VmHWM - base) per subject; flood-rss, flood-hwm, rest-hwm in MB;"
echo "rest-ms: from the restart until status answers; table-ms: the restarted daemon's table write behind its"
echo "answer (0: written before it); state-MB: the size of state.json"
python3 - "$dir/rows.txt" <<'EOF'
import statistics, sys
rows = [list(map(int, l.split()))[1:] for l in open(sys.argv[1])]
names = ["base-rss", "base-hwm", "flood-B", "flood-hwmB", "flood-rss", "flood-hwm", "restart-B", "rest-hwmB", "rest-hwm", "rest-ms", "table-ms", "state-MB"]
for k, name in enumerate(names):
    col = [r[k] for r in rows]
    print("%-11s min %9d  median %9d  max %9d" % (name, min(col), statistics.median_low(col), max(col)))
EOF
