#!/usr/bin/env bash
# Reads back the resources of the Windows build's files, as Explorer shows
# them (Properties > Details) and as the system reads them when the program
# starts:
#
#   resources_test.sh VERSION OBJDUMP FILE...
#
# - each file: version information in Italian (translation 0410, code page
#   1252) whose file and product versions, in text and in numbers, are
#   VERSION, with its own file name, a description, the product name and the
#   copyright line; a PE subsystem version of 6.0 (Windows Vista, what the
#   imports need);
# - the program, ricostruisci-velko.exe among the FILEs: an icon group, and a manifest that asks for the common
#   controls 6, runs asInvoker, is system DPI aware and lists the supported
#   systems from Vista on.
set -euo pipefail

version=$1
objdump=$2
shift 2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The text of VS_VERSION_INFO: keys and values are UTF-16 texts, each ended
# by NULs; one per line here, blank lines dropped. A key's line starts with
# its entry's lengths and type, read as characters: keys are matched at the
# end of their line.
version_texts() {
    wrestool -x --raw --type=16 "$1" | iconv -c -f UTF-16LE -t UTF-8 | tr '\0' '\n' | grep -v '^$'
}
# The value that follows the key $2 in the texts $1.
value_of() {
    awk -v key="$2" 'found { print; exit }
        substr($0, length($0) - length(key) + 1) == key { found = 1 }' <<<"$1"
}
# The fixed part's version numbers: file then product, "a.b.c.d" each.
fixed_versions() {
    local hex at
    hex=$(wrestool -x --raw --type=16 "$1" | od -An -tx1 -v | tr -s ' \n' ' ')
    # The signature 0xFEEF04BD, then the structure's version, then the two
    # versions as pairs of 32-bit numbers, high half first, little-endian.
    at=$(grep -bo 'bd 04 ef fe' <<<"$hex" | head -n 1 | cut -d: -f1) || return 0
    [[ -n "$at" ]] || return 0
    local -a b
    read -r -a b <<<"${hex:$at}"
    word() { echo $((0x${b[$1 + 1]}${b[$1]})); }
    echo "$(word 10).$(word 8).$(word 14).$(word 12) $(word 18).$(word 16).$(word 22).$(word 20)"
}

IFS=. read -r major minor patch <<<"$version"
for file in "$@"; do
    name=$(basename "$file")
    texts=$(version_texts "$file" 2>/dev/null) || texts=
    if [[ -z "$texts" ]]; then
        fail "$name has no version information"
        continue
    fi
    grep -q '041004E4$' <<<"$texts" || fail "$name: no Italian block 041004E4"
    # key, expected value ("" for any non-empty value)
    while IFS='|' read -r key expected; do
        value=$(value_of "$texts" "$key")
        if [[ -z "$value" ]]; then
            fail "$name: no $key"
        elif [[ -n "$expected" && "$value" != "$expected" ]]; then
            fail "$name: $key is \"$value\", not \"$expected\""
        fi
    done <<EOF_TABLE
FileVersion|$version
ProductVersion|$version
OriginalFilename|$name
ProductName|Ricostruisci velko
FileDescription|
LegalCopyright|
EOF_TABLE
    [[ "$(value_of "$texts" LegalCopyright)" == ©* ]] || fail "$name: the copyright line has no ©"
    fixed=$(fixed_versions "$file")
    [[ "$fixed" == "$major.$minor.$patch.0 $major.$minor.$patch.0" ]] ||
        fail "$name: fixed versions \"$fixed\", not $version.0 twice"
    # The translation: language 0x0410, code page 1252 (e4 04).
    wrestool -x --raw --type=16 "$file" | od -An -tx1 -v | tr -s ' \n' ' ' |
        grep -q '10 04 e4 04' || fail "$name: no translation 0410/1252"

    headers=$("$objdump" -p "$file")
    for field in MajorSubsystemVersion:6 MinorSubsystemVersion:0; do
        grep -Eq "^${field%%:*}[[:space:]]+${field##*:}$" <<<"$headers" ||
            fail "$name: ${field%%:*} is not ${field##*:}"
    done
done

check_program() {
    local program=$1 manifest manifest_version what pattern
    wrestool -l --type=14 "$program" | grep -q group_icon || fail "the program has no icon"
    manifest=$(wrestool -x --raw --type=24 "$program" 2>/dev/null) || manifest=
    [[ -n "$manifest" ]] || fail "the program has no manifest"
    while IFS='|' read -r what pattern; do
        grep -Fq "$pattern" <<<"$manifest" || fail "the manifest does not ask for $what"
    done <<'EOF_TABLE'
the common controls 6|name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
no elevation|level="asInvoker"
system DPI awareness|WindowsSettings">true</dpiAware>
Windows Vista|{e2011457-1546-43c5-a5fe-008deee3d3f0}
Windows 10 and 11|{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}
EOF_TABLE
    manifest_version=$(tr -d '\n' <<<"$manifest" | grep -o '<assemblyIdentity[^>]*' | head -n 1 |
        grep -o ' version="[^"]*"')
    [[ "$manifest_version" == " version=\"$version.0\"" ]] ||
        fail "the manifest's own version is $manifest_version, not $version.0"
}

for file in "$@"; do
    [[ "$(basename "$file")" != ricostruisci-velko.exe ]] || check_program "$file"
done

if [[ $failures -ne 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "resources: ok"
