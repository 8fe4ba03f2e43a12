#!/usr/bin/env bash
# Load measurement of the challenge page: the challenge server alone
# (kelbo-challenge-serve, flood control off) beside nginx serving a static
# page of the same size, both driven by wrk without keep-alive (the page
# closes every connection, so every request is a new connection, and over
# TLS a new handshake), plain and TLS, in one run. Prints each rate with its
# 99th percentile latency and the server's share of nginx's rate; with a
# second binary (an older build) its figures stand beside them.
#
#   scripts/bench-challenge.sh [path/to/kelbo_challenge_serve [path/to/older/kelbo_challenge_serve]]
#       (default build/release/internal/enforcement/challenge/kelbo_challenge_serve,
#        built in a tree configured with -DKELBO_BENCH=ON)
#
# Environment:
#   DURATION=5    seconds per measurement
#   WORKERS=2     nginx worker processes, and the server's I/O threads
#   CONNS=64      wrk connections
#   THREADS=2     wrk threads
#   SERVER_CPUS=2,3  cores of the servers (kelbo's and nginx's, measured one at a time)
#   LOAD_CPUS=4,5    cores of wrk, apart from the servers'
#   KEEP=1        keep the temporary directory
#
# Everything runs in a private network namespace (fixed ports, loopback
# only) and a temporary directory. Needs root (the namespace), nginx, wrk
# and openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
SERVE=${1:-$root/build/release/internal/enforcement/challenge/kelbo_challenge_serve}
BEFORE=${2:-}
DURATION=${DURATION:-5}
WORKERS=${WORKERS:-2}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4,5}
NGINX=/usr/sbin/nginx

die() { echo "bench-challenge: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (a private network namespace)"
[ -x "$SERVE" ] || die "no server binary at $SERVE (configure with -DKELBO_BENCH=ON)"
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || die "no server binary at $BEFORE"
[ -x "$NGINX" ] || die "nginx is not installed ($NGINX)"
command -v wrk >/dev/null || die "wrk is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
command -v curl >/dev/null || die "curl is not installed"

if [ -z "${BENCH_CHALLENGE_NETNS:-}" ]; then
  export BENCH_CHALLENGE_NETNS=1
  exec unshare -n -- "$0" "$(readlink -f "$SERVE")" ${BEFORE:+"$(readlink -f "$BEFORE")"}
fi
ip link set lo up

dir=$(mktemp -d /tmp/kelbo-bench-challenge.XXXXXX)
chmod 755 "$dir"
serve_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for p in $serve_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# One ECDSA P-256 certificate for both, as the server's own fallback is.
mkdir -p "$dir/certs" "$dir/www" "$dir/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example \
  -addext subjectAltName=DNS:bench.example -keyout "$dir/certs/site.key" -out "$dir/certs/site.crt" 2>/dev/null

# The new build on 8541/8542, the older one (if any) on 8641/8642.
start_serve() {  # binary http-port https-port
  taskset -c "$SERVER_CPUS" "$1" "$2" "$3" "$WORKERS" "$dir/certs/*.crt" 2>>"$dir/serve.log" &
  serve_pid="$serve_pid $!"
  for _ in $(seq 100); do
    curl -s -o "$dir/www/index.html" "http://127.0.0.1:$2/" && return
    sleep 0.05
  done
  cat "$dir/serve.log" >&2
  die "the challenge server $1 does not answer"
}
[ -n "$BEFORE" ] && start_serve "$BEFORE" 8641 8642
start_serve "$SERVE" 8541 8542
size=$(stat -c %s "$dir/www/index.html")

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
  default_type text/html;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $dir/certs/site.crt;
    ssl_certificate_key $dir/certs/site.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root $dir/www;
  }
}
EOF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.05; done

# url -> "requests-per-second p99-ms"
rate() {
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk --latency -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H 'Connection: close' \
    -H 'Host: bench.example' -H 'Sec-Fetch-Mode: navigate' "$1")
  echo "== $1" >>"$dir/wrk.log"
  echo "$out" >>"$dir/wrk.log"
  echo "$out" | awk '
    /^Requests\/sec:/ { r = $2 }
    $1 == "99%" { v = $2; m = 1; if (v ~ /us$/) m = 0.001; else if (v ~ /ms$/) m = 1; else if (v ~ /s$/) m = 1000
                  sub(/[a-z]+$/, "", v); p = v * m }
    END { printf "%.0f %.2f", r, p }'
}

echo "page of $size bytes; $WORKERS nginx workers and server threads on cores $SERVER_CPUS;" \
  "wrk -t$THREADS -c$CONNS -d${DURATION}s on cores $LOAD_CPUS, no keep-alive"
if [ -n "$BEFORE" ]; then
  printf '%-6s %12s %9s %12s %9s %7s %12s %9s %7s\n' "" "kelbo req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio" \
    "older req/s" "p99 ms" "ratio"
else
  printf '%-6s %12s %9s %12s %9s %7s\n' "" "kelbo req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
fi
ratio() { awk -v k="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", k / n; else print "-" }'; }
for kind in plain tls; do
  if [ "$kind" = plain ]; then
    scheme=http; kp=8541; op=8641; np=8080
  else
    scheme=https; kp=8542; op=8642; np=8443
  fi
  read -r k kl <<<"$(rate "$scheme://127.0.0.1:$kp/")"
  read -r n nl <<<"$(rate "$scheme://127.0.0.1:$np/")"
  if [ -n "$BEFORE" ]; then
    read -r o ol <<<"$(rate "$scheme://127.0.0.1:$op/")"
    printf '%-6s %12s %9s %12s %9s %7s %12s %9s %7s\n' "$kind" "$k" "$kl" "$n" "$nl" "$(ratio "$k" "$n")" \
      "$o" "$ol" "$(ratio "$o" "$n")"
  else
    printf '%-6s %12s %9s %12s %9s %7s\n' "$kind" "$k" "$kl" "$n" "$nl" "$(ratio "$k" "$n")"
  fi
done
grep -h -B12 'Socket errors' "$dir/wrk.log" | grep -E '^== |Socket errors' >&2 || true
