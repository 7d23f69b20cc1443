#!/usr/bin/env bash
# Builds for Windows (scripts/build-windows.sh) and runs the tests under wine,
# in a fresh wine prefix inside build-windows/: every test of the 32-bit
# build (build-windows/), then the store's tests of the 64-bit one
# (build-windows64/, label "store"); with them the comparison of the store
# format with the Linux build in build/.
#
# The order matters: the X server before the wine server (a wine server
# started without a display never shows a window later), one persistent wine
# server that every test process reuses (otherwise each one pays for starting
# wine, and the first may hold ctest's output until its timeout), and no
# crash dialog, which would wait forever for a click under Xvfb.
#
# Two things keep the window tests fast. There is no window manager on the
# display, and wine waits up to two seconds, each time a window it leaves to
# one is shown or hidden, for a window manager that never answers: the X
# driver is told to draw the windows' frames itself, as Windows does. And the
# desktop process that wine starts for the first window takes about ten
# seconds to start and closes a moment after the last program that used it:
# desktop_holder keeps it up for the whole run, started before the tests and
# detached from their output.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Linux storetool and format_fixture, for the test that the stores each
# system makes read the same on both (cross_system_format).
if [[ ! -f build/CMakeCache.txt ]]; then
    scripts/install-deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target storetool format_fixture
scripts/build-windows.sh -DVBIS_LINUX_BIN="$PWD/build/bin" "$@"

# GetACP() follows the locale: 1252 under C.UTF-8, the code page the tests'
# 8-bit paths and texts are written in.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDEBUG=-all
export WINEPREFIX=$PWD/build-windows/wine-prefix
# No offer to install Mono or Gecko: nothing here needs them, and the offer
# is a window nobody would answer.
export WINEDLLOVERRIDES="mscoree,mshtml="

run_dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
    wineserver -k 2>/dev/null || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$run_dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run_dir/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s "$run_dir/display" ]] && break
    timeout 0.1 tail -f /dev/null || true
done
[[ -s "$run_dir/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$run_dir/display")

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"

# Each build's programs must really run: wine without its 32-bit part ends a
# 32-bit program at once, with status 0 and no output, and ctest would then
# count a test program that lists no tests as passed.
for program in build-windows/bin/storetool.exe build-windows64/bin/storetool.exe; do
    if ! wine "$program" --version </dev/null 2>&1 | grep -q "$(basename "$program" .exe)"; then
        echo "wine does not run $program: is wine32:i386 installed?" >&2
        exit 1
    fi
done

wine build-windows/bin/desktop_holder.exe </dev/null >"$run_dir/holder" 2>&1 &
for _ in $(seq 600); do
    grep -q ready "$run_dir/holder" && break
    timeout 0.1 tail -f /dev/null || true
done
grep -q ready "$run_dir/holder" || { echo "wine's desktop did not start" >&2; exit 1; }

ctest --test-dir build-windows --output-on-failure -j "$(nproc)" --timeout 120
ctest --test-dir build-windows64 --output-on-failure -j "$(nproc)" --timeout 120 -L store
