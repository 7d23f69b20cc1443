#!/usr/bin/env bash
# Cross-builds for Windows, installing the mingw-w64 toolchains and wine
# first if they are missing:
#
#   build-windows/    32-bit (i686): everything, the program and its tests
#                     included. What the operators get: a 32-bit program runs
#                     on every Windows, and the suite's programs load a 32-bit
#                     vbis4032.dll.
#   build-windows64/  64-bit (x86_64): the store library for 64-bit callers,
#                     storetool and the store's tests. `cmake --build
#                     build-windows64` builds the rest as well.
#
# Outputs land in bin/ of each. Arguments go to both configurations.
# scripts/test-windows.sh runs the tests under wine; this script ends by
# making the operators' zip (scripts/package-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# As scripts/install-deps.sh does: only what is missing, through sudo when
# not root. googletest holds the GoogleTest sources the cross builds compile.
# 32-bit programs need wine32 from the i386 architecture: without it wine
# ends them at once with status 0 and no output. On a fresh Debian 12 it
# brings about a hundred packages and upgrades some of the system's. A wine
# prefix made before wine32 was there no longer starts 64-bit programs;
# scripts/test-windows.sh makes a fresh one on every run.
packages=(
    cmake ninja-build googletest
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    wine wine64 wine32:i386 fonts-wine xvfb xauth xdotool icoutils zip
)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "adding the i386 architecture, for wine32"
    $sudo dpkg --add-architecture i386
    update=1
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $update -eq 1 ]; then
    $sudo apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake "$@" >/dev/null
cmake --build build-windows -j "$jobs"

cmake -S . -B build-windows64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@" >/dev/null
cmake --build build-windows64 -j "$jobs" --target \
    vbis4032 storetool format_fixture store_tests storetool_test c_api_test

# The operators' package: the program, its libraries and LEGGIMI.txt.
scripts/package-windows.sh
