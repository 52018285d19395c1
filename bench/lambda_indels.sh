#!/usr/bin/env bash
# Lambda single-end reads of the shared data mapped by Tarnwick2 (preset local, SAM) and by bwa mem:
# the reads whose bwa mem CIGAR holds a 6-50 bp indel and how many of them get bwa mem's POS and
# CIGAR, split indel events, supplementary records (bench/indel_cigars.py), then NM/MD against
# samtools calmd and Picard ValidateSamFile (bench/sam_consistency.sh).
#   bench/lambda_indels.sh [BINARY]        (default build/Tarnwick2)
# Needs bwa, samtools and picard-tools (installed when run as root).
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  command -v bwa >/dev/null || apt-get install -y -qq bwa >/dev/null
  command -v samtools >/dev/null || apt-get install -y -qq samtools >/dev/null
  command -v PicardCommandLine >/dev/null || apt-get install -y -qq picard-tools >/dev/null
fi
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/Tarnwick2}")
work=${BENCH_DIR:-$top/out/lambda}
mkdir -p "$work"
cd "$work"
data=$top/../shared/data
[ -s lambda.fa ] || cp "$data/lambda_virus.fa" lambda.fa
[ -s lambda.fa.bwt ] || bwa index lambda.fa 2>/dev/null
bwa mem -t 4 lambda.fa "$data/lambda_reads_1.fq.gz" > bwa.sam 2>/dev/null
"$bin" --preset local --sam -q -t 4 -R '@RG\tID:lambda\tSM:lambda\tPL:ILLUMINA' lambda.fa "$data/lambda_reads_1.fq.gz" tw.sam >/dev/null
python3 "$top/bench/indel_cigars.py" tw.sam bwa.sam 6 50 > indels.txt
head -3 indels.txt
bash "$top/bench/sam_consistency.sh" tw.sam lambda.fa | grep -v '^Jav\|^Picard'
