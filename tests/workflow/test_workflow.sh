#!/usr/bin/env bash
# The mapping workflow on the lambda pairs, in shards: the merged BAM equals one single-machine run;
# a changed setting reruns every shard, an unchanged one nothing; a deleted or damaged shard is
# mapped again alone; a killed mapping job or a failed merge leaves nothing that looks complete; a bad
# config fails before any job; 100 shards merge under a limit of 64 open files; a sample sheet gives
# one merged BAM per sample with its read group; an output folder may hold a space.
# Usage: test_workflow.sh MAPPER SOURCE_DIR DATA_DIR
# DATA_DIR holds lambda_virus.fa and lambda_reads_{1,2}.fq.gz, or is the examples folder of the
# Debian package bowtie2-examples. Exits 77 (skipped) when the workflow's tools are absent.
set -euo pipefail
mapper=$1 source=$2 data=$3
for tool in snakemake seqkit samtools; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d -t tw_workflow.XXXXXX)
trap '[ -n "${TW_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"
# The reads as they come (gzip); seqkit keeps the shards compressed and the mapper reads them so.
if [ -f "$data/lambda_reads_1.fq.gz" ]; then
  cp "$data/lambda_reads_1.fq.gz" r1.fq.gz
  cp "$data/lambda_reads_2.fq.gz" r2.fq.gz
  cp "$data/lambda_virus.fa" ref.fa
else
  cp "$data/reads/reads_1.fq.gz" r1.fq.gz
  cp "$data/reads/reads_2.fq.gz" r2.fq.gz
  gzip -dc "$data/reference/lambda_virus.fa.gz" > ref.fa
fi
# The library's insert size is given to both, so that every shard judges pairs as the single run does.
insert=250,46

