#!/usr/bin/env bash
# Checks what scripts/package.sh made in OUT_DIR from the tree built in
# BUILD_DIR, as someone who installs it would use it:
#  - each Debian package holds exactly its files and depends on what it needs;
#  - together they hold what `cmake --install` installs, no more, no less;
#  - unpacked into a scratch root, they serve a plain C program built through
#    pkg-config and through the CMake package, and the root's storetool reads
#    the store that program wrote;
#  - the operators' archive holds the program, the store library under the
#    name the program loads, and a LEGGIMI.txt that names every Qt package the
#    program needs.
#
#   packaging/install_test.sh BUILD_DIR OUT_DIR
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
work=$out/install-test
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- where the tree installs -------------------------------------------------

# prefix, bindir, libdir, includedir, mandir, version, build_type
source "$build/install-dirs.sh"
build_type=${build_type,,}

deb() {
    local debs=("$out/$1"_*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package $1 in $out"
    echo "${debs[0]}"
}
library_deb=$(deb libvbis4032-1)
dev_deb=$(deb libvbis4032-dev)
tools_deb=$(deb vbis4032-tools)
[[ $(dpkg-deb -f "$library_deb" Version) == "$version" ]] ||
    fail "the packages are not of version $version"

# --- each package: its files and its dependencies ------------------------------

# Files and links, one a line ("path" or "path -> target"), directories left out.
listing() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {
        path = $6; sub(/^\./, "", path)
        print ($7 == "->") ? path " -> " $8 : path }' | sort
}

check_files() {
    local package=$1
    shift
    diff -u <(printf '%s\n' "$@" | sort) <(listing "$package") ||
        fail "$(basename "$package") does not hold the files expected"
}

check_files "$library_deb" \
    "$libdir/libvbis4032.so.$version" \
    "$libdir/libvbis4032.so.1 -> libvbis4032.so.$version"
check_files "$dev_deb" \
    "$includedir/vbis4032.h" \
    "$libdir/libvbis4032.so -> libvbis4032.so.1" \
    "$libdir/pkgconfig/vbis4032.pc" \
    "$libdir/cmake/vbis4032/vbis4032-config.cmake" \
    "$libdir/cmake/vbis4032/vbis4032-config-version.cmake" \
    "$libdir/cmake/vbis4032/vbis4032-targets.cmake" \
    "$libdir/cmake/vbis4032/vbis4032-targets-${build_type:-noconfig}.cmake" \
    "$mandir/man3/vbis4032.3"
check_files "$tools_deb" \
    "$bindir/storetool" \
    "$mandir/man1/storetool.1" \
    "$mandir/man1/ricostruisci-velko.1"

# The system's libraries come from dpkg-shlibdeps, with versions; the
# library's own package from the components.
check_depends() {
    local package=$1 pattern=$2 depends
    depends=$(dpkg-deb -f "$package" Depends)
    [[ $depends =~ $pattern ]] ||
        fail "$(basename "$package") depends on \"$depends\", expected to match $pattern"
}
check_depends "$library_deb" '^libc6 \(>= [0-9.]+\), libgcc-s1 \(>= [0-9.]+\), libstdc\+\+6 \(>= [0-9.]+\)$'
check_depends "$dev_deb" "^libvbis4032-1 \\(= $version\\)\$"
check_depends "$tools_deb" "(^|, )libvbis4032-1 \\(= $version\\)(,|\$)"
check_depends "$tools_deb" '(^|, )libc6 \(>= [0-9.]+\)(,|$)'
# What programs built against the library will depend on.
shlibs=$(dpkg-deb --info "$library_deb" shlibs)
[[ $shlibs == "libvbis4032 1 libvbis4032-1 (>= $version)" ]] ||
    fail "libvbis4032-1's shlibs file says \"$shlibs\""

# --- the packages against `cmake --install` ------------------------------------

DESTDIR=$work/destdir cmake --install "$build" >/dev/null
diff -u <(cd "$work/destdir" && find . ! -type d | sed 's/^\.//' | sort) \
    <(for package in "$library_deb" "$dev_deb" "$tools_deb"; do
        listing "$package" | sed 's/ -> .*//'
    done | sort) || fail "the packages do not hold what cmake --install installs"

# --- the packages in use, unpacked into a scratch root ------------------------

root=$work/root
for package in "$library_deb" "$dev_deb" "$tools_deb"; do
    dpkg-deb -x "$package" "$root"
done
export LD_LIBRARY_PATH=$root$libdir

