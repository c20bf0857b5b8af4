#!/usr/bin/env bash
# Configures and builds one backend: scripts/build.sh [cpu|cuda] [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
backend="${1:-cpu}"
dir="${2:-$root/build}"
jobs="$(nproc)"
extra=()
if [ "$backend" = cuda ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
  extra+=(-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc)
fi
cmake -S "$root" -B "$dir" -DVEX_BACKEND="$backend" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
