#!/usr/bin/env bash
# Hours of mixed hostile load in minutes: the real daemon on the real
# nftables backend in a private network namespace (its own loopback, its own
# kernel table, net.unix.max_dgram_qlen=512 as systemd sets it), fed at once
# by
#   - an address-rotating request flood through the real nginx (wrk with a
#     Lua script; every request names a client of its own behind 127.0.0.1,
#     a listed proxy, and a few guess wp-login.php passwords),
#   - SSH failures written to a log rotated every minute (a few addresses
#     fail often enough to be blocked, the rest once),
#   - control-socket clients (status, list, check in a loop),
#   - SIGHUP every 30 s,
#   - a block list on a local HTTP server whose contents change every
#     minute (its URL changes with it, so the next reload fetches it),
#   - SIGKILL and a restart every five minutes.
#
#   scripts/soak.sh [path/to/kelbo]      (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   SOAK_MINUTES=30   minutes of load (rows of the table)
#   RATE=1000         requests per second asked of wrk (10 connections, each
#                     pausing 10000/RATE ms between requests); kept well
#                     below the rate bench-web.sh finds without loss
#   KILL_EVERY=5      minutes between two SIGKILLs
#   WARMUP=2          minutes after each (re)start before RSS counts
#   KEEP=1            keep the temporary directory
#
# Per minute it prints: the daemon's RSS (kB), open descriptors and threads;
# records nginx finished (sent), the daemon counted (recv), nginx named as
# unsendable because the daemon's socket refused it after a restart (refused)
# and lost otherwise (lost = sent - recv - refused); SSH lines written and
# matched; decisions `kelbo list` shows enforced against the elements of the
# kernel's block4 and grey4 sets; the feed's entries against feedblock4;
# control calls made and failed; and WARN/ERROR lines of the daemon's log.
#
# Pass, at the end:
#   - RSS: after warm-up, no sample above the first one after warm-up by
#     more than 25 % (and 16 MiB of slack for small heaps);
#   - descriptors: after warm-up, none above the first such sample plus 4;
#   - no lost record in any minute (the rate is one the datagram queue
#     allows); refused ones at most one per nginx worker and restart (nginx
#     sends each worker's first record after a restart to the old socket,
#     then connects again);
#   - every SSH line written matched;
#   - after every restart and every minute, the kernel's block4 and grey4
#     sets hold exactly the enforced entries of `kelbo list`;
#   - no control call failed while the daemon was up.
#
# Needs root, unshare, nginx, nft, wrk and jq. Loopback and a private
# network namespace only; touches nothing outside its temporary directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
SOAK_MINUTES=${SOAK_MINUTES:-30}
RATE=${RATE:-1000}
KILL_EVERY=${KILL_EVERY:-5}
WARMUP=${WARMUP:-2}
WORKERS=2
NGINX=/usr/sbin/nginx

die() { echo "soak: $*" >&2; exit 1; }

