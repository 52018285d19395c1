#!/usr/bin/env bash
# The example job: start-up of Tarnwick2 on the example parameter file. The mapping stages are not
# part of this build yet, so the run stops after start-up (exit status 2) and says so.
set -uo pipefail
bin=${1:-build/Tarnwick2}
here=$(dirname "$0")
out=${OUT_DIR:-out/example}
mkdir -p "$out"
"$bin" "$here/local_100bp.par" "$here/data/example_ref.fa" "$here/data/example_reads.fq" "$out/example.out"
status=$?
echo "example job finished with exit status $status (2: start-up only, mapping not built yet)"
