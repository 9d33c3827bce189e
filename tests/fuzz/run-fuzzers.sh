#!/usr/bin/env bash
# run-fuzzers.sh [SECONDS] [TARGET...]
# Builds the libFuzzer targets with clang (ASan + UBSan, build dir
# build-fuzz/ or $VELMORA_FUZZ_BUILD) and runs each for SECONDS (default 30;
# pass 600 or more for a long run). Targets that set up interfaces run inside
# the sandbox. Each run grows a scratch corpus in the build dir (the
# checked-in seeds stay as they are); crashes land in
# build-fuzz/fuzz/<target>.work/crashes/. Prints one line per target with
# its executions and exits non-zero when any target found a fault.
# A crash file replays under gcc too: build/tests/<target>_replay FILE.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
secs=${1:-30}
shift || true
build=${VELMORA_FUZZ_BUILD:-$src/build-fuzz}
all=(fuzz_http_text fuzz_page_vars fuzz_ipc_dispatch fuzz_route_table fuzz_netlink)
sandboxed=" fuzz_ipc_dispatch fuzz_netlink "
targets=("${@:-${all[@]}}")

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON >/dev/null || exit 2
ninja -C "$build" -j2 "${targets[@]}" || exit 2

failed=0
for t in "${targets[@]}"; do
  cmd=("$here/run-one.sh" "$build/fuzz/$t" "$here/corpus/$t" "$build/fuzz/$t.work" "$secs")
  if [[ "$sandboxed" == *" $t "* ]]; then cmd=("$src/tools/sandbox/vsandbox" "${cmd[@]}"); fi
  "${cmd[@]}" || failed=1
done
exit $failed
