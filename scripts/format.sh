#!/usr/bin/env bash
# Formats every tracked C/C++ source in place as .clang-format says.
# CLANG_FORMAT picks the program (default clang-format-14, else clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$cf" ]; then
  echo "format: clang-format not found (install clang-format-14)" >&2
  exit 2
fi
git ls-files -z '*.h' '*.cpp' '*.c' | xargs -0 -r -n 32 "$cf" -i
