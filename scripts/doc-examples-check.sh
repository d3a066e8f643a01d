#!/usr/bin/env bash
# Each examples/*.cpp is shown verbatim in the docs: a ```cpp block in README.md or
# docs/*.md that begins with the file's first line holds the whole file, nothing else.
# Usage: scripts/doc-examples-check.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
failures=0
# The first ```cpp block, across the files given, that begins with the line $1.
block_from() {
    awk -v first="$1" '
        FNR == 1 { inside = 0 }
        /^```cpp$/ { inside = 1; n = 0; next }
        /^```$/ && inside { inside = 0; if (hit) exit; next }
        inside { if (n++ == 0) hit = ($0 == first); if (hit) print }
    ' "${@:2}"
}
for example in examples/*.cpp; do
    shown=$(block_from "$(head -n 1 "$example")" README.md docs/*.md)
    if [ -z "$shown" ]; then
        echo "FAIL: $example: no \`\`\`cpp block in README.md or docs/*.md begins with its first line"
        failures=$((failures + 1))
    elif ! diff -u --label "$example" --label "the docs' copy" "$example" <(printf '%s\n' "$shown"); then
        echo "FAIL: $example: the docs' copy differs (above)"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "doc examples: ok ($(ls examples/*.cpp | wc -l) files)"
[ "$failures" -eq 0 ]
