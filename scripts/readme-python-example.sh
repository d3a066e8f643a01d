#!/usr/bin/env bash
# Prints the README's first Python example, the one the install checks run.
set -euo pipefail
cd "$(dirname "$0")/.."
sed -n '/^## From Python/,/^prints/p' README.md | sed -n '/^```python$/,/^```$/p' | sed '1d;$d'
