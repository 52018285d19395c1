#!/usr/bin/env bash
# Paired MAPQ under every setting: simulated 2 x LENGTH bp pairs (dwgsim, 1 % errors, fragment
# 400 +- 40, no random reads, fixed seed) of a Klebsiella genome that no setting was tuned on
# (MGH 78578 from the Debian package kleborate-examples), mapped with -p under every preset and a
# parameter file of best_hits 1, bwa mem beside. The bisulfite preset maps the same pairs
# converted as a directional library (read 1 C->T, read 2 G->A). Prints per setting: records,
# wrong records at MAPQ >= 20 (count and %), records at MAPQ >= 20 %, pairs with both ends correct %
# (bench/paired_accuracy.py mapq).
#
#   bench/paired_mapq.sh [PAIRS] [THREADS] [LENGTH]      (defaults: 50000, 4, 100)
#
# Needs the Debian packages bwa dwgsim kleborate-examples (installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-50000}
threads=${2:-4}
length=${3:-100}
work=${BENCH_DIR:-$top/out/bench_mapq}
mkdir -p "$work"
cd "$work"
genome_xz=/usr/share/doc/kleborate/examples/data/MGH78578.fna.xz
if [ "$(id -u)" -eq 0 ]; then
  for p in bwa dwgsim kleborate-examples; do
    dpkg-query -W -f='${Status}' $p 2>/dev/null | grep -q "install ok installed" || apt-get install -y -qq $p >/dev/null
  done
fi
bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" --target Tarnwick2 >/dev/null
bin=$top/build-bench/Tarnwick2
score=$top/bench/paired_accuracy.py

[ -s genome.fa ] || xz -dc "$genome_xz" > genome.fa
sim=sim_${pairs}_${length}
[ -s $sim.bwa.read1.fastq.gz ] ||
  dwgsim -e 0.01 -E 0.01 -r 0.001 -y 0 -d 400 -s 40 -N "$pairs" -1 "$length" -2 "$length" -z 7 genome.fa $sim >/dev/null 2>&1
if [ ! -s ${sim}_bs_2.fq ]; then
  zcat $sim.bwa.read1.fastq.gz | awk 'NR % 4 == 2 { gsub(/C/, "T") } { print }' > ${sim}_bs_1.fq
  zcat $sim.bwa.read2.fastq.gz | awk 'NR % 4 == 2 { gsub(/G/, "A") } { print }' > ${sim}_bs_2.fq
fi
"$bin" --preset local --write-parameters best_hits_1.par >/dev/null
sed -i '16s/.*/1/' best_hits_1.par  # best_hits (line 16 of the file) stays 1, whatever the preset says

echo "setting records wrong_mapq20 wrong_mapq20_% mapq20_% both_correct_%"
for setting in local long global paired bisulfite file; do
  r1=$sim.bwa.read1.fastq.gz r2=$sim.bwa.read2.fastq.gz
  [ $setting = bisulfite ] && r1=${sim}_bs_1.fq r2=${sim}_bs_2.fq
  args=(--preset $setting)
  [ $setting = file ] && args=(best_hits_1.par)
  "$bin" -q -t "$threads" --sam "${args[@]}" -p genome.fa $r1 $r2 out_$setting.sam >/dev/null 2>&1
  echo "$setting $(python3 "$score" mapq out_$setting.sam "$pairs")"
done
[ -s genome.fa.bwt ] || bwa index genome.fa >/dev/null 2>&1
bwa mem -t "$threads" genome.fa $sim.bwa.read1.fastq.gz $sim.bwa.read2.fastq.gz > out_bwa.sam 2>/dev/null
echo "bwa_mem $(python3 "$score" mapq out_bwa.sam "$pairs")"
