#!/usr/bin/env bash
# Builds the project and runs the whole test suite with ctest.
# Tests that touch the network or the host run inside tools/sandbox/vsandbox
# (private namespaces), so this needs root but never changes the machine.
#   VELMORA_SANITIZE=ON  build with AddressSanitizer + UndefinedBehaviorSanitizer;
#                        with clang installed, the libFuzzer targets of the
#                        daemon's and SDK's parsers then also run for
#                        VELMORA_FUZZ_SECONDS each (default 10; 0 skips them)
#   VELMORA_WERROR=ON    compiler warnings are errors (CI)
#   BUILD_DIR=dir        build directory (default: build, or build-asan)
#   scripts/test.sh --build-only   configure and build, run nothing
#   scripts/test.sh ARGS...        ARGS go to ctest (e.g. -R 'fuzz\.'); the
#                                  libFuzzer runs are then skipped
set -euo pipefail
cd "$(dirname "$0")/.."
# Works on a fresh machine: the dependency script is a no-op when all are present.
bash scripts/install-deps.sh
san=${VELMORA_SANITIZE:-OFF}
if [ "$san" = "ON" ]; then dir=${BUILD_DIR:-build-asan}; else dir=${BUILD_DIR:-build}; fi
werror=${VELMORA_WERROR:-OFF}
cmake -S . -B "$dir" -G Ninja -DVELMORA_SANITIZE="$san" -DVELMORA_WERROR="$werror" >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ "${1:-}" = --build-only ]; then exit 0; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
root=$PWD
cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
# Their replay programs ran under ctest above; the libFuzzer programs need a
# clang build of the libraries they reach (build-fuzz), with the same
# warning settings.
fuzz_secs=${VELMORA_FUZZ_SECONDS:-10}
if [ "$san" = "ON" ] && [ "$fuzz_secs" != 0 ] && [ $# -eq 0 ] && command -v clang++ >/dev/null; then
  VELMORA_WERROR="$werror" "$root/tests/fuzz/run-fuzzers.sh" "$fuzz_secs"
fi
