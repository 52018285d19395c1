#!/usr/bin/env bash
# Throughput benchmark: Tarnwick2 (text and SAM output) beside minimap2 -ax sr and bwa mem at the
# same thread count, run in turn (one round runs every mapper once; the figures are the medians of
# the rounds). Prints per case: reads/s, the ratio to each peer, CPU % and peak RSS from
# /usr/bin/time, and accuracy (share of all reads placed within 20 bp of the truth, right strand).
# Indexes of the peers are built beforehand and not counted.
#
#   bench/throughput.sh [CASE...]          cases: kleb scaling paired genome200 sam (default: all)
#
#   kleb       single-end 100 bp reads (READS, default 2,000,000) on the Klebsiella genome of the
#              shared data, THREADS (default all cores)
#   scaling    Tarnwick2 alone, -t 1 against -t THREADS, SCALING_READS (default 200,000) reads
#   paired     PAIRS (default 1,000,000) read pairs of 2 x 100 bp
#   genome200  a generated 200 Mb genome (4 x 50 Mb) and a 20 Mb one (4 x 5 Mb), 200,000 reads,
#              SAM output, 50 Mb and the default 10 Mb scaffold batches
#   sam        Tarnwick2 alone, text against SAM output at -t 1 and -t THREADS, SAM_READS (default
#              500,000) reads of the kleb case: the cost of SAM over text (wall and CPU seconds)
#   cores      every core: CORES_READS (default 10,000,000) single-end 100 bp reads, --preset local,
#              SAM into a file, Tarnwick2 beside strobealign (../shared/peers, its index built
#              beforehand) at -t THREADS, with CPU seconds and busy cores (CPU / wall); then the
#              first CORES_T1_READS (default 2,000,000) of them at -t 1 and -t THREADS, SAM and
#              text: the CPU time at THREADS over the CPU time at one thread
#
# Outputs are removed before each round (not timed), so that no run pays for deleting the last
# round's files (a file written anew costs nothing to replace; replacing 800 MB took 0.5 s).
# ROUNDS (default 3) rounds per case; BUILD_DIR an existing Release build (default: build-bench).
# Data go to BENCH_DIR (default out/throughput), kept between
# runs. Needs minimap2, bwa, dwgsim and time (Debian packages; installed when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
threads=${THREADS:-$(nproc)}
rounds=${ROUNDS:-3}
reads=${READS:-2000000}
pairs=${PAIRS:-1000000}
scaling_reads=${SCALING_READS:-200000}
sam_reads=${SAM_READS:-500000}
cores_reads=${CORES_READS:-10000000}
cores_t1_reads=${CORES_T1_READS:-2000000}
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(kleb scaling paired genome200 sam cores)
work=${BENCH_DIR:-$top/out/throughput}
mkdir -p "$work"
cd "$work"

if [ "$(id -u)" -eq 0 ]; then
  for tool in bwa minimap2 dwgsim; do
    command -v $tool >/dev/null || apt-get install -y -qq $tool time >/dev/null
  done
fi
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)"; exit 1; }

# BUILD_DIR: an existing Release build to use instead of configuring build-bench.
build=${BUILD_DIR:-$top/build-bench}
[ -n "${BUILD_DIR:-}" ] || bash "$top/scripts/configure.sh" "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Tarnwick2 simulate_reads >/dev/null
bin=$build/Tarnwick2
sim=$build/simulate_reads

# params OUT BATCH: the example local parameters with another scaffold batch size (pair 10).
params() {
  awk -v b="$2" 'NR == 20 { print b; next } { print }' "$top/examples/local_100bp.par" >"$1"
}
# paired_params OUT: the paired example parameters.
paired_params() { cp "$top/examples/paired_100bp.par" "$1"; }

# timed NAME ROUND CMD...: runs CMD, its output streams to NAME.log, and appends
# "NAME wall cpu% rss_kb" to times.txt.
timed() {
  local name=$1 round=$2
  shift 2
  /usr/bin/time -f "%e %P %M" -o "$name.time" "$@" >"$name.log" 2>"$name.err" || {
    echo "$name failed (round $round):"
    tail -n 5 "$name.err" "$name.log"
    exit 1
  }
  read -r wall cpu rss <"$name.time"
  echo "$name $wall ${cpu%\%} $rss" >>times.txt
}

