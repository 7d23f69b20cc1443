#!/usr/bin/env bash
# Makes the operators' package of the Windows builds:
# build-windows/ricostruisci-velko-windows.zip with
#
#   ricostruisci-velko.exe        the 32-bit program, for every Windows
#   vbis4032.dll                  the 32-bit store library it loads from its
#                                 own folder
#   LEGGIMI.txt                   what it does, where to put it
#   libreria-64-bit/vbis4032.dll  the store library for 64-bit programs
#                                 only, in a folder of its own so that it is
#                                 never taken for the one beside the program
#
# Run after scripts/build-windows.sh, which calls it.
#
# LEGGIMI.txt goes in with Windows line ends and a UTF-8 byte order mark, so
# that Notepad shows its accents on every version.
set -euo pipefail
cd "$(dirname "$0")/.."

package=build-windows/ricostruisci-velko-windows.zip
for file in build-windows/bin/ricostruisci-velko.exe build-windows/bin/vbis4032.dll \
    build-windows64/bin/vbis4032.dll; do
    [[ -f "$file" ]] || { echo "missing $file: run scripts/build-windows.sh" >&2; exit 1; }
done
# Each where it belongs: a mix-up here would ship a library the program
# cannot load.
for check in build-windows/bin/ricostruisci-velko.exe:pei-i386 \
    build-windows/bin/vbis4032.dll:pei-i386 build-windows64/bin/vbis4032.dll:pei-x86-64; do
    file=${check%:*}
    format=$(x86_64-w64-mingw32-objdump -f "$file" 2>/dev/null | grep -o 'file format .*') || format=
    if [[ "$format" != "file format ${check##*:}" ]]; then
        echo "$file is not ${check##*:} (${format:-unreadable})" >&2
        exit 1
    fi
done

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
mkdir "$staging/libreria-64-bit"
cp build-windows/bin/ricostruisci-velko.exe build-windows/bin/vbis4032.dll "$staging/"
cp build-windows64/bin/vbis4032.dll "$staging/libreria-64-bit/"
# The builds keep their debugging information; the operators' copies need
# none.
i686-w64-mingw32-strip --strip-debug "$staging/ricostruisci-velko.exe" "$staging/vbis4032.dll"
x86_64-w64-mingw32-strip --strip-debug "$staging/libreria-64-bit/vbis4032.dll"
{
    printf '\xEF\xBB\xBF'
    sed 's/$/\r/' packaging/windows/LEGGIMI.txt
} >"$staging/LEGGIMI.txt"

rm -f "$package"
(cd "$staging" && zip -q -X -D "$OLDPWD/$package" ricostruisci-velko.exe vbis4032.dll LEGGIMI.txt \
    libreria-64-bit/vbis4032.dll)
echo "$package"
