#!/usr/bin/env bash
# Builds and runs the test suite. Usage: scripts/test.sh [default|sanitize|tsan|arm64]
# (tsan: the tests that start threads, under ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
case "$preset" in
    arm64) scripts/deps.sh arm64 ;;
    *) scripts/deps.sh ;;
esac
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
