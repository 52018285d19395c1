#!/usr/bin/env bash
# GPU benchmark: prints the card and driver, the cells per second of every kernel on the CUDA device
# and on the host emulation (bench/gpu_bench, copies counted and not), then maps simulated 100 bp
# reads of the Klebsiella genome end to end with --device cuda and --device host and prints reads/s
# of each and whether their outputs are the same bytes.
#
#   bench/gpu_benchmark.sh [READS] [THREADS]      (defaults: 200000, all cores)
#
# Needs a CUDA build (nvcc) and a GPU; dwgsim and time (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-200000}
threads=${2:-$(nproc)}
work=${BENCH_DIR:-$top/out/gpu_bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  command -v dwgsim >/dev/null || apt-get install -y -qq dwgsim time >/dev/null
fi
command -v nvidia-smi >/dev/null && nvidia-smi --query-gpu=name,driver_version,memory.total --format=csv,noheader

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_BENCH=ON
cmake --build "$top/build-bench" --target Tarnwick2 gpu_bench >/dev/null
bin=$top/build-bench/Tarnwick2

echo "== kernels on the CUDA device"
"$top/build-bench/bench/gpu_bench" --device cuda
echo "== kernels on the host emulation ($threads threads)"
"$top/build-bench/bench/gpu_bench" --device host --threads "$threads"

[ -s genome.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa
reads_fq=reads_${reads}_100.fq
if [ ! -s "$reads_fq" ]; then
  dwgsim -N "$reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 genome.fa sim >/dev/null 2>&1
  gzip -dc sim.bwa.read1.fastq.gz > "$reads_fq"
fi

echo "== end to end, $reads reads"
printf '%-8s %12s %10s\n' device reads/s wall_s
for device in cuda host; do
  /usr/bin/time -f "%e" -o "$device.time" "$bin" --device "$device" -t "$threads" "$top/examples/local_100bp.par" \
    genome.fa "$reads_fq" "$device.out" > "$device.log"
  awk -v d="$device" -v r="$reads" -v w="$(cat "$device.time")" \
    'BEGIN { printf "%-8s %12.0f %10.2f\n", d, r / (w > 0 ? w : 0.01), w }'
done
if cmp -s cuda.out host.out; then echo "outputs: same bytes"; else echo "outputs: DIFFER"; exit 1; fi
