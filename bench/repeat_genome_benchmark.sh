#!/usr/bin/env bash
# Large repeat-rich genomes: Tarnwick2 beside minimap2 -x sr, strobealign and (1 Gb only, BWA=1)
# bwa mem on a genome made by tools/repeat_genome, single-end reads simulated from it with their
# truth in their names. Every index is built beforehand and timed on its own; each mapping run
# writes SAM into a file on all threads. Prints, per mapper: mapping wall time, peak RSS, correct
# share (start within 20 bp of the truth on the right strand), wrong records at MAPQ >= 20 as a
# share of all reads, and index build time, peak RSS and size.
#
#   bench/repeat_genome_benchmark.sh [SIZE] [READS] [THREADS]     (defaults: 1G, 1000000, all cores)
#
# SIZE as repeat_genome takes it (1G, 3.1G, 200M). Data and indexes stay under out/repeat_genome
# (BENCH_DIR) between runs. Every heavy step runs under the shared machine's benchmark lock
# (LOCK, a file for flock, when set; unset or empty: no lock), one step at a time.
# Tarnwick2 runs with --preset local (PRESET) and its index is built with the same settings for
# reads of 100 letters; STARTUP=1 also times a Tarnwick2 run on 1,000 reads (start-up with the
# index). Needs minimap2 and /usr/bin/time (Debian packages), strobealign from ../shared/peers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1G}
reads=${2:-1000000}
threads=${3:-$(nproc)}
preset=${PRESET:-local}
length=100
work=${BENCH_DIR:-$top/out/repeat_genome}
lock=${LOCK:-}
strobealign=${STROBEALIGN:-$top/../shared/peers/strobealign}
mkdir -p "$work"
cd "$work"

locked() {  # locked COMMAND...: under the benchmark lock when there is one
  if [ -n "$lock" ] && [ -e "$lock" ]; then flock "$lock" "$@"; else "$@"; fi
}
measure() {  # measure NAME COMMAND...: wall seconds and peak RSS (KB) into NAME.time
  local name=$1
  shift
  locked /usr/bin/time -f "%e %M" -o "$name.time" "$@"
}

bash "$top/scripts/configure.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" --target Tarnwick2 repeat_genome simulate_reads -j 8 >/dev/null
bin=$top/build-bench/Tarnwick2

genome=genome_$size.fa
reads_fq=reads_${size}_${reads}_$length.fq
[ -s "$genome" ] || locked "$top/build-bench/repeat_genome" "$genome" "$size" --seed 1
[ -s "$reads_fq" ] || locked "$top/build-bench/simulate_reads" reads "$genome" "$reads_fq" "$reads" "$length" 11 0.01

# Indexes, each timed as it is built (kept for later runs; remove them to time them again).
[ -s "$genome.twi" ] || measure index_tarnwick "$bin" -t "$threads" --preset "$preset" index --read-length "$length" "$genome" -o "$genome.twi"
[ -s "$genome.mmi" ] || measure index_minimap2 minimap2 -x sr -t "$threads" -d "$genome.mmi" "$genome"
if [ -x "$strobealign" ] && [ ! -s "$genome.r$length.sti" ]; then
  measure index_strobealign "$strobealign" -r "$length" --create-index -t "$threads" "$genome" || true
fi
if [ "${BWA:-0}" = 1 ] && [ ! -s "$genome.bwt" ]; then measure index_bwa bwa index "$genome"; fi

# Mapping, SAM into a file.
measure map_tarnwick "$bin" -q -t "$threads" --sam --preset "$preset" "$genome" "$reads_fq" tarnwick.sam
measure map_minimap2 sh -c "exec minimap2 -ax sr -t $threads '$genome.mmi' '$reads_fq' > minimap2.sam 2>minimap2.log"
if [ -s "$genome.r$length.sti" ]; then
  measure map_strobealign sh -c "exec '$strobealign' --use-index -t $threads '$genome' '$reads_fq' > strobealign.sam 2>strobealign.log" || true
fi
if [ -s "$genome.bwt" ]; then measure map_bwa sh -c "exec bwa mem -t $threads '$genome' '$reads_fq' > bwa.sam 2>bwa.log"; fi
if [ "${STARTUP:-0}" = 1 ]; then
  head -n 4000 "$reads_fq" > startup.fq
  measure startup_tarnwick "$bin" -q -t "$threads" --sam --preset "$preset" "$genome" startup.fq startup.sam
fi

sizeof() { [ -e "$1" ] && du -bc "$@" 2>/dev/null | tail -1 | cut -f1 || echo 0; }
printf '| mapper | wall s | peak RSS GB | correct %% | wrong at MAPQ>=20 %% | index build s | index RSS GB | index GB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row() {  # row NAME SAM INDEX_FILES...
  local name=$1 sam=$2
  shift 2
  [ -s "map_$name.time" ] && [ -s "$sam" ] || return 0
  read -r wall rss < "map_$name.time"
  local iw="-" irss="-"
  [ -s "index_$name.time" ] && read -r iw irss < "index_$name.time"
  local stats
  stats=$(python3 "$top/bench/sam_truth_stats.py" "$sam")
  awk -v n="$name" -v w="$wall" -v m="$rss" -v s="$stats" -v iw="$iw" -v ir="$irss" -v isz="$(sizeof "$@")" 'BEGIN {
    split(s, f, " ");
    printf "| %s | %.1f | %.2f | %s | %s | %s | %s | %.2f |\n", n, w, m / 1048576, f[1], f[2], iw,
           (ir == "-" ? "-" : sprintf("%.2f", ir / 1048576)), isz / 1e9 }'
}
row tarnwick tarnwick.sam "$genome.twi"
row minimap2 minimap2.sam "$genome.mmi"
row strobealign strobealign.sam "$genome.r$length.sti"
row bwa bwa.sam "$genome".{amb,ann,bwt,pac,sa}
if [ -s startup_tarnwick.time ]; then
  read -r wall rss < startup_tarnwick.time
  echo "Tarnwick2 with the index, 1,000 reads: ${wall} s wall, $((rss / 1024)) MB peak RSS"
fi
