#!/usr/bin/env bash
# Whole rebuilds with the real store library on the real file system, run as
# separate processes (rebuild_driver: the program without its window):
#
#   rebuild_runs_test.sh DRIVER LIBRARY STORETOOL SCENARIO [ROUNDS]
#
# SCENARIO is one of:
#   two-copies   two copies started together in one folder, ROUNDS times (half
#                the rounds without a velko, so that the new one is moved into
#                place, half with one, which takes the commit). Each copy ends
#                with the new registry in place (0) or saying that another copy
#                or program is at work (2); at least one ends with 0; velko is
#                then the new registry, whole, and nothing staged is left.
#   kill         a copy killed at a random moment of a rebuild over a sound
#                velko, ROUNDS times. Right after each kill, with no further
#                run, velko opens as the suite opens it (no recover flag), for
#                reading and for writing, verifies, and holds the old records
#                or the new, whole; the next run then ends with 0 and the new
#                registry.
#   kill-damaged the same over a damaged velko, which goes the staged way:
#                after each kill velko is the new registry, or the damaged one
#                still, or no registry (until the next run; the damaged one
#                was no readable registry either), and the damaged files are
#                all still there (under velko or a kept name); the next run
#                ends with 0 and keeps them.
#
# Prints a line of counts at the end; ROUNDS defaults to 20.
set -euo pipefail

driver=$1
library=$2
storetool=$3
scenario=$4
rounds=${5:-20}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "FAIL: $*" >&2
    ls -la "$dir" >&2
    exit 1
}

cp "$driver" "$dir/ricostruisci-velko"
cp -L "$library" "$dir/libvbis4032.so"
touch "$dir/abcdADct.ISD" "$dir/wxyzYYct.ISD"
new_count=379

# The old registry of the suite: the test company under its real name and one
# company the archives no longer have.
make_old() {
    rm -f "$dir"/velko.*
    printf 'OA\tOfficine Alfa\t\t\t\t1\t1\t\nYY\tProva vecchia\t\t\t\t1\t1\t\n' |
        "$storetool" load --layout 'x40$,$,$,$,%,%,$' "$dir/velko" >/dev/null
}

# velko holds the new registry: opened plainly, as the suite opens it, it
# verifies, with 379 records, "YY" the test company, "OA" gone.
is_new() {
    "$storetool" verify "$dir/velko" 2>/dev/null | grep -qx "ok: $new_count records" &&
        "$storetool" dump "$dir/velko" | grep -q $'^YY\tAzienda di prova' &&
        ! "$storetool" dump "$dir/velko" | grep -q '^OA'
}
is_old() {
    "$storetool" verify "$dir/velko" 2>/dev/null | grep -qx "ok: 2 records" &&
        "$storetool" dump "$dir/velko" 2>/dev/null | grep -q $'^OA\tOfficine Alfa'
}
# velko opens for writing without the recover flag (a load of nothing: open
# for reading and writing, close), and a write session closes on it.
opens_for_writing() {
    "$storetool" load "$dir/velko" </dev/null >/dev/null
}
# Whether velko's last write session did not end (info says "clean: no").
left_open() {
    "$storetool" info "$dir/velko" 2>/dev/null | grep -qx "clean: no"
}
no_staged_left() {
    ! ls "$dir" | grep -q '^ricostruisci-velko\.nuovo'
}
# Runs one copy to its end; sets $status and $out.
run_once() {
    status=0
    out=$(cd / && "$dir/ricostruisci-velko" 2>/dev/null) || status=$?
}
# A pause of 0 to $1 milliseconds.
random_pause() {
    local ms=$((RANDOM % ($1 + 1)))
    sleep "$(printf '0.%03d' "$ms")"
}

