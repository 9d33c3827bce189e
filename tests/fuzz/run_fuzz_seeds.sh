#!/usr/bin/env bash
# Runs one libFuzzer target for a while, starting from its seeds.
#   run_fuzz.sh FUZZER REPLAY SECONDS WORKDIR
set -euo pipefail
fuzzer=$1 replay=$2 seconds=$3 work=$4
mkdir -p "$work/corpus"
"$replay" --write-seeds "$work/corpus"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
