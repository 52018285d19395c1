#!/usr/bin/env bash
# The mapping workflow against the one of commit 5b1fe16 (temporary SAM, a sort job per shard, one
# merge, then index and flagstat), on one machine: READS (default 2,000,000) single-end 100 bp reads
# simulated from the Klebsiella genome of the shared data with tools/simulate_reads (fixed seed, gzip
# input), SHARD_READS (default 500,000) reads per shard, CORES (default 4) for Snakemake, THREADS
# (default 4) per mapping job, preset local; the same mapper binary for both.
#
#   bench/workflow_benchmark.sh [ROUNDS]       ROUNDS (default 3) alternating rounds, after a warm-up
#                                              of each; prints every run, the medians and the ratios
#   bench/workflow_benchmark.sh run now|before one run of one workflow (for an outside timer)
#
# Per run: wall, user + system CPU seconds of the whole Snakemake process tree (/usr/bin/time), and
# after the rounds the per-step seconds from the jobs' benchmark files of the last run of the current
# workflow, and its mapping time against the rest of its wall time. BUILD_DIR: a built tree with
# Tarnwick2 and simulate_reads (default build); BENCH_DIR: where the data and outputs go (default
# out/workflow_bench, kept between calls).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$top/build}" && pwd)
reads=${READS:-2000000}
shard_reads=${SHARD_READS:-500000}
cores=${CORES:-4}
threads=${THREADS:-4}
work=${BENCH_DIR:-$top/out/workflow_bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"

for tool in snakemake seqkit samtools; do
  command -v "$tool" >/dev/null || { echo "workflow_benchmark: $tool is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "workflow_benchmark: /usr/bin/time is not installed" >&2; exit 1; }

# Data and the workflow before, made once.
if [ ! -s kleb.fa ]; then
  xz -dc "$top/../shared/data/klebsiella_HS11286.fa.xz" > kleb.fa.part && mv kleb.fa.part kleb.fa
fi
if [ ! -s "reads_$reads.fq.gz" ]; then
  "$build/simulate_reads" reads kleb.fa "reads_$reads.fq" "$reads" 100 11 > /dev/null
  gzip -f "reads_$reads.fq"
fi
if [ ! -s before/workflow/Snakefile ]; then
  mkdir -p before/workflow
  git -C "$top" show 5b1fe16:workflow/Snakefile > before/workflow/Snakefile
  git -C "$top" show 5b1fe16:workflow/config.yaml > before/workflow/config.yaml
fi
# The mapper of both, copied so that a rebuild during the rounds changes neither (a single run takes
# the copy there is).
if [ "${1:-}" != run ] || [ ! -x mapper ]; then
  cp "$build/Tarnwick2" mapper.part && mv mapper.part mapper
fi

run() {  # run now|before: one run of that workflow into out_<which>, its log in <which>.log
  local which=$1 snakefile
  case $which in
    now) snakefile=$top/workflow/Snakefile ;;
    before) snakefile=$work/before/workflow/Snakefile ;;
    *) echo "workflow_benchmark: run now or run before" >&2; exit 2 ;;
  esac
  rm -rf "out_$which"
  snakemake -s "$snakefile" --cores "$cores" --config reference=kleb.fa r1="reads_$reads.fq.gz" preset=local \
    shard_reads="$shard_reads" outdir="out_$which" threads="$threads" tarnwick="$work/mapper" > "$which.log" 2>&1
}

if [ "${1:-}" = run ]; then
  run "${2:-}"
  exit
fi

rounds=${1:-3}
timed() {  # timed now|before: prints "wall cpu" of one run
  local figures
  figures=$( { /usr/bin/time -f "%e %U %S" bash "$top/bench/workflow_benchmark.sh" run "$1" 2>&1 >/dev/null; } | tail -n 1)
  echo "$figures" | awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

timed now > /dev/null
timed before > /dev/null
: > now.times
: > before.times
for round in $(seq "$rounds"); do
  timed now >> now.times
  timed before >> before.times
  echo "round $round: now $(tail -n 1 now.times), before $(tail -n 1 before.times) (wall s, CPU s)"
done
now_wall=$(cut -d' ' -f1 now.times | median)
before_wall=$(cut -d' ' -f1 before.times | median)
now_cpu=$(cut -d' ' -f2 now.times | median)
before_cpu=$(cut -d' ' -f2 before.times | median)
printf 'median wall: now %s s, before %s s, ratio %.3f\n' "$now_wall" "$before_wall" \
  "$(echo "$now_wall / $before_wall" | bc -l)"
printf 'median CPU:  now %s s, before %s s, ratio %.3f\n' "$now_cpu" "$before_cpu" \
  "$(echo "$now_cpu / $before_cpu" | bc -l)"
echo "steps of the last run of the current workflow (s):"
for file in out_now/benchmarks/*.tsv; do
  printf '  %-28s %s\n' "$(basename "$file" .tsv)" "$(awk -F '\t' 'NR == 2 { print $1 }' "$file")"
done
# The mapping itself (each job's mapper, as its log reports its wall time) against everything around
# it: the workflow's wall time less the mapping.
mapping=$(awk '/^  wall time/ { s += $3 } END { printf "%.2f", s }' out_now/logs/map_*.log)
last_wall=$(tail -n 1 now.times | cut -d' ' -f1)
printf 'last run of the current workflow: mapping %s s of %s s wall; the rest is %.2f x the mapping\n' \
  "$mapping" "$last_wall" "$(echo "($last_wall - $mapping) / $mapping" | bc -l)"
