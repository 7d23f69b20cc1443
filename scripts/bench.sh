#!/usr/bin/env bash
# Measures the store against LMDB and SQLite: builds store_bench in a Release
# build (build-bench/, -O2, NDEBUG), runs it for ROUNDS interleaved rounds
# (each round runs every size and, within a size, every engine once, so that
# noise on the machine falls on all of them alike), and prints a markdown
# table of the medians, their spread and the ratios to LMDB.
#
# usage: scripts/bench.sh [ROUNDS [SIZE...]]
#   ROUNDS defaults to 3, the sizes to 100000 1000000 2000000 5000000.
# BENCH_ENGINES="vbis lmdb" runs only those engines (all three otherwise).
# BENCH_OUT=DIR keeps the JSON of every run in DIR (a temporary folder
# otherwise, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
[[ $# -gt 0 ]] && shift
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(100000 1000000 2000000 5000000)
read -r -a engines <<<"${BENCH_ENGINES:-vbis lmdb sqlite}"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
nice -n 10 cmake --build build-bench -j 2 --target store_bench storetool >/dev/null

if [[ -n ${BENCH_OUT:-} ]]; then
    out=$BENCH_OUT
    mkdir -p "$out"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for round in $(seq 1 "$rounds"); do
    for size in "${sizes[@]}"; do
        for engine in "${engines[@]}"; do
            run=$out/$round-$size-$engine
            echo "round $round: $engine, $size keys" >&2
            if ! build-bench/bin/store_bench --benchmark_filter="^store/$engine/$size/" \
                --storetool=build-bench/bin/storetool \
                --benchmark_out="$run.json" --benchmark_out_format=json >"$run.log" 2>&1; then
                cat "$run.log" >&2
                echo "bench.sh: store_bench failed on $engine with $size keys" >&2
                exit 1
            fi
        done
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out" <<PY
import glob, json, os, statistics, sys

runs = {}  # (size, engine) -> {round: counters}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    round_, size, engine = os.path.basename(path)[:-5].split("-")
    for b in json.load(open(path))["benchmarks"]:
        runs.setdefault((int(size), engine), {})[int(round_)] = b

def figures(size, engine, key):
    return [b[key] for b in runs[(size, engine)].values()]

def spread(values, digits):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"

def ratio(size, key):
    ours, lmdb = runs[(size, "vbis")], runs[(size, "lmdb")]
    per_round = [ours[r][key] / lmdb[r][key] for r in ours if r in lmdb and lmdb[r][key] > 0]
    return spread(per_round, 2) if per_round else "–"

print("Machine: $(nproc) cores; load average $load_before at the start, $load_after at the end;")
print("started $started; $rounds interleaved rounds.")
print("Command: \`scripts/bench.sh $rounds ${sizes[*]}\`")
print()
print("Times in seconds, memory in MiB: median (min–max) over the rounds. The engine's peak")
print("RSS is the peak of its child process (wait4's ru_maxrss) less the child's resident")
print("memory just before the engine started (base: the program and the key set). Ratios")
print("are ours ÷ LMDB within each round, median (min–max) over the rounds.")
print()
print("| keys | engine | upserts + close (s) | gets (s) | scan (s) | engine peak RSS (MiB) "
      "| base (MiB) | files (MiB) |")
print("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for size in sorted({s for s, _ in runs}):
    for engine in ("vbis", "lmdb", "sqlite"):
        if (size, engine) not in runs:
            continue
        print(f"| {size:,} | {engine} | {spread(figures(size, engine, 'put_close_s'), 3)} "
              f"| {spread(figures(size, engine, 'get_s'), 3)} "
              f"| {spread(figures(size, engine, 'scan_s'), 3)} "
              f"| {spread(figures(size, engine, 'engine_MiB'), 1)} "
              f"| {statistics.median(figures(size, engine, 'base_MiB')):.1f} "
              f"| {statistics.median(figures(size, engine, 'disk_MiB')):.1f} |")
print()
print("| keys | upserts + close, ours ÷ LMDB | gets, ours ÷ LMDB | scan, ours ÷ LMDB "
      "| engine peak RSS, ours ÷ LMDB |")
print("| ---: | ---: | ---: | ---: | ---: |")
for size in sorted({s for s, _ in runs}):
    if (size, "vbis") in runs and (size, "lmdb") in runs:
        print(f"| {size:,} | {ratio(size, 'put_close_s')} | {ratio(size, 'get_s')} "
              f"| {ratio(size, 'scan_s')} | {ratio(size, 'engine_MiB')} |")
PY
