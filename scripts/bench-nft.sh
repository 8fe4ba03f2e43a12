#!/usr/bin/env bash
# The real daemon with the real nftables backend in a private network
# namespace, holding a large feed in the kernel: the time of `kelbo status`,
# the daemon's idle CPU (its own and its nft children's) and the nft
# processes it starts per minute, and the time a SIGTERM takes to end it.
#
# The feed is a file:// list of PREFIXES single addresses (feedblock4);
# nft's listings cost time in proportion to every element of every set, so
# for the readings this stands for a table with as many blocked subjects.
# Each size runs twice when OLD_KELBO names a binary built without the
# netlink readings: old and new side by side.
#
#   scripts/bench-nft.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   SIZES="200000 1000000"   feed prefixes, one run each
#   IDLE=60                  seconds of idle measurement
#   OLD_KELBO=               a second binary to run beside (optional)
#   KEEP=1                   keep the temporary directory
#
# Needs root (a network namespace and nft), python3 and jq. Touches nothing
# outside its temporary directory and the namespace.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
SIZES=${SIZES:-"200000 1000000"}
IDLE=${IDLE:-60}
OLD_KELBO=${OLD_KELBO:-}

die() { echo "bench-nft: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespace, nft)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
command -v python3 >/dev/null || die "python3 is not installed"
command -v jq >/dev/null || die "jq is not installed"
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-nft.XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -9 "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# Every run of nft is counted by a wrapper named as firewall.nft_binary.
cat >"$dir/nft" <<EOF
#!/bin/sh
echo x >>"$dir/nft-runs"
exec /usr/sbin/nft "\$@"
EOF
chmod 0755 "$dir/nft"

ms() { python3 -c 'import sys,time; print("%.1f" % ((time.monotonic() - float(sys.argv[1])) * 1000))' "$1"; }
now() { python3 -c 'import time; print(time.monotonic())'; }
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

printf '%-9s %-4s %10s %10s %10s %12s %9s\n' prefixes path "load-s" "status-ms" "idle-%cpu" "nft-per-min" "stop-s"
for size in $SIZES; do
  # size single addresses of 20.0.0.0/8 upward: public, no packet is sent.
  feed=$dir/feed-$size.txt
  [ -f "$feed" ] || python3 - "$size" >"$feed" <<'EOF'
import sys
n = int(sys.argv[1])
base = 20 << 24
sys.stdout.write("".join("%d.%d.%d.%d\n" % ((base + i) >> 24, ((base + i) >> 16) & 255, ((base + i) >> 8) & 255, (base + i) & 255) for i in range(n)))
EOF
  for which in new old; do
    bin=$KELBO
    if [ "$which" = old ]; then
      [ -n "$OLD_KELBO" ] || continue
      bin=$(readlink -f "$OLD_KELBO")
    fi
    run=$dir/run-$size-$which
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
  "firewall": {"backend": "nft", "nft_binary": "$dir/nft"},
  "feeds": [{"name": "big", "url": "file://$feed", "action": "block", "refresh": "12h"}]
}
EOF
    t0=$(now)
    unshare -n "$bin" -c "$conf" daemon 2>"$run/daemon.log" &
    daemon_pid=$!
    status() { "$bin" -c "$conf" status --json 2>/dev/null; }
    # Loaded: the feed's count is in the status.
    loaded=
    for _ in $(seq 1800); do
      got=$(status | jq -r '[.engine.feeds[]? | select(.name == "big") | .entries] | first // empty' 2>/dev/null || true)
      # and in the kernel: the count shows before the feed's write starts,
      # so also no nft of the daemon's running and the daemon quiet for a
      # second.
      if [ "$got" = "$size" ] && [ -z "$(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null | tr -d ' ')" ]; then
        q0=$(cpu_ticks "$daemon_pid")
        sleep 1
        if [ "$(cpu_ticks "$daemon_pid")" = "$q0" ] && [ -z "$(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null | tr -d ' ')" ]; then
          loaded=1
          break
        fi
      fi
      kill -0 "$daemon_pid" 2>/dev/null || { cat "$run/daemon.log" >&2; die "the daemon stopped"; }
      sleep 0.2
    done
    [ -n "$loaded" ] || die "the feed of $size did not load ($(tail -3 "$run/daemon.log"))"
    grep -q 'msg="liste u firewall"' "$run/daemon.log" && echo "bench-nft: the feed's write failed: $(grep 'liste u firewall' "$run/daemon.log" | tail -1)" >&2
    load=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[1]) / 1000))" "$(ms "$t0")")
    # The status, five times: the median.
    times=()
    for _ in 1 2 3 4 5; do
      t=$(now)
      status >/dev/null || true
      times+=("$(ms "$t")")
    done
    st=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    # Idle: the daemon's CPU and its children's, and the nft runs.
    : >"$dir/nft-runs"
    c0=$(cpu_ticks "$daemon_pid")
    sleep "$IDLE"
    c1=$(cpu_ticks "$daemon_pid")
    runs=$(wc -l <"$dir/nft-runs")
    idle=$(awk -v c=$((c1 - c0)) -v t="$(getconf CLK_TCK)" -v s="$IDLE" 'BEGIN { printf "%.2f", c * 100 / t / s }')
    per_min=$(awk -v r="$runs" -v s="$IDLE" 'BEGIN { printf "%.1f", r * 60 / s }')
    t=$(now)
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
    stop=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / 1000))" "$(ms "$t")")
    printf '%-9s %-4s %10s %10s %10s %12s %9s\n' "$size" "$which" "$load" "$st" "$idle" "$per_min" "$stop"
  done
done
