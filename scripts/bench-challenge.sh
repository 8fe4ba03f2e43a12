#!/usr/bin/env bash
# Load measurement of the challenge page: the challenge server alone
# (kelbo-challenge-serve, flood control off) beside nginx serving a static
# page of the same size, both driven by wrk without keep-alive (the page
# closes every connection, so every request is a new connection, and over
# TLS a new handshake), plain and TLS, in one run. Prints each rate and the
# server's share of nginx's rate.
#
#   scripts/bench-challenge.sh [path/to/kelbo_challenge_serve]
#       (default build/release/internal/challenge/kelbo_challenge_serve,
#        built in a tree configured with -DKELBO_BENCH=ON)
#
# Environment:
#   DURATION=5    seconds per measurement
#   WORKERS=2     nginx worker processes, and the server's I/O threads
#   CONNS=64      wrk connections
#   THREADS=2     wrk threads
#   KEEP=1        keep the temporary directory
#
# Everything runs in a private network namespace (fixed ports, loopback
# only) and a temporary directory. Needs root (the namespace), nginx, wrk
# and openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
SERVE=${1:-$root/build/release/internal/challenge/kelbo_challenge_serve}
DURATION=${DURATION:-5}
WORKERS=${WORKERS:-2}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
NGINX=/usr/sbin/nginx

die() { echo "bench-challenge: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (a private network namespace)"
[ -x "$SERVE" ] || die "no server binary at $SERVE (configure with -DKELBO_BENCH=ON)"
[ -x "$NGINX" ] || die "nginx is not installed ($NGINX)"
command -v wrk >/dev/null || die "wrk is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
command -v curl >/dev/null || die "curl is not installed"

if [ -z "${BENCH_CHALLENGE_NETNS:-}" ]; then
  export BENCH_CHALLENGE_NETNS=1
  exec unshare -n -- "$0" "$(readlink -f "$SERVE")"
fi
ip link set lo up

dir=$(mktemp -d /tmp/kelbo-bench-challenge.XXXXXX)
chmod 755 "$dir"
serve_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# One ECDSA P-256 certificate for both, as the server's own fallback is.
mkdir -p "$dir/certs" "$dir/www" "$dir/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example \
  -addext subjectAltName=DNS:bench.example -keyout "$dir/certs/site.key" -out "$dir/certs/site.crt" 2>/dev/null

"$SERVE" 8541 8542 "$WORKERS" "$dir/certs/*.crt" 2>"$dir/serve.log" &
serve_pid=$!
for _ in $(seq 100); do
  curl -s -o "$dir/www/index.html" http://127.0.0.1:8541/ && break
  sleep 0.05
done
[ -s "$dir/www/index.html" ] || { cat "$dir/serve.log" >&2; die "the challenge server does not answer"; }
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
"$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.05; done

rate() {  # url -> requests per second
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H 'Connection: close' -H 'Host: bench.example' \
    -H 'Sec-Fetch-Mode: navigate' "$1")
  echo "$out" >>"$dir/wrk.log"
  echo "$out" | awk '/^Requests\/sec:/ { printf "%.0f", $2 }'
}

echo "page of $size bytes; $WORKERS nginx workers and server threads; wrk -t$THREADS -c$CONNS -d${DURATION}s, no keep-alive"
printf '%-6s %12s %12s %7s\n' "" "kelbo req/s" "nginx req/s" "ratio"
for kind in plain tls; do
  if [ "$kind" = plain ]; then
    k=$(rate http://127.0.0.1:8541/); n=$(rate http://127.0.0.1:8080/)
  else
    k=$(rate https://127.0.0.1:8542/); n=$(rate https://127.0.0.1:8443/)
  fi
  ratio=$(awk -v k="$k" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", k / n; else print "-" }')
  printf '%-6s %12s %12s %7s\n' "$kind" "$k" "$n" "$ratio"
done
grep -h 'Socket errors' "$dir/wrk.log" >&2 || true
