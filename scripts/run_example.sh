#!/usr/bin/env bash
# Builds Tarnwick2 and runs the example job on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_deps.sh
bash scripts/configure.sh build
cmake --build build --target Tarnwick2
cmake --build build --target simulate_reads
bash examples/example_job.sh build
