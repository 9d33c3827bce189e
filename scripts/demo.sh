#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ -x tools/demo/run ]; then
  exec tools/demo/run build
fi
# Until the end-to-end demo exists: a smoke check inside the sandbox.
exec tools/sandbox/vsandbox build/tests/test_sandbox
