#!/usr/bin/env bash
# MAPQ calibration: simulated 100 bp reads from the Klebsiella genome of the shared data, single-end
# and paired (dwgsim), mapped to SAM by Tarnwick2 and, on the same data, by bwa mem and minimap2
# -ax sr. Prints per mapper the share of reads placed wrong with MAPQ >= 20, the share of reads at
# MAPQ >= 20, the calibration table (MAPQ bin -> share wrong) and primary records per read from
# samtools flagstat. Not a timed benchmark.
#
#   bench/mapq_calibration.sh [READS] [THREADS]     (defaults: 200000 reads or pairs, all cores)
#
# Needs the Debian packages bwa minimap2 dwgsim samtools (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-200000}
threads=${2:-$(nproc)}
work=${BENCH_DIR:-$top/out/bench}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa minimap2 dwgsim samtools; do
    command -v $tool >/dev/null || apt-get install -y -qq $tool >/dev/null
  done
fi

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build-bench" --target Tarnwick2 >/dev/null
bin=$top/build-bench/Tarnwick2

[ -s genome.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > genome.fa
[ -s genome.fa.bwt ] || bwa index genome.fa 2>/dev/null
[ -s genome.mmi ] || minimap2 -x sr -d genome.mmi genome.fa 2>/dev/null

se=mapq_se_$reads
if [ ! -s $se.fq ]; then
  dwgsim -N "$reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 genome.fa $se >/dev/null 2>&1
  gzip -dc $se.bwa.read1.fastq.gz > $se.fq
fi
pe=mapq_pe_$reads
if [ ! -s ${pe}_1.fq ]; then
  dwgsim -N "$reads" -1 100 -2 100 -d 300 -s 30 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 12 genome.fa $pe >/dev/null 2>&1
  gzip -dc $pe.bwa.read1.fastq.gz > ${pe}_1.fq
  gzip -dc $pe.bwa.read2.fastq.gz > ${pe}_2.fq
fi

table() {  # table NAME SAM READS
  python3 "$top/bench/mapq_table.py" "$1" "$2" "$3"
  samtools flagstat "$2" | awk -v n="$3" -v name="$1" \
    '/ primary$/ { printf "    %s: %d primary records for %d reads (%.4f per read)\n", name, $1, n, $1 / n }'
}

echo "== single-end, $reads reads of 100 bp"
"$bin" -t "$threads" --sam "$top/examples/local_100bp.par" genome.fa $se.fq tarnwick_se.sam > tarnwick_se.log 2>&1
table tarnwick tarnwick_se.sam "$reads"
bwa mem -t "$threads" genome.fa $se.fq > bwa_se.sam 2>/dev/null
table bwa bwa_se.sam "$reads"
minimap2 -ax sr -t "$threads" genome.mmi $se.fq > minimap2_se.sam 2>/dev/null
table minimap2 minimap2_se.sam "$reads"

echo "== paired, $reads pairs of 100 bp (records of both ends)"
both=$((2 * reads))
"$bin" -t "$threads" --sam "$top/examples/paired_100bp.par" -p genome.fa ${pe}_1.fq ${pe}_2.fq tarnwick_pe.sam \
  > tarnwick_pe.log 2>&1
table tarnwick tarnwick_pe.sam "$both"
bwa mem -t "$threads" genome.fa ${pe}_1.fq ${pe}_2.fq > bwa_pe.sam 2>/dev/null
table bwa bwa_pe.sam "$both"
minimap2 -ax sr -t "$threads" genome.mmi ${pe}_1.fq ${pe}_2.fq > minimap2_pe.sam 2>/dev/null
table minimap2 minimap2_pe.sam "$both"
