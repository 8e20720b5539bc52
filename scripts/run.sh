#!/usr/bin/env bash
# Runs Tolvane against a local devcloud:
#
#   scripts/run.sh [teacher|student|staff]        (teacher by default)
#
# On a fresh Debian 12 machine it installs the packages (scripts/setup.sh), builds the program and
# devcloud in build-run/ (Release, no tests; TOLVANE_RUN_BUILD_DIR picks another folder), starts
# devcloud with its seed data in build-run/devcloud-data/, writes the role file and deploy.json
# beside the program, prints the accounts to log in with, and starts the program in the role given.
# devcloud stops when the program exits. Without a display: xvfb-run -a scripts/run.sh ROLE
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

role="${1:-teacher}"
case "$role" in
    teacher | student | staff) ;;
    -h | --help)
        sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "usage: scripts/run.sh [teacher|student|staff]" >&2
        exit 2
        ;;
esac

build="${TOLVANE_RUN_BUILD_DIR:-$root/build-run}"
# Install first: on a machine without a display the advice below needs xvfb-run, which it installs.
"$root/scripts/setup.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display. On a machine without one, run it under a virtual X server:" >&2
    echo "    xvfb-run -a scripts/run.sh $role" >&2
    exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_SANITIZE=OFF
cmake --build "$build" --target tolvane tolvane-devcloud

# shellcheck source=scripts/devcloud-up.sh
source "$root/scripts/devcloud-up.sh"
data="$build/devcloud-data"
trap 'devcloud_down "$data"' EXIT
echo "== devcloud"
devcloud_up "$build/bin/tolvane-devcloud" "$build/bin/tolvane" "$role" "$data"
echo "   (every seed account and key: $data/school-secrets.json)"

# The live stand-ins of the program find devcloud's live service through this variable.
export TOLVANE_LIVE_SERVICE="$DEVCLOUD_LIVE_URL"
# The web engine's sandbox cannot run as root; Chromium refuses to start at all then.
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

echo "== tolvane ($role); close its window or press Ctrl-C to end"
status=0
"$build/bin/tolvane" || status=$?
exit "$status"
