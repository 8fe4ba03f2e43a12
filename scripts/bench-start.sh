#!/usr/bin/env bash
# What one start of the program costs before it does anything: the mean
# wall time of a run of /bin/true, `kelbo version`, `kelbo status` against
# the running daemon and without one (the refusal), one `kelbo whm-cgi`
# request (POST api=status through the daemon, as WHM runs it) and a
# `kelbo logpipe` of empty input, each taken ROUNDS times over RUNS runs,
# every run a fork and exec of the measuring shell on one core. Prints the
# least, median and largest of the rounds' means, and the goal that start-up
# keeps to: `kelbo version` within 3 × /bin/true + 5 ms.
#
#   scripts/bench-start.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment: RUNS=50, ROUNDS=3, CPU=1 (the core of the runs; the daemon
# runs on another), OLD_KELBO=path measures another binary in turn with
# this one (against the same daemon), KEEP=1 keeps the temporary directory. whm-cgi serves only
# root; without root its line is left out. The daemon runs with the
# in-memory firewall; nothing outside the temporary directory is touched.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
RUNS=${RUNS:-50}
ROUNDS=${ROUNDS:-3}
CPU=${CPU:-1}
OLD_KELBO=${OLD_KELBO:-}
DAEMON_CPU=$(( (CPU + 1) % $(nproc) ))

die() { echo "bench-start: $*" >&2; exit 1; }
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
[ -z "$OLD_KELBO" ] || [ -x "$OLD_KELBO" ] || die "no kelbo binary at $OLD_KELBO"

dir=$(mktemp -d /tmp/kelbo-bench-start.XXXXXX)
[ -n "$dir" ] && [ -d "$dir" ] || die "mktemp"
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

conf() {  # file socket-dir
  cat >"$1" <<CONF
{
  "mode": "enforce",
  "state_dir": "$2/state",
  "event_log": "$2/events.log",
  "control_socket": "$2/control.sock",
  "http_socket": "$2/http.sock",
  "nginx_socket": "",
  "access_logs": {"mode": "off"},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "dry"},
  "web": {"listen": "", "users_file": "$2/web-users"}
}
CONF
}
mkdir -p "$dir/none"
conf "$dir/kelbo.conf" "$dir"
conf "$dir/none.conf" "$dir/none"

taskset -c "$DAEMON_CPU" "$KELBO" -c "$dir/kelbo.conf" daemon 2>"$dir/daemon.log" &
daemon_pid=$!
deadline=$((SECONDS + 30))
until "$KELBO" -c "$dir/kelbo.conf" status >/dev/null 2>&1; do
  kill -0 "$daemon_pid" 2>/dev/null || die "the daemon ended: $(cat "$dir/daemon.log")"
  [ "$SECONDS" -lt "$deadline" ] || die "the daemon did not answer within 30 s: $(cat "$dir/daemon.log")"
  sleep 0.05
done
# The HTTP socket takes the datagrams logpipe sends, but none are sent.
: >"$dir/empty"
if "$KELBO" -c "$dir/none.conf" status >/dev/null 2>&1; then die "status answered without a daemon"; fi
"$KELBO" -c "$dir/kelbo.conf" logpipe <"$dir/empty" || die "logpipe failed"

cgi=
if [ "$(id -u)" = 0 ]; then
  cgi=1
  printf '{}' >"$dir/body"
  export REMOTE_USER=root REMOTE_ADDR=192.0.2.7 cp_security_token=/cpsess1 SCRIPT_NAME=/cgi/kelbo/index.cgi \
    SERVER_PROTOCOL=HTTP/1.1
  REQUEST_METHOD=GET QUERY_STRING=ui=1 CONTENT_LENGTH=0 "$KELBO" -c "$dir/kelbo.conf" whm-cgi \
    <"$dir/empty" >"$dir/page.out"  # makes whm.key
  token=$(grep -o 'data-csrf="[0-9a-f]\{64\}"' "$dir/page.out" | head -1 | cut -c12-75 || true)
  [ -n "$token" ] || token=$(grep -o '[0-9a-f]\{64\}' "$dir/page.out" | head -1)
  [ -n "$token" ] || die "no token in the WHM page"
  export REQUEST_METHOD=POST QUERY_STRING="api=status&t=$token" CONTENT_LENGTH=2
  "$KELBO" -c "$dir/kelbo.conf" whm-cgi <"$dir/body" | head -1 | grep -q '^Status: 200' ||
    die "whm-cgi api=status did not answer 200"
fi

# The mean of one round in ms: RUNS runs of the command, one after another,
# from a subshell pinned to CPU (each run inherits it).
round() {  # input command...
  local input=$1; shift
  (
    taskset -cp "$CPU" "$BASHPID" >/dev/null
    local i start end
    start=$EPOCHREALTIME
    for ((i = 0; i < RUNS; i++)); do "$@" <"$input" >/dev/null 2>&1 || true; done
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" -v n="$RUNS" 'BEGIN { printf "%.3f\n", (e - s) * 1000 / n }'
  )
}

# The least, median and largest of a list of round means.
spread() {  # name means...
  local name=$1; shift
  local sorted=()
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -g)
  median[$name]=${sorted[$((${#sorted[@]} / 2))]}
  printf "%-28s min %7.2f ms  median %7.2f ms  max %7.2f ms\n" "$name" "${sorted[0]}" "${median[$name]}" \
    "${sorted[$((${#sorted[@]} - 1))]}"
}

# One case: its rounds of this binary and, with OLD_KELBO, of the other one
# in turn, so that both meet the same load.
declare -A median
measure() {  # name input words... (after the binary; "-" for /bin/true)
  local name=$1 input=$2; shift 2
  local new=() old=() r
  for ((r = 0; r < ROUNDS; r++)); do
    if [ "$1" = - ]; then
      new+=("$(round "$input" /bin/true)")
      continue
    fi
    new+=("$(round "$input" "$KELBO" "$@")")
    [ -z "$OLD_KELBO" ] || old+=("$(round "$input" "$OLD_KELBO" "$@")")
  done
  spread "$name" "${new[@]}"
  [ ${#old[@]} = 0 ] || spread "$name (old)" "${old[@]}"
}

echo "start-up: $ROUNDS rounds of $RUNS runs on CPU $CPU; $KELBO${OLD_KELBO:+ and (old) $OLD_KELBO}"
measure "/bin/true" "$dir/empty" -
measure "kelbo version" "$dir/empty" version
measure "kelbo status" "$dir/empty" -c "$dir/kelbo.conf" status
measure "kelbo status (refused)" "$dir/empty" -c "$dir/none.conf" status
if [ -n "$cgi" ]; then
  measure "kelbo whm-cgi" "$dir/body" -c "$dir/kelbo.conf" whm-cgi
else
  echo "kelbo whm-cgi                left out: serves only root"
fi
measure "kelbo logpipe" "$dir/empty" -c "$dir/kelbo.conf" logpipe
for b in "kelbo version" ${OLD_KELBO:+"kelbo version (old)"}; do
  awk -v t="${median[/bin/true]}" -v v="${median[$b]}" -v b="$b" 'BEGIN {
    goal = 3 * t + 5
    printf "goal: %s %.2f ms within 3 x /bin/true + 5 ms = %.2f ms: %s\n", b, v, goal, v <= goal ? "met" : "NOT met" }'
done
