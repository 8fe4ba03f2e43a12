#!/usr/bin/env bash
# Lost records through the nginx socket at a fixed rate: kelbo_nginx_sender
# plays nginx (worker processes running as www-data under a root master,
# a connected non-blocking unix datagram socket, one syslog datagram per
# record, a record lost when send() would block, as nginx loses it) and a
# real kelbo daemon receives in a private network namespace whose
# net.unix.max_dgram_qlen is that of a systemd host. The daemon starts from
# a state file holding BLOCKED block entries (expiring over the next day,
# each with an offence), so its tables are as large as a busy server's
# while the records run the shipped HTTP rules: one record in 100 is an
# attacker's POST of /wp-login.php, which blocks that attacker.
#
# Each table size runs RUNS times per binary (OLD_KELBO: a second binary
# beside, e.g. one built before a change); each run prints the records
# sent, the ones the sender lost to a full queue, the ones the daemon
# counted, and the loss; then min/median/max of the loss per binary and
# table size.
#
#   scripts/bench-nginx-sock.sh [path/to/kelbo [path/to/kelbo_nginx_sender]]
#       (default build/release/cmd/kelbo/kelbo and
#        build/release/internal/inputs/httpin/kelbo_nginx_sender)
#
# Environment:
#   RATE=100000         records per second
#   DURATION=10         seconds of sending per run
#   BLOCKED="0 200000"  block entries in the state file, one set of runs each
#   RUNS=3              runs per binary and table size
#   WORKERS=2           sender worker processes
#   QLEN=512            net.unix.max_dgram_qlen in the daemon's namespace
#   FIREWALL=dry        firewall.backend: "dry" or "nft" (the namespace's own)
#   OLD_KELBO=          a second binary to run beside (optional)
#   KEEP=1              keep the temporary directory
#
# Needs root (a network namespace, the switch to www-data), python3 and
# jq. Touches nothing outside its temporary directory and the namespace.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
SENDER=${2:-$root/build/release/internal/inputs/httpin/kelbo_nginx_sender}
RATE=${RATE:-100000}
DURATION=${DURATION:-10}
BLOCKED=${BLOCKED:-"0 200000"}
RUNS=${RUNS:-3}
WORKERS=${WORKERS:-2}
QLEN=${QLEN:-512}
FIREWALL=${FIREWALL:-dry}
OLD_KELBO=${OLD_KELBO:-}

die() { echo "bench-nginx-sock: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespace, workers as www-data)"
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"
[ -x "$SENDER" ] || die "no sender at $SENDER"
case "$FIREWALL" in dry|nft) ;; *) die "FIREWALL must be dry or nft" ;; esac
id www-data >/dev/null 2>&1 || die "no user www-data"
command -v python3 >/dev/null || die "python3 is not installed"
command -v jq >/dev/null || die "jq is not installed"
command -v unshare >/dev/null || die "unshare is not installed"
KELBO=$(readlink -f "$KELBO")

dir=$(mktemp -d /tmp/kelbo-bench-nginx-sock.XXXXXX)
chmod 755 "$dir"
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# The HTTP rules of the shipped configuration.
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

# The daemon passes a non-root sender only when it runs a root-owned file
# named nginx* whose parent runs the same file as root.
install -m 0755 "$SENDER" "$dir/nginx-sender"

