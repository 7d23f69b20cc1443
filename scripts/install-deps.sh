#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, once.
# Packages already present are not fetched again.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config clang-format
    dpkg-dev file
    clang libclang-rt-14-dev llvm
    libgtest-dev libgmock-dev libbenchmark-dev
    liblmdb-dev libsqlite3-dev
    qt6-base-dev
    fonts-liberation2
    xvfb xauth xdotool x11-utils
    imagemagick
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
