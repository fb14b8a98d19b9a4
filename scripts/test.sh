#!/usr/bin/env bash
# Builds everything and runs the whole test suite, the Python package's too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
"$top/scripts/install-deps.sh" --plots

cmake -S "$top" -B "$top/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLISK_WERROR=ON
cmake --build "$top/build-test" -j "$jobs"
ctest --test-dir "$top/build-test" -j "$jobs" --output-on-failure

# The Python package, installed as a user installs it into a virtual
# environment of Debian's python3 (under the build folder), and its suite.
"$top/scripts/install-deps.sh" --python
venv="$top/build-test/python-venv"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
# The extension's own CMake build folder is kept, so that later runs are incremental.
TARVOLISK_PYTHON_BUILD_DIR="$top/build-test/python-extension" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  CMAKE_ARGS="-DTARVOLISK_WERROR=ON" \
  "$venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps --force-reinstall "$top/python"
cd "$top"
"$venv/bin/python" -m pytest -q -p no:cacheprovider -W ignore::DeprecationWarning tests/python
