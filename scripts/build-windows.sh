#!/usr/bin/env bash
# Cross-builds the store library and its programs for 64-bit Windows into
# build-windows/ (outputs in build-windows/bin/), installing the mingw-w64
# toolchain and wine first if they are missing. scripts/test-windows.sh runs
# the tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# As scripts/install-deps.sh does: only what is missing, through sudo when
# not root. googletest holds the GoogleTest sources the cross build compiles.
packages=(
    cmake ninja-build googletest
    g++-mingw-w64-x86-64-posix
    wine wine64 fonts-wine xvfb xauth zip
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@" >/dev/null
cmake --build build-windows -j "$(nproc)"

# The operators' package: the program, its library and LEGGIMI.txt.
scripts/package-windows.sh
