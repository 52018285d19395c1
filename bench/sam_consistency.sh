#!/usr/bin/env bash
# Checks a SAM file against its reference: samtools calmd must find the same NM and MD on every
# mapped record, and Picard ValidateSamFile must report no errors.
#   bench/sam_consistency.sh FILE.sam REFERENCE.fa
# Needs samtools and picard-tools (scripts/ensure_deps.sh installs both).
set -euo pipefail
sam=$1
ref=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$ref.fai" ] || samtools faidx "$ref"
tags() {  # QNAME FLAG POS NM MD of every mapped record
  awk -F'\t' '!/^@/ && int($2 / 4) % 2 == 0 {
    nm = ""; md = "";
    for (i = 12; i <= NF; i++) { if ($i ~ /^NM:i:/) nm = $i; if ($i ~ /^MD:Z:/) md = $i }
    print $1, $2, $3, $4, nm, md }' "$1"
}
tags "$sam" > "$tmp/ours"
samtools calmd "$sam" "$ref" 2>/dev/null > "$tmp/calmd.sam"
tags "$tmp/calmd.sam" > "$tmp/calmd"
records=$(wc -l < "$tmp/ours")
differ=$(diff "$tmp/ours" "$tmp/calmd" | grep -c '^<' || true)
echo "calmd: $records mapped records, $differ with other NM or MD"
diff "$tmp/ours" "$tmp/calmd" | head -6 || true
picard_out=$(PicardCommandLine ValidateSamFile I="$sam" R="$ref" MODE=SUMMARY IGNORE=MISSING_READ_GROUP \
  IGNORE=RECORD_MISSING_READ_GROUP 2>/dev/null || true)
echo "$picard_out" | grep -v '^$' | head -20
[ "$differ" -eq 0 ] && ! echo "$picard_out" | grep -q '^ERROR'
