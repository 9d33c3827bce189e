#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the product code: the SDK, the IPC
# library, both programs and the simulated gateway. Needs a configured build
# directory for its compile database (default: build; BUILD_DIR=dir picks
# another, as scripts/test.sh does). Prints each finding once and exits
# non-zero when there is any.
#   scripts/tidy.sh [FILE...]   only these files
#   JOBS=n                      parallel runs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy not found (install clang-tidy-14)" >&2
  exit 2
fi
if [ ! -f "$dir/compile_commands.json" ]; then
  echo "tidy: no $dir/compile_commands.json; configure first: cmake -S . -B $dir -G Ninja" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'velmora_sdk/*.cpp' 'ipc/*.cpp' 'tunwarden/*.cpp' 'tunpilot/*.cpp' \
    'tools/gwsim/*.cpp')
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Compiler warnings are the build's business (-Werror there); here only the
# checks of .clang-tidy count.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${JOBS:-$(nproc)}" "$tidy" -p "$dir" --quiet --extra-arg=-Wno-everything \
    >"$out" 2>/dev/null || true
# A header's finding shows once per file that includes it: print each once.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) finding(s) in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean"
