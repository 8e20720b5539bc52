#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test suite twice: in a plain
# build, then in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/test.sh                 every suite, both builds
#   scripts/test.sh -L bus          only the suites labelled bus (any ctest arguments work)
#   TOLVANE_SANITIZE_RUN=0 scripts/test.sh   the plain build only
#
# Widget suites run on the offscreen platform; suites labelled "display" (web engine, OpenGL,
# screen capture) run on one Xvfb server started here for the whole run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/setup.sh"

xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -f "${display_file:-}"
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

run_build() {
    local name="$1"; shift
    local dir="$root/build-$name"
    echo "== $name build"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_BUILD_BENCH=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}") || status=1
}

ctest_args=("$@")
run_build plain -DTOLVANE_SANITIZE=OFF

if [ "${TOLVANE_SANITIZE_RUN:-1}" != "0" ]; then
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    run_build sanitize -DTOLVANE_SANITIZE=ON
fi

if [ "$status" -ne 0 ]; then
    echo "test: FAILED"
else
    echo "test: all suites passed"
fi
exit "$status"
