#!/usr/bin/env bash
# The demonstration run of the vexsvm program on the real data sets under
# data/ (made from R's own iris and quakes by scripts/make-data.R): scale,
# train, cross-validate and predict, as a user would, in a scratch folder.
# Usage: scripts/demo-run.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
data="$root/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n==== %s\n$ %s\n' "$1" "${*:2}"; "${@:2}"; }

echo "vexsvm demonstration in $work"
echo "data: iris (150 flowers, 3 species) and quakes (1000 earthquakes, magnitude)"

# Classification: scale the features to [-1, 1], keep the parameters, then
# cross-validate, train and predict.
step "scale iris to [-1, 1], saving the scaling parameters" \
  "$bin/vexsvm-scale" -q -s iris.range "$data/iris.txt" iris.scaled
echo "--- iris.range"; cat iris.range
step "5-fold cross-validation of C-classification (radial kernel, C = 4)" \
  "$bin/vexsvm-train" -q -c 4 -v 5 -R 7 iris.scaled
# Quiet: without -q the solver reports each of its 18 solves (3 pairs of
# species, each fitted on 5 folds for the probabilities and then on all the
# flowers), some 150 lines; the model's head below says what was trained.
step "train the model on all 150 flowers, with class probabilities" \
  "$bin/vexsvm-train" -q -c 4 -b 1 -R 7 iris.scaled iris.model
echo "--- head of iris.model"; head -n 12 iris.model
step "predict the flowers with class probabilities" \
  "$bin/vexsvm-predict" -b 1 iris.scaled iris.model iris.predicted
echo "--- head of iris.predicted (label, then one probability per species)"; head -n 6 iris.predicted

# Regression: scale the features with the saved-parameter round trip and
# the magnitudes to [0, 1]; predictions come back in magnitude units.
step "scale quakes features to [-1, 1] and save the parameters" \
  "$bin/vexsvm-scale" -q -s quakes.range "$data/quakes.txt" quakes.scaled
step "restore the same parameters on the raw data" \
  "$bin/vexsvm-scale" -q -r quakes.range "$data/quakes.txt" quakes.restored
cmp quakes.scaled quakes.restored && echo "(restored scaling gives the same file)"
step "5-fold cross-validation of epsilon regression" \
  "$bin/vexsvm-train" -q -s 3 -c 4 -v 5 -R 7 quakes.scaled
step "train epsilon regression with magnitudes scaled to [0, 1]" \
  "$bin/vexsvm-train" -q -s 3 -c 4 -y 0:1 quakes.scaled quakes.model
step "predict the magnitudes" "$bin/vexsvm-predict" quakes.scaled quakes.model quakes.predicted
echo "--- first predicted magnitudes beside the recorded ones"
paste -d' ' <(head -n 5 quakes.predicted) <(head -n 5 "$data/quakes.txt" | cut -d' ' -f1)

# The built-in self test on synthetic data.
step "self test on 12 synthetic samples" "$bin/vexsvm-test" -q -R 7
