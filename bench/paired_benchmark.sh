#!/usr/bin/env bash
# End-to-end paired-end benchmark: read pairs simulated by dwgsim from the Klebsiella genome of the
# shared data (2 x LENGTH bp, fragment 300 +- 30), mapped by Tarnwick2 (-p form) and, in the same
# run and at the same thread count, by bwa mem and bowtie2 in paired mode. Prints reads/s (both
# ends counted; wall time of mapping, index building separately), peak RSS, the accuracy of the
# first reads and of the mates (share of all pairs whose end is reported within 20 bp of its true
# start, right strand) and the share of pairs whose mate is reported consistently with its read.
#
#   bench/paired_benchmark.sh [PAIRS] [THREADS] [LENGTH]      (defaults: 100000, all cores, 100)
#
# Needs the Debian packages bwa bowtie2 dwgsim time (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-100000}
threads=${2:-$(nproc)}
length=${3:-100}
work=${BENCH_DIR:-$top/out/bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa bowtie2 dwgsim; do
    command -v $tool >/dev/null || { apt-get install -y -qq $tool time >/dev/null; }
  done
fi
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)"; exit 1; }

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build-bench" --target Tarnwick2 >/dev/null
bin=$top/build-bench/Tarnwick2

[ -s genome.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa

r1=pairs_${pairs}_${length}_1.fq
r2=pairs_${pairs}_${length}_2.fq
if [ ! -s "$r1" ] || [ ! -s "$r2" ]; then
  dwgsim -N "$pairs" -1 "$length" -2 "$length" -d 300 -s 30 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 \
    genome.fa simpairs >/dev/null 2>&1
  gzip -dc simpairs.bwa.read1.fastq.gz > "$r1"
  gzip -dc simpairs.bwa.read2.fastq.gz > "$r2"
fi

measure() {  # measure NAME COMMAND...: runs it, records wall seconds and peak RSS (KB)
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$name.time" "$@"
}

printf '%-10s %12s %10s %12s %10s %10s %12s\n' mapper reads/s wall_s peak_RSS_MB read1_acc% mate_acc% consistent%
report() {  # report NAME ACCURACY_LINE
  read -r wall rss < "$1.time"
  read -r total first second consistent <<< "$2"
  awk -v n="$1" -v r="$((2 * pairs))" -v w="$wall" -v m="$rss" -v a="$first" -v b="$second" -v c="$consistent" \
    'BEGIN { printf "%-10s %12.0f %10.2f %12.1f %10s %10s %12s\n", n, r / (w > 0 ? w : 0.01), w, m / 1024, a, b, c }'
}

measure tarnwick "$bin" -t "$threads" "$top/examples/paired_100bp.par" -p genome.fa "$r1" "$r2" tarnwick_pairs.out \
  > tarnwick_pairs.log
report tarnwick "$(python3 "$top/bench/paired_accuracy.py" tarnwick tarnwick_pairs.out "$pairs")"

[ -s genome.fa.bwt ] || bwa index genome.fa 2>/dev/null
measure bwa bwa mem -t "$threads" genome.fa "$r1" "$r2" > bwa_pairs.sam 2>/dev/null
report bwa "$(python3 "$top/bench/paired_accuracy.py" sam bwa_pairs.sam "$pairs")"

[ -s genome.1.bt2 ] || bowtie2-build --threads "$threads" genome.fa genome >/dev/null 2>&1
measure bowtie2 bowtie2 -p "$threads" -x genome -1 "$r1" -2 "$r2" -S bowtie2_pairs.sam 2>/dev/null
report bowtie2 "$(python3 "$top/bench/paired_accuracy.py" sam bowtie2_pairs.sam "$pairs")"
