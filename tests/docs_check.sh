#!/usr/bin/env bash
# The man pages and the bash completion, held against the programs' own --help.
# Usage: docs_check.sh man-options|man-render|completion SOURCE_DIR [TOOL SIM]
# ULTRASOUND_EMULATOR runs target binaries of a cross build. Exit 77: a Debian tool
# the check needs is missing (scripts/deps.sh pkg installs it).
set -uo pipefail
mode=$1 src=$2
tool=${3:-} sim=${4:-}
pages=("$src/tools/man/ultrasound.1" "$src/tools/man/ultrasound-sim.1")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIPPED: $* (scripts/deps.sh pkg installs it)"; exit 77; }

# shellcheck disable=SC2086  # the emulator is a command with its arguments
run() { ${ULTRASOUND_EMULATOR:-} "$@"; }
# The first long name on each option line of a CLI11 --help, one per line.
long_options() { sed -nE 's/^  (-[[:alnum:]],)?(--[[:alnum:]][[:alnum:]-]*).*/\2/p' | sort -u; }
subcommands() { sed -n '/^Subcommands:/,$p' | sed -nE 's/^  ([a-z][a-z0-9-]*) .*/\1/p' | sort -u; }
top_options() { run "$tool" --help | sed '/^Subcommands:/,$d' | long_options; }
sub_options() { run "$tool" "$1" --help | long_options; }
# Lines of a man page's source, \- read as -, from the heading matching $2 to the next of its level or above.
man_part() {
    sed 's/\\-/-/g' "$1" | awk -v h="$2" '
        on && (/^\.SH/ || (level == "SS" && /^\.SS/)) { exit }
        on { print }
        !on && $0 ~ h { on = 1; level = substr($1, 2) }'
}
has_option() { grep -qE -- "$1([^[:alnum:]-]|\$)"; }
# Every word in the first list is in the second and back: prints what is on one side only.
same_set() {
    local what=$1 a b
    a=$(sort -u <<<"$2" | sed '/^$/d') b=$(sort -u <<<"$3" | sed '/^$/d')
    [ "$a" = "$b" ] && return 0
    fail "$what: only in --help: $(comm -23 <(echo "$a") <(echo "$b") | paste -sd " "); only offered: $(comm -13 <(echo "$a") <(echo "$b") | paste -sd " ")"
}

case $mode in
man-options)
    [ -n "$tool" ] && [ -n "$sim" ] || { echo "usage: $0 man-options SRC TOOL SIM" >&2; exit 2; }
    page=${pages[0]}
    options=$(man_part "$page" '^\.SH OPTIONS')
    all=$(top_options)
    for opt in $(top_options); do
        has_option "$opt" <<<"$options" || fail "ultrasound $opt: not in the man page's OPTIONS"
    done
    for sub in $(run "$tool" --help | subcommands); do
        part=$(man_part "$page" "^\\.SS \"ultrasound $sub\"")
        [ -n "$part" ] || fail "ultrasound $sub: no section \"ultrasound $sub\" under OPTIONS"
        for opt in $(sub_options "$sub"); do
            all+=$'\n'$opt
            [ "$opt" = --help ] && continue  # said once for every command
            has_option "$opt" <<<"$part" || fail "ultrasound $sub $opt: not in the man page's \"ultrasound $sub\""
        done
    done
    # And nothing documented that the tool no longer takes.
    for opt in $(grep -oE -- '--[[:alnum:]][[:alnum:]-]*' <<<"$options" | sort -u); do
        grep -qx -- "$opt" <<<"$all" || fail "ultrasound.1 documents $opt, which no --help lists"
    done
    simopts=$(run "$sim" --help | long_options)
    options=$(man_part "${pages[1]}" '^\.SH OPTIONS')
    for opt in $simopts; do
        has_option "$opt" <<<"$options" || fail "ultrasound-sim $opt: not in the man page's OPTIONS"
    done
    for opt in $(grep -oE -- '--[[:alnum:]][[:alnum:]-]*' <<<"$options" | sort -u); do
        grep -qx -- "$opt" <<<"$simopts" || fail "ultrasound-sim.1 documents $opt, which --help does not list"
    done
    ;;
man-render)
    command -v man >/dev/null || skip "man (man-db)"
    for page in "${pages[@]}"; do
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$(basename "$page"): man warns: $warnings"
        text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
        for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
            grep -qx "$heading" <<<"$text" || fail "$(basename "$page"): no $heading in the rendered page"
        done
        # An example is a command line, not just the heading.
        grep -A3 -x EXAMPLES <<<"$text" | grep -qE '^ +\$ ultrasound' ||
            fail "$(basename "$page"): EXAMPLES shows no command"
    done
    ;;