# table CASE READ_COUNT: the medians of times.txt, ratios to the peers and accuracy per mapper.
table() {
  python3 - "$1" "$2" <<'EOF'
import statistics, sys
case, count = sys.argv[1], int(sys.argv[2])
runs = {}
for line in open('times.txt'):
    name, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((float(wall), float(cpu), int(rss)))
acc = {}
for line in open('accuracy.txt'):
    name, value = line.split()
    acc[name] = value
med = {n: (statistics.median(w for w, _, _ in r), statistics.median(c for _, c, _ in r),
           max(m for _, _, m in r)) for n, r in runs.items()}
peers = [n for n in med if n in ('minimap2', 'bwa')]
print(f'## {case}: {count} reads, {len(next(iter(runs.values())))} rounds (medians)')
head = f"{'mapper':<14}{'reads/s':>11}{'wall s':>9}" + ''.join(f"{'x ' + p:>11}" for p in peers) + \
       f"{'CPU %':>8}{'peak MB':>9}{'accuracy %':>12}"
print(head)
for n, (wall, cpu, rss) in med.items():
    rate = count / wall if wall > 0 else 0
    ratios = ''.join(f'{med[p][0] / wall:>11.2f}' for p in peers)
    print(f'{n:<14}{rate:>11.0f}{wall:>9.2f}{ratios}{cpu:>8.0f}{rss / 1024:>9.0f}{acc.get(n, "-"):>12}')
EOF
}

accuracy() {  # accuracy NAME KIND FILE READS [paired]
  if [ -n "${5:-}" ]; then
    echo "$1 $(python3 "$top/bench/paired_accuracy.py" "$2" "$3" "$4" | awk '{ print $2 }')" >>accuracy.txt
  else
    echo "$1 $(python3 "$top/bench/map_accuracy.py" "$2" "$3" "$4" | awk '{ print $4 }')" >>accuracy.txt
  fi
}

