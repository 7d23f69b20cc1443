#!/usr/bin/env bash
# Runs the store among real processes for longer than the test command does:
# writers killed at random moments, each followed by a check of the last
# committed state, and creators racing on one name. Prints the counts.
#
#   scripts/process-proof.sh [SECONDS] [BUILD_DIR]     (default 600, build)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${2:-build}
cmake --build "$build" --target store_process_proof -j 2 >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bin/store_process_proof" --seconds "$seconds" --dir "$dir"
