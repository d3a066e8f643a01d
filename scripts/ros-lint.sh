#!/usr/bin/env bash
# catkin_lint on ros/ at its default level (errors and warnings): any problem fails.
# Installs nothing: scripts/deps.sh ros brings catkin-lint.
# Usage: scripts/ros-lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v catkin_lint >/dev/null || { echo "ros-lint: no catkin_lint here (scripts/deps.sh ros installs catkin-lint)" >&2; exit 1; }
# Without rosdep's database it cannot judge unknown dependencies, and says so on every run.
out=$(catkin_lint ros/ 2>&1) || { echo "$out"; echo "ros-lint: catkin_lint failed" >&2; exit 1; }
echo "$out" | grep -v "rosdep" || true
if ! grep -q "found 0 problems" <<<"$out"; then
    echo "ros-lint: catkin_lint found problems in ros/" >&2
    exit 1
fi
echo "ros-lint: ros/ is catkin_lint clean"
