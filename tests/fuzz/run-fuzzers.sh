#!/usr/bin/env bash
# run-fuzzers.sh [SECONDS] [TARGET...]
# Builds the libFuzzer targets with clang (ASan + UBSan, build dir
# build-fuzz/ or $VELMORA_FUZZ_BUILD) and runs each for SECONDS (default 30;
# pass 600 or more for a long run), by default every target declared in
# tests/fuzz/CMakeLists.txt. Targets that set up interfaces run inside the
# sandbox. Each run grows a scratch corpus in the build dir, started from the
# target's seeds (the checked-in corpus stays as it is); crashes land in
# build-fuzz/fuzz/<target>.work/crashes/. Prints one line per target with
# its executions and exits non-zero when any target found a fault.
# A crash file replays under gcc too: build/tests/<target>_replay FILE.
#   VELMORA_WERROR=ON  warnings are errors, as in the other builds
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
secs=${1:-30}
shift || true
build=${VELMORA_FUZZ_BUILD:-$src/build-fuzz}

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON \
  -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}" >/dev/null || exit 2
# The declared targets: "NAME sandboxed|plain" per line.
declare -A mode
all=()
while read -r name how; do
  all+=("$name")
  mode[$name]=$how
done <"$build/fuzz/targets.txt"
targets=("${@:-${all[@]}}")
for t in "${targets[@]}"; do
  if [ -z "${mode[$t]:-}" ]; then echo "run-fuzzers: no fuzz target $t (have: ${all[*]})" >&2; exit 2; fi
done
build_targets=()
for t in "${targets[@]}"; do build_targets+=("$t" "${t}_replay"); done
ninja -C "$build" -j2 "${build_targets[@]}" || exit 2

failed=0
for t in "${targets[@]}"; do
  cmd=("$here/run-one.sh" "$build/fuzz/$t" "$build/tests/${t}_replay" "$build/fuzz/$t.work" "$secs")
  if [ "${mode[$t]}" = sandboxed ]; then cmd=("$src/tools/sandbox/vsandbox" "${cmd[@]}"); fi
  "${cmd[@]}" || failed=1
done
exit $failed
