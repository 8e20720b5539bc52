#!/usr/bin/env bash
# Runs a test on an X server: the one scripts/test.sh started (TOLVANE_TEST_DISPLAY),
# or one of its own through xvfb-run; with --own first, always one of its own.
set -euo pipefail
if [ "${1:-}" = "--own" ]; then
    shift
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
fi
if [ -n "${TOLVANE_TEST_DISPLAY:-}" ]; then
    export DISPLAY="$TOLVANE_TEST_DISPLAY"
    exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
