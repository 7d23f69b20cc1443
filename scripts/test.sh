#!/usr/bin/env bash
# Checks the formatting of the C and C++ sources, then builds everything twice,
# plainly and under AddressSanitizer + UndefinedBehaviorSanitizer, with warnings
# as errors, and runs every test in both builds; then cross-builds for 32- and
# 64-bit Windows and runs the tests under wine (scripts/test-windows.sh); then
# runs each of the store's fuzz targets for a short while (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

git ls-files -z '*.cc' '*.h' '*.c' '*.cpp' | xargs -0 clang-format --dry-run -Werror

jobs=$(nproc)
run_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVBIS_WERROR=ON
run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVBIS_SANITIZE=ON -DVBIS_BENCH=OFF \
    -DVBIS_WERROR=ON
scripts/test-windows.sh -DVBIS_WERROR=ON

# Time-boxed apart from ctest: 30 seconds per target.
scripts/fuzz.sh 30
