#!/usr/bin/env bash
# Builds the tool and runs the demo on simulated sensors. Arguments go to
# `ultrasound demo` (for example --sensors 6 --seconds 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ultrasound -j "$(nproc)" >/dev/null
exec build/default/tools/ultrasound demo "$@"
