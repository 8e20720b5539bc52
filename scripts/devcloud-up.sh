#!/usr/bin/env bash
# Starts tolvane-devcloud for a client and writes the client's two files beside its executable:
# the role file ("<executable>.json": "appMode", "organization", "url") and deploy.json (devcloud's
# --write-client-deploy). Used by scripts/run.sh and by the end-to-end tests.
#
# As a command:
#   scripts/devcloud-up.sh up DEVCLOUD CLIENT ROLE DATA_DIR   start, write the files, print, return
#   scripts/devcloud-up.sh down DATA_DIR                      stop the devcloud of that data folder
# ROLE is teacher, student or staff. "up" prints "key: value" lines (devcloud pid, school api, live
# service, role file, deploy file) and then the seed accounts of the role, "account: NAME PASSWORD".
# devcloud keeps running after "up" returns; its output goes to DATA_DIR/devcloud.log.
#
# Sourced, it defines the same steps as functions (devcloud_up, devcloud_down,
# devcloud_print_accounts) and sets DEVCLOUD_PID, DEVCLOUD_API_URL and DEVCLOUD_LIVE_URL.

devcloud_app_mode() {
    case "$1" in
        teacher) echo 1 ;;
        student) echo 2 ;;
        staff) echo 3 ;;
        *) return 1 ;;
    esac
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
    mkdir -p "$data"
    data="$(cd "$data" && pwd)"
    local client_dir
    client_dir="$(cd "$(dirname "$client")" && pwd)"
    client="$client_dir/$(basename "$client")"
    local log="$data/devcloud.log"
    local deploy="$client_dir/deploy.json"

    devcloud_down "$data" >/dev/null 2>&1 || true
    rm -f "$deploy"
    # Its own output file and no terminal input: it outlives the caller, and a caller that reads our
    # output must not wait for devcloud to close it.
    "$devcloud" --data-dir "$data" --http-port 0 --live-port 0 --write-client-deploy "$deploy" \
        </dev/null >"$log" 2>&1 &
    DEVCLOUD_PID=$!
    echo "$DEVCLOUD_PID" >"$data/devcloud.pid"

    # devcloud prints the school line once deploy.json is complete.
    DEVCLOUD_API_URL=""
    local waited=0
    while [ -z "$DEVCLOUD_API_URL" ]; do
        if ! kill -0 "$DEVCLOUD_PID" 2>/dev/null; then
            echo "devcloud-up: devcloud stopped; its log ($log):" >&2
            cat "$log" >&2
            return 1
        fi
        if [ "$waited" -ge 600 ]; then
            echo "devcloud-up: devcloud did not start within 60 s; its log is $log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
        DEVCLOUD_API_URL="$(sed -n '/^school api: /{s///p;q}' "$log")"
    done
    DEVCLOUD_LIVE_URL="$(sed -n '/^live service: /{s///p;q}' "$log")"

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
# first passwords, as devcloud keeps them in its data folder.
devcloud_print_accounts() {
    local data="$1" role="$2"
    local secrets="$data/school-secrets.json"
    if [ ! -r "$secrets" ]; then
        echo "devcloud-up: no accounts file $secrets" >&2
        return 1
    fi
    # The file is indented JSON, one key a line; each account's "account" comes before its "password".
    awk -F'"' -v role="$role" '
        $2 == "account" { name = $4 }
        $2 == "password" && name != "" {
            if (index(name, role) == 1) print "account: " name " " $4
            name = ""
        }' "$secrets"
}

# devcloud_down DATA_DIR: stops the devcloud started for that data folder, waiting for it to end.
devcloud_down() {
    local data="$1"
    local pid_file="$data/devcloud.pid"
    [ -r "$pid_file" ] || return 0
    local pid
    pid="$(cat "$pid_file")"
    rm -f "$pid_file"
    # Only our own devcloud: the pid must still be a tolvane-devcloud.
    if [ -n "$pid" ] && grep -q "tolvane-devcloud" "/proc/$pid/cmdline" 2>/dev/null; then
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
