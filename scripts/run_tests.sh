#!/usr/bin/env bash
# Builds Tarnwick2 and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_deps.sh
bash scripts/configure.sh build
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