completion)
    [ -n "$tool" ] && [ -n "$sim" ] || { echo "usage: $0 completion SRC TOOL SIM" >&2; exit 2; }
    bc=/usr/share/bash-completion/bash_completion
    [ -r "$bc" ] || skip "bash-completion"
    # shellcheck disable=SC1090
    source "$bc"
    # shellcheck disable=SC1091
    source "$src/tools/completion/ultrasound"
    # shellcheck disable=SC1091
    source "$src/tools/completion/ultrasound-sim"

    # What bash would offer at the end of the line $1: the words split as readline splits
    # them (blanks, and each ':' a word of its own), the function that `complete` names run.
    offered() {
        local line=$1 word
        local -a w=()
        for word in $line; do
            while [[ $word == *:* ]]; do
                [ -n "${word%%:*}" ] && w+=("${word%%:*}")
                w+=(":")
                word=${word#*:}
            done
            [ -n "$word" ] && w+=("$word")
        done
        [[ $line == *" " || $line == *: ]] && w+=("")
        COMP_WORDS=("${w[@]}") COMP_CWORD=$((${#w[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
        COMPREPLY=()
        local spec fn
        spec=$(complete -p "${w[0]}") fn=${spec#*-F }
        fn=${fn%% *}
        "$fn" "${w[0]}" "${w[COMP_CWORD]}" "${w[COMP_CWORD - 1]:-}" 2>/dev/null
        printf '%s\n' "${COMPREPLY[@]}" | sort -u
    }
    long_only() { grep -E '^--' || true; }

    same_set "ultrasound <TAB>: the subcommands" "$(run "$tool" --help | subcommands)" "$(offered 'ultrasound ')"
    same_set "ultrasound --<TAB>" "$(top_options)" "$(offered 'ultrasound --')"
    for sub in $(run "$tool" --help | subcommands); do
        same_set "ultrasound $sub --<TAB>" "$(sub_options "$sub")" "$(offered "ultrasound $sub --" | long_only)"
    done
    same_set "ultrasound-sim --<TAB>" "$(run "$sim" --help | long_options)" "$(offered 'ultrasound-sim --')"

    # Values, and device paths: a pseudo-terminal is a device that exists. Python holds one
    # open until its input closes with this script (no emulator involved).
    coproc PTY { exec python3 -c 'import os, sys; m, s = os.openpty(); print(os.ttyname(s), flush=True); sys.stdin.read()'; }
    read -r -t 30 pty <&"${PTY[0]}" || fail "no pseudo-terminal from python3"
    partial=${pty%?}
    # The positions the library has settings for, as the tool's --help lists them.
    positions=$(run "$tool" measure --help | sed -nE 's/.*sensor position \(default [0-9]+\), ([0-9, or]+):.*/\1/p' |
        grep -oE '[0-9]+' | paste -sd " ")
    [ -n "$positions" ] || fail "ultrasound measure --help lists no positions"
    cases=(
        "ultrasound m|measure"
        "ultrasound measure --format |csv json text"
        "ultrasound group --format j|json"
        "ultrasound measure --burn |always if-changed"
        "ultrasound group -s 0 --burn i|if-changed"
        "ultrasound measure --format csv --dev|--device"
        "ultrasound measure --position |$positions"
        "ultrasound group -s |$positions"
        "ultrasound demo --sens|--sensors"
        "ultrasound-sim --fault unp|unplug:"
        "ultrasound-sim --distance2 n|none"
    )
    for c in "${cases[@]}"; do
        line=${c%%|*} want=$(tr ' ' '\n' <<<"${c#*|}")
        got=$(offered "$line")
        [ "$got" = "$(sort -u <<<"$want")" ] || fail "'$line<TAB>': offered $(paste -sd " " <<<"$got"), not ${c#*|}"
    done
    for line in "ultrasound measure --device $partial" "ultrasound measure -d $partial" \
                "ultrasound scan --ports $partial" "ultrasound group --sensor 3:$partial" \
                "ultrasound group -s 0 -s 10:$partial"; do
        offered "$line" | grep -qx -- "$pty" || fail "'$line<TAB>' does not offer $pty"
    done
    # After P: bash replaces only what follows the colon: the offer must not repeat P.
    offered "ultrasound group --sensor 3:$partial" | grep -q '^3:' && fail "--sensor 3:<TAB> offers P: again"
    ;;
*)
    echo "usage: $0 man-options|man-render|completion SOURCE_DIR [TOOL SIM]" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] && echo "docs_check $mode: ok"
[ "$failures" -eq 0 ]
