#!/usr/bin/env bash
# The whole `kelbo waf probe` process over an error log of LINES
# mod_security2 lines (the 942100 warning, the 949110 denial and the 980170
# report of LINES/3 requests from many clients), timed over RUNS runs.
#
#   scripts/bench-waf-probe.sh [path/to/kelbo]   (default build/release/cmd/kelbo/kelbo)
#
# Environment: LINES=20000, RUNS=5. Touches nothing outside its temporary
# directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
KELBO=${1:-$root/build/release/cmd/kelbo/kelbo}
LINES=${LINES:-20000}
RUNS=${RUNS:-5}

die() { echo "bench-waf-probe: $*" >&2; exit 1; }
[ -x "$KELBO" ] || die "no kelbo binary at $KELBO"

dir=$(mktemp -d /tmp/kelbo-bench-wafprobe.XXXXXX)
[ -n "$dir" ] && [ -d "$dir" ] || die "mktemp"
trap 'rm -rf "$dir"' EXIT

awk -v lines="$LINES" 'BEGIN {
  for (n = 0; n * 3 < lines; n++) {
    c = sprintf("198.51.%d.%d", 100 + int(n / 256) % 28, n % 256)
    head = "[Wed Dec 16 13:22:02.782751 2026] [security2:error] [pid 26278:tid 26282] [client " c ":56444] [client " c "] ModSecurity: "
    tail = sprintf(" [hostname \"shop%d.test\"] [uri \"/index.php\"] [unique_id \"ayKQerdIo78GeHUJ%d\"]", n % 50, 1000000 + n)
    print head "Warning. Pattern match \"(?i)union\\\\\\\\s+select\" at ARGS:id. [file \"/usr/local/kelbo/waf/crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"13\"] [id \"942100\"] [msg \"SQL Injection Attack Detected\"] [data \"Matched Data: union select found within ARGS:id: 1 union select password\"] [severity \"CRITICAL\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"attack-sqli\"] [tag \"OWASP_CRS\"]" tail
    if (n * 3 + 1 < lines) print head "Access denied with code 403 (phase 2). Operator GE matched 5 at TX:blocking_inbound_anomaly_score. [file \"/usr/local/kelbo/waf/crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"1\"] [id \"949110\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] [severity \"CRITICAL\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"anomaly-evaluation\"] [tag \"OWASP_CRS\"]" tail
    if (n * 3 + 2 < lines) print head "Warning. Operator GT matched 0 at TX:blocking_inbound_anomaly_score. [file \"/usr/local/kelbo/waf/crs/rules/RESPONSE-980-CORRELATION.conf\"] [line \"1\"] [id \"980170\"] [msg \"Anomaly Scores: (Inbound Scores: blocking=5) (Outbound Scores: blocking=0)\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"reporting\"] [tag \"OWASP_CRS\"]" tail
  }
}' >"$dir/error.log"

cat >"$dir/kelbo.conf" <<CONF
{
  "state_dir": "$dir/state",
  "control_socket": "$dir/control.sock",
  "waf": {"server": "apache", "config_file": "$dir/waf/kelbo-modsec.conf", "error_logs": ["$dir/error.log"]}
}
CONF

"$KELBO" -c "$dir/kelbo.conf" waf probe "$LINES" >"$dir/out.txt"
sed -n '1,4p' "$dir/out.txt"
# The probe reads at most the file's last few MiB: what it read, from its
# own "<log>: N linija" line, not what was asked.
read_lines=$(sed -n "s|^$dir/error.log: \([0-9][0-9]*\) linija\$|\1|p" "$dir/out.txt" | head -1)
[ -n "$read_lines" ] || read_lines="?"
best= worst=
for _ in $(seq "$RUNS"); do
  t0=$(date +%s%N)
  "$KELBO" -c "$dir/kelbo.conf" waf probe "$LINES" >/dev/null
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
  [ -z "$worst" ] || [ "$ms" -gt "$worst" ] && worst=$ms
done
echo "waf probe over $read_lines lines read of $LINES asked: best ${best} ms, worst ${worst} ms of $RUNS runs"
