#!/usr/bin/env bash
# Starts tolvane-devcloud for a client and writes the client's two files beside its executable:
# the role file ("<executable>.json": "appMode", "organization", "url") and deploy.json (devcloud's
# --write-client-deploy). Used by scripts/run.sh and by the end-to-end tests.
#
# As a command:
#   scripts/devcloud-up.sh up DEVCLOUD CLIENT ROLE DATA_DIR   start (or reuse), write the files, print, return
#   scripts/devcloud-up.sh down DATA_DIR                      stop the devcloud of that data folder
# ROLE is teacher, student or staff. "up" prints "key: value" lines (devcloud pid, school api, live
# service, role file, deploy file) and then the seed accounts of the role, "account: NAME PASSWORD".
# devcloud keeps running after "up" returns; its output goes to DATA_DIR/devcloud.log, which devcloud
# keeps to a fixed size itself: at 4 MiB the log moves to devcloud.log.1 (the one before is dropped)
# and a new one starts.
#
# One devcloud per data folder: when one already runs for DATA_DIR, "up" reuses it (its addresses are
# kept in DATA_DIR/devcloud.addresses) and only writes the role file of CLIENT; deploy.json must then
# already be beside CLIENT (same folder as the first client's). The data folder is made readable by
# its owner only: devcloud's log holds password-reset codes. A devcloud started again for the same
# folder listens on the ports of the last one where they are free (programs still open reconnect to
# it); where one is taken it prints a "devcloud: ..." line, and deploy.json and the role file name
# the new port.
#
# Sourced, it defines the same steps as functions (devcloud_up, devcloud_running, devcloud_down,
# devcloud_print_accounts) and sets DEVCLOUD_PID, DEVCLOUD_API_URL, DEVCLOUD_LIVE_URL and
# DEVCLOUD_STARTED (1 when this call started devcloud, 0 when it reused a running one).

devcloud_app_mode() {
    case "$1" in
        teacher) echo 1 ;;
        student) echo 2 ;;
        staff) echo 3 ;;
        *) return 1 ;;
    esac
}

# devcloud_running DATA_DIR: true when the devcloud recorded in DATA_DIR/devcloud.pid still runs for
# that data folder; sets DEVCLOUD_PID.
devcloud_running() {
    local data="$1"
    local pid_file="$data/devcloud.pid"
    [ -r "$pid_file" ] || return 1
    local pid
    pid="$(cat "$pid_file")"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    # A recycled pid is some other program: the command line must be a devcloud of this very folder.
    local cmdline
    cmdline="$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null)" || return 1
    grep -q "tolvane-devcloud" <<<"$cmdline" || return 1
    grep -qxF -- "$(cd "$data" && pwd)" <<<"$cmdline" || return 1
    DEVCLOUD_PID="$pid"
}