# The program must run on the root's library, not one found elsewhere.
check_uses_root_library() {
    local resolved
    resolved=$(ldd "$1" | awk '$1 == "libvbis4032.so.1" { print $3 }')
    [[ $resolved == /* ]] && resolved=$(realpath -s -m "$resolved")
    [[ $resolved == "$root$libdir/libvbis4032.so.1" ]] ||
        fail "$1 loads libvbis4032.so.1 from \"$resolved\", not from the scratch root"
}

check_consumer() {
    local program=$1 store=$2 output
    readelf -d "$program" | grep -q 'NEEDED.*\[libvbis4032\.so\.1\]' ||
        fail "$program does not need libvbis4032.so.1"
    check_uses_root_library "$program"
    output=$("$program" "$store") || fail "$program failed"
    [[ $output == "YY: Azienda di prova, 1" ]] || fail "$program printed \"$output\""
    output=$("$root$bindir/storetool" dump "$store") || fail "storetool dump $store failed"
    [[ $output == *YY*"Azienda di prova"* ]] || fail "storetool dump $store printed \"$output\""
}

flags=(-std=c11 -Wall -Wextra -Wpedantic -Werror)

# pkg-config, with the root as its system root; system directories kept, or
# a /usr prefix would lose its -I and -L.
pkg_config() {
    PKG_CONFIG_LIBDIR=$root$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
        PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config "$@"
}
[[ $(pkg_config --modversion vbis4032) == "$version" ]] || fail "vbis4032.pc has another version"
read -ra cflags <<<"$(pkg_config --cflags vbis4032)"
read -ra libs <<<"$(pkg_config --libs vbis4032)"
# The .pc file finds its prefix from its own place: the -I names the root's
# headers, maybe through "..".
found_include=no
for flag in "${cflags[@]}"; do
    [[ $flag == -I* && $(realpath -m "${flag#-I}") == $(realpath -m "$root$includedir") ]] &&
        found_include=yes
done
[[ $found_include == yes ]] ||
    fail "pkg-config --cflags gives \"${cflags[*]}\", not the root's headers"
cc "${flags[@]}" "${cflags[@]}" "$source_dir/packaging/consumer/consumer.c" "${libs[@]}" \
    -o "$work/consumer-pkg-config"
check_consumer "$work/consumer-pkg-config" "$work/store-pkg-config"

# find_package, given the root's prefix; the imported target brings the
# include directory and the library's full path.
cmake -S "$source_dir/packaging/consumer" -B "$work/consumer-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root$prefix" -DCMAKE_C_FLAGS="${flags[*]}" >"$work/consumer-cmake.log" ||
    { cat "$work/consumer-cmake.log" >&2; fail "the consumer does not configure"; }
found=$(sed -n 's/^vbis4032_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
[[ $found == "$root$libdir/cmake/vbis4032" ]] || fail "find_package found vbis4032 in \"$found\""
cmake --build "$work/consumer-cmake" >"$work/consumer-cmake.log" ||
    { cat "$work/consumer-cmake.log" >&2; fail "the consumer does not build"; }
# Its run path names the imported library's directory: no LD_LIBRARY_PATH.
(unset LD_LIBRARY_PATH && check_uses_root_library "$work/consumer-cmake/consumer")
check_consumer "$work/consumer-cmake/consumer" "$work/store-cmake"

# storetool has a run path to the library installed with it, except when
# built for the system's own library path (scripts/package.sh).
if readelf -d "$root$bindir/storetool" | grep -q '(RUNPATH)\|(RPATH)'; then
    (unset LD_LIBRARY_PATH && check_uses_root_library "$root$bindir/storetool")
else
    check_uses_root_library "$root$bindir/storetool"
fi
unset LD_LIBRARY_PATH

# --- the operators' archive ------------------------------------------------------

archive=$out/ricostruisci-velko-linux-x86_64.tar.gz
# Three plain files side by side, the program executable.
diff -u <(printf '%s\n' '-rw-r--r-- LEGGIMI.txt' '-rwxr-xr-x libvbis4032.so' \
    '-rwxr-xr-x ricostruisci-velko') \
    <(tar -tvzf "$archive" | awk '{ print $1, $6 }' | sort -k2) ||
    fail "the archive does not hold the files expected"
unpacked=$work/archive
mkdir -p "$unpacked"
tar -xzf "$archive" -C "$unpacked"
readelf -d "$unpacked/libvbis4032.so" | grep -q 'SONAME.*\[libvbis4032\.so\.1\]' ||
    fail "the archive's libvbis4032.so is not the store library"
ldd "$unpacked/ricostruisci-velko" | grep 'not found' && fail "the program lacks libraries"

# Every Qt package that the program's libraries come from, as dpkg-shlibdeps
# finds them, and the platform plugin that opens its window, are in LEGGIMI.
mkdir -p "$work/shlibdeps/debian"
touch "$work/shlibdeps/debian/control"
needed=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$unpacked/ricostruisci-velko" 2>/dev/null)
needed=$(grep -o 'libqt6[a-z0-9-]*' <<<"$needed" | sort -u)
[[ -n $needed ]] || fail "dpkg-shlibdeps finds no Qt package for the program"
for package in $needed qt6-qpa-plugins; do
    grep -qw -- "$package" "$unpacked/LEGGIMI.txt" || fail "LEGGIMI.txt does not name $package"
done

echo "packages and archive: ok"
