#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demonstrations:
# the vexsvm program on small real data, then deep learning from R.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
echo "==== installing what is missing (Debian packages, Fashion-MNIST)"
"$root/scripts/setup.sh"
# Only what the demonstration runs: the library and the program (the tests
# and benchmarks are built by scripts/test.sh).
echo "==== building the library and the vexsvm program"
"$root/scripts/build.sh" cpu "$root/build" vexdplus vexsvm
echo "==== the vexsvm program on iris and quakes (scripts/demo-run.sh)"
"$root/scripts/demo-run.sh" "$root/build"
echo
echo "==== deep learning on Fashion-MNIST from R (scripts/demo-dl.R)"
exec Rscript "$root/scripts/demo-dl.R" "$root/build/lib/vexdplus.so" "$root/data/fashion-mnist"
