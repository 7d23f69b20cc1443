#!/usr/bin/env bash
# The store files are the same format on Linux and on Windows: stores that
# format_fixture writes on each system are read with the storetool of both,
# which must print the same bytes, and the stores each system made must read
# the same. The Windows programs run under wine, in the wine prefix and server
# that scripts/test-windows.sh set up.
#
#   cross_system_test.sh LINUX_BIN WINDOWS_BIN WORK_DIR
set -euo pipefail
linux=$1 windows=$2 work=$3

rm -rf "$work"
mkdir -p "$work/linux" "$work/windows" "$work/out"
winpath() { winepath -w "$1"; }

"$linux/format_fixture" "$work/linux"
wine "$windows/format_fixture.exe" "$(winpath "$work/windows")"

failures=0
# Runs one storetool command with the tool of `system` on a store; its exit
# status goes into the output, so a failure is compared as well.
tool() {
    local system=$1 command=$2 store=$3 status=0
    if [[ $system == linux ]]; then
        "$linux/storetool" "$command" "$store" >"$work/out/stdout" 2>/dev/null || status=$?
    else
        wine "$windows/storetool.exe" "$command" "$(winpath "$store")" \
            >"$work/out/stdout" 2>/dev/null || status=$?
    fi
    cat "$work/out/stdout"
    echo "exit $status"
}

for store in registry small unclean; do
    for command in dump verify info; do
        reference=""
        for made_on in linux windows; do
            for read_on in linux windows; do
                out=$work/out/$store.$command.$made_on.$read_on
                tool "$read_on" "$command" "$work/$made_on/$store" >"$out"
                if [[ -z "$reference" ]]; then
                    reference=$out
                elif ! cmp -s "$reference" "$out"; then
                    echo "FAIL: $command of $store made on $made_on and read on $read_on" \
                        "differs from $(basename "$reference")" >&2
                    diff "$reference" "$out" | head -n 5 >&2 || true
                    failures=$((failures + 1))
                fi
            done
        done
    done
done

# What was compared must be what was meant: whole stores, and an unclean one.
grep -qx "ok: 3000 records" "$work/out/small.verify.linux.linux" || {
    echo "FAIL: small does not verify" >&2
    failures=$((failures + 1))
}
grep -qx "clean: no" "$work/out/unclean.info.linux.linux" || {
    echo "FAIL: unclean reads as clean" >&2
    failures=$((failures + 1))
}
[[ $(grep -c . "$work/out/registry.dump.linux.linux") -gt 1000 ]] || {
    echo "FAIL: registry dump is short" >&2
    failures=$((failures + 1))
}

if [[ $failures -ne 0 ]]; then
    echo "$failures comparisons failed" >&2
    exit 1
fi
echo "cross_system_test: ok"
