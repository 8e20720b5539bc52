#!/usr/bin/env bash
# Builds the benchmarks in an optimised tree of their own and runs every one of them.
# Arguments are passed to each benchmark (--rounds=N, --filter=TEXT); each says how long it took.
# The build uses at most half the cores, so a shared machine stays usable meanwhile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVANE_BENCH_BUILD_DIR:-$root/build-bench}"
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1

"$root/scripts/setup.sh"
launcher=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_BENCH=ON \
    -DTOLVANE_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
status=0
for bench in "$build"/bin/bench_*; do
    [ -x "$bench" ] || continue
    case "$(basename "$bench")" in
        *_tool) continue ;; # helper programs that a benchmark starts
    esac
    echo "== $(basename "$bench")"
    started=$SECONDS
    "$bench" "$@" || status=1
    echo "== $(basename "$bench") took $((SECONDS - started)) s"
done
exit $status
