#!/usr/bin/env bash
# Makes the operators' package of the Windows build:
# build-windows/ricostruisci-velko-windows.zip with the program, the store
# library it loads from its own folder, and LEGGIMI.txt (what it does, where
# to put it). Run after scripts/build-windows.sh, which calls it.
#
# LEGGIMI.txt goes in with Windows line ends and a UTF-8 byte order mark, so
# that Notepad shows its accents on every version.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-windows/bin
package=build-windows/ricostruisci-velko-windows.zip
for file in ricostruisci-velko.exe vbis4032.dll; do
    [[ -f "$bin/$file" ]] || { echo "missing $bin/$file: run scripts/build-windows.sh" >&2; exit 1; }
done

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp "$bin/ricostruisci-velko.exe" "$bin/vbis4032.dll" "$staging/"
# The build keeps its debugging information; the operators' copies need none.
x86_64-w64-mingw32-strip --strip-debug "$staging/ricostruisci-velko.exe" "$staging/vbis4032.dll"
{
    printf '\xEF\xBB\xBF'
    sed 's/$/\r/' packaging/windows/LEGGIMI.txt
} >"$staging/LEGGIMI.txt"

rm -f "$package"
(cd "$staging" && zip -q -X -D "$OLDPWD/$package" ricostruisci-velko.exe vbis4032.dll LEGGIMI.txt)
echo "$package"