# A state file of n block entries of 20.0.0.0/8 upward (public, never
# sent to), written once per size.
state_file() {
  local n=$1 out=$dir/state-$1.json
  [ -f "$out" ] || python3 - "$n" >"$out" <<'EOF'
import datetime, sys
n = int(sys.argv[1])
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
fmt = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
created = fmt(now - datetime.timedelta(hours=1))
base = 20 << 24
ips = ["%d.%d.%d.%d" % ((base + i) >> 24, ((base + i) >> 16) & 255, ((base + i) >> 8) & 255, (base + i) & 255) for i in range(n)]
entries = ",".join(
    '{"subject":"%s/32","list":"block","source":"http","rule":"http_flood","created":"%s","expires":"%s",'
    '"enforced":true,"offense":1}' % (ip, created, fmt(now + datetime.timedelta(seconds=3600 + i * 86400 // max(n, 1))))
    for i, ip in enumerate(ips))
t = int((now - datetime.timedelta(hours=1)).timestamp())
offenses = ",".join('"%s/32":[%d]' % (ip, t) for ip in ips)
sys.stdout.write('{"version":1,"saved":"%s","entries":[%s],"offenses":{%s},"allow":null}' % (fmt(now), entries, offenses))
EOF
  echo "$out"
}

# One run: bin, blocked, run number; appends "lost" to $dir/loss-<which>-<blocked>.
run() {
  local bin=$1 which=$2 blocked=$3 k=$4
  local r=$dir/run-$which-$blocked-$k
  mkdir -p "$r/state"
  chmod 755 "$r"
  [ "$blocked" -gt 0 ] && cp "$(state_file "$blocked")" "$r/state/state.json"
  cat >"$r/kelbo.conf" <<EOF
{
  "mode": "enforce",
  "state_dir": "$r/state",
  "event_log": "$r/events.log",
  "control_socket": "$r/control.sock",
  "http_socket": "$r/http.sock",
  "nginx_socket": "$r/nginx.sock",
  "nginx_users": ["www-data"],
  "access_logs": {"mode": "off"},
  "web": {"listen": ""},
  "challenge": {"enabled": false},
  "bot_verify": {"enabled": false},
  "update": {"url": ""},
  "firewall": {"backend": "$FIREWALL"},
  "http_rules": $shipped_rules
}
EOF
  unshare -n sh -c "sysctl -qw net.unix.max_dgram_qlen=$QLEN && exec \"\$0\" -c \"\$1\" daemon" \
    "$bin" "$r/kelbo.conf" 2>"$r/daemon.log" &
  daemon_pid=$!
  status() { "$bin" -c "$r/kelbo.conf" status --json 2>/dev/null; }
  for _ in $(seq 600); do
    status >/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$r/daemon.log" >&2; die "the daemon did not start"; }
    sleep 0.1
  done
  status >/dev/null || die "the daemon does not answer"
  local c0 c1
  c0=$(awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat")

  local out sent dropped secs
  out=$("$dir/nginx-sender" "$r/nginx.sock" "$RATE" "$DURATION" --workers="$WORKERS" --user=www-data)
  sent=$(echo "$out" | sed -n 's/.*sent=\([0-9]*\).*/\1/p')
  dropped=$(echo "$out" | sed -n 's/.*dropped=\([0-9]*\).*/\1/p')
  secs=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')

  # What the queue took reaches the counter within moments: until it has
  # it all, or it stands still for a second.
  local got=0 prev=-1 still=0 rejected=0
  for _ in $(seq 100); do
    read -r got rejected < <(status | jq -r '.web.sources[] | select(.name == "nginx") | [.lines, .rejected] | @tsv')
    [ "$got" -ge "$sent" ] && break
    if [ "$got" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 10 ] && break
    prev=$got
    sleep 0.1
  done
  c1=$(awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat")
  kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=
  local records=$((sent + dropped))
  local lost=$((records - got))
  local pct us
  pct=$(awk -v l="$lost" -v s="$records" 'BEGIN { printf "%.2f", (s > 0 ? 100 * l / s : 0) }')
  us=$(awk -v c=$((c1 - c0)) -v t="$(getconf CLK_TCK)" -v n="$got" 'BEGIN { printf "%.2f", (n > 0 ? c * 1e6 / t / n : 0) }')
  printf '%-4s %8s %3s %9s %9s %9s %9s %8s %7s %8s %8s\n' "$which" "$blocked" "$k" "$records" "$dropped" "$got" \
    "$lost" "$pct" "$secs" "$rejected" "$us"
  echo "$lost" >>"$dir/loss-$which-$blocked"
}

echo "kelbo: $KELBO${OLD_KELBO:+ (old: $(readlink -f "$OLD_KELBO"))}"
echo "rate: $RATE records/s for ${DURATION}s; sender workers: $WORKERS; max_dgram_qlen: $QLEN; firewall: $FIREWALL"
printf '%-4s %8s %3s %9s %9s %9s %9s %8s %7s %8s %8s\n' bin blocked run records unsent counted lost "lost%" "send-s" rejected "cpu-us"
for blocked in $BLOCKED; do
  for k in $(seq "$RUNS"); do
    for which in old new; do
      bin=$KELBO
      if [ "$which" = old ]; then
        [ -n "$OLD_KELBO" ] || continue
        bin=$(readlink -f "$OLD_KELBO")
      fi
      run "$bin" "$which" "$blocked" "$k"
    done
  done
done
echo "lost records, min/median/max of $RUNS runs:"
for blocked in $BLOCKED; do
  for which in old new; do
    [ -f "$dir/loss-$which-$blocked" ] || continue
    printf '  %-4s blocked=%-8s %s\n' "$which" "$blocked" \
      "$(sort -n "$dir/loss-$which-$blocked" | awk '{ v[NR] = $1 } END { printf "%d / %d / %d", v[1], v[int((NR + 1) / 2)], v[NR] }')"
  done
done
