#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Safe to run repeatedly.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  r-base-dev
  liblmdb-dev lmdb-utils
  libprotobuf-dev protobuf-compiler
  libopenblas-dev
  libboost-context-dev
  libgtest-dev
  # test oracles
  r-cran-e1071 libsvm-tools r-cran-fastcluster r-cran-quadprog
  r-cran-kernlab r-cran-matrix
  r-cran-sparsem clang libclang-rt-14-dev
  r-cran-bayesm
  r-cran-pcapp
  python3-protobuf python3-lmdb python3-torch python3-numpy
  # deep-learning data (unpacked below)
  dataset-fashion-mnist
  # benchmark data
  r-cran-mlbench
  # benchmark timing (/usr/bin/time)
  time
  # access lists, extended attributes and file capabilities in the output
  # tests (setfacl, setfattr, setcap), and a kill at an exact system call
  # (strace's fault injection)
  acl attr libcap2-bin strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fashion-mnist.sh"
