#!/usr/bin/env bash
# Load measurement of the Apache request feed: a real Apache whose global
# log pipes the nine-field record of every request (the include's LogFormat
# and GlobalLog) through the real `kelbo logpipe` into a real kelbo daemon
# (dry firewall, everything in a temporary directory), driven by wrk at a
# paced rate (CONNS connections, each waiting DELAY ms between requests:
# about 2,000 requests/s by default) for DURATION seconds. It compares the
# requests Apache finished (its own file log) with the daemon's apache
# "lines" counter.
#
#   scripts/bench-feeds.sh [path/to/kelbo]     (default build/release/cmd/kelbo/kelbo)
#
# Environment: DURATION=30, CONNS=24, DELAY=10, KEEP=1 keeps the directory.
#
# Needs root (Apache's workers run as www-data), apache2, wrk and jq.
# Touches nothing outside its temporary directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
DURATION=${DURATION:-30}
CONNS=${CONNS:-24}
DELAY=${DELAY:-10}
APACHE=/usr/sbin/apache2
MODS=/usr/lib/apache2/modules

die() { echo "bench-feeds: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (Apache workers switch to www-data)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
[ -x "$APACHE" ] || die "apache2 is not installed ($APACHE)"
command -v wrk >/dev/null || die "wrk is not installed"
command -v jq >/dev/null || die "jq is not installed"
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-feeds.XXXXXX)
[ -n "$dir" ] && [ -d "$dir" ] || die "mktemp"
chmod 755 "$dir"
daemon_pid=
apache_pid=
cleanup() {
  [ -n "$apache_pid" ] && kill "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

conf=$dir/kelbo.conf
cat >"$conf" <<CONF
{
  "mode": "enforce",
  "state_dir": "$dir/state",
  "event_log": "$dir/events.log",
  "control_socket": "$dir/run/control.sock",
  "http_socket": "$dir/run/http.sock",
  "nginx_socket": "$dir/run/nginx.sock",
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "dry"},
  "http_rules": []
}
CONF
"$KELBO" -c "$conf" daemon 2>"$dir/daemon.log" &
daemon_pid=$!
lines() { "$KELBO" -c "$conf" status --json | jq '.web.sources[] | select(.name == "apache") | .lines'; }
for _ in $(seq 100); do
  lines >/dev/null 2>&1 && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$dir/daemon.log" >&2; die "the daemon did not start"; }
  sleep 0.1
done
lines >/dev/null || { cat "$dir/daemon.log" >&2; die "no \"web\" part in kelbo status --json"; }

port=$((20000 + RANDOM % 20000))
mkdir -p "$dir/run-apache" "$dir/htdocs"
echo ok >"$dir/htdocs/index.html"
cat >"$dir/apache.conf" <<CONF
ServerRoot $dir
DefaultRuntimeDir $dir/run-apache
PidFile $dir/apache.pid
Mutex file:$dir/run-apache default
LoadModule mpm_event_module $MODS/mod_mpm_event.so
LoadModule authz_core_module $MODS/mod_authz_core.so
User www-data
Group www-data
ServerName shop.test
Listen 127.0.0.1:$port
ErrorLog $dir/apache-error.log
StartServers 2
ServerLimit 4
ThreadsPerChild 25
MaxRequestWorkers 100
MaxKeepAliveRequests 0
DocumentRoot $dir/htdocs
<Directory />
  Require all granted
</Directory>
# What Apache finished, one line a request, for the comparison.
LogFormat "%{sec}t" count
CustomLog $dir/finished.log count
# The request feed as the include writes it.
<IfModule log_config_module>
    LogFormat "%{sec}t\t%{c}a\t%a\t%v\t%m\t%U\t%>s\t%{User-Agent}i\t%q" kelbo
    GlobalLog "||$KELBO -c $conf logpipe" kelbo
</IfModule>
CONF
"$APACHE" -d "$dir" -f "$dir/apache.conf" -DFOREGROUND 2>>"$dir/apache-error.log" &
apache_pid=$!
up=
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { up=1; break; }
  sleep 0.1
done
[ -n "$up" ] || { cat "$dir/apache-error.log" >&2; die "Apache does not answer on 127.0.0.1:$port"; }

echo "function delay() return $DELAY end" >"$dir/pace.lua"
before=$(lines)
: >"$dir/finished.log"
wrk -t 2 -c "$CONNS" -d "${DURATION}s" -s "$dir/pace.lua" "http://127.0.0.1:$port/index.html?q=1" >"$dir/wrk.out"
served=$(wc -l <"$dir/finished.log")
# The last records may still be on their way through the pipe.
counted=0
for _ in $(seq 50); do
  counted=$(( $(lines) - before ))
  [ "$counted" -ge "$served" ] && break
  sleep 0.1
done
echo "requests/s  served  counted  lost"
printf "%10d  %6d  %7d  %4d\n" $(( served / DURATION )) "$served" "$counted" $(( served - counted ))
grep -E "Requests/sec|Latency" "$dir/wrk.out" || true
