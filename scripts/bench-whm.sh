#!/usr/bin/env bash
# One `kelbo whm-cgi` request end to end, as WHM runs it: a new process
# with the CGI environment, the configuration read, the key, the page or
# the API call through the real daemon's control socket, the answer on
# standard output. Prints the mean, median and 99th percentile in ms of
# RUNS runs of each kind: the panel page (ui=1), the style sheet (a=) and
# POST api=status.
#
#   scripts/bench-whm.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment: RUNS=200, CPU=2 (the core of the CGI runs), KEEP=1 keeps the
# temporary directory. Needs root (whm-cgi serves only root); the daemon
# runs with the in-memory firewall.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
RUNS=${RUNS:-200}
CPU=${CPU:-2}

die() { echo "bench-whm: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (whm-cgi serves only root)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"

dir=$(mktemp -d /tmp/kelbo-bench-whm.XXXXXX)
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/kelbo.conf" <<CONF
{
  "mode": "enforce",
  "state_dir": "$dir/state",
  "event_log": "$dir/events.log",
  "control_socket": "$dir/control.sock",
  "http_socket": "$dir/http.sock",
  "nginx_socket": "$dir/nginx.sock",
  "access_logs": {"mode": "off"},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "dry"},
  "web": {"listen": "", "users_file": "$dir/web-users"}
}
CONF
"$KELBO" -c "$dir/kelbo.conf" daemon 2>"$dir/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do "$KELBO" -c "$dir/kelbo.conf" status >/dev/null 2>&1 && break; sleep 0.1; done
"$KELBO" -c "$dir/kelbo.conf" status >/dev/null || die "the daemon did not start: $(cat "$dir/daemon.log")"

cgi() {  # method query [body]
  env -i REQUEST_METHOD="$1" QUERY_STRING="$2" CONTENT_LENGTH="${#3}" REMOTE_USER=root REMOTE_ADDR=192.0.2.7 \
    cp_security_token=/cpsess1 SCRIPT_NAME=/cgi/kelbo/index.cgi SERVER_PROTOCOL=HTTP/1.1 \
    taskset -c "$CPU" "$KELBO" -c "$dir/kelbo.conf" whm-cgi <<<"$3"
}
cgi GET ui=1 "" >"$dir/page.out"  # makes whm.key
token=$(grep -o 'data-csrf="[0-9a-f]\{64\}"' "$dir/page.out" | head -1 | cut -c12-75 || true)
[ -n "$token" ] || token=$(grep -o '[0-9a-f]\{64\}' "$dir/page.out" | head -1)
[ -n "$token" ] || die "no token in the page"
cgi POST "api=status&t=$token" '{}' | head -1 | grep -q '^Status: 200' || die "api=status did not answer 200"

measure() {  # name method query body
  local name=$1; shift
  : >"$dir/times"
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s%N)
    cgi "$@" >/dev/null
    e=$(date +%s%N)
    echo $(((e - s) / 1000)) >>"$dir/times"
  done
  sort -n "$dir/times" | awk -v name="$name" '{t[NR]=$1; s+=$1} END {
    i = int(NR * 0.99); if (i < 1) i = 1
    printf "%-12s mean %6.2f ms  p50 %6.2f ms  p99 %6.2f ms  (%d runs)\n", name, s/NR/1000, t[int(NR*0.5)+1]/1000,
      t[i]/1000, NR }'
}
measure "page ui=1" GET ui=1 ""
measure "app.css" GET "a=app.css&v=1" ""
measure "api=status" POST "api=status&t=$token" '{}'
