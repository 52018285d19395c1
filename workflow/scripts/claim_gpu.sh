#!/usr/bin/env bash
# Runs a mapping command on a CUDA device of its own: claim_gpu.sh DEVICES COMMAND...
# DEVICES is the number of devices of the node. When the scheduler gave the job one device
# (CUDA_VISIBLE_DEVICES holds one number), the command runs on it as device 0. Otherwise the job
# claims the first free device of the node by an flock held for the command's whole run (so that
# jobs that Snakemake starts side by side never share one) and runs on it with --set gpu_id=N, which
# is inserted as the command's second argument.
set -euo pipefail
devices=$1
shift
if [[ "${CUDA_VISIBLE_DEVICES:-}" =~ ^[0-9]+$ ]]; then
  exec "$@"
fi
for ((device = 0; device < devices; device++)); do
  exec 9> "${TMPDIR:-/tmp}/tarnwick2-workflow-gpu-$device.lock"
  if flock -n 9; then
    exec "$1" --set "gpu_id=$device" "${@:2}"
  fi
  exec 9>&-
done
echo "claim_gpu.sh: all $devices devices of this node are in use" >&2
exit 1
