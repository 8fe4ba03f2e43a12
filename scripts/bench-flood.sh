#!/usr/bin/env bash
# End-to-end load measurement of a botnet flood through the HTTP socket:
# `kelbo logpipe` (as Apache runs it) feeds native request records at a
# fixed rate to a real kelbo daemon that runs in a private network
# namespace with the real nftables backend and the socket queue limit of a
# systemd host. One record in four comes from a new offender; the one rule
# fires on an offender's second record, so every offender is decided and
# blocked, and the other records are repeats of offenders already blocked.
#
# For each rate it reports whether a record was lost (logpipe's "#drops"
# reports and the daemon's count of lines against what was sent), whether
# every offender was decided, how long after the last record the daemon had
# decided everything, and how long after the last record the kernel's block
# set held every offender (kernel-ms, listed from outside the daemon). At
# the end: the highest rate without a lost record.
#
#   scripts/bench-flood.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   OFFENDERS=200000   new offenders per run (records: four times as many)
#   RATES="100000 200000 300000 400000"   records per second, one run each
#   QLEN=512           net.unix.max_dgram_qlen in the daemon's namespace
#   FIREWALL=nft       "nft": the real kernel set; "dry": the in-memory
#                      backend, for the daemon's own capacity (no kernel check)
#   KEEP=1             keep the temporary directory
#   PERF=1             record the daemon with perf during the flood (with KEEP)
#
# Needs root (a network namespace and nft), python3 and jq. Touches nothing
# outside its temporary directory and the namespace.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
OFFENDERS=${OFFENDERS:-200000}
RATES=${RATES:-"100000 200000 300000 400000"}
QLEN=${QLEN:-512}
FIREWALL=${FIREWALL:-nft}

die() { echo "bench-flood: $*" >&2; exit 1; }
case "$FIREWALL" in nft|dry) ;; *) die "FIREWALL must be nft or dry" ;; esac
[ "$(id -u)" = 0 ] || die "needs root (network namespace, nft)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
command -v python3 >/dev/null || die "python3 is not installed"
command -v jq >/dev/null || die "jq is not installed"
command -v nft >/dev/null || die "nft is not installed"
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-flood.XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# The records: offender n comes from 100.64.0.0/10 plus n; each group of
# four is offender n twice (the second record fires the rule) and two
# earlier offenders, already blocked.
python3 - "$OFFENDERS" >"$dir/flood.txt" <<'EOF'
import random, sys
n = int(sys.argv[1])
rng = random.Random(7)
base = (100 << 24) | (64 << 16)
def ip(i):
    v = base + i
    return "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)
out = []
for i in range(n):
    a = ip(i)
    for who in (a, a, ip(rng.randrange(i + 1)), ip(rng.randrange(i + 1))):
        out.append("1797328800.000\t%s\t%s\tshop.test\tPOST\t/wp-login.php\t200\tMozilla/5.0 (flood)\n" % (who, who))
sys.stdout.write("".join(out))
EOF
records=$(wc -l <"$dir/flood.txt")

# Writes the file to standard output at the given rate of lines per second,
# in slices of 5 ms.
cat >"$dir/pace.py" <<'EOF'
import os, sys, time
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
sys.stderr.write("%.3f\n" % (time.monotonic() - start))
EOF

