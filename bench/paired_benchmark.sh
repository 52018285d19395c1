#!/usr/bin/env bash
# Paired-end benchmark: Tarnwick2 beside bwa mem and minimap2 (-ax sr), at the same thread count,
# one run each, on two sets of pairs:
#  - PAIRS simulated 2 x LENGTH bp pairs from the Klebsiella genome of the shared data (dwgsim,
#    fragment 300 +- 30, fixed seed): pairs with both ends reported within 20 bp of their true
#    start on the right strand, and reads/s (both ends counted, mapping wall time only);
#  - the lambda pairs of the shared data: mapped % and properly paired % of all primary records,
#    and how many mates of unplaced first reads are mapped.
# Tarnwick2 maps with examples/paired_100bp.par, on the lambda pairs with min_score 50 and max_n 5
# (EXTRA_SETTINGS replaces these).
#
#   bench/paired_benchmark.sh [PAIRS] [THREADS] [LENGTH]      (defaults: 100000, all cores, 100)
#
# Needs the Debian packages bwa minimap2 dwgsim time (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-100000}
threads=${2:-$(nproc)}
length=${3:-100}
lambda_settings=${EXTRA_SETTINGS:---set min_score=50 --set max_n=5}
work=${BENCH_DIR:-$top/out/bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa minimap2 dwgsim; do
    command -v $tool >/dev/null || apt-get install -y -qq $tool time >/dev/null
  done
fi
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)"; exit 1; }

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" --target Tarnwick2 >/dev/null
bin=$top/build-bench/Tarnwick2
params=$top/examples/paired_100bp.par
stats=$top/bench/paired_sam_stats.py

[ -s genome.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa
r1=pairs_${pairs}_${length}_1.fq
r2=pairs_${pairs}_${length}_2.fq
if [ ! -s "$r1" ] || [ ! -s "$r2" ]; then
  dwgsim -N "$pairs" -1 "$length" -2 "$length" -d 300 -s 30 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 \
    genome.fa simpairs >/dev/null 2>&1
  gzip -dc simpairs.bwa.read1.fastq.gz > "$r1"
  gzip -dc simpairs.bwa.read2.fastq.gz > "$r2"
fi
# The lambda pairs, decompressed (the readers take plain files).
lambda=$top/../shared/data
[ -s lambda_1.fq ] || gzip -dc "$lambda/lambda_reads_1.fq.gz" > lambda_1.fq
[ -s lambda_2.fq ] || gzip -dc "$lambda/lambda_reads_2.fq.gz" > lambda_2.fq
cp "$lambda/lambda_virus.fa" lambda.fa

[ -s genome.fa.bwt ] || bwa index genome.fa 2>/dev/null
[ -s lambda.fa.bwt ] || bwa index lambda.fa 2>/dev/null
[ -s genome.mmi ] || minimap2 -x sr -d genome.mmi genome.fa 2>/dev/null

measure() {  # measure NAME OUTPUT COMMAND...: runs it with standard output to OUTPUT, records wall seconds
  local name=$1 out=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$name.time" "$@" > "$out" 2> "$name.err"
}

run_all() {  # run_all TAG REF R1 R2 [Tarnwick2 settings...]
  local tag=$1 ref=$2 a=$3 b=$4
  shift 4
  measure "tarnwick_$tag" "tarnwick_$tag.log" "$bin" --sam -t "$threads" "$@" "$params" -p "$ref" "$a" "$b" "tarnwick_$tag.sam"
  measure "bwa_$tag" "bwa_$tag.sam" bwa mem -t "$threads" "$ref" "$a" "$b"
  local index=$ref
  [ "$tag" = sim ] && index=genome.mmi
  measure "minimap2_$tag" "minimap2_$tag.sam" minimap2 -ax sr -t "$threads" "$index" "$a" "$b"
}

run_all sim genome.fa "$r1" "$r2"
# shellcheck disable=SC2086
run_all lambda lambda.fa lambda_1.fq lambda_2.fq $lambda_settings

lambda_pairs=$(($(wc -l < lambda_1.fq) / 4))
echo "simulated pairs: $pairs x 2 x $length bp; lambda pairs: $lambda_pairs; threads: $threads"
printf '%-9s | %10s %9s %12s | %9s %9s %16s %10s\n' mapper reads/s peak_MB both_ends_ok% mapped% proper% unplaced1:mate_ok lambda_r/s
for m in tarnwick bwa minimap2; do
  read -r wall rss < "${m}_sim.time"
  read -r lwall lrss < "${m}_lambda.time"
  read -r _ _ _ _ _ _ both < <(python3 "$stats" "${m}_sim.sam" dwgsim)
  read -r _ mapped proper unplaced mates share < <(python3 "$stats" "${m}_lambda.sam")
  awk -v n="$m" -v r="$((2 * pairs))" -v w="$wall" -v mb="$rss" -v b="$both" -v mp="$mapped" -v pp="$proper" \
      -v u="$unplaced" -v mo="$mates" -v s="$share" -v lr="$((2 * lambda_pairs))" -v lw="$lwall" \
    'BEGIN { printf "%-9s | %10.0f %9.1f %12s | %9s %9s %8s:%s (%s%%) %10.0f\n", n, r / (w > 0 ? w : 0.01), mb / 1024, b,
             mp, pp, u, mo, s, lr / (lw > 0 ? lw : 0.01) }'
done
