#!/usr/bin/env bash
# Configures and builds one backend:
#   scripts/build.sh [cpu|cuda] [build-dir] [target...]
# With targets, builds only those (the demonstration needs just the library
# and the program); without, builds everything (tests and benchmarks too).
# VEX_UNITY_BUILD=ON compiles the library's sources in batches, quicker from
# scratch and slower to rebuild after a change.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
backend="${1:-cpu}"
dir="${2:-$root/build}"
shift $(( $# < 2 ? $# : 2 ))
jobs="$(nproc)"
extra=()
if [ "$backend" = cuda ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
  extra+=(-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc)
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
echo "== configuring the $backend backend in $dir"
cmake -S "$root" -B "$dir" -DVEX_BACKEND="$backend" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_UNITY_BUILD="${VEX_UNITY_BUILD:-OFF}" "${extra[@]}" >/dev/null
if [ $# -gt 0 ]; then
  echo "== building $* with $jobs jobs (a few minutes on a fresh tree)"
else
  echo "== building every target with $jobs jobs (library, program, tests, benchmarks)"
fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"
