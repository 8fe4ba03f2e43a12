#!/usr/bin/env bash
# Fuzzes every target of a fuzz tree (make fuzz) for a set time.
#
#   scripts/fuzz.sh [BUILD_DIR]          default build/fuzz
#   FUZZ_TIME=600      seconds per target (default 60)
#   FUZZ_PARALLEL=2    targets fuzzed at once (default 2)
#   FUZZ_ONLY=regex    only the targets whose name matches
#
# Each target starts from its seeds in the repository and a working corpus
# of its own under BUILD_DIR/corpus/NAME, where the new inputs go; the
# repository is never written. An input that crashes, hangs (-timeout),
# leaks or trips a sanitizer is saved under BUILD_DIR/findings/NAME/, with
# the target's output in BUILD_DIR/logs/NAME.log. The run ends with one line
# per target and fails when anything new was found.
set -euo pipefail

build=${1:-build/fuzz}
time=${FUZZ_TIME:-60}
parallel=${FUZZ_PARALLEL:-2}
only=${FUZZ_ONLY:-}
list=$build/fuzz-targets.txt
[[ -f $list ]] || { echo "fuzz: $list is missing; run make fuzz" >&2; exit 2; }

mkdir -p "$build/corpus" "$build/findings" "$build/logs"
stamp=$(mktemp "$build/.fuzz-start.XXXXXX")
trap 'rm -f "$stamp"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

names=()
run_one() {
  local name=$1 bin=$2 seeds=$3 max_len=$4
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  local rc=0
  "$bin" -max_total_time="$time" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name/" \
    "$build/corpus/$name" "$seeds" >"$build/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$name.rc"
}

while read -r name bin seeds max_len; do
  [[ -n $name ]] || continue
  [[ -z $only || $name =~ $only ]] || continue
  names+=("$name")
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  echo "fuzz: $name for ${time}s" >&2
  run_one "$name" "$bin" "$seeds" "$max_len" &
done <"$list"
wait

found=0
printf '%-18s %10s %8s %s\n' target exec/s corpus findings
for name in "${names[@]}"; do
  log=$build/logs/$name.log
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  size=$(find "$build/corpus/$name" -type f | wc -l)
  new=$(find "$build/findings/$name" -type f -newer "$stamp" | sort)
  rc=$(cat "$build/logs/$name.rc")
  if [[ -n $new ]]; then
    found=1
    printf '%-18s %10s %8s %s (log: %s)\n' "$name" "${rate:-?}" "$size" "$(echo $new)" "$log"
  elif [[ $rc != 0 ]]; then
    found=1
    printf '%-18s %10s %8s exit status %s (log: %s)\n' "$name" "${rate:-?}" "$size" "$rc" "$log"
  else
    printf '%-18s %10s %8s -\n' "$name" "${rate:-?}" "$size"
  fi
done
if (( found )); then
  echo "fuzz: new findings above; replay one with: BINARY FILE" >&2
  exit 1
fi
