#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages; does nothing
# for what is already there. Run as root (or with sudo available).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

NATIVE=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev liblz4-dev libxxhash-dev libdivsufsort-dev pkgconf)
# Only for the fuzz targets (scripts/fuzz-short.sh: clang, libFuzzer and the
# sanitizer runtimes) and their coverage report (scripts/fuzz-coverage.sh: llvm-cov).
FUZZ=(clang libclang-rt-14-dev)
COVERAGE=(llvm)
# Only for the pictures of the runs (scripts/plot-runs.sh) and their test.
PLOTS=(gnuplot-nox)
# Only for the Python package (python/) and its tests: Debian's interpreter and
# its build tools, the codecs' and arrays' packages, and the cluster's.
PYTHON=(python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
        python3-pybind11 pybind11-dev python3-numpy python3-numcodecs python3-zarr
        python3-dask python3-distributed python3-pytest)
extra=()
for arg in "$@"; do
  case "$arg" in
    --fuzz) extra+=("${FUZZ[@]}") ;;
    --coverage) extra+=("${FUZZ[@]}" "${COVERAGE[@]}") ;;
    --plots) extra+=("${PLOTS[@]}") ;;
    --python) extra+=("${PYTHON[@]}") ;;
    *) extra+=("$arg") ;;
  esac
done
want=()
for pkg in "${NATIVE[@]}" "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || want+=("$pkg")
done
[ ${#want[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
