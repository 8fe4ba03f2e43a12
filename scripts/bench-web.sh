#!/usr/bin/env bash
# End-to-end load measurement of the nginx request feed: a real nginx logs
# every request as a syslog datagram to a real kelbo daemon (dry firewall,
# everything in a temporary directory) while wrk drives nginx at rising
# rates. Each step compares the requests nginx finished (its own file log)
# with the daemon's nginx "lines" counter and with the records nginx could
# not send (its error log). At the end it prints the highest rate of a step
# without a lost record, and the rate up to which no step lost any.
#
#   scripts/bench-web.sh [path/to/kelbo]      (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   DURATION=3       seconds per step
#   WORKERS=2        nginx worker processes
#   RULES=shipped    "shipped": the shipped HTTP rules, every request from its
#                    own client address behind 127.0.0.1 (a listed proxy), so
#                    each record runs the whole rule evaluation and no rule
#                    fires; "none": no rules, plain loopback requests (the
#                    daemon counts and drops them before any rule)
#   QLEN=            when set, the daemon runs in a private network namespace
#                    with net.unix.max_dgram_qlen=QLEN (the kernel's limit of
#                    queued datagrams on its sockets; systemd hosts use 512,
#                    the kernel default is 10); unset: this machine's setting
#   STEPS="1:0 ..."  connections:delay-ms pairs; delay 0 means no pause
#   KEEP=1           keep the temporary directory (logs, configurations)
#
# Columns: req/s (requests nginx finished per second), wrk (wrk's count),
# nginx (requests nginx finished), daemon (records the daemon counted),
# lost (nginx - daemon), unsent (records nginx reported it could not send:
# "send() to syslog failed" in its error log), cpu-us (the daemon's CPU
# time per counted record, in microseconds; the status calls between steps
# included).
#
# Needs root (nginx workers run as www-data), nginx, wrk and jq. Touches
# nothing outside its temporary directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
DURATION=${DURATION:-3}
WORKERS=${WORKERS:-2}
RULES=${RULES:-shipped}
QLEN=${QLEN:-}
STEPS=${STEPS:-"1:10 10:10 20:10 50:10 100:10 100:5 100:2 100:1 1:0 4:0 16:0 64:0"}
NGINX=/usr/sbin/nginx

die() { echo "bench-web: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (nginx workers switch to www-data)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
[ -x "$NGINX" ] || die "nginx is not installed ($NGINX)"
command -v wrk >/dev/null || die "wrk is not installed"
command -v jq >/dev/null || die "jq is not installed"
case "$RULES" in shipped|none) ;; *) die "RULES must be shipped or none" ;; esac
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-web.XXXXXX)
chmod 755 "$dir"
daemon_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

shipped_rules='[
  { "name": "http_flood", "key": "ip",
    "exclude_path": "(?i)\\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot|mp4|webm|mp3|ogg|pdf|txt|xml)$",
    "limit": 300, "window": "60s", "action": "grey", "duration": "15m" },
  { "name": "http_burst", "key": "ip",
    "exclude_path": "(?i)\\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot|mp4|webm|mp3|ogg|pdf|txt|xml)$",
    "limit": 80, "window": "5s", "action": "grey", "duration": "10m" },
  { "name": "page_hammer", "methods": ["GET", "HEAD"], "key": "ip_uri",
    "exclude_path": "(?i)\\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot)$",
    "limit": 30, "window": "10s", "action": "grey", "duration": "10m" },
  { "name": "wp_login", "methods": ["POST"], "path": "/wp-login\\.php$", "key": "ip",
    "limit": 10, "window": "5m", "action": "block", "duration": "1h" },
  { "name": "xmlrpc", "methods": ["POST"], "path": "/xmlrpc\\.php$", "key": "ip",
    "limit": 10, "window": "5m", "action": "block", "duration": "1h" },
  { "name": "scan_404", "status": [404], "key": "ip",
    "exclude_path": "(?i)\\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot)$",
    "limit": 40, "window": "60s", "action": "grey", "duration": "30m" },
  { "name": "probe_sensitive",
    "path": "(?i)(/\\.env$|/\\.env\\.|/\\.git/|/\\.svn/|/\\.aws/|/\\.ssh/|/\\.htpasswd$|/\\.DS_Store$|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$)",
    "key": "ip", "limit": 3, "window": "10m", "action": "block", "duration": "6h" },
  { "name": "auth_401", "status": [401], "key": "ip_vhost",
    "limit": 20, "window": "5m", "action": "block", "duration": "1h" }
]'
if [ "$RULES" = shipped ]; then
  rules=$shipped_rules
  echo 127.0.0.1 >"$dir/proxies.txt"
  proxy_files="[\"$dir/proxies.txt\"]"
