#!/usr/bin/env bash
# run-one.sh FUZZER REPLAY WORK_DIR SECONDS
# Runs one libFuzzer target for SECONDS on a scratch corpus (WORK_DIR/corpus,
# started from the target's seeds, which its replay program writes) with
# crash files into WORK_DIR/crashes. Prints the target's executions; exits
# non-zero when the target found a fault.
set -euo pipefail
fuzzer=$1 replay=$2 work=$3 secs=$4
mkdir -p "$work/corpus" "$work/crashes"
"$replay" --write-seeds "$work/corpus"
log="$work/last.log"
status=0
"$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" >"$log" 2>&1 || status=$?
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
echo "$(basename "$fuzzer"): ${runs:-0} runs in ${secs}s, exit $status, corpus $(ls "$work/corpus" | wc -l) files"
if [ "$status" -ne 0 ]; then
  grep -m 20 -E 'ERROR|SUMMARY|property failed|Test unit written' "$log" || tail -20 "$log"
fi
exit "$status"
