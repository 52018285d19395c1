#!/usr/bin/env bash
# Configures a build folder: scripts/configure.sh <folder> [cmake options...]
# Builds the CUDA backend too when nvcc is found (on PATH or in the standard toolkit folder).
set -euo pipefail
dir=$1
shift
if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export CUDACXX=/usr/local/cuda/bin/nvcc
fi
# TW_WERROR=ON in the environment (as CI sets it) makes every warning an error.
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja ${TW_WERROR:+-DTW_WERROR=$TW_WERROR} "$@" >/dev/null