kleb_data() {
  [ -s kleb.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" >kleb.fa
  [ -s kleb.fa.bwt ] || bwa index kleb.fa 2>/dev/null
  [ -s kleb.mmi ] || minimap2 -x sr -d kleb.mmi kleb.fa 2>/dev/null
}

case_kleb() {
  kleb_data
  local fq=kleb_${reads}.fq
  if [ ! -s "$fq" ]; then
    dwgsim -N "$reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 kleb.fa kleb_sim >/dev/null 2>&1
    gzip -dc kleb_sim.bwa.read1.fastq.gz >"$fq"
  fi
  params kleb.par 50000000
  : >times.txt
  : >accuracy.txt
  for r in $(seq "$rounds"); do
    rm -f tw.out tw.sam mm.sam bwa.sam  # no run pays for deleting the previous round's output
    timed tarnwick2 "$r" "$bin" -t "$threads" kleb.par kleb.fa "$fq" tw.out
    timed tarnwick2_sam "$r" "$bin" -t "$threads" --sam kleb.par kleb.fa "$fq" tw.sam
    timed minimap2 "$r" sh -c "exec minimap2 -ax sr -t $threads kleb.mmi $fq > mm.sam"
    timed bwa "$r" sh -c "exec bwa mem -t $threads kleb.fa $fq > bwa.sam"
  done
  accuracy tarnwick2 tarnwick tw.out "$reads"
  accuracy tarnwick2_sam sam tw.sam "$reads"
  accuracy minimap2 sam mm.sam "$reads"
  accuracy bwa sam bwa.sam "$reads"
  table "single-end, Klebsiella, -t $threads" "$reads"
}

case_scaling() {
  kleb_data
  local fq=kleb_scaling_${scaling_reads}.fq
  if [ ! -s "$fq" ]; then
    dwgsim -N "$scaling_reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 13 kleb.fa kleb_sc >/dev/null 2>&1
    gzip -dc kleb_sc.bwa.read1.fastq.gz >"$fq"
  fi
  params kleb.par 50000000
  : >times.txt
  : >accuracy.txt
  for r in $(seq "$rounds"); do
    rm -f tw1.out twn.out  # no run pays for deleting the previous round's output
    timed "tarnwick2_t1" "$r" "$bin" -t 1 kleb.par kleb.fa "$fq" tw1.out
    timed "tarnwick2_t$threads" "$r" "$bin" -t "$threads" kleb.par kleb.fa "$fq" twn.out
  done
  cmp -s tw1.out twn.out || { echo "outputs of -t 1 and -t $threads differ"; exit 1; }
  table "speed-up from -t 1 to -t $threads" "$scaling_reads"
}

case_paired() {
  kleb_data
  local r1=kleb_pairs_${pairs}_1.fq r2=kleb_pairs_${pairs}_2.fq
  if [ ! -s "$r1" ]; then
    dwgsim -N "$pairs" -1 100 -2 100 -d 300 -s 30 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 11 kleb.fa kleb_pairs >/dev/null 2>&1
    gzip -dc kleb_pairs.bwa.read1.fastq.gz >"$r1"
    gzip -dc kleb_pairs.bwa.read2.fastq.gz >"$r2"
  fi
  paired_params pairs.par
  : >times.txt
  : >accuracy.txt
  for r in $(seq "$rounds"); do
    rm -f twp.out mmp.sam bwap.sam  # no run pays for deleting the previous round's output
    timed tarnwick2 "$r" "$bin" -t "$threads" pairs.par -p kleb.fa "$r1" "$r2" twp.out
    timed minimap2 "$r" sh -c "exec minimap2 -ax sr -t $threads kleb.mmi $r1 $r2 > mmp.sam"
    timed bwa "$r" sh -c "exec bwa mem -t $threads kleb.fa $r1 $r2 > bwap.sam"
  done
  accuracy tarnwick2 tarnwick twp.out "$pairs" paired
  accuracy minimap2 sam mmp.sam "$pairs" paired
  accuracy bwa sam bwap.sam "$pairs" paired
  table "paired 2 x 100 bp, Klebsiella, -t $threads (reads = 2 x pairs)" "$((2 * pairs))"
}

case_genome200() {
  [ -s g200.fa ] || "$sim" genome g200.fa 200000000 4 11 >/dev/null
  [ -s g20.fa ] || "$sim" genome g20.fa 20000000 4 12 >/dev/null
  [ -s g200.fq ] || "$sim" reads g200.fa g200.fq 200000 100 5 0.01 >/dev/null
  [ -s g20.fq ] || "$sim" reads g20.fa g20.fq 200000 100 5 0.01 >/dev/null
  [ -s g200.fa.bwt ] || bwa index g200.fa 2>/dev/null
  [ -s g20.fa.bwt ] || bwa index g20.fa 2>/dev/null
  params b50.par 50000000
  params b10.par 10000000
  : >times.txt
  : >accuracy.txt
  for r in $(seq "$rounds"); do
    rm -f g200_b50.sam g200_b10.sam g200_bwa.sam g20_b50.sam g20_bwa.sam  # no run pays for deleting the previous round's output
    timed tw_200Mb_b50 "$r" "$bin" -t "$threads" --sam b50.par g200.fa g200.fq g200_b50.sam
    timed tw_200Mb_b10 "$r" "$bin" -t "$threads" --sam b10.par g200.fa g200.fq g200_b10.sam
    timed bwa "$r" sh -c "exec bwa mem -t $threads g200.fa g200.fq > g200_bwa.sam"
    timed tw_20Mb_b50 "$r" "$bin" -t "$threads" --sam b50.par g20.fa g20.fq g20_b50.sam
    timed bwa_20Mb "$r" sh -c "exec bwa mem -t $threads g20.fa g20.fq > g20_bwa.sam"
  done
  accuracy tw_200Mb_b50 sam g200_b50.sam 200000
  accuracy tw_200Mb_b10 sam g200_b10.sam 200000
  accuracy bwa sam g200_bwa.sam 200000
  accuracy tw_20Mb_b50 sam g20_b50.sam 200000
  accuracy bwa_20Mb sam g20_bwa.sam 200000
  table "generated genomes (200 Mb, 20 Mb), SAM, -t $threads" 200000
}

case_sam() {
  [ -s kleb.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" >kleb.fa
  local fq=kleb_sam_${sam_reads}.fq
  if [ ! -s "$fq" ]; then
    dwgsim -N "$sam_reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 17 kleb.fa kleb_samr >/dev/null 2>&1
    gzip -dc kleb_samr.bwa.read1.fastq.gz >"$fq"
  fi
  params kleb.par 50000000
  : >times.txt
  : >accuracy.txt
  for r in $(seq "$rounds"); do
    for t in 1 "$threads"; do
      rm -f tws.out tws.sam  # no run pays for deleting the previous run's output
      timed "text_t$t" "$r" "$bin" -t "$t" kleb.par kleb.fa "$fq" tws.out
      timed "sam_t$t" "$r" "$bin" -t "$t" --sam kleb.par kleb.fa "$fq" tws.sam
    done
  done
  table "text against SAM output" "$sam_reads"
  # CPU seconds = wall x CPU % / 100, per run; the ratios are of the medians.
  python3 - "$threads" <<'PY'
import statistics, sys
runs = {}
for line in open('times.txt'):
    name, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((float(wall), float(wall) * float(cpu) / 100))
for t in ('1', sys.argv[1]):
    text, sam = runs[f'text_t{t}'], runs[f'sam_t{t}']
    wall = statistics.median(w for w, _ in sam) / statistics.median(w for w, _ in text)
    cpu = statistics.median(c for _, c in sam) / statistics.median(c for _, c in text)
    print(f'SAM over text, -t {t}: wall x {wall:.3f} ({100 * (wall - 1):+.1f} %), CPU x {cpu:.3f} ({100 * (cpu - 1):+.1f} %)')
PY
}

# cpu_table TITLE READ_COUNT BASE: per run name the medians of wall, CPU seconds (wall x CPU %),
# busy cores (CPU % / 100) and peak RSS, reads/s and the wall ratio to BASE (the peer).
cpu_table() {
  python3 - "$1" "$2" "$3" <<'PY'
import statistics, sys
title, count, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs = {}
for line in open('times.txt'):
    name, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((float(wall), float(wall) * float(cpu) / 100, float(cpu) / 100, int(rss)))
print(f'## {title}: {count} reads, {len(next(iter(runs.values())))} rounds (medians)')
print(f"{'run':<18}{'reads/s':>11}{'wall s':>9}{'x ' + base:>16}{'CPU s':>9}{'busy cores':>12}{'peak MB':>9}")
med = {n: tuple(statistics.median(v[i] for v in r) for i in range(3)) + (max(v[3] for v in r),)
       for n, r in runs.items()}
for n, (wall, cpu, busy, rss) in med.items():
    ratio = f'{med[base][0] / wall:.2f}' if base in med else '-'
    print(f'{n:<18}{count / wall:>11.0f}{wall:>9.2f}{ratio:>16}{cpu:>9.1f}{busy:>12.2f}{rss / 1024:>9.0f}')
PY
}

case_cores() {
  [ -s kleb.fa ] || xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" >kleb.fa
  local strobealign=${STROBEALIGN:-$top/../shared/peers/strobealign}
  [ -x "$strobealign" ] || { echo "cores: needs strobealign (STROBEALIGN, default ../shared/peers/strobealign)"; exit 1; }
  local fq=kleb_cores_${cores_reads}.fq
  if [ ! -s "$fq" ]; then
    dwgsim -N "$cores_reads" -1 100 -2 0 -e 0.01 -E 0.01 -r 0.001 -y 0 -z 19 kleb.fa kleb_cores >/dev/null 2>&1
    gzip -dc kleb_cores.bwa.read1.fastq.gz >"$fq"
  fi
  [ -s kleb.fa.r100.sti ] || "$strobealign" -r 100 --create-index -t "$threads" kleb.fa >/dev/null 2>&1
  : >times.txt
  for r in $(seq "$rounds"); do
    # No run pays for deleting an earlier output, and one SAM file of the size at a time is on disk.
    rm -f twc.sam sb.sam
    timed "tarnwick2_t$threads" "$r" "$bin" -q -t "$threads" --preset local --sam kleb.fa "$fq" twc.sam
    rm -f twc.sam
    timed strobealign "$r" sh -c "exec $strobealign --use-index -t $threads kleb.fa $fq > sb.sam"
  done
  rm -f twc.sam sb.sam
  cpu_table "single-end SAM, Klebsiella, -t $threads, beside strobealign" "$cores_reads" strobealign
  echo
  # The CPU time at THREADS over one thread's, for the same reads.
  local fq1=kleb_cores_first_${cores_t1_reads}.fq
  [ -s "$fq1" ] || head -n $((4 * cores_t1_reads)) "$fq" >"$fq1"
  : >times.txt
  for r in $(seq "$rounds"); do
    for t in 1 "$threads"; do
      rm -f twc1.sam twc1.out
      timed "sam_t$t" "$r" "$bin" -q -t "$t" --preset local --sam kleb.fa "$fq1" twc1.sam
      timed "text_t$t" "$r" "$bin" -q -t "$t" --preset local kleb.fa "$fq1" twc1.out
    done
  done
  cpu_table "-t 1 and -t $threads on the same reads" "$cores_t1_reads" "sam_t1"
  python3 - "$threads" <<'PY'
import statistics, sys
runs = {}
for line in open('times.txt'):
    name, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append(float(wall) * float(cpu) / 100)
t = sys.argv[1]
for kind in ('sam', 'text'):
    ratio = statistics.median(runs[f'{kind}_t{t}']) / statistics.median(runs[f'{kind}_t1'])
    print(f'{kind}: CPU seconds at -t {t} over -t 1: x {ratio:.3f}')
PY
}

for c in "${cases[@]}"; do
  "case_$c"
  echo
done
