#!/usr/bin/env bash
# Unpacks the Fashion-MNIST idx files of Debian's dataset-fashion-mnist into
# data/fashion-mnist (or the folder given), as the MNIST reader reads them.
# Files already unpacked are kept. Safe to run repeatedly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source=/usr/share/datasets/fashion-mnist
target="${1:-$root/data/fashion-mnist}"
mkdir -p "$target"
for name in train-images-idx3-ubyte train-labels-idx1-ubyte t10k-images-idx3-ubyte t10k-labels-idx1-ubyte; do
  if [ ! -s "$target/$name" ] || [ "$source/$name.gz" -nt "$target/$name" ]; then
    gunzip -c "$source/$name.gz" > "$target/$name.part"
    mv "$target/$name.part" "$target/$name"
  fi
done
