#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test suite in an optimised build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the benchmarks compiled (not run) in the same tree.
# The plain debug build is there on request.
#
#   scripts/test.sh                 every suite in the sanitizer build
#   scripts/test.sh -L bus          only the suites labelled bus (any ctest arguments work)
#   TOLVANE_PLAIN_RUN=1 scripts/test.sh      the plain debug build and its suites first, then the above
#   TOLVANE_SANITIZE_RUN=0 scripts/test.sh   the plain build only
#   TOLVANE_TEST_JOBS=N scripts/test.sh      N compile jobs and twice as many test slots, at most 12
#                                            (default: the core count)
#   TOLVANE_TEST_SLOTS=N scripts/test.sh     N test slots, whatever the compile jobs
#
# Widget suites run on the offscreen platform; suites labelled "display" (web engine, OpenGL,
# screen capture) run on one Xvfb server started here for the whole run. Compilation goes
# through ccache with paths taken relative to the checkout, so a fresh clone on a machine that
# built the same sources before compiles only what changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="$(nproc)"
build_jobs="${TOLVANE_TEST_JOBS:-$cores}"
# Twice the compile jobs, as most suites wait on what they start (all of them together keep about a
# quarter of the cores busy); at most 12, for the memory of that many sanitized programs at once.
test_jobs="${TOLVANE_TEST_SLOTS:-$((2 * build_jobs < 12 ? 2 * build_jobs : 12))}"
plain_run=0
if [ "${TOLVANE_PLAIN_RUN:-0}" = "1" ] || [ "${TOLVANE_SANITIZE_RUN:-1}" = "0" ]; then
    plain_run=1
fi

# Wall and CPU seconds per phase. The CPU seconds are those of every process the phase waited for
# (compilers, suites and what they started), so a run on a busy machine can still be judged.
phases=()
phase_start=$SECONDS
times_file="$(mktemp)"
# Sets cpu to the CPU seconds of every process this script has waited for so far; `times` runs in
# this shell, not a subshell, which would count only its own children.
read_cpu() {
    times >"$times_file"
    cpu="$(awk 'NR == 2 {
        total = 0
        for (i = 1; i <= 2; i++) { split($i, part, "m"); sub("s", "", part[2]); total += part[1] * 60 + part[2] }
        printf "%d", total
    }' "$times_file")"
}
read_cpu
phase_cpu_start="$cpu"
end_phase() {
    read_cpu
    phases+=("$(printf '%-28s %5d s  %6d CPU-s' "$1" $((SECONDS - phase_start)) $((cpu - phase_cpu_start)))")
    phase_start=$SECONDS
    phase_cpu_start="$cpu"
}
print_phases() {
    echo "test: wall time per phase, with the CPU time of the processes it ran"
    local line
    for line in "${phases[@]}"; do
        echo "  $line"
    done
    read_cpu
    printf '  %-28s %5d s  %6d CPU-s\n' "total" "$SECONDS" "$cpu"
}

"$root/scripts/setup.sh"
end_phase "set-up"

launcher=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    ccache --zero-stats >/dev/null 2>&1 || true
fi
# rcc writes each resource file's modification time into the code it makes; in a fresh clone every
# file is new, and no compiled resource could come from the cache. Dated at the commit instead.
if commit_time="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" && [ -n "$commit_time" ]; then
    export QT_RCC_SOURCE_DATE_OVERRIDE="$commit_time"
fi

xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -f "${display_file:-}" "$times_file"
}
trap cleanup EXIT

display_file="$(mktemp)"
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
done
if [ -s "$display_file" ]; then
    export TOLVANE_TEST_DISPLAY=":$(head -n1 "$display_file")"
    echo "test: X server on $TOLVANE_TEST_DISPLAY"
else
    echo "test: could not start Xvfb; display suites will use xvfb-run" >&2
    xvfb_pid=""
fi

export QTWEBENGINE_DISABLE_SANDBOX=1
status=0

# Where a build's time went: its slowest steps (from ninja's log of this build) and its slowest suites
# (from CTest's log of this run), so a run that got slower says what to look at. The ten are taken by
# awk, which reads all of its input: head would close the pipe early, and under pipefail the sort it
# cut off would end the script.
print_slowest() {
    local dir="$1"
    if [ -f "$dir/.ninja_log" ]; then
        echo "test: slowest build steps of $(basename "$dir") (s)"
        awk -F'\t' 'NR > 1 && NF >= 4 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' \
            "$dir/.ninja_log" | sort -rn | awk 'NR <= 10'
    fi
    if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
        echo "test: slowest suites of $(basename "$dir") (s)"
        awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 } /^Test time = / { printf "%8.1f  %s\n", $4, name }' \
            "$dir/Testing/Temporary/LastTest.log" | sort -rn | awk 'NR <= 10'
    fi
}

run_build() {
    local name="$1"; shift
    local dir="$root/build-$name"
    echo "== $name build"
    cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@"
    cmake --build "$dir" -j "$build_jobs"
    end_phase "$name build"
    (cd "$dir" && ctest --output-on-failure -j "$test_jobs" "${ctest_args[@]}") || status=1
    end_phase "$name tests"
    print_slowest "$dir" || true
}

ctest_args=("$@")
if [ "$plain_run" = "1" ]; then
    run_build plain -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=OFF -DTOLVANE_BUILD_BENCH=ON
fi

if [ "${TOLVANE_SANITIZE_RUN:-1}" != "0" ]; then
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    # Optimised, so code that only an optimising compile rejects or miscompiles shows here;
    # assertions stay on. The benchmarks are compiled here too, so they keep building, but they
    # measure only in their own optimised tree (scripts/bench.sh). Line tables only (-g1): the
    # sanitizers' reports keep their files and lines, and a cold build costs about a third less.
    # The suites, their helpers and the benchmarks at -O1: more than half of a cold build is their
    # code generation, about 30 % less at -O1; the program's own code stays at -O2.
    run_build sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
        -DTOLVANE_TEST_CODE_OPTIONS=-O1 -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_BENCH=ON
fi

if [ ${#launcher[@]} -gt 0 ]; then
    ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses):' | sed 's/^ */test: ccache /' || true
fi
print_phases
if [ "$status" -ne 0 ]; then
    echo "test: FAILED"
else
    echo "test: all suites passed"
fi
exit "$status"
