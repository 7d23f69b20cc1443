#!/usr/bin/env bash
# End-to-end test of the real Windows program under wine, in a real X window,
# driven with xdotool the way an operator would: real pointer clicks and key
# presses.
#
#   end_to_end_test.sh PROGRAM SCENARIO [LIBRARY STORETOOL [LINUX_STORETOOL]]
#
# It runs in the display and wine prefix that scripts/test-windows.sh
# prepares (DISPLAY, WINEPREFIX and a warm wine server). STORETOOL is the
# store's inspector, run under wine when it is a .exe; LINUX_STORETOOL, when
# it exists (the Linux build's), is used instead: it reads the same files,
# and so also shows that what the Windows library wrote reads the same there.
#
# SCENARIO is one of:
#   no-archives  in an empty directory "OK" shows the warning and the window
#                stays, twice over; "Annulla" then ends the program with 0.
#   rebuild      beside the program are the store LIBRARY and two company
#                archives; "OK" shows one box, the completion, whose title is
#                empty or the application's, and once it is closed the
#                program has ended with 0, velko holds the records of temp
#                and STORETOOL verifies it.
#   annulla      "Annulla" at once ends the program with 0 and writes nothing.
#   close        closing the window from its frame (Alt+F4) ends the program
#                with 0 and writes nothing.
#   no-library   the program copied without its library: "OK" shows the
#                platform's error box and the program ends with 1.
#
# Every wait polls with a bound; nothing waits a fixed time.
set -euo pipefail

program=$1
scenario=$2
library=${3:-}
storetool=${4:-}
linux_storetool=${5:-}
caption="Ricostruzione archivio Velko"
application_title="Ricostruisci velko"

[[ -n "${DISPLAY:-}" && -n "${WINEPREFIX:-}" ]] ||
    { echo "FAIL: no DISPLAY or WINEPREFIX: run from scripts/test-windows.sh" >&2; exit 1; }
export WINEDEBUG=-all

dir=$(mktemp -d)
pid=
cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
pause() { timeout 0.1 tail -f /dev/null || true; }

# The program works on the directory of its executable: a copy there, with
# the library only where the scenario wants it.
cp "$program" "$dir/ricostruisci-velko.exe"
case $scenario in
rebuild)
    cp "$library" "$dir/vbis4032.dll"
    touch "$dir/abcdADct.ISD" "$dir/wxyzYYct.ISD"
    ;;
no-library)
    touch "$dir/abcdADct.ISD"
    ;;
esac