case $scenario in
two-copies)
    done_both=0 one_refused=0 both_refused=0
    for round in $(seq "$rounds"); do
        if ((round % 2)); then rm -f "$dir"/velko.*; else make_old; fi
        (cd / && exec "$dir/ricostruisci-velko" >"$dir.a" 2>"$dir.a.err") &
        a=$!
        (cd / && exec "$dir/ricostruisci-velko" >"$dir.b" 2>"$dir.b.err") &
        b=$!
        sa=0 sb=0
        wait $a || sa=$?
        wait $b || sb=$?
        for side in a:$sa b:$sb; do
            s=${side#*:} boxes=$(cat "$dir.${side%%:*}")
            cat "$dir.${side%%:*}.err" >&2
            case $s in
            0) [[ "$boxes" == "box 64 Operazione effettuata" ]] ||
                fail "round $round: ended 0 with: $boxes" ;;
            2) tail -n 1 <<<"$boxes" | grep -q -e "È già in corso una ricostruzione" \
                -e "è in uso da un altro programma" || fail "round $round: ended 2 with: $boxes" ;;
            *) fail "round $round: a copy ended with $s: $boxes" ;;
            esac
        done
        if ((sa != 0 && sb != 0)); then
            both_refused=$((both_refused + 1))
            if ((round % 2)); then
                [[ ! -e "$dir/velko.ism" ]] || fail "round $round: both stopped, yet a velko appeared"
            else
                is_old || fail "round $round: both stopped, yet velko changed"
            fi
        else
            if ((sa == 0 && sb == 0)); then done_both=$((done_both + 1)); else one_refused=$((one_refused + 1)); fi
            is_new || fail "round $round: velko is not the new registry"
        fi
        no_staged_left || fail "round $round: a staged store is left"
    done
    rm -f "$dir.a" "$dir.b" "$dir.a.err" "$dir.b.err"
    echo "two-copies: $rounds rounds, both rebuilt one after the other $done_both," \
        "one refused $one_refused, both stopped $both_refused"
    ;;
kill)
    old=0 new=0 left=0
    for round in $(seq "$rounds"); do
        make_old
        (cd / && exec "$dir/ricostruisci-velko" >/dev/null 2>&1) &
        pid=$!
        random_pause 25
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        if left_open; then left=$((left + 1)); fi
        if is_new; then
            state=new new=$((new + 1))
        elif is_old; then
            state=old old=$((old + 1))
        else
            "$storetool" verify "$dir/velko" >&2 || true
            "$storetool" info "$dir/velko" >&2 || true
            fail "round $round: velko does not open plainly as the old or the new registry"
        fi
        opens_for_writing || fail "round $round: velko does not open for writing without recovery"
        left_open && fail "round $round: velko is not clean after a session closed on it"
        is_$state || fail "round $round: velko changed when opened for writing"
        run_once
        [[ $status == 0 ]] || fail "round $round: the next run ended with $status: $out"
        is_new || fail "round $round: after the next run velko is not the new registry"
        no_staged_left || fail "round $round: a staged store is left"
    done
    echo "kill: $rounds rounds, velko old $old, new $new (of which left mid-session by the kill" \
        "$left), each opened plainly"
    ;;
kill-damaged)
    absent=0 new=0 damaged=0
    for round in $(seq "$rounds"); do
        rm -rf "$dir"/velko.* "$dir"/ricostruisci-velko.conservato-*
        make_old
        # Damaged: the data file cut short, with a mark to find it by.
        head -c 5000 "$dir/velko.isd" >"$dir/velko.tmp" && printf 'round-%d' "$round" >>"$dir/velko.tmp"
        mv "$dir/velko.tmp" "$dir/velko.isd"
        (cd / && exec "$dir/ricostruisci-velko" >/dev/null 2>&1) &
        pid=$!
        random_pause 25
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        if is_new; then
            new=$((new + 1))
        elif [[ -e "$dir/velko.ism" ]] && grep -q "round-$round" "$dir/velko.isd" 2>/dev/null; then
            damaged=$((damaged + 1))
        else
            absent=$((absent + 1))
        fi
        grep -lq "round-$round" "$dir"/velko.isd "$dir"/ricostruisci-velko.conservato-*.isd 2>/dev/null ||
            fail "round $round: the damaged data file is lost"
        run_once
        [[ $status == 0 ]] || fail "round $round: the next run ended with $status: $out"
        is_new || fail "round $round: after the next run velko is not the new registry"
        no_staged_left || fail "round $round: a staged store is left"
        kept=$(grep -l "round-$round" "$dir"/ricostruisci-velko.conservato-*.isd 2>/dev/null | head -n 1)
        [[ -n "$kept" ]] || fail "round $round: the damaged data file was not kept"
        for ext in isl isf ism; do
            [[ -e "${kept%.isd}.$ext" ]] || fail "round $round: $kept kept without its .$ext"
        done
    done
    echo "kill-damaged: $rounds rounds, velko new $new, the damaged one still $damaged," \
        "none (until the next run) $absent"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
