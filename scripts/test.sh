#!/usr/bin/env bash
# Builds and runs the test suite, then says which optional parts were skipped (not built for
# want of a Debian package, or tests that skipped themselves) and the scripts/deps.sh line
# that adds each. Exit status: ctest's.
# Usage: scripts/test.sh [default|sanitize|tsan|arm64]
# (tsan: the tests that start threads, under ThreadSanitizer)
#        scripts/test.sh --summary BUILD_DIR CONFIGURE_OUTPUT CTEST_OUTPUT
# (that last summary alone, from a build directory and the output of its configuration and ctest)
set -euo pipefail
if [ "${1:-}" = --summary ]; then
    [ $# -eq 4 ] && [ -d "$2" ] && [ -r "$3" ] && [ -r "$4" ] ||
        { echo "usage: $0 --summary BUILD_DIR CONFIGURE_OUTPUT CTEST_OUTPUT" >&2; exit 2; }
    set -- --summary "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")"
fi
cd "$(dirname "$0")/.."

summary() {  # BUILD_DIR CONFIGURE_OUTPUT CTEST_OUTPUT
    local build=$1 configure=$2 tests=$3 line name reason
    local -a skipped=()
    # The scripts/deps.sh line that installs what a skip's reason names.
    deps_for() {
        case $1 in
            *"scripts/deps.sh "*) grep -oE 'scripts/deps\.sh [a-z0-9 -]*[a-z0-9]' <<<"$1" | head -n 1 | sed 's/ installs.*//' ;;
            *libpython3-dev:arm64*) echo "scripts/deps.sh py-arm64" ;;
            *pybind11-dev* | *python3-dev*) echo "scripts/deps.sh" ;;
        esac
    }
    add() {  # WHAT REASON
        local deps
        deps=$(deps_for "$2")
        if [ -n "$deps" ]; then
            skipped+=("$1: $2"$'\n'"      to add it: sudo $deps, then run the tests again")
        elif [[ $2 == *cross-built* || $2 == *"with sanitizers"* ]]; then
            skipped+=("$1: $2 (not in this build by design: scripts/test.sh default tests it)")
        else
            skipped+=("$1: $2")
        fi
    }

    # Parts the configuration left out: their status lines, or a cache entry that turned them off.
    while IFS= read -r line; do
        add "${line%%:*} (and its tests)" "${line#*: }"
    done < <(sed -nE 's/^-- ((ROS node|Python module): .*(not built|not cross-built).*)$/\1/p' "$configure")
    local cache=$build/CMakeCache.txt
    if grep -qx 'ULTRASOUND_ROS:STRING=OFF' "$cache" 2>/dev/null; then
        add "ROS node" "turned off (ULTRASOUND_ROS=OFF in $cache)"
    fi
    if grep -qx 'ULTRASOUND_BUILD_PYTHON:BOOL=OFF' "$cache" 2>/dev/null; then
        add "Python module" "turned off (ULTRASOUND_BUILD_PYTHON=OFF in $cache)"
    fi

    # Tests that ran and skipped themselves (exit 77, GTEST_SKIP), with the reason they gave.
    test_reason() {
        awk -v name="$1" '
            /^[0-9]+\/[0-9]+ Test: / { if (on) exit; on = (substr($0, index($0, " Test: ") + 7) == name); next }
            on && /^<end of output>/ { exit }
            on && /^SKIPPED: / { sub(/^SKIPPED: /, ""); print; exit }
            on && after_skip { print; exit }
            on && /: Skipped$/ { after_skip = 1 }
        ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null
    }
    while IFS= read -r name; do
        reason=$(test_reason "$name")
        add "test $name" "${reason:-skipped (ctest --test-dir $build -R '^$name\$' -V says why)}"
    done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1/p' "$tests")

    echo
    if [ ${#skipped[@]} -eq 0 ]; then
        echo "Skipped: nothing; every optional part was built and tested."
    else
        echo "Skipped (${#skipped[@]}):"
        printf '  %s\n' "${skipped[@]}"
    fi
}

if [ "${1:-}" = --summary ]; then
    summary "$2" "$3" "$4"
    exit 0
fi

preset=${1:-default}
case "$preset" in
    arm64) scripts/deps.sh arm64 ;;
    *) scripts/deps.sh ;;
esac
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
cmake --preset "$preset" >"$logs/configure" || { cat "$logs/configure"; exit 1; }
cmake --build --preset "$preset" -j "$(nproc)"
status=0
ctest --preset "$preset" | tee "$logs/ctest" || status=$?

summary "build/$preset" "$logs/configure" "$logs/ctest"
exit "$status"