# The program's windows: wine gives its X windows the pid that started it.
program_windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
# Waits up to 20 s for the program's shown window titled exactly $1; prints
# its id.
wait_for_window() {
    local id
    for _ in $(seq 200); do
        for id in $(program_windows); do
            [[ "$(xdotool getwindowname "$id" 2>/dev/null)" == "$1" ]] && echo "$id" && return 0
        done
        kill -0 "$pid" 2>/dev/null || fail "the program ended before showing \"$1\""
        pause
    done
    fail "no window \"$1\""
}
# Waits up to 20 s for the program to end; sets $status to its exit status.
wait_for_end() {
    for _ in $(seq 200); do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            pid=
            return 0
        fi
        pause
    done
    fail "the program did not end"
}
# Waits up to 20 s for a shown window of the program other than the main one,
# a box; prints its id.
wait_for_box() {
    local box
    for _ in $(seq 200); do
        box=$(program_windows | grep -vx "$window" | head -n 1) || true
        [[ -n "$box" ]] && echo "$box" && return 0
        kill -0 "$pid" 2>/dev/null || fail "the program ended before its box"
        pause
    done
    fail "no box after \"OK\""
}
# Waits up to 20 s until window $1 is no longer shown.
wait_for_gone() {
    for _ in $(seq 200); do
        program_windows | grep -qx "$1" || return 0
        kill -0 "$pid" 2>/dev/null || return 0
        pause
    done
    fail "window $1 still shown"
}
# Gives window $1 the keyboard. There is no window manager to activate it:
# the X server's input focus is set directly, and wine follows it. Keys then
# go through the server as typed ones (XTEST), not as sent events.
focus() {
    xdotool windowfocus --sync "$1"
}
# Closes box $1 with Enter, which its OK button takes, and waits until it is
# gone. A box's title must be empty or the application's.
close_box() {
    local title
    title=$(xdotool getwindowname "$1" 2>/dev/null) || title=
    [[ "$title" == "" || "$title" == "$application_title" ]] || fail "a box titled \"$title\""
    focus "$1"
    xdotool key Return
    wait_for_gone "$1"
}
# Closes the boxes one by one until the program ends; sets $boxes to their
# number.
close_boxes_until_end() {
    boxes=0
    while kill -0 "$pid" 2>/dev/null; do
        local box
        box=$(program_windows | grep -vx "$window" | head -n 1) || true
        if [[ -n "$box" ]]; then
            close_box "$box"
            boxes=$((boxes + 1))
        fi
        pause
        [[ $boxes -lt 10 ]] || fail "too many boxes"
    done
    wait_for_end
}
# Clicks the point ($2, $3) of the client area of window $1, 303 x 128
# pixels. Where wine draws the frame itself (no window manager, or the X
# driver told not to leave windows to one) the X window is the whole window,
# frame included: the client area is then centred across it and sits on its
# bottom border, as wide as the side borders.
click() {
    local WIDTH HEIGHT border
    eval "$(xdotool getwindowgeometry --shell "$1" | grep -e '^WIDTH=' -e '^HEIGHT=')"
    border=$(((WIDTH - 303) / 2))
    xdotool mousemove --window "$1" $(($2 + border)) $(($3 + HEIGHT - 128 - border)) click 1
}
# The centres of "OK" (56, 88, 81 × 25) and "Annulla" (160, 88, 81 × 25).
click_ok() { click "$1" 96 100; }
click_annulla() { click "$1" 200 100; }
run_storetool() {
    if [[ -n "$linux_storetool" && -x "$linux_storetool" ]]; then
        "$linux_storetool" "$@"
    elif [[ "$storetool" == *.exe ]]; then
        wine "$storetool" "$@"
    else
        "$storetool" "$@"
    fi
}

(cd / && exec wine "$dir/ricostruisci-velko.exe") &
pid=$!
window=$(wait_for_window "$caption")

case $scenario in
no-archives)
    for round in 1 2; do
        click_ok "$window"
        box=$(wait_for_box)
        [[ "$(xdotool getwindowname "$box")" == "$application_title" ]] ||
            fail "round $round: the warning is not titled \"$application_title\""
        close_box "$box"
        kill -0 "$pid" 2>/dev/null || fail "round $round: the program ended"
        program_windows | grep -qx "$window" || fail "round $round: the window is gone"
    done
    click_annulla "$window"
    wait_for_end
    [[ "$status" == 0 ]] || fail "\"Annulla\" ended the program with status $status"
    leftovers=$(ls -A "$dir")
    [[ "$leftovers" == ricostruisci-velko.exe ]] || fail "files written: $leftovers"
    ;;
rebuild)
    click_ok "$window"
    wait_for_box >/dev/null
    close_boxes_until_end
    [[ "$boxes" == 1 ]] || fail "$boxes boxes, not one"
    [[ "$status" == 0 ]] || fail "the program ended with status $status, not 0"
    [[ "$(run_storetool dump "$dir/velko")" == "$(run_storetool dump "$dir/temp")" ]] ||
        fail "velko does not hold the records of temp"
    leftovers=$(cd "$dir" && ls -A | grep -v -e '^temp\.' -e '^velko\.is' | sort | tr '\n' ' ')
    [[ "$leftovers" == "abcdADct.ISD ricostruisci-velko.exe vbis4032.dll wxyzYYct.ISD " ]] ||
        fail "unexpected files: $leftovers"
    run_storetool verify "$dir/velko" || fail "velko does not verify"
    run_storetool get "$dir/velko" YY | grep -q "Azienda di prova" ||
        fail "YY is not the test company"
    ;;
annulla | close)
    if [[ $scenario == annulla ]]; then
        click_annulla "$window"
    else
        focus "$window"
        xdotool key alt+F4
    fi
    wait_for_end
    [[ "$status" == 0 ]] || fail "the program ended with status $status, not 0"
    leftovers=$(ls -A "$dir")
    [[ "$leftovers" == ricostruisci-velko.exe ]] || fail "files written: $leftovers"
    ;;
no-library)
    click_ok "$window"
    wait_for_box >/dev/null
    close_boxes_until_end
    [[ "$status" == 1 ]] || fail "the program ended with status $status, not 1"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
