#!/usr/bin/env bash
# Makes the Linux packages and checks them (packaging/install_test.sh):
#  - with CPack, the Debian packages libvbis4032-1 (the library),
#    libvbis4032-dev (its development files) and vbis4032-tools (storetool);
#  - ricostruisci-velko-linux-x86_64.tar.gz, the operators' archive: the
#    program, the store library beside it under the name the program loads,
#    and LEGGIMI.txt (what it does, where to put it, what it needs).
#
#   scripts/package.sh                    configures build-package/ for /usr,
#                                         builds what is shipped, packages it there
#   scripts/package.sh BUILD_DIR OUT_DIR  packages the tree already built in
#                                         BUILD_DIR into OUT_DIR (the test does)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -eq 0 ]]; then
    scripts/install-deps.sh
    build="build-package"
    out="build-package"
    # Installed under /usr, the library is on the system's search path:
    # storetool needs no run path of its own.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_RPATH=ON -DVBIS_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vbis4032 storetool ricostruisci-velko
elif [[ $# -eq 2 ]]; then
    build=$1
    out=$2
else
    echo "usage: $0 [BUILD_DIR OUT_DIR]" >&2
    exit 2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$(cd "$build" && pwd)

rm -rf "$out/_CPack_Packages" "$out"/*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; exit 1; }

# The library goes in as a real file named as the program loads it: the
# build's libvbis4032.so is a link to the versioned file.
archive=$out/ricostruisci-velko-linux-x86_64.tar.gz
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp "$build/bin/ricostruisci-velko" "$staging/"
cp -L "$build/bin/libvbis4032.so" "$staging/libvbis4032.so"
# The build keeps its debugging information; the operators' copies need none.
strip --strip-debug "$staging/ricostruisci-velko" "$staging/libvbis4032.so"
install -m 644 packaging/linux/LEGGIMI.txt "$staging/"
rm -f "$archive"
tar -C "$staging" --owner=0 --group=0 --numeric-owner --sort=name \
    -czf "$archive" ricostruisci-velko libvbis4032.so LEGGIMI.txt

packaging/install_test.sh "$build" "$out"
ls "$out"/*.deb "$archive"