# devcloud_wait_ready PID LOG: waits until devcloud serves: it prints its addresses, then "ready" once
# every service is up and deploy.json is complete.
devcloud_wait_ready() {
    local pid="$1" log="$2" waited=0
    while :; do
        if grep -qx "ready" "$log" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "devcloud-up: devcloud stopped; its log ($log):" >&2
            cat "$log" >&2
            return 1
        fi
        if [ "$waited" -ge 600 ]; then
            echo "devcloud-up: devcloud was not ready within 60 s; its log is $log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# devcloud_up DEVCLOUD CLIENT ROLE DATA_DIR
devcloud_up() {
    local devcloud="$1" client="$2" role="$3" data="$4"
    local app_mode
    if ! app_mode="$(devcloud_app_mode "$role")"; then
        echo "devcloud-up: unknown role '$role' (teacher, student or staff)" >&2
        return 2
    fi
    if [ ! -x "$devcloud" ] || [ ! -x "$client" ]; then
        echo "devcloud-up: '$devcloud' or '$client' is not an executable" >&2
        return 2
    fi
    # Made here, before devcloud, so owner-only from the start; an older folder is tightened too.
    (umask 077 && mkdir -p "$data") && chmod 700 "$data" || return 1
    data="$(cd "$data" && pwd)"
    local client_dir
    client_dir="$(cd "$(dirname "$client")" && pwd)"
    client="$client_dir/$(basename "$client")"
    local log="$data/devcloud.log"
    local addresses="$data/devcloud.addresses"
    local deploy="$client_dir/deploy.json"

    # shellcheck disable=SC2034 # read by scripts/run.sh, which sources this file
    if devcloud_running "$data"; then
        DEVCLOUD_STARTED=0
        if [ ! -r "$addresses" ] || [ ! -r "$deploy" ]; then
            echo "devcloud-up: devcloud (pid $DEVCLOUD_PID) runs for $data, but $addresses or $deploy" \
                "is missing; stop it first: $0 down $data" >&2
            return 1
        fi
        echo "devcloud: already running for $data (pid $DEVCLOUD_PID), reusing it"
    else
        DEVCLOUD_STARTED=1
        rm -f "$data/devcloud.pid" "$addresses" "$deploy"
        # Its own output file and no terminal input: it outlives the caller, and a caller that reads our
        # output must not wait for devcloud to close it. A session of its own: the terminal's Ctrl-C and
        # hang-up go to the caller's process group, and devcloud serves other runs too, so it gets only
        # what a run decides to send it (devcloud_down). Without job control a background command leads
        # no process group, so setsid makes the session in place and $! is devcloud's pid (with it, as in
        # an interactive shell that sourced this file, setsid would fork and $! would be setsid's).
        # devcloud writes its log and its output to the file itself (--log-file), moving it aside once
        # it is full; appended to here, so what it says before it opens the file is kept in front.
        rm -f "$log.1"
        (umask 077 && : >"$log")
        local job_control=0
        case "$-" in *m*) job_control=1 && set +m ;; esac
        setsid "$devcloud" --data-dir "$data" --http-port 0 --live-port 0 --write-client-deploy "$deploy" \
            --log-file "$log" </dev/null >>"$log" 2>&1 &
        DEVCLOUD_PID=$!
        [ "$job_control" = 0 ] || set -m
        echo "$DEVCLOUD_PID" >"$data/devcloud.pid"
        devcloud_wait_ready "$DEVCLOUD_PID" "$log" || return 1
        (umask 077 && grep -E "^(school api|live service): " "$log" >"$addresses")
        # devcloud asks for the ports of its last start with this folder, so that programs still open
        # from then reconnect; where one was taken it took another and says so.
        sed -n 's/^note: /devcloud: /p' "$log"
    fi
    DEVCLOUD_API_URL="$(sed -n '/^school api: /{s///p;q}' "$addresses")"
    DEVCLOUD_LIVE_URL="$(sed -n '/^live service: /{s///p;q}' "$addresses")"

    local organization="TolvaneDev"
    printf '{\n    "appMode": "%s",\n    "organization": "%s",\n    "url": "%s"\n}\n' \
        "$app_mode" "$organization" "$DEVCLOUD_API_URL" >"$client.json"

    echo "devcloud pid: $DEVCLOUD_PID"
    echo "devcloud log: $log"
    echo "school api: $DEVCLOUD_API_URL"
    echo "live service: $DEVCLOUD_LIVE_URL"
    echo "role file: $client.json"
    echo "deploy file: $deploy"
    devcloud_print_accounts "$data" "$role"
}

# devcloud_print_accounts DATA_DIR ROLE: the seed accounts whose name begins with the role, with their
# first passwords, as devcloud keeps them in its data folder. A password that a reset has changed since
# is no longer current: such an account is printed as "account: NAME (password changed by a reset)".
devcloud_print_accounts() {
    local data="$1" role="$2"
    local secrets="$data/school-secrets.json"
    local state="$data/school-state.json"
    if [ ! -r "$secrets" ]; then
        echo "devcloud-up: no accounts file $secrets" >&2
        return 1
    fi
    # Both files are indented JSON, one key a line; an account's "account" comes before its "password"
    # (secrets) or its "passwordMd5" (state: the MD5 of the current password).
    local name password current digest
    while read -r name password; do
        current="$(awk -F'"' -v who="$name" '
            $2 == "account" { name = $4 }
            $2 == "passwordMd5" && name == who { print $4; exit }' "$state" 2>/dev/null)"
        digest="$(printf '%s' "$password" | md5sum | cut -d' ' -f1)"
        if [ -n "$current" ] && [ "$current" != "$digest" ]; then
            echo "account: $name (password changed by a reset; the first one no longer works)"
        else
            echo "account: $name $password"
        fi
    done < <(awk -F'"' -v role="$role" '
        $2 == "account" { name = $4 }
        $2 == "password" && name != "" {
            if (index(name, role) == 1) print name " " $4
            name = ""
        }' "$secrets")
}

# devcloud_down DATA_DIR: stops the devcloud started for that data folder, waiting for it to end.
devcloud_down() {
    local data="$1"
    local pid=""
    # Only our own devcloud: the recorded pid must still be the devcloud of this folder.
    if devcloud_running "$data"; then
        pid="$DEVCLOUD_PID"
    fi
    rm -f "$data/devcloud.pid" "$data/devcloud.addresses"
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-}" in
        up)
            [ $# -eq 5 ] || { echo "usage: $0 up DEVCLOUD CLIENT ROLE DATA_DIR" >&2; exit 2; }
            devcloud_up "$2" "$3" "$4" "$5"
            ;;
        down)
            [ $# -eq 2 ] || { echo "usage: $0 down DATA_DIR" >&2; exit 2; }
            devcloud_down "$2"
            ;;
        *)
            echo "usage: $0 up DEVCLOUD CLIENT ROLE DATA_DIR | down DATA_DIR" >&2
            exit 2
            ;;
    esac
fi
