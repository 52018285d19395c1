#!/usr/bin/env bash
# The example job: a simulated 200 kb genome of two scaffolds and 20,000 simulated 100 bp Illumina
# reads (1% errors), mapped with the local-alignment example parameters.
#   examples/example_job.sh [BUILD_DIR]      (default build; output in out/example)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=${OUT_DIR:-out/example}
mkdir -p "$out"
"$build/simulate_reads" genome "$out/example_ref.fa" 200000 2 1
"$build/simulate_reads" reads "$out/example_ref.fa" "$out/example_reads.fq" 20000 100 7 0.01
"$build/Tarnwick2" "$here/local_100bp.par" "$out/example_ref.fa" "$out/example_reads.fq" "$out/example.out"
echo
echo "Hits:            $out/example.out"
echo "Reads not mapped: $out/example.out_notmapped.fa"