else
  rules='[]'
  proxy_files='[]'
fi

conf=$dir/kelbo.conf
cat >"$conf" <<EOF
{
  "mode": "enforce",
  "state_dir": "$dir/state",
  "event_log": "$dir/events.log",
  "control_socket": "$dir/run/control.sock",
  "http_socket": "$dir/run/http.sock",
  "nginx_socket": "$dir/run/nginx.sock",
  "nginx_users": ["www-data"],
  "proxy_files": $proxy_files,
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "dry"},
  "http_rules": $rules
}
EOF

if [ -n "$QLEN" ]; then
  command -v unshare >/dev/null || die "QLEN needs unshare"
  unshare -n sh -c "sysctl -qw net.unix.max_dgram_qlen=$QLEN && exec \"\$0\" -c \"\$1\" daemon" \
    "$KELBO" "$conf" 2>"$dir/daemon.log" &
else
  "$KELBO" -c "$conf" daemon 2>"$dir/daemon.log" &
fi
daemon_pid=$!

lines() { "$KELBO" -c "$conf" status --json | jq '.web.sources[] | select(.name == "nginx") | .lines'; }
for _ in $(seq 100); do
  lines >/dev/null 2>&1 && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$dir/daemon.log" >&2; die "the daemon did not start"; }
  sleep 0.1
done
lines >/dev/null || { cat "$dir/daemon.log" >&2; die "no \"web\" part in kelbo status --json"; }

port=$((20000 + RANDOM % 20000))
mkdir -p "$dir/nginx"
cat >"$dir/nginx.conf" <<EOF
user www-data;
worker_processes $WORKERS;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 4096; }
http {
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 100000000;
  set_real_ip_from 127.0.0.1;
  real_ip_header X-Forwarded-For;
  log_format kelbo escape=default '\$msec\t\$realip_remote_addr\t\$remote_addr\t\$server_name\t\$request_method\t\$request_uri\t\$status\t\$http_user_agent';
  access_log syslog:server=unix:$dir/run/nginx.sock,tag=kelbo,nohostname kelbo;
  # What nginx finished, one line a request, for the comparison.
  log_format count '\$msec';
  access_log $dir/finished.log count;
  server {
    listen 127.0.0.1:$port;
    server_name shop.test;
    default_type text/plain;
    location / { return 200 "ok\n"; }
  }
}
EOF
"$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" &
nginx_pid=$!
up=
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { up=1; break; }
  sleep 0.1
done
[ -n "$up" ] || { cat "$dir/nginx-error.log" >&2; die "nginx does not answer on 127.0.0.1:$port"; }

# The delay comes from the step; with RULES=shipped every request names a
# client address of its own in 100.64.0.0/10 (wrk's Lua is 5.1: no //).
cat >"$dir/load.lua" <<EOF
local delay_ms = tonumber(os.getenv("BENCH_DELAY") or "0")
local xff = os.getenv("BENCH_XFF") == "1"
local n = 0
local base = 0
function setup(thread) base = base + 1; thread:set("base", base) end
function init(args) n = 0 end
function request()
  if not xff then return wrk.request() end
  n = n + 1
  local v = (base or 1) * 4000000 + n
  local ip = string.format("100.%d.%d.%d", 64 + math.floor(v / 65536) % 64, math.floor(v / 256) % 256, v % 256)
  return wrk.format(nil, nil, {["X-Forwarded-For"] = ip})
