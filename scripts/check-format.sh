#!/usr/bin/env bash
# Checks that every tracked C/C++ source is formatted as .clang-format says.
# Prints the files that differ and exits non-zero when there are any;
# scripts/format.sh fixes them. CLANG_FORMAT picks the program
# (default clang-format-14, else clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$cf" ]; then
  echo "check-format: clang-format not found (install clang-format-14)" >&2
  exit 2
fi
bad=()
while IFS= read -r -d '' f; do
  if ! "$cf" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done < <(git ls-files -z '*.h' '*.cpp' '*.c')
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format (fix: scripts/format.sh):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: all files formatted"
