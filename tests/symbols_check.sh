#!/usr/bin/env bash
# The shared library exports exactly the symbols of its symbols file: one gone is an ABI
# break, one new must be added to the file with the version it first appears in.
# Usage: symbols_check.sh LIBRARY SYMBOLS_FILE VERSION
set -euo pipefail
library=$(realpath "$1") symbols=$(realpath "$2") version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
printf 'Source: ultrasound-sdk\n\nPackage: libultrasound-sdk1\nArchitecture: any\n' >"$work/debian/control"
cd "$work"
# -c4: any difference fails, missing and new symbols alike.
if ! dpkg-gensymbols -v"$version" -plibultrasound-sdk1 -e"$library" -I"$symbols" -O"$work/now" -c4 >"$work/diff" 2>&1; then
    cat "$work/diff"
    echo "symbols_check: $library no longer matches $symbols (lines with - are gone, + are new)" >&2
    exit 1
fi
echo "symbols_check: $(grep -c '^ ' "$symbols") symbols, as the file lists them"
