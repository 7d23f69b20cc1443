#!/usr/bin/env bash
# Builds the store's fuzz targets with clang into build-fuzz/, makes their
# seeds through the C interface, and runs each target for SECONDS_PER_TARGET
# (default 30) on a fresh copy of the seeds, the targets side by side. Exits
# non-zero on any finding: a crash, a broken promise (abort), a leak, a
# timeout or running out of memory. What a target found is left in
# build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
dir=build-fuzz
targets=(store_fuzz_raw store_fuzz_sealed)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVBIS_FUZZ=ON -DVBIS_BENCH=OFF >/dev/null
cmake --build "$dir" -j 2 --target "${targets[@]}" make_seeds

rm -rf "$dir/seeds" "$dir/corpus" "$dir/findings"
mkdir -p "$dir/findings"
"$dir/bin/make_seeds" "$dir/seeds"
# The largest seed, with room to grow.
largest=$(find "$dir/seeds" -type f -printf '%s\n' | sort -n | tail -1)
max_len=$((largest + largest / 4))

# Each target alone on a core of its own, side by side.
run_target() {
    local t=$1 corpus="$dir/corpus/$1"
    mkdir -p "$corpus" "$dir/findings/$t"
    cp "$dir/seeds"/* "$corpus/"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        "$dir/bin/$t" "$corpus" -max_total_time="$seconds" -timeout=2 -malloc_limit_mb=256 \
        -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$dir/findings/$t/" 2>"$dir/findings/$t.log"
}
declare -A pid
for t in "${targets[@]}"; do
    echo "== $t: ${seconds}s"
    run_target "$t" &
    pid[$t]=$!
done

status=0
for t in "${targets[@]}"; do
    found=0
    wait "${pid[$t]}" || found=1
    echo "== $t"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
        "$dir/findings/$t.log" || true
    [ -n "$(ls -A "$dir/findings/$t")" ] && found=1
    if [ "$found" -ne 0 ]; then
        status=1
        echo "$t: finding; see $dir/findings/$t.log and $dir/findings/$t/" >&2
        grep -E 'ERROR|broken promise|SUMMARY' "$dir/findings/$t.log" | head -5 >&2 || true
    fi
done
exit $status
