#!/usr/bin/env bash
# Runs Tolvane against a local devcloud:
#
#   scripts/run.sh [teacher|student|staff]        (teacher by default)
#
# On a fresh Debian 12 machine it installs the packages (scripts/setup.sh), builds the program and
# devcloud in build-run/ (Release, no tests; TOLVANE_RUN_BUILD_DIR picks another folder), starts
# devcloud with its seed data in build-run/devcloud-data/, writes the role file and deploy.json
# beside the program, prints the accounts to log in with, and starts the program in the role given.
# Without a display: xvfb-run -a scripts/run.sh ROLE (it prints how to take a screenshot).
#
# Several runs side by side (a teacher and a student on one machine): a second run waits while another
# run builds (and says so), uses the devcloud that is running, and does not rebuild while another run's
# program is open. Only the run that started devcloud stops it (or the next run, if that one was killed
# outright): when its program ends it waits for the other runs' programs to end first (Ctrl-C there
# stops devcloud at once). A devcloud started again keeps its ports and week: open programs rejoin.
# Passwords are generated at devcloud's first start; after a password reset the printed one no longer
# works (run.sh says so). Fresh seed data: end every run, then rm -rf build-run/devcloud-data
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

role="${1:-teacher}"
case "$role" in
    teacher | student | staff) ;;
    -h | --help)
        sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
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

# shellcheck source=scripts/devcloud-up.sh
source "$root/scripts/devcloud-up.sh"
mkdir -p "$build"
data="$build/devcloud-data"
runs="$build/runs"
mkdir -p "$runs"

# One file per run of this script, named by its pid; a run whose script is gone does not count.
active_runs() {
    local entry pid
    for entry in "$runs"/*; do
        [ -e "$entry" ] || continue
        pid="$(basename "$entry")"
        if [ "$pid" != "$$" ] && kill -0 "$pid" 2>/dev/null &&
            tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "run.sh"; then
            echo "$pid"
        else
            [ "$pid" = "$$" ] || rm -f "$entry"
        fi
    done
}

# Starting runs take turns: looking for other runs, building, starting devcloud and registering happen
# under one lock, so two runs never build at once or both start a devcloud for the same folder. A cold
# build takes many minutes, so a run that has to wait says so, and keeps saying so.
exec 9>"$build/run.lock"
if ! flock -n 9; then
    echo "run: waiting for the other run's build in $build (one run builds and starts devcloud at a time)"
    waited=0
    until flock -w 30 9; do
        waited=$((waited + 30))
        echo "run: still waiting for the other run's build (${waited} s so far)"
    done
    echo "run: the other run's build is done"
fi

started=0
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local status=$?
    rm -f "$runs/$$"
    # DEVCLOUD_STARTED: a devcloud this run launched and was still waiting for.
    if [ "$started" = 1 ] || [ "${DEVCLOUD_STARTED:-0}" = 1 ]; then
        local force=0 others
        trap 'force=1' INT TERM
        # A closed terminal hangs up the whole run: the other runs still use devcloud, so it stays for
        # them as promised, and the lines below have no terminal left to go to.
        trap '' HUP
        while :; do
            flock 9
            others="$(active_runs | tr '\n' ' ')"
            if [ -z "$others" ] || [ "$force" = 1 ]; then
                devcloud_down "$data"
                flock -u 9
                break
            fi
            flock -u 9
            if [ -z "${waiting:-}" ]; then
                echo "run: devcloud stays up for the other runs (pids: $others); it stops when they end." \
                    "Ctrl-C stops it now." 2>/dev/null || true
                waiting=1
            fi
            # Ctrl-C ends the sleep too.
            sleep 1 || true
        done
    fi
    exit "$status"
}
trap cleanup EXIT
# A signal ends the run through "exit", so that cleanup runs as an ordinary EXIT trap: run from bash's
# own handling of a deadly signal, the traps it sets are not honoured, and Ctrl-C while it waits would
# end the run and leave devcloud running. While the program runs, bash takes the signal once the
# program has ended (Ctrl-C and the terminal's hang-up reach the program too).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

others="$(active_runs | tr '\n' ' ')"
running_devcloud=""
if devcloud_running "$data"; then
    running_devcloud="$DEVCLOUD_PID"
fi
if [ -n "$others" ] || [ -n "$running_devcloud" ]; then
    echo "== build: skipped, $build is in use (runs: ${others:-none}; devcloud pid: ${running_devcloud:-none})"
    echo "   (rebuilding would replace the program under them; end them to rebuild)"
    for exe in tolvane tolvane-devcloud; do
        if [ ! -x "$build/bin/$exe" ]; then
            echo "run: $build/bin/$exe is missing and cannot be built now" >&2
            exit 1
        fi
    done
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_SANITIZE=OFF
    cmake --build "$build" --target tolvane tolvane-devcloud
fi

# One name per role beside the program: the role file is "<executable>.json", so runs in different
# roles keep their own. A hard link, so the program's folder (deploy.json, html/) stays the same.
client="$build/bin/tolvane-$role"
ln -f "$build/bin/tolvane" "$client"

echo "== devcloud"
if ! devcloud_up "$build/bin/tolvane-devcloud" "$client" "$role" "$data"; then
    # One that started but never became ready is ours to stop.
    [ "${DEVCLOUD_STARTED:-0}" = 1 ] && started=1
    exit 1
fi
if [ "$DEVCLOUD_STARTED" = 1 ]; then
    started=1
    echo "   (this run started devcloud and stops it when its program ends and no other run uses it)"
elif [ -z "$others" ]; then
    # Its starter is gone (killed outright): this run takes over stopping it.
    started=1
    echo "   (no run that started it is left: this run stops it when done)"
else
    echo "   (started by another run, which stops it)"
fi
echo "   (every seed account and key: $data/school-secrets.json)"
echo "   (a password reset changes an account's password; for fresh seed data end every run, then"
echo "    rm -rf $data)"
echo "$role" >"$runs/$$"
flock -u 9

# The live stand-ins of the program find devcloud's live service through this variable.
export TOLVANE_LIVE_SERVICE="$DEVCLOUD_LIVE_URL"
# The web engine's sandbox cannot run as root; Chromium refuses to start at all then.
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

echo "== display: ${DISPLAY:-}${WAYLAND_DISPLAY:+ (wayland: $WAYLAND_DISPLAY)}"
case "${XAUTHORITY:-}" in
    */xvfb-run.*)
        # xvfb-run's server shows on no screen: a screenshot is the way to see the window.
        echo "   a virtual X server (xvfb-run); to look at the window, from another terminal:"
        echo "   DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY ffmpeg -loglevel error -f x11grab -i $DISPLAY" \
            "-frames:v 1 -y /tmp/tolvane-screen.png"
        ;;
esac

echo "== tolvane ($role): log in, the main window follows; quit from its close button or press Ctrl-C"
status=0
"$client" 9>&- || status=$?
exit "$status"
