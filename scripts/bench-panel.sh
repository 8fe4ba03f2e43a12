#!/usr/bin/env bash
# Load measurement of the control panel in the real daemon: POST
# /api/status over TLS with keep-alive under wrk (a Lua script sends the
# session cookie and the CSRF token), beside nginx answering the same bytes
# with `return 200` over TLS on the same certificate; then the 99th
# percentile of /api/status while 50 clients post wrong passwords, each
# from an address of its own (127.x.y.z), so every attempt costs a real
# password check rather than the lock-out's cheap refusal.
#
#   scripts/bench-panel.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment:
#   DURATION=10      seconds per measurement
#   CONNS=50         wrk connections for the rates
#   THREADS=2        wrk threads
#   WORKERS=2        nginx worker processes
#   SERVER_CPUS=2,3  cores of the daemon and of nginx (measured one at a time)
#   LOAD_CPUS=4,5    cores of wrk and of the login clients
#   KEEP=1           keep the temporary directory
#
# Everything runs in a private network namespace (fixed ports, loopback
# only) and a temporary directory. Needs root, nginx, wrk, curl, openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
DURATION=${DURATION:-10}
CONNS=${CONNS:-50}
THREADS=${THREADS:-2}
WORKERS=${WORKERS:-2}
SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4,5}
NGINX=/usr/sbin/nginx
PW=anina-lozinka-1

die() { echo "bench-panel: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (a private network namespace)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
[ -x "$NGINX" ] || die "nginx is not installed ($NGINX)"
for t in wrk curl openssl; do command -v $t >/dev/null || die "$t is not installed"; done

if [ -z "${BENCH_PANEL_NETNS:-}" ]; then
  export BENCH_PANEL_NETNS=1
  exec unshare -n -- "$0" "$(readlink -f "$KELBO")"
fi
ip link set lo up

dir=$(mktemp -d /tmp/kelbo-bench-panel.XXXXXX)
chmod 755 "$dir"
daemon_pid=
nginx_pid=
clients=
cleanup() {
  for p in $clients; do kill "$p" 2>/dev/null || true; done
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

cat >"$dir/kelbo.conf" <<EOF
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
  "web": {"listen": "127.0.0.1:18540", "users_file": "$dir/web-users"}
}
EOF
k() { "$KELBO" -c "$dir/kelbo.conf" "$@"; }
printf '%s\n' "$PW" | k web-user add ana >/dev/null 2>&1 || die "web-user add failed"
k setup-done || die "setup-done failed"
taskset -c "$SERVER_CPUS" "$KELBO" -c "$dir/kelbo.conf" daemon 2>"$dir/daemon.log" &
daemon_pid=$!
base=https://127.0.0.1:18540
for _ in $(seq 200); do
  [ "$(curl -sk -o /dev/null -w '%{http_code}' $base/login)" != 000 ] && break
  sleep 0.05
done

# One session: its cookie from the jar, its token from the panel page.
curl -sk -c "$dir/jar" -o /dev/null --data-urlencode user=ana --data-urlencode "password=$PW" $base/login
cookie=$(awk '$6 == "kelbo_s" { print $7 }' "$dir/jar")
csrf=$(curl -sk -b "$dir/jar" $base/ | sed -n 's/.*<meta name="csrf" content="\([^"]*\)".*/\1/p' | head -1)
[ -n "$cookie" ] && [ -n "$csrf" ] || { cat "$dir/daemon.log" >&2; die "no session"; }
cat >"$dir/status.lua" <<EOF
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "kelbo_s=$cookie"
wrk.headers["X-CSRF-Token"] = "$csrf"
EOF
curl -sk -o "$dir/status.json" -X POST -H 'Content-Type: application/json' -H "Cookie: kelbo_s=$cookie" \
  -H "X-CSRF-Token: $csrf" -d '{}' $base/api/status
grep -q '^{"ok":true' "$dir/status.json" || die "status answers $(head -c 200 "$dir/status.json")"
grep -q '[$]' "$dir/status.json" && die "the status reply holds a \$, which nginx's return would read as a variable"
size=$(stat -c %s "$dir/status.json")
body=$(sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g" "$dir/status.json")

mkdir -p "$dir/nginx"
cat >"$dir/nginx.conf" <<EOF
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
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:18443 ssl;
    ssl_certificate $dir/state/web.crt;
    ssl_certificate_key $dir/state/web.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    default_type application/json;
    location / { return 200 '$body\n'; }
  }
}
EOF

# url lua connections threads -> "requests-per-second p99-ms"
rate() {
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk --latency -t"$4" -c"$3" -d"${DURATION}s" -s "$2" "$1")
  { echo "== $1 -c$3"; echo "$out"; } >>"$dir/wrk.log"
  echo "$out" | awk '
    /^Requests\/sec:/ { r = $2 }
    $1 == "99%" { v = $2; m = 1; if (v ~ /us$/) m = 0.001; else if (v ~ /ms$/) m = 1; else if (v ~ /s$/) m = 1000
                  sub(/[a-z]+$/, "", v); p = v * m }
    END { printf "%.0f %.2f", r, p }'
}

echo "/api/status reply of $size bytes; server on cores $SERVER_CPUS; wrk -t$THREADS -c$CONNS -d${DURATION}s" \
  "keep-alive on cores $LOAD_CPUS"
read -r kr kp <<<"$(rate $base/api/status "$dir/status.lua" "$CONNS" "$THREADS")"
kill -STOP "$daemon_pid"
taskset -c "$SERVER_CPUS" "$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do [ "$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:18443/)" = 200 ] && break; sleep 0.05; done
cmp -s <(curl -sk -X POST -d '{}' https://127.0.0.1:18443/api/status) "$dir/status.json" || die "nginx does not answer the same bytes"
read -r nr np <<<"$(rate https://127.0.0.1:18443/api/status "$dir/status.lua" "$CONNS" "$THREADS")"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
kill -CONT "$daemon_pid"
printf '%-8s %12s %9s\n' "" "req/s" "p99 ms"
printf '%-8s %12s %9s\n' kelbo "$kr" "$kp" nginx "$nr" "$np"
awk -v k="$kr" -v n="$nr" 'BEGIN { if (n > 0) printf "kelbo/nginx %.2f (target at least 0.33)\n", k / n }'

# 50 clients, each a loop of wrong logins from fresh addresses 127.<10+i>.<j>.<l>.
login_client() {
  local i=$1 j l
  for j in $(seq 0 255); do
    for l in $(seq 1 254); do
      curl -sk -o /dev/null --max-time 30 --interface "127.$((10 + i)).$j.$l" \
        --data-urlencode user=ana --data-urlencode password=pogresna-lozinka $base/login || true
    done
  done
}
for i in $(seq 1 50); do
  taskset -c "$LOAD_CPUS" bash -c "$(declare -f login_client); base=$base; login_client $i" &
  clients="$clients $!"
done
sleep 2
read -r lr lp <<<"$(rate $base/api/status "$dir/status.lua" 4 1)"
checks=$(grep -c 'neuspešna prijava' "$dir/daemon.log" || true)
for p in $clients; do kill "$p" 2>/dev/null || true; done
clients=
echo "/api/status under 50 clients posting wrong passwords (wrk -c4): $lr req/s, p99 $lp ms (target under 50 ms)"
[ -n "$checks" ] && echo "failed logins logged meanwhile: $checks"
grep -h 'Socket errors\|Non-2xx' "$dir/wrk.log" >&2 || true
