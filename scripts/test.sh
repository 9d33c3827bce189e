#!/usr/bin/env bash
# Builds the project and runs the whole test suite with ctest.
# Tests that touch the network or the host run inside tools/sandbox/vsandbox
# (private namespaces), so this needs root but never changes the machine.
#   VELMORA_SANITIZE=ON  build with AddressSanitizer + UndefinedBehaviorSanitizer
#   BUILD_DIR=dir        build directory (default: build, or build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
san=${VELMORA_SANITIZE:-OFF}
if [ "$san" = "ON" ]; then dir=${BUILD_DIR:-build-asan}; else dir=${BUILD_DIR:-build}; fi
cmake -S . -B "$dir" -G Ninja -DVELMORA_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
