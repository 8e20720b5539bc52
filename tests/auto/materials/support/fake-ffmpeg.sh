#!/bin/sh
# Stands in for ffmpeg in the conversion suites. Every run first reads a line from its standard input, as
# a tool asking "overwrite?" would: a caller that leaves the input open hangs here. Then it writes its
# arguments, one per line between "run" and "end", to $FAKE_FFMPEG_LOG, and acts by $FAKE_FFMPEG_MODE:
#   ok            writes the input's file name into the output (the last argument, without "file:")
#   fail          writes a partial output and exits with status 1
#   empty         exits with status 0 and writes nothing
#   block:<text>  for an input containing <text>: logs "blocked <its process id>", then waits until
#                 killed; else ok
# An input given as an open file of the caller ("/proc/<pid>/fd/<n>") is the file that descriptor names
# now; the log says which after the run's "end", as "reads <path>".
read -r answer
log="${FAKE_FFMPEG_LOG:-/dev/null}"
{
    echo run
    for arg in "$@"; do
        printf '%s\n' "$arg"
    done
    echo end
} >>"$log"
input=""
previous=""
for arg in "$@"; do
    if [ "$previous" = "-i" ]; then
        input="${arg#file:}"
    fi
    previous="$arg"
    output="${arg#file:}"
done
case "$input" in
    /proc/*/fd/*) input="$(readlink "$input")" ;;
esac
echo "reads $input" >>"$log"
mode="${FAKE_FFMPEG_MODE:-ok}"
case "$mode" in
    fail)
        printf 'part' >"$output"
        echo "conversion failed" >&2
        exit 1
        ;;
    empty)
        exit 0
        ;;
    block:*)
        case "$input" in
            *"${mode#block:}"*)
                echo "blocked $$" >>"$log"
                exec tail -f /dev/null
                ;;
        esac
        ;;
esac
basename "$input" >"$output"
exit 0
