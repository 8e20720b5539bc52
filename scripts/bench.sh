#!/usr/bin/env bash
# Builds the benchmarks in an optimised tree of their own and runs every one of them.
# Arguments are passed to each benchmark (for example --benchmark_filter=...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVANE_BENCH_BUILD_DIR:-$root/build-bench}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_BENCH=ON -DTOLVANE_BUILD_TESTS=OFF
cmake --build "$build"

export QT_QPA_PLATFORM=offscreen
status=0
for bench in "$build"/bin/bench_*; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" "$@" || status=1
done
exit $status