printf '%-8s %8s %9s %9s %8s %9s %10s %10s %10s %9s %8s\n' rate sent counted drops lost decided "after-ms" "in-kernel" "kernel-ms" "cpu-us" "rss-kB"
n=0
for rate in $RATES; do
  # One fresh directory per run, numbered: a rate given twice must not
  # start on the blocks and events of its first run.
  n=$((n + 1))
  run=$dir/run-$n-$rate
  mkdir "$run"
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
  "firewall": {"backend": "$FIREWALL"},
  "safety": {"max_new_per_minute": 0, "max_tracked_keys": 1000000},
  "http_rules": [
    { "name": "flood", "key": "ip", "limit": 1, "window": "60s", "action": "block", "duration": "1h" }
  ]
}
EOF
  unshare -n sh -c "sysctl -qw net.unix.max_dgram_qlen=$QLEN && exec \"\$0\" -c \"\$1\" daemon" \
    "$KELBO" "$conf" 2>"$run/daemon.log" &
  daemon_pid=$!
  status() { "$KELBO" -c "$conf" status --json 2>/dev/null; }
  for _ in $(seq 100); do
    status >/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$run/daemon.log" >&2; die "the daemon did not start"; }
    sleep 0.1
  done
  c0=$(awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat")
  [ -n "${PERF:-}" ] && { perf record -g -o "$run/perf.data" -p "$daemon_pid" 2>/dev/null & perf_pid=$!; }

  python3 "$dir/pace.py" "$dir/flood.txt" "$rate" 2>"$run/pace.txt" | "$KELBO" -c "$conf" logpipe 2>"$run/logpipe.log"
  t_end=$(date +%s%N)
  [ -n "${PERF:-}" ] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
  # The watching below runs at the lowest priority, so that on a small host
  # it takes no CPU from the daemon it watches.
  renice -n 19 -p $$ >/dev/null
  # Wait until every offender is decided, or nothing moves for two seconds.
  # Decisions are counted in the events file and the kernel's set is listed
  # from outside: a status request would wait for the backend's lock and
  # slow down the writes being measured.
  decided() { grep -c '"action":"block"' "$run/events.log" 2>/dev/null || true; }
  in_set() {
    local total=0 n
    for set in block4 block6; do
      n=$(nsenter -t "$daemon_pid" -n nft -j list set inet kelbo "$set" | jq '[.nftables[] | select(.set) | .set.elem // [] | length] | add')
      total=$((total + ${n:-0}))
    done
    echo "$total"
  }
  prev= still=0
  while :; do
    dec=$(decided)
    dec=${dec:-0}
    [ "$dec" -ge "$OFFENDERS" ] && break
    if [ "$dec" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 40 ] && break
    prev=$dec
    sleep 0.05
  done
  t_done=$(date +%s%N)
  # Until the kernel's set holds every offender, or for 10 s. A listing of
  # the set costs nft a second of CPU at 200,000 elements, which would be
  # taken from the writes being measured: the set is listed only once the
  # daemon (with its finished nft runs) has used no CPU for 100 ms, and the
  # time counted is when that quiet began.
  in_kernel=- kernel_ms=-
  if [ "$FIREWALL" = nft ]; then
    busy() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$daemon_pid/stat"; }
    last=$(busy) quiet=0 t_quiet=
    while :; do
      sleep 0.05
      now=$(busy)
      t_k=$(date +%s%N)
      if [ "$now" = "$last" ]; then
        [ "$quiet" = 0 ] && t_quiet=$t_k
        quiet=$((quiet + 1))
      else
        quiet=0
      fi
      last=$now
      if [ "$quiet" -ge 2 ]; then
        in_kernel=$(in_set)
        [ "$in_kernel" -ge "$OFFENDERS" ] && { kernel_ms=$(( (t_quiet - t_end) / 1000000 )); break; }
        quiet=0 last=$(busy)
      fi
      [ $(( (t_k - t_end) / 1000000 )) -ge 10000 ] && { in_kernel=$(in_set); break; }
    done
  fi
  renice -n 0 -p $$ >/dev/null
  c1=$(awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat")
  # Counted and dropped records, once everything has settled.
  read -r got drops < <(status | jq '[.web.sources[] | select(.name == "apache") | .lines, .dropped] | @tsv' -r) || true
  got=${got:-0} drops=${drops:-0}
  rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$daemon_pid/status")
  kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=
  lost=$((records - got))
  after=$(( (t_done - t_end) / 1000000 ))
  us=$(awk -v c=$((c1 - c0)) -v t="$(getconf CLK_TCK)" -v n="$got" 'BEGIN { printf "%.2f", (n > 0 ? c * 1e6 / t / n : 0) }')
  sent_rate=$(awk -v n="$records" -v s="$(cat "$run/pace.txt")" 'BEGIN { printf "%d", n / s }')
  printf '%-8s %8s %9s %9s %8s %9s %10s %10s %10s %9s %8s\n' "$rate" "$records" "$got" "$drops" "$lost" "$dec" "$after" "$in_kernel" "$kernel_ms" "$us" "$rss"
  echo "  (sent at $sent_rate records/s)"
  echo "$rate $lost $dec $in_kernel" >>"$dir/runs.txt"
done
best=$(awk -v o="$OFFENDERS" '$2 == 0 && $3 >= o && ($4 == "-" || $4 >= o) && $1 > b { b = $1 } END { print b + 0 }' "$dir/runs.txt")
echo "highest rate without a lost record, every offender decided and in the kernel: $best records/s"
