#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, address and undefined-behaviour sanitizers) in their own
# build folder and runs each for SECONDS seconds on a copy of its committed seed corpus.
# Usage: scripts/run_fuzzers.sh SECONDS [HARNESS...]
#   BUILD_DIR   build folder (default: build-fuzz in the repository)
#   FUZZ_JOBS   harnesses run at the same time (default 2)
#   FUZZ_KEEP   folder that keeps the grown corpora and logs (default: a fresh temp folder)
#   FUZZ_TIMEOUT seconds one input may take before it counts as a hang (default 10)
# Exits 1 when a harness finds a crash, a hang or a broken invariant; the input is left in the
# keep folder as crash-*/timeout-*/leak-* beside the harness's log.
set -euo pipefail

seconds=${1:?usage: run_fuzzers.sh SECONDS [HARNESS...]}
shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(parameters list_files reads_fasta reads_fastq mates reference command_line)
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-2}
keep=${FUZZ_KEEP:-$(mktemp -d -t tw_fuzz_run.XXXXXX)}
mkdir -p "$keep"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTW_FUZZ=ON -DTW_SANITIZE=ON -DTW_ENABLE_CUDA=OFF >"$keep/configure.log" ||
  { cat "$keep/configure.log"; exit 2; }
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" --target "${targets[@]}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"

run_one() {
  local h=$1
  local work="$keep/$h"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n "$root/tests/fuzz/corpus/$h/"* "$work/corpus/" 2>/dev/null || true
  local extra=()
  [ -d "$root/tests/fuzz/regressions/$h" ] && extra+=("$root/tests/fuzz/regressions/$h")
  # -close_fd_mask is not needed: the harnesses capture the readers' standard output themselves.
  if env ${scratch:+TMPDIR="$scratch"} "$build/tests/fuzz/fuzz_$h" "$work/corpus" "${extra[@]}" \
      -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/log" 2>&1; then
    echo "fuzz_$h: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz_$h: FAILED, see $work/log"
    grep -m1 -E 'ERROR|invariant broken|deadly signal|Timeout' "$work/log" || true
    ls "$work/artifacts"
    return 1
  fi
}

# The harnesses write each input to a scratch file: keep it in memory when possible.
scratch=${TMPDIR:-}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi

status=0
pids=()
for h in "${harnesses[@]}"; do
  run_one "$h" & pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
echo "logs and corpora: $keep"
exit $status
