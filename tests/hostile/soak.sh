#!/usr/bin/env bash
# soak.sh [CYCLES]  (default 100)
# The long gateway fault soak: CYCLES faults (silence and unanswered
# keep-alives included) against a connected tunwarden in the sandbox, with
# the tunnel up again or cleanly down after each, and the host's routes,
# resolv.conf and hosts byte-identical at the end. Needs the build in
# build/ (or $VELMORA_BUILD) with test_hostile, tunwarden, tunpilot, gwsim.
# Prints each cycle and the totals: cycles run and faults survived.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMORA_BUILD:-$src/build}
cycles=${1:-100}
ninja -C "$build" -j2 test_hostile tunwarden tunpilot gwsim >/dev/null
VELMORA_SOAK_CYCLES=$cycles "$src/tools/sandbox/vsandbox" "$build/tests/test_hostile" \
  --gtest_filter='FaultSoak.*' | grep -E '^soak|OK|FAILED|Failure|cycle' 