failures=0
check() {  # check NAME COMMAND...: one row of the table
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
workflow() {  # workflow LOG [snakemake arguments and config...]
  local log=$1; shift
  snakemake -s "$source/workflow/Snakefile" --cores 4 "$@" > "$log" 2>&1
}
paired_config=(reference=ref.fa r1=r1.fq.gz r2=r2.fq.gz insert_size=$insert shard_reads=2500 outdir=out threads=2
               tarnwick="$mapper" keep_shards=true index=true rg='@RG\tID:lambda\tSM:lambda')
run_paired() {  # run_paired LOG [config...]: the paired run of the table with some settings changed
  local log=$1; shift
  workflow "$log" --config "${paired_config[@]}" preset=paired "$@"
}
plan_paired() {  # plan_paired LOG [config...]: the same as a dry run
  local log=$1; shift
  workflow "$log" -n --config "${paired_config[@]}" preset=paired "$@"
}
records() { samtools view "$1" | LC_ALL=C sort; }
header() { samtools view -H "$1" | grep -v '^@PG'; }
mapped_shards() {  # the shard of every map_shard job in a snakemake log
  awk '/^rule map_shard:/ { in_map = 1 } in_map && /wildcards: .*shard=/ { sub(/.*shard=/, ""); print; in_map = 0 }' "$1" |
    sort | tr '\n' ' '
}
planned_maps() {  # planned_maps LOG: how many map_shard jobs a dry run plans
  awk '$1 == "map_shard" { print $2; found = 1; exit } END { if (!found) print 0 }' "$1"
}
no_work_files() { test -z "$(find "$1" -name '*.part*' -o -name '*.sorting*' | head -n 1)"; }

# The single-machine run of the same reads, sorted, is the oracle.
"$mapper" --sam -t 2 -R '@RG\tID:lambda\tSM:lambda' --insert-size "$insert" --stats single.json --preset paired \
  -p ref.fa r1.fq.gz r2.fq.gz single.sam > single.log 2>&1
samtools sort -o single.bam single.sam 2>/dev/null
samtools flagstat single.bam > single_flagstat.txt

run_paired first.log || { tail -30 first.log; exit 1; }
check "four shards, kept compressed" test "$(ls out/shards/*.bam | wc -l)" -eq 4 -a -f out/shards/reads/0004_2.fq.gz
check "merged BAM, index and reports in place" \
  test -s out/merged.bam -a -s out/merged.bam.bai -a -s out/flagstat.txt -a -s out/samtools_stats.txt -a -s out/tarnwick2_mqc.json
check "samtools quickcheck" samtools quickcheck out/merged.bam
check "records equal the single run" cmp -s <(records out/merged.bam) <(records single.bam)
check "header equals the single run apart from @PG" cmp -s <(header out/merged.bam) <(header single.bam)
check "flagstat equals the single run" cmp -s out/flagstat.txt single_flagstat.txt
samtools index single.bam
check "the merged index is a BAI that counts as the single run's" \
  test "$(head -c 3 out/merged.bam.bai)" = BAI -a "$(samtools idxstats out/merged.bam)" = "$(samtools idxstats single.bam)"
count() { grep -o "\"$1\": [0-9]*" "$2" | head -n 1; }
check "MultiQC summary has the single run's counts" \
  test "$(count reads out/tarnwick2_mqc.json) $(count mapped out/tarnwick2_mqc.json)" = "$(count reads single.json) $(count mapped single.json)"
check "every shard maps the saved index built once" \
  test "$(grep -l 'Reference index: .*reference.twi' out/logs/map_*.log | wc -l)" -eq 4 -a -s out/reference.twi
check "a log and a benchmark for every job" test -e out/logs/flagstat.log -a -s out/benchmarks/map_0001.tsv -a -s out/benchmarks/merge.tsv
check "samtools stats of the merged BAM as it was written" \
  test "$(grep -m1 '^SN.*raw total sequences' out/samtools_stats.txt | cut -f3)" -eq "$(samtools view -c -F 0x900 out/merged.bam)"

# The split: shards.txt counts every shard's reads as its files hold them; the split reads gzip the
# same with igzip as without it (seqkit's own reader); a cut gzip input fails the split either way.
split_script=$source/workflow/scripts/split_reads.py
listed_counts() { awk -F '\t' '{ print $1, $2 }' "$1"; }
file_counts() {  # file_counts DIR: "NNNN reads" of every first-mate shard file in DIR
  for file in "$1"/*_1.*; do
    echo "$(basename "$file" | cut -d_ -f1) $(seqkit stats -T "$file" | awk -F '\t' 'NR == 2 { print $4 }')"
  done
}
check "shards.txt counts the reads of every shard" cmp -s <(listed_counts out/shards.txt) <(file_counts out/shards/reads)
mkdir -p no_igzip
ln -s "$(command -v seqkit)" no_igzip/seqkit
python=$(python3 -c "import sys; print(sys.executable)")
split_without_igzip() {  # split_without_igzip NAME READS...: the split with only seqkit on PATH
  local name=$1; shift
  PATH="$work/no_igzip" "$python" "$split_script" 2500 2 "$name.part" "$name" "$name.txt" "$name.log" "$@"
}
split_without_igzip plain_split r1.fq.gz r2.fq.gz
same_shards() {  # same_shards DIR LISTING: the same listing and records as the workflow's split
  cmp -s "$2" out/shards.txt && for file in out/shards/reads/*; do
    cmp -s <(gzip -dc "$file") <(gzip -dc "$1/$(basename "$file")") || return 1
  done
}
check "split without igzip: the same shards" same_shards plain_split plain_split.txt
# Cut early (within the records the split looks at first) and late (after them), single-end.
head -c 300000 r1.fq.gz > cut_early.fq.gz
gzip -dc r1.fq.gz r2.fq.gz | gzip -c > long.fq.gz
head -c $(( $(stat -c %s long.fq.gz) * 4 / 5 )) long.fq.gz > cut_late.fq.gz
cut_split_fails() {  # cut_split_fails with|without INPUT: the split of a cut input fails and lists nothing
  local name=cut_$1_${2%%.*} status=0
  if [ "$1" = with ]; then
    "$python" "$split_script" 2500 2 "$name.part" "$name" "$name.txt" "$name.log" "$2" 2>/dev/null || status=$?
  else
    split_without_igzip "$name" "$2" 2>/dev/null || status=$?
  fi
  test "$status" -ne 0 -a ! -e "$name.txt" -a ! -e "$name"
}
for input in cut_early.fq.gz cut_late.fq.gz; do
  for way in with without; do
    check "a gzip input $input fails the split ($way igzip)" cut_split_fails "$way" "$input"
  done
done
check "the whole of that input splits" "$python" "$split_script" 2500 2 long.part long long.txt long.log long.fq.gz

# Inputs of every layout split into the same records: four-line FASTQ plain (cut by lines, plain
# shards), FASTQ whose records wrap (seqkit), FASTQ that wraps only after its first 10,000 records
# (cut by lines, then again by seqkit), FASTA.
gzip -dc r1.fq.gz > plain.fq
wrap() { awk 'NR % 4 == 2 || NR % 4 == 0 { print substr($0, 1, 40); print substr($0, 41); next } { print }'; }
wrap < plain.fq > wrapped.fq
{ cat plain.fq; gzip -dc r2.fq.gz | wrap; } > late_wrapped.fq
seqkit fq2fa plain.fq -o reads.fa 2>/dev/null
split_layout() {  # split_layout INPUT: the shards hold the input's records, counted right
  local name=layout_${1%%.*}
  "$python" "$split_script" 3000 2 "$name.part" "$name" "$name.txt" "$name.log" "$1" &&
    test "$(awk '{ n += $2 } END { print n }' "$name.txt")" -eq "$(seqkit stats -T "$1" | awk -F '\t' 'NR == 2 { print $4 }')" &&
    cmp -s <(awk '{ print $3 }' "$name.txt" | sed "s|^|$name/|" | xargs seqkit fx2tab) <(seqkit fx2tab "$1") &&
    cmp -s <(listed_counts "$name.txt") <(file_counts "$name")
}
for layout in plain.fq wrapped.fq late_wrapped.fq reads.fa; do
  check "split of $layout: its records, counted" split_layout "$layout"
done
check "four-line FASTQ is cut by lines, into plain shards of a plain input" \
  test -s layout_plain/0001_1.fq -a -n "$(grep -l 'counting lines' layout_plain.log)"
check "FASTQ wrapping after 10,000 records is split again by seqkit" grep -q 'split again with seqkit' layout_late_wrapped.log

# Settings: the same config plans nothing; a changed preset, parameter file, read group or extra
# option plans every shard again.
plan_paired same.log
check "unchanged settings: nothing to be done" grep -q "Nothing to be done" same.log
plan_paired preset.log preset=local
check "changed preset reruns every shard" test "$(planned_maps preset.log)" -eq 4
plan_paired rg.log rg='@RG\tID:other\tSM:lambda'
check "changed read group reruns every shard" test "$(planned_maps rg.log)" -eq 4
plan_paired extra.log extra='--set max_n=3'
check "changed extra option reruns every shard" test "$(planned_maps extra.log)" -eq 4
"$mapper" --preset paired --write-parameters p.par > /dev/null 2>&1
workflow parameters_run.log --config "${paired_config[@]}" outdir=out_parameters parameters=p.par ||
  { tail -30 parameters_run.log; exit 1; }
workflow parameters.log -n --config "${paired_config[@]}" outdir=out_parameters parameters=p.par
# min_score is the value of the ninth setting: line 18 of the file.
sed -i '18s/.*/200/' p.par
workflow edited.log -n --config "${paired_config[@]}" outdir=out_parameters parameters=p.par
check "unchanged parameter file: nothing to be done" grep -q "Nothing to be done" parameters.log
check "edited parameter file reruns every shard" test "$(planned_maps edited.log)" -eq 4
rm -rf out_parameters

# A run that lost one shard (the merge and what follows it not yet made) redoes that shard alone.
before=$(stat -c '%Y.%y' out/shards/0001.bam out/shards/0003.bam out/shards/0004.bam)
rm out/shards/0002.bam out/merged.bam out/merged.bam.bai out/flagstat.txt
sleep 1
run_paired rerun.log || { tail -30 rerun.log; exit 1; }
check "rerun maps only the deleted shard" test "$(mapped_shards rerun.log)" = "0002 "
check "finished shards untouched" test "$before" = "$(stat -c '%Y.%y' out/shards/0001.bam out/shards/0003.bam out/shards/0004.bam)"
check "records still equal after the rerun" cmp -s <(records out/merged.bam) <(records single.bam)

# A shard cut after it was mapped (at a block boundary, as a full disk or a bad copy leaves it) is
# mapped again, never merged: here the merge has yet to be made (a merge that failed, say).
truncate -s $(( $(stat -c %s out/shards/0003.bam) - 28 )) out/shards/0003.bam
rm out/merged.bam
run_paired damaged.log || { tail -30 damaged.log; exit 1; }
check "damaged shard is mapped again alone" test "$(mapped_shards damaged.log)" = "0003 "
check "records equal after the damaged shard" cmp -s <(records out/merged.bam) <(records single.bam)

# A mapping job killed mid-way: no file of that shard that looks complete, and a rerun repairs it
# and removes what the killed job left.
cat > killed_mapper.sh <<KILLED
#!/usr/bin/env bash
[ "\$1" = --version ] || [ "\$1" = --help ] && exec "$mapper" "\$@"
"$mapper" "\$@" &
pid=\$!
kill -KILL \$pid 2>/dev/null || true
wait \$pid || true
exit 137
KILLED
chmod +x killed_mapper.sh
rm out/shards/0001.bam out/merged.bam
if run_paired killed.log tarnwick="$work/killed_mapper.sh"; then killed_status=0; else killed_status=$?; fi
check "killed job fails the workflow" test "$killed_status" -ne 0
check "no complete-looking file of the killed shard" test ! -e out/shards/0001.bam -a ! -e out/merged.bam
run_paired repaired.log || { tail -30 repaired.log; exit 1; }
check "rerun after the kill maps only that shard" test "$(mapped_shards repaired.log)" = "0001 "
check "records equal after the repair" cmp -s <(records out/merged.bam) <(records single.bam)
check "no work files left behind" no_work_files out

# A mapping job whose SAM lost a record fails its shard: the sorted BAM holds one primary record too
# few for the reads the split counted, and it is not kept.
cat > losing_mapper.sh <<LOSING
#!/usr/bin/env bash
[ "\$1" = --version ] || [ "\$1" = --help ] && exec "$mapper" "\$@"
"$mapper" "\$@" | awk '!/^@/ && !dropped { dropped = 1; next } { print }'
LOSING
chmod +x losing_mapper.sh
rm out/shards/0002.bam out/merged.bam
if run_paired losing.log tarnwick="$work/losing_mapper.sh"; then losing_status=0; else losing_status=$?; fi
check "a shard with a lost record fails the workflow" test "$losing_status" -ne 0 -a ! -e out/shards/0002.bam
check "the lost record is named" grep -q "shard 0002: 4999 primary records for 5000 reads" out/logs/*.log losing.log
run_paired relost.log || { tail -30 relost.log; exit 1; }
check "records equal after the lost record" cmp -s <(records out/merged.bam) <(records single.bam)

# A failed merge, or a failed report of the merge's stream, leaves neither the old index nor the old
# reports beside the missing BAM.
for failing in merge stats; do
  mkdir -p "failing_$failing"
  cat > "failing_$failing/samtools" <<FAILING
#!/usr/bin/env bash
[ "\$1" = $failing ] && exit 1
exec "$(command -v samtools)" "\$@"
FAILING
  chmod +x "failing_$failing/samtools"
  rm -f out/shards/0004.bam out/merged.bam
  if PATH="$work/failing_$failing:$PATH" run_paired "failed_$failing.log"; then merge_status=0; else merge_status=$?; fi
  check "failed $failing fails the workflow" test "$merge_status" -ne 0
  check "no BAM, index or report beside a failed $failing" \
    test ! -e out/merged.bam -a ! -e out/merged.bam.bai -a ! -e out/flagstat.txt -a ! -e out/samtools_stats.txt
  check "no work file of the failed $failing" test -z "$(find out -maxdepth 1 -name '*.part*')"
done

# A bad config fails at once, before any job runs.
for bad in "preset=paird" "reference=missing.fa" "r2=missing_2.fq" "shard_reads=0" "insert_size=wide"; do
  if workflow bad.log --config "${paired_config[@]}" preset=paired outdir=out_bad "$bad"; then status=0; else status=$?; fi
  check "bad config $bad fails before any job" test "$status" -ne 0 -a ! -e out_bad
done
workflow bad_preset.log --config "${paired_config[@]}" preset=paird outdir=out_bad || true
check "an unknown preset is named with the presets" grep -q "'paird' is not a preset .*presets: local" bad_preset.log

# Single-end reads into a folder with a space: 100 shards, merged in groups under 64 open files.
"$mapper" --sam -t 2 --preset local ref.fa r1.fq.gz single_se.sam > single_se.log 2>&1
samtools sort -o single_se.bam single_se.sam 2>/dev/null
if (ulimit -n 64; workflow single_end.log --config reference=ref.fa r1=r1.fq.gz preset=local shard_reads=100 \
      outdir="out se" threads=1 tarnwick="$mapper"); then se_status=0; else se_status=$?; fi
[ "$se_status" -eq 0 ] || tail -30 single_end.log
check "single-end: 100 shards under 64 open files merge" test "$se_status" -eq 0 -a "$(wc -l < "out se/shards.txt")" -eq 100
check "single-end: records equal the single run" cmp -s <(records "out se/merged.bam") <(records single_se.bam)
check "single-end: the shards are removed after the merge" test ! -e "out se/shards/0001.bam" -a ! -e "out se/shards/reads"
check "single-end: no index for a small reference by default" test ! -e "out se/reference.twi"

# A sample sheet: one merged BAM per sample, each with its own read group.
seqkit range -r 1:3000 r1.fq.gz -o a_1.fq.gz; seqkit range -r 1:3000 r2.fq.gz -o a_2.fq.gz
seqkit range -r 3001:5000 r1.fq.gz -o b_1.fq.gz; seqkit range -r 3001:5000 r2.fq.gz -o b_2.fq.gz
printf 'sample\tr1\tr2\tinsert_size\nA\ta_1.fq.gz\ta_2.fq.gz\t%s\nB\tb_1.fq.gz\tb_2.fq.gz\n' "$insert" > samples.tsv
workflow sheet.log --config reference=ref.fa samples=samples.tsv preset=paired shard_reads=1000 outdir=out_sheet \
  threads=2 tarnwick="$mapper" || { tail -30 sheet.log; exit 1; }
check "sample A: its reads, its read group" \
  test "$(samtools view -c -F 0x900 out_sheet/A/merged.bam)" -eq 6000 -a "$(samtools view out_sheet/A/merged.bam | grep -vc 'RG:Z:A')" -eq 0
check "sample B: its reads, its read group" \
  test "$(samtools view -c -F 0x900 out_sheet/B/merged.bam)" -eq 4000 -a "$(samtools view -H out_sheet/B/merged.bam | grep -c '^@RG.*ID:B')" -eq 1
check "sample B without an insert size: one estimate for its shards" grep -Eq '^[0-9.]+,[0-9.]+$' out_sheet/B/insert_size.txt

# GPU nodes: jobs side by side each claim a device of their own; a device the scheduler gave is kept.
claim="$source/workflow/scripts/claim_gpu.sh"
mkdir -p gpu_tmp
printf '#!/bin/sh\necho "$@" > first.txt.part\nmv first.txt.part first.txt\nsleep 3\n' > holder.sh
chmod +x holder.sh
TMPDIR="$work/gpu_tmp" "$claim" 2 ./holder.sh &
holder=$!
# The holder has its device once it has written its arguments (it holds the flock from then on).
for _ in $(seq 200); do [ -s first.txt ] && break; sleep 0.05; done
TMPDIR="$work/gpu_tmp" "$claim" 2 echo > second.txt
if TMPDIR="$work/gpu_tmp" "$claim" 1 echo > third.txt 2>&1; then third=0; else third=$?; fi
wait "$holder"
check "GPU: the first job claims device 0" grep -qx -- "--set gpu_id=0" first.txt
check "GPU: a job beside it claims device 1" grep -qx -- "--set gpu_id=1" second.txt
check "GPU: no free device is an error" test "$third" -ne 0
check "GPU: a device given by the scheduler is kept" \
  test "$(CUDA_VISIBLE_DEVICES=3 TMPDIR="$work/gpu_tmp" "$claim" 2 echo as given)" = "as given"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all workflow checks passed"
