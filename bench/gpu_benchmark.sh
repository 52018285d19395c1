#!/usr/bin/env bash
# GPU benchmark: prints the card and driver, the cells per second of every kernel on the CUDA device
# and on the host emulation (bench/gpu_bench, copies counted and not), then maps simulated 100 bp
# reads of the Klebsiella genome end to end with --device cuda and --device host, prints reads/s
# of each and whether their outputs are the same bytes, and last the end-to-end model
# (bench/gpu_model.py) of the card from the host emulation run (its CPU split under perf, the
# device work it counted) beside the measured CUDA run.
#
#   bench/gpu_benchmark.sh [READS] [THREADS] [GENOME.fa]   (defaults: 2000000, all cores, Klebsiella)
#
# Needs a CUDA build (nvcc) and a GPU; dwgsim, time and perf (installed when run as root). Without
# perf the model is not printed. GPU_MODEL_CARD=A100|H100 names the card class of the model when
# nvidia-smi's name does not.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-2000000}
threads=${2:-$(nproc)}
genome=${3:-}
work=${BENCH_DIR:-$top/out/gpu_bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  command -v dwgsim >/dev/null || apt-get install -y -qq dwgsim time >/dev/null
  command -v perf >/dev/null || apt-get install -y -qq linux-perf >/dev/null || true
fi
command -v nvidia-smi >/dev/null && nvidia-smi --query-gpu=name,driver_version,memory.total --format=csv,noheader

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_BENCH=ON
cmake --build "$top/build-bench" --target Tarnwick2 gpu_bench >/dev/null
bin=$top/build-bench/Tarnwick2

echo "== kernels on the CUDA device"
"$top/build-bench/bench/gpu_bench" --device cuda
echo "== kernels on the host emulation ($threads threads)"
"$top/build-bench/bench/gpu_bench" --device host --threads "$threads"

if [ -n "$genome" ]; then
  cp "$genome" genome.fa
elif [ ! -s genome.fa ]; then
  xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa
fi
reads_fq=reads_${reads}_100.fq
if [ ! -s "$reads_fq" ]; then
  dwgsim -N "$reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 genome.fa sim >/dev/null 2>&1
  gzip -dc sim.bwa.read1.fastq.gz > "$reads_fq"
fi

echo "== end to end, $reads reads"
printf '%-8s %12s %10s %10s\n' device reads/s wall_s cpu_s
for device in cuda host; do
  /usr/bin/time -f "%e %U %S" -o "$device.time" "$bin" --device "$device" -t "$threads" "$top/examples/local_100bp.par" \
    genome.fa "$reads_fq" "$device.out" > "$device.log"
  read -r wall user sys < "$device.time"
  awk -v d="$device" -v r="$reads" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-8s %12.0f %10.2f %10.2f\n", d, r / (w > 0 ? w : 0.01), w, u + s }'
done
same=1
if cmp -s cuda.out host.out; then echo "outputs: same bytes"; else echo "outputs: DIFFER"; same=0; fi

if command -v perf >/dev/null; then
  echo "== model (host emulation profiled under perf) beside the measured CUDA run"
  perf record -F 499 -o host.perf -- "$bin" --device host -t "$threads" "$top/examples/local_100bp.par" genome.fa \
    "$reads_fq" host_profiled.out > host_profiled.log 2>/dev/null
  perf report -i host.perf --no-children --sort dso,symbol --stdio --percent-limit 0 > host.report 2>/dev/null
  read -r host_wall host_user host_sys < host.time
  read -r cuda_wall _ _ < cuda.time
  card=${GPU_MODEL_CARD:-}
  if [ -z "$card" ] && command -v nvidia-smi >/dev/null; then
    case "$(nvidia-smi --query-gpu=name --format=csv,noheader | head -1)" in
      *H100*) card=H100 ;;
      *A100*) card=A100 ;;
    esac
  fi
  python3 "$top/bench/gpu_model.py" model --report host.report --log host.log \
    --cpu "$(awk -v u="$host_user" -v s="$host_sys" 'BEGIN { print u + s }')" --wall "$host_wall" \
    --reference-bytes "$(grep -v '^>' genome.fa | tr -d '\n' | wc -c)" \
    ${card:+--card "$card"} --measured "cuda=$cuda_wall"
fi
[ "$same" -eq 1 ]
