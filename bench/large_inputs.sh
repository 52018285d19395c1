#!/usr/bin/env bash
# Large inputs, each run to completion: long reads (500 and 10,000 characters: the batch sizing
# rules for reads longer than 200 and 700), one 50 Mb scaffold read in small reference batches,
# 1,000,000 reads in one batch, and keys of 13 letters. Prints one line per case: the exit status,
# wall time, peak RSS, the aligned counts, and the sizes that explain the memory.
#
#   bench/large_inputs.sh [THREADS] [CASE...]      (default: all cores, every case)
#   cases: long500 long10k scaffold50m reads1m key13
#
# Data are generated with tools/simulate_reads (fixed seeds) under out/large (kept between runs).
# Needs /usr/bin/time (Debian package time).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-$(nproc)}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(long500 long10k scaffold50m reads1m key13)
work=${BENCH_DIR:-$top/out/large}
mkdir -p "$work"
cd "$work"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)"; exit 1; }

bash "$top/scripts/configure.sh" "$top/build-large" -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build-large" --target Tarnwick2 simulate_reads >/dev/null
bin=$top/build-large/Tarnwick2
sim=$top/build-large/simulate_reads

# params FILE KEY_LENGTH SCAFFOLD_BATCH READS_PER_BATCH: a local-alignment parameter file
# (the example's scores: match 2, mismatch -3, gaps -5; band 16; one best hit).
params() {
  local values=("$2" 2 -3 -5 -5 5 16 1 100 "$3" "$4" 4 1 2 2 1 0.9 2 0 0 1 0 1)
  : >"$1"
  for i in "${!values[@]}"; do printf 'setting %d\n%s\n' $((i + 1)) "${values[$i]}" >>"$1"; done
}

genome() {  # genome NAME SIZE
  [ -s "$1.fa" ] || "$sim" genome "$1.fa" "$2" 1 11 >/dev/null
}
reads() {  # reads GENOME NAME COUNT LENGTH ERROR
  [ -s "$2.fq" ] || "$sim" reads "$1.fa" "$2.fq" "$3" "$4" 5 "$5" >/dev/null
}

printf '%-11s %6s %9s %11s  %-24s %s\n' case status wall_s peak_rss_MB aligned sizes
run_case() {  # run_case NAME GENOME READS PARAMS SIZES
  local name=$1 ref=$2.fa fq=$3.fq par=$4 sizes=$5
  local status=0
  /usr/bin/time -f "%e %M" -o "$name.time" "$bin" -t "$threads" "$par" "$ref" "$fq" "$name.out" \
    >"$name.log" 2>&1 || status=$?
  local wall rss aligned
  read -r wall rss <"$name.time"
  aligned=$(awk '/^\taligned: /{a += $2; n += $5} END {printf "%d/%d", a, n}' "$name.log")
  printf '%-11s %6s %9s %11d  %-24s %s\n' "$name" "$status" "$wall" $((rss / 1024)) "$aligned" "$sizes"
}

for c in "${cases[@]}"; do
  case $c in
    long500)
      genome g2m 2000000
      reads g2m r500 2000 500 0.002
      params long500.par 12 50000000 200000
      run_case long500 g2m r500 long500.par "2 Mb reference, 2,000 reads x 500, k 12 (table 4^12 x 4 B + 2M x 8 B)"
      ;;
    long10k)
      genome g2m 2000000
      reads g2m r10k 200 10000 0.0005
      params long10k.par 12 50000000 200000
      run_case long10k g2m r10k long10k.par "2 Mb reference, 200 reads x 10,000, k 12"
      ;;
    scaffold50m)
      genome g50m 50000000
      reads g50m r100k 100000 100 0.01
      params scaffold50m.par 12 1000000 200000
      run_case scaffold50m g50m r100k scaffold50m.par "one 50 Mb scaffold in 1 Mb batches, 100,000 reads x 100, k 12"
      ;;
    reads1m)
      genome g5m 5000000
      reads g5m r1m 1000000 100 0.01
      params reads1m.par 12 50000000 1000000
      run_case reads1m g5m r1m reads1m.par "5 Mb reference, 1,000,000 reads x 100 in one batch, k 12"
      ;;
    key13)
      genome g5m 5000000
      reads g5m r200k 200000 100 0.01
      params key13.par 13 50000000 200000
      run_case key13 g5m r200k key13.par "5 Mb reference, 200,000 reads x 100, k 13 (table 4^13 x 4 B + 5M x 8 B)"
      ;;
    *)
      echo "unknown case: $c"
      exit 2
      ;;
  esac
done