end
if delay_ms > 0 then
  function delay() return delay_ms end
end
EOF

# The daemon's CPU time in clock ticks (user + system, all threads).
cpu() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
tck=$(getconf CLK_TCK)
finished() { wc -l <"$dir/finished.log" 2>/dev/null || echo 0; }
failed() { grep -c 'send() to syslog failed' "$dir/nginx-error.log" || true; }

echo "kelbo: $KELBO"
echo "rules: $RULES; nginx workers: $WORKERS; step: ${DURATION}s; max_dgram_qlen: ${QLEN:-$(cat /proc/sys/net/unix/max_dgram_qlen) (this machine)}"
printf '%-6s %-6s %10s %10s %10s %10s %8s %8s %8s %8s\n' conns delay req/s wrk nginx daemon lost "lost%" unsent "cpu-us"
xff=0
[ "$RULES" = shipped ] && xff=1
for step in $STEPS; do
  conns=${step%%:*}
  delay=${step##*:}
  threads=$((conns < 4 ? conns : 4))
  l0=$(lines); f0=$(finished); e0=$(failed); c0=$(cpu)
  out=$(BENCH_DELAY=$delay BENCH_XFF=$xff wrk -t "$threads" -c "$conns" -d "${DURATION}s" -s "$dir/load.lua" \
    "http://127.0.0.1:$port/index.php" 2>&1) || { echo "$out" >&2; die "wrk failed"; }
  wrk_n=$(echo "$out" | awk '/requests in/ {print $1}')
  # Records still in flight reach the daemon within moments: wait until
  # every finished request is counted or reported unsent, or the count
  # stands still for a second.
  prev=-1 still=0
  for _ in $(seq 50); do
    cur=$(lines)
    [ $((cur - l0 + $(failed) - e0)) -ge $(($(finished) - f0)) ] && break
    if [ "$cur" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 5 ] && break
    prev=$cur
    sleep 0.2
  done
  l1=$(lines); f1=$(finished); e1=$(failed); c1=$(cpu)
  sent=$((f1 - f0)); got=$((l1 - l0)); lost=$((sent - got)); unsent=$((e1 - e0))
  rate=$((sent / DURATION))
  us=$(awk -v c=$((c1 - c0)) -v t="$tck" -v n="$got" 'BEGIN { printf "%.1f", (n > 0 ? c * 1e6 / t / n : 0) }')
  pct=$(awk -v l="$lost" -v s="$sent" 'BEGIN { printf "%.2f", (s > 0 ? 100 * l / s : 0) }')
  printf '%-6s %-6s %10s %10s %10s %10s %8s %8s %8s %8s\n' "$conns" "$delay" "$rate" "$wrk_n" "$sent" "$got" "$lost" "$pct" "$unsent" "$us"
  echo "$rate $lost" >>"$dir/steps.txt"
done
echo "records nginx reported as not sent: $(failed)"
echo "daemon memory: $(awk '/^VmHWM/ { print $2 " kB peak" } /^VmRSS/ { print $2 " kB now" }' "/proc/$daemon_pid/status" | paste -sd, -)"
# A lossless step above a lossy one is luck as much as capacity: report
# both the best lossless step and the rate up to which every step was.
best=$(awk '$2 == 0 && $1 > b { b = $1 } END { print b + 0 }' "$dir/steps.txt")
clean=$(sort -n "$dir/steps.txt" | awk '$2 != 0 { exit } { c = $1 } END { print c + 0 }')
echo "highest rate without a lost record: $best requests/s"
echo "every step up to $clean requests/s without a lost record"
kill -0 "$daemon_pid" 2>/dev/null || die "the daemon is gone: $(cat "$dir/daemon.log")"
