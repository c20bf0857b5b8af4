#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demonstrations:
# the vexsvm program on small real data, then deep learning from R.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" cpu "$root/build"
"$root/scripts/demo-run.sh" "$root/build"
echo
echo "==== deep learning on Fashion-MNIST from R (scripts/demo-dl.R)"
exec Rscript "$root/scripts/demo-dl.R" "$root/build/lib/vexdplus.so" "$root/data/fashion-mnist"
