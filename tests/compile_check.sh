#!/usr/bin/env bash
# Runs a compile and checks how it ended.
# Usage: compile_check.sh builds COMMAND...    the compile succeeds
#        compile_check.sh fails TEXT COMMAND...  it fails, and its first error line holds TEXT
set -uo pipefail
mode=$1
shift
if [ "$mode" = fails ]; then
    want=$1
    shift
fi
err=$("$@" 2>&1 >/dev/null)
status=$?
case $mode in
builds)
    if [ $status -ne 0 ]; then
        printf 'compile failed (%d): %s\n%s\n' "$status" "$*" "$err" >&2
        exit 1
    fi
    ;;
fails)
    first=$(grep -m 1 'error:' <<<"$err")
    if [ $status -eq 0 ]; then
        printf 'compile succeeded, but should fail with "%s": %s\n' "$want" "$*" >&2
        exit 1
    fi
    if [[ $first != *"$want"* ]]; then
        printf 'the first error line is not "%s":\n%s\nall of it:\n%s\n' "$want" "$first" "$err" >&2
        exit 1
    fi
    ;;
*)
    echo "compile_check.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
