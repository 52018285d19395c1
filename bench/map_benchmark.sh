#!/usr/bin/env bash
# End-to-end benchmark: simulated single-end reads from the Klebsiella genome of the shared data,
# mapped by Tarnwick2 and, in the same run and at the same thread count, by bwa mem, bowtie2 and
# minimap2 -ax sr. Prints reads/s (wall time of mapping; index building separately), peak RSS and
# accuracy (share of all reads whose reported start is within 20 bp of the truth, right strand).
#
#   bench/map_benchmark.sh [READS] [THREADS] [LENGTH]      (defaults: 200000, all cores, 100)
#   BISULFITE=1 bench/map_benchmark.sh 100000              (Tarnwick2 only, directional reads)
#
# Needs the Debian packages bwa bowtie2 minimap2 dwgsim time (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-200000}
threads=${2:-$(nproc)}
length=${3:-100}
work=${BENCH_DIR:-$top/out/bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa bowtie2 minimap2 dwgsim; do
    command -v $tool >/dev/null || { apt-get install -y -qq $tool time >/dev/null; }
  done
fi
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)"; exit 1; }

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build-bench" --target Tarnwick2 simulate_reads >/dev/null
bin=$top/build-bench/Tarnwick2

[ -s genome.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa

measure() {  # measure NAME COMMAND...: runs it, records wall seconds and peak RSS (KB)
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$name.time" "$@"
}

params=$top/examples/local_100bp.par
if [ "${BISULFITE:-0}" = 1 ]; then
  params=$top/examples/bisulfite_100bp.par
  reads_fq=bs_reads_${reads}_${length}.fq
  [ -s "$reads_fq" ] || "$top/build-bench/simulate_reads" reads genome.fa "$reads_fq" "$reads" "$length" 11 0.005 bisulfite
else
  reads_fq=reads_${reads}_${length}.fq
  if [ ! -s "$reads_fq" ]; then
    dwgsim -N "$reads" -1 "$length" -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 genome.fa sim >/dev/null 2>&1
    gzip -dc sim.bwa.read1.fastq.gz > "$reads_fq"
  fi
fi

printf '%-10s %12s %10s %12s %10s\n' mapper reads/s wall_s peak_RSS_MB accuracy%
report() {  # report NAME ACCURACY_LINE
  read -r wall rss < "$1.time"
  read -r total mapped correct acc <<< "$2"
  awk -v n="$1" -v r="$reads" -v w="$wall" -v m="$rss" -v a="$acc" \
    'BEGIN { printf "%-10s %12.0f %10.2f %12.1f %10s\n", n, r / (w > 0 ? w : 0.01), w, m / 1024, a }'
}

measure tarnwick "$bin" -t "$threads" "$params" genome.fa "$reads_fq" tarnwick.out > tarnwick.log
report tarnwick "$(python3 "$top/bench/map_accuracy.py" tarnwick tarnwick.out "$reads")"
[ "${BISULFITE:-0}" = 1 ] && exit 0

[ -s genome.fa.bwt ] || { /usr/bin/time -f "%e" -o bwa_index.time bwa index genome.fa 2>/dev/null; }
measure bwa bwa mem -t "$threads" genome.fa "$reads_fq" > bwa.sam 2>/dev/null
report bwa "$(python3 "$top/bench/map_accuracy.py" sam bwa.sam)"

[ -s genome.1.bt2 ] || bowtie2-build --threads "$threads" genome.fa genome >/dev/null 2>&1
measure bowtie2 bowtie2 -p "$threads" -x genome -U "$reads_fq" -S bowtie2.sam 2>/dev/null
report bowtie2 "$(python3 "$top/bench/map_accuracy.py" sam bowtie2.sam)"

[ -s genome.mmi ] || minimap2 -x sr -d genome.mmi genome.fa 2>/dev/null
measure minimap2 minimap2 -ax sr -t "$threads" genome.mmi "$reads_fq" > minimap2.sam 2>/dev/null
report minimap2 "$(python3 "$top/bench/map_accuracy.py" sam minimap2.sam)"
