#!/usr/bin/env bash
# The mapping workflow on the lambda pairs, split into 4 shards: the merged BAM equals one
# single-machine run, a deleted shard is redone alone, and a killed mapping job leaves no file that
# looks complete. Usage: test_workflow.sh MAPPER SOURCE_DIR SHARED_DATA_DIR
# Exits 77 (skipped) when the workflow's tools or the shared data are absent.
set -euo pipefail
mapper=$1 source=$2 data=$3
for tool in snakemake seqkit samtools; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -f "$data/lambda_reads_1.fq.gz" ] || { echo "skipped: $data is absent"; exit 77; }

work=$(mktemp -d -t tw_workflow.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The reads as they come (gzip); seqkit keeps the shards compressed and the mapper reads them so.
cp "$data/lambda_reads_1.fq.gz" r1.fq.gz
cp "$data/lambda_reads_2.fq.gz" r2.fq.gz
cp "$data/lambda_virus.fa" ref.fa
# The library's insert size is given to both, so that every shard judges pairs as the single run does.
insert=250,46

failures=0
check() {  # check NAME COMMAND...: one row of the table
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
run_workflow() {  # run_workflow LOG [extra config...]
  local log=$1; shift
  snakemake -s "$source/workflow/Snakefile" --cores 4 --config reference=ref.fa r1=r1.fq.gz r2=r2.fq.gz \
    preset=paired insert_size=$insert shard_reads=2500 outdir=out threads=2 tarnwick="$mapper" \
    rg='@RG\tID:lambda\tSM:lambda' "$@" > "$log" 2>&1
}
records() { samtools view "$1" | LC_ALL=C sort; }
header() { samtools view -H "$1" | grep -v '^@PG'; }
mapped_shards() {  # the shard of every map_shard job in a snakemake log
  awk '/^rule map_shard:/ { in_map = 1 } in_map && /wildcards: shard=/ { sub(/.*shard=/, ""); print; in_map = 0 }' "$1" |
    sort | tr '\n' ' '
}

# The single-machine run of the same reads, sorted, is the oracle.
"$mapper" --sam -t 2 -R '@RG\tID:lambda\tSM:lambda' --insert-size "$insert" --preset paired -p ref.fa r1.fq.gz r2.fq.gz single.sam \
  > single.log 2>&1
samtools sort -o single.bam single.sam 2>/dev/null
samtools flagstat single.bam > single_flagstat.txt

run_workflow first.log || { tail -30 first.log; exit 1; }
check "four shards, kept compressed" test "$(ls out/shards/*.bam | wc -l)" -eq 4 -a -f out/shards/reads/0004_2.fq.gz
check "merged BAM, index and report in place" test -s out/merged.bam -a -s out/merged.bam.bai -a -s out/flagstat.txt
check "samtools quickcheck" samtools quickcheck out/merged.bam
check "records equal the single run" cmp -s <(records out/merged.bam) <(records single.bam)
check "header equals the single run apart from @PG" cmp -s <(header out/merged.bam) <(header single.bam)
check "flagstat equals the single run" cmp -s out/flagstat.txt single_flagstat.txt

# A run that lost one shard (the merge and what follows it not yet made) redoes that shard alone.
before=$(stat -c '%Y.%y' out/shards/0001.bam out/shards/0003.bam out/shards/0004.bam)
rm out/shards/0002.bam out/merged.bam out/merged.bam.bai out/flagstat.txt
sleep 1
run_workflow rerun.log || { tail -30 rerun.log; exit 1; }
check "rerun maps only the deleted shard" test "$(mapped_shards rerun.log)" = "0002 "
check "finished shards untouched" test "$before" = "$(stat -c '%Y.%y' out/shards/0001.bam out/shards/0003.bam out/shards/0004.bam)"
check "records still equal after the rerun" cmp -s <(records out/merged.bam) <(records single.bam)

# A mapping job killed mid-way: no file of that shard that looks complete, and a rerun repairs it.
cat > killed_mapper.sh <<KILLED
#!/usr/bin/env bash
"$mapper" "\$@" &
pid=\$!
out="\${@: -1}"
for _ in \$(seq 100); do [ -s "\$out" ] && break; kill -0 \$pid 2>/dev/null || break; sleep 0.01; done
kill -KILL \$pid 2>/dev/null || true
wait \$pid || true
exit 137
KILLED
chmod +x killed_mapper.sh
rm out/shards/0003.bam out/merged.bam out/merged.bam.bai out/flagstat.txt
if run_workflow killed.log tarnwick="$work/killed_mapper.sh"; then killed_status=0; else killed_status=$?; fi
check "killed job fails the workflow" test "$killed_status" -ne 0
check "no complete-looking file of the killed shard" test ! -e out/shards/0003.sam -a ! -e out/shards/0003.bam -a ! -e out/merged.bam
run_workflow repaired.log || { tail -30 repaired.log; exit 1; }
check "rerun after the kill maps only that shard" test "$(mapped_shards repaired.log)" = "0003 "
check "records equal after the repair" cmp -s <(records out/merged.bam) <(records single.bam)

# Single-end reads: the same comparison with the first file alone.
"$mapper" --sam -t 2 --preset local ref.fa r1.fq.gz single_se.sam > single_se.log 2>&1
samtools sort -o single_se.bam single_se.sam 2>/dev/null
snakemake -s "$source/workflow/Snakefile" --cores 4 --config reference=ref.fa r1=r1.fq.gz preset=local \
  shard_reads=2500 outdir=out_se threads=2 tarnwick="$mapper" > single_end.log 2>&1 || { tail -30 single_end.log; exit 1; }
check "single-end: records equal the single run" cmp -s <(records out_se/merged.bam) <(records single_se.bam)

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all workflow checks passed"