if [ -z "${KELBO_SOAK_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || die "needs root (a private network namespace, nft, nginx workers as www-data)"
  [ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
  for t in unshare nft wrk jq; do command -v "$t" >/dev/null || die "$t is not installed"; done
  [ -x "$NGINX" ] || die "nginx is not installed ($NGINX)"
  KELBO=$(readlink -f "$KELBO")
  exec env KELBO_SOAK_NS=1 unshare -n "$0" "$KELBO"
fi

ip link set lo up
sysctl -qw net.unix.max_dgram_qlen=512

dir=$(mktemp -d /tmp/kelbo-soak.XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/www" "$dir/nginx"
pids=()
daemon_pid=
cleanup() {
  set +e
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

conf=$dir/kelbo.conf
secure=$dir/secure
: >"$secure"
echo 127.0.0.1 >"$dir/proxies.txt"

# The configuration; $1 is the feed's version, part of its URL.
write_conf() {
  cat >"$conf.tmp" <<EOF
{
  "mode": "enforce",
  "state_dir": "$dir/state",
  "event_log": "$dir/events.log",
  "control_socket": "$dir/run/control.sock",
  "http_socket": "$dir/run/http.sock",
  "nginx_socket": "$dir/run/nginx.sock",
  "nginx_users": ["www-data"],
  "proxy_files": ["$dir/proxies.txt"],
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "nft", "check_interval": "5s"},
  "feeds": [{"name": "soak", "url": "http://127.0.0.1:8081/feed.txt?v=$1", "action": "block", "refresh": "12h"}],
  "http_rules": [
    {"name": "http_flood", "key": "ip", "limit": 300, "window": "60s", "action": "grey", "duration": "15m"},
    {"name": "page_hammer", "methods": ["GET", "HEAD"], "key": "ip_uri", "limit": 30, "window": "10s",
     "action": "grey", "duration": "10m"},
    {"name": "wp_login", "methods": ["POST"], "path": "/wp-login\\\\.php$", "key": "ip", "limit": 10,
     "window": "5m", "action": "block", "duration": "1h"}
  ],
  "log_rules": [{"name": "ssh", "file": "$secure", "contains": "sshd",
    "pattern": "sshd(?:-session)?\\\\[\\\\d+\\\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \\\\d+(?: ssh2(?:: \\\\S+ \\\\S+)?| \\\\[preauth\\\\])?$",
    "limit": 5, "window": "10m", "action": "block", "duration": "1h"}]
}
EOF
  mv "$conf.tmp" "$conf"
}

# The block list of minute $1: 40 addresses that move on by 10 a minute,
# none next to another (the kernel would merge neighbours into a range).
feed_addr() { echo "203.0.$(($1 / 100 % 250)).$(($1 % 100 * 2 + 1))"; }
write_feed() {
  {
    echo "# soak minute $1"
    for i in $(seq 0 39); do feed_addr $(($1 * 10 + i)); done
  } >"$dir/www/feed.tmp"
  mv "$dir/www/feed.tmp" "$dir/www/feed.txt"
}

kelbo() { "$KELBO" -c "$conf" "$@"; }

start_daemon() {
  "$KELBO" -c "$conf" daemon 2>>"$dir/daemon.log" &
  daemon_pid=$!
  for _ in $(seq 300); do
    kelbo status --json >/dev/null 2>&1 && return 0
    kill -0 "$daemon_pid" 2>/dev/null || { tail -20 "$dir/daemon.log" >&2; die "the daemon did not start"; }
    sleep 0.1
  done
  die "the daemon does not answer"
}

# Enforced entries of `kelbo list` against the kernel's sets, exactly.
kernel_agrees() {
  local list
  list=$(kelbo list --json) || return 1
  for l in block grey; do
    want=$(echo "$list" | jq -r --arg l "$l" '.[] | select(.enforced and .list == $l) | .subject | sub("/32$"; "")' |
      grep -v : | sort)
    got=$(nft -j list set inet kelbo "${l}4" | jq -r '.nftables[] | select(.set) | .set.elem // [] | .[] |
      if type == "object" then (.elem.val // .) else . end | if type == "string" then . else "\(.prefix.addr)/\(.prefix.len)" end' |
      sort)
    [ "$want" = "$got" ] || { echo "soak: ${l}4: list $(echo "$want" | grep -c .) entries, kernel $(echo "$got" | grep -c .)" >&2; return 1; }
  done
}
set_count() { nft -j list set inet kelbo "$1" | jq '[.nftables[] | select(.set) | .set.elem // [] | .[]] | length'; }
nginx_lines() { kelbo status --json | jq '.web.sources[] | select(.name == "nginx") | .lines'; }
ssh_matches() { kelbo status --json | jq '[.log_rules // [] | .[] | select(.name == "ssh") | .matches] | add // 0'; }

write_conf 0
write_feed 0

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
  log_format count '\$msec';
  server {
    listen 127.0.0.1:8080;
    server_name shop.test;
    access_log syslog:server=unix:$dir/run/nginx.sock,tag=kelbo,nohostname kelbo;
    access_log $dir/finished.log count;
    default_type text/plain;
    location / { return 200 "ok\n"; }
  }
  # The block list's server: not logged to the daemon.
  server {
    listen 127.0.0.1:8081;
    access_log off;
    root $dir/www;
  }
}
EOF

# Every request a client address of its own in 100.64.0.0/10; one in 50 a
# POST to wp-login.php from one of 64 guessers of the minute (wrk's Lua is
# 5.1: no //).
cat >"$dir/load.lua" <<'EOF'
local delay_ms = tonumber(os.getenv("SOAK_DELAY") or "10")
local minute = tonumber(os.getenv("SOAK_MINUTE") or "0")
local n = 0
local base = 0
function setup(thread) base = base + 1; thread:set("base", base) end
function request()
  n = n + 1
  if n % 50 == 0 then
    local g = minute * 64 + n / 50 % 64
    local ip = string.format("100.127.%d.%d", math.floor(g / 256) % 256, g % 256)
    return wrk.format("POST", "/wp-login.php", {["X-Forwarded-For"] = ip,
      ["Content-Type"] = "application/x-www-form-urlencoded"}, "log=admin&pwd=x")
  end
  local v = (base or 1) * 4000000 + minute * 100000 + n
  local ip = string.format("100.%d.%d.%d", 64 + math.floor(v / 65536) % 63, math.floor(v / 256) % 256, v % 256)
  return wrk.format(nil, "/index.php?p=" .. n, {["X-Forwarded-For"] = ip})
end
function delay() return delay_ms end
EOF

start_daemon
kernel_agrees || die "the kernel disagrees with kelbo list at the first start"
"$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" &
pids+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.1; done
(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || die "nginx does not answer"

# Control clients: status, list and check, one after the other, paused
# while the daemon restarts (the main loop makes $dir/restarting and waits
# for $dir/paused).
control_loop() {
  local calls=0 fails=0 i=0
  while :; do
    if [ -e "$dir/restarting" ]; then
      : >"$dir/paused"
      while [ -e "$dir/restarting" ]; do sleep 0.05; done
      rm -f "$dir/paused"
    fi
    i=$((i + 1))
    for c in "status --json" "list --json" "check 203.0.0.$((i % 200 + 1))"; do
      # shellcheck disable=SC2086
      if kelbo $c >/dev/null 2>&1; then calls=$((calls + 1)); else fails=$((fails + 1)); calls=$((calls + 1)); fi
    done
    echo "$calls $fails" >"$dir/control.tmp" && mv "$dir/control.tmp" "$dir/control.count"
  done
}
control_loop &
pids+=($!)

# SSH failures for one wrk segment of $1 seconds: each second one attacker
# with six failures (blocked by the rule of five) and four passers-by with
# one each; the lines written go to $dir/ssh.count when done.
ssh_writer() {
  local seconds=$1 minute=$2 lines=0
  for s in $(seq 1 "$seconds"); do
    {
      for k in 1 2 3 4 5 6; do
        echo "Dec 15 21:00:00 web1 sshd[$((1000 + s))]: Failed password for root from 10.$((minute % 250)).$s.1 port $((40000 + k)) ssh2"
      done
      for k in 2 3 4 5; do
        echo "Dec 15 21:00:00 web1 sshd[$((1000 + s))]: Failed password for invalid user u$k from 10.$((minute % 250)).$s.$k port 50000 ssh2"
      done
    } >>"$secure"
    lines=$((lines + 10))
    sleep 1
  done
  echo "$lines" >"$dir/ssh.count"
}

echo "kelbo: $KELBO"
echo "minutes: $SOAK_MINUTES; rate asked: $RATE req/s; SIGKILL every $KILL_EVERY min; warm-up $WARMUP min; max_dgram_qlen 512"
hdr='%-4s %-5s %8s %4s %4s | %8s %8s %7s %5s | %6s %6s | %6s %6s %6s %6s | %5s %5s | %6s %5s | %4s\n'
printf "$hdr" min event rss_kB fds thr sent recv refused lost ssh_wr ssh_m list_b block4 list_g grey4 feed feedk ctl ctl_f warn
fail=0
note() { echo "soak: FAIL: $*"; fail=1; }
rss_base= fd_base= life_min=0
finished() { wc -l <"$dir/finished.log" 2>/dev/null || echo 0; }
refused() { grep -c 'send() failed (111' "$dir/nginx-error.log" || true; }
ssh_total=0   # lines written since the last (re)start
kills=0
delay=$((10000 / RATE))
[ "$delay" -ge 1 ] || delay=1
wrk_secs=54
last_hup=$(date +%s)

for m in $(seq 1 "$SOAK_MINUTES"); do
  event=-
  # The minute's changes: a rotated SSH log, a new list under a new URL.
  mv "$secure" "$secure.1"
  : >"$secure"
  write_feed "$m"
  write_conf "$m"
  if [ "$m" -gt 1 ] && [ $(((m - 1) % KILL_EVERY)) = 0 ]; then
    event=kill
    : >"$dir/restarting"
    while [ ! -e "$dir/paused" ]; do sleep 0.05; done
    kill -KILL "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    start_daemon
    rm -f "$dir/restarting"
    kernel_agrees || note "minute $m: the kernel disagrees with kelbo list after the restart"
    life_min=0
    ssh_total=0
    kills=$((kills + 1))
  else
    kill -HUP "$daemon_pid"
    last_hup=$(date +%s)
    event=hup
  fi
  life_min=$((life_min + 1))

  l0=$(nginx_lines); f0=$(finished); r0=$(refused); w0=$(grep -cE 'level=(WARN|ERROR)' "$dir/daemon.log" || true)
  ssh_writer "$wrk_secs" "$m" &
  writer=$!
  SOAK_DELAY=$delay SOAK_MINUTE=$m wrk -t 2 -c 10 -d "${wrk_secs}s" -s "$dir/load.lua" http://127.0.0.1:8080/ \
    >"$dir/wrk.out" 2>&1 &
  wrk_pid=$!
  # SIGHUP every 30 s while the load runs.
  while kill -0 "$wrk_pid" 2>/dev/null; do
    if [ $(($(date +%s) - last_hup)) -ge 30 ]; then kill -HUP "$daemon_pid"; last_hup=$(date +%s); fi
    sleep 0.5
  done
  wait "$wrk_pid" || { cat "$dir/wrk.out" >&2; die "wrk failed"; }
  wait "$writer"
  ssh_total=$((ssh_total + $(cat "$dir/ssh.count")))

  # Records in flight reach the daemon within moments: wait until every
  # finished request is counted or named unsendable, or nothing moves for
  # two seconds.
  prev=-1 still=0
  for _ in $(seq 100); do
    cur=$(nginx_lines)
    [ $((cur - l0 + $(refused) - r0)) -ge $(($(finished) - f0)) ] && [ "$(ssh_matches)" -ge "$ssh_total" ] && break
    if [ "$cur" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 10 ] && break
    prev=$cur
    sleep 0.2
  done
  sent=$(($(finished) - f0)); recv=$(($(nginx_lines) - l0)); ref=$(($(refused) - r0))
  lost=$((sent - recv - ref))
  sshm=$(ssh_matches)
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$daemon_pid/status")
  fds=$(find "/proc/$daemon_pid/fd" -mindepth 1 | wc -l)
  thr=$(awk '/^Threads/ { print $2 }' "/proc/$daemon_pid/status")
  list=$(kelbo list --json)
  lb=$(echo "$list" | jq '[.[] | select(.enforced and .list == "block" and (.subject | test(":") | not))] | length')
  lg=$(echo "$list" | jq '[.[] | select(.enforced and .list == "grey" and (.subject | test(":") | not))] | length')
  b4=$(set_count block4); g4=$(set_count grey4); fk=$(set_count feedblock4)
  fe=$(kelbo status --json | jq '[.engine.feeds[] | select(.name == "soak") | .entries] | add // 0')
  read -r ctl ctlf <"$dir/control.count" || { ctl=0; ctlf=0; }
  warn=$(($(grep -cE 'level=(WARN|ERROR)' "$dir/daemon.log" || true) - w0))
  printf "$hdr" "$m" "$event" "$rss" "$fds" "$thr" "$sent" "$recv" "$ref" "$lost" "$ssh_total" "$sshm" \
    "$lb" "$b4" "$lg" "$g4" "$fe" "$fk" "$ctl" "$ctlf" "$warn"

  [ "$lost" = 0 ] || note "minute $m: $lost records lost"
  # Each nginx worker's first record after a restart meets the old socket,
  # whenever that worker next logs.
  [ "$(refused)" -le $((WORKERS * kills)) ] || note "minute $m: $(refused) records refused after $kills restarts"
  [ "$sshm" = "$ssh_total" ] || note "minute $m: $ssh_total SSH lines written, $sshm matched"
  kernel_agrees || note "minute $m: the kernel disagrees with kelbo list"
  [ "$fe" = 40 ] && [ "$fk" = 40 ] || note "minute $m: the list has 40 entries, status $fe, kernel $fk"
  # A captured listing: under pipefail, grep -q ending at its first match
  # would kill nft with SIGPIPE and fail a healthy check.
  feedset=$(nft list set inet kelbo feedblock4 2>&1) || feedset=""
  grep -qF "$(feed_addr $((m * 10 + 39)))" <<<"$feedset" ||
    note "minute $m: the kernel lacks the list of minute $m"
  [ "$ctlf" = 0 ] || note "minute $m: $ctlf control calls failed"
  if [ "$life_min" -gt "$WARMUP" ]; then
    if [ -z "$rss_base" ]; then
      rss_base=$rss fd_base=$fds
    else
      [ "$rss" -le $((rss_base * 125 / 100 + 16384)) ] || note "minute $m: RSS $rss kB, after warm-up first $rss_base kB"
      [ "$fds" -le $((fd_base + 4)) ] || note "minute $m: $fds descriptors, after warm-up first $fd_base"
    fi
  fi
  kill -0 "$daemon_pid" 2>/dev/null || die "the daemon is gone: $(tail -5 "$dir/daemon.log")"
done

echo "daemon memory: $(awk '/^VmHWM/ { print $2 " kB peak" } /^VmRSS/ { print $2 " kB now" }' "/proc/$daemon_pid/status" | paste -sd, -)"
echo "nginx records refused after restarts: $(refused); unsendable otherwise: $(($(grep -c 'send() to syslog failed' "$dir/nginx-error.log" || true) - $(refused)))"
if [ "$fail" = 0 ]; then echo "soak: PASS"; else echo "soak: FAIL"; KEEP=1; exit 1; fi
