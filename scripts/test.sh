#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds the cpu
# backend, runs CTest; when nvcc is present also compiles and links the cuda
# backend (nothing here can run it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" cpu "$root/build"

if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  echo "== compiling the cuda backend (compile and link only)"
  # Built once, as a check: its sources in batches.
  VEX_UNITY_BUILD=ON "$root/scripts/build.sh" cuda "$root/build-cuda"
fi

cd "$root/build"
# CTest shows a test's output only when it fails: say here what the long one does.
echo "== running CTest (sanitized_tests, the longest, builds a second, instrumented tree in build/sanitize and runs its tests: about 15 minutes on 2 CPUs from a fresh clone)"
ctest -j "$(nproc)" --output-on-failure --timeout 900
