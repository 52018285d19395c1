#!/usr/bin/env bash
# Variant calling from Tarnwick2's SAM beside bwa mem's: a haploid sample genome made from a piece
# of the Klebsiella genome of the shared data with SNPs and 1-40 bp indels at known places
# (bench/mutate_genome.py), 2 x 150 bp pairs at 40x simulated from it by dwgsim (0.1 % errors),
# both mappers on the same reads and threads, then samtools sort | bcftools mpileup | bcftools call
# (haploid) | bcftools norm, compared with the truth by bench/variant_recall.py. Prints recall,
# precision and F1 of SNPs and indels (all calls, then calls of QUAL 20 or more), indel recall by
# length, and each mapper's wall time and peak
# memory (/usr/bin/time).
#
#   bench/variant_calling.sh [BASES] [THREADS] [BINARY]     (defaults: 1000000, 4, build/Tarnwick2)
#   INDEL_EVERY=5000 bench/variant_calling.sh               (one indel per 5000 bp instead of 1000)
#
# Needs bwa, bcftools, dwgsim, samtools and time (installed when run as root). Runs of more than
# 4 threads or 1 GB go under the shared benchmark lock of the machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bases=${1:-1000000}
threads=${2:-4}
bin=$(realpath "${3:-$top/build/Tarnwick2}")
work=${BENCH_DIR:-$top/out/variants}
mkdir -p "$work"
cd "$work"
if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa bcftools dwgsim samtools; do
    command -v $tool >/dev/null || apt-get install -y -qq $tool >/dev/null
  done
  [ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
fi

if [ ! -s ref.fa ]; then
  { xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" 2>/dev/null || true; } | awk -v n="$bases" '
    /^>/ { if (done) exit; print; next } { if (have + length($0) > n) { print substr($0, 1, n - have); done = 1; exit }
    print; have += length($0) }' > ref.fa
  samtools faidx ref.fa
  python3 "$top/bench/mutate_genome.py" ref.fa sample.fa truth.raw.vcf 1000 "${INDEL_EVERY:-1000}" 40 1
  bcftools norm -f ref.fa truth.raw.vcf -Ov -o truth.vcf 2>/dev/null
  pairs=$(( bases * 40 / 300 ))
  dwgsim -N "$pairs" -1 150 -2 150 -d 400 -s 40 -r 0 -R 0 -e 0.001 -E 0.001 -y 0 -z 7 sample.fa reads >/dev/null 2>&1
  bwa index ref.fa 2>/dev/null
fi
r1=reads.bwa.read1.fastq.gz
r2=reads.bwa.read2.fastq.gz

call() {  # call NAME SAM
  samtools sort -@ 2 -o "$1.bam" "$2" 2>/dev/null
  samtools index "$1.bam"
  bcftools mpileup -f ref.fa -Ou "$1.bam" 2>/dev/null | bcftools call -mv --ploidy 1 -Ou 2>/dev/null |
    bcftools norm -f ref.fa -Ov -o "$1.vcf" 2>/dev/null
  python3 "$top/bench/variant_recall.py" truth.vcf "$1.vcf" "$1"
  python3 "$top/bench/variant_recall.py" truth.vcf "$1.vcf" "$1" 20 > "$1.q20.txt"
  head -2 "$1.q20.txt"
}

/usr/bin/time -f "tarnwick2 wall %e s, peak %M KB" -o tw.time \
  "$bin" --preset local --sam -q -t "$threads" -p ref.fa "$r1" "$r2" tw.sam >/dev/null
/usr/bin/time -f "bwa mem wall %e s, peak %M KB" -o bwa.time bwa mem -t "$threads" ref.fa "$r1" "$r2" > bwa.sam 2>/dev/null
call tarnwick2 tw.sam
call bwa bwa.sam
cat tw.time bwa.time
