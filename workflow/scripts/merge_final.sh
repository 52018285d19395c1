#!/usr/bin/env bash
# The last merge of a run, with its index and reports made from the same stream: samtools merge writes
# uncompressed BAM once; samtools view compresses it into the merged BAM and writes its index as it
# goes, while samtools stats and samtools flagstat read copies of the stream. Nothing reads the merged
# BAM again, and no report waits for another. Run by the workflow's merge_shards rule:
#
#   merge_final.sh THREADS BAM BAI FLAGSTAT STATS MERGE_LOG INDEX_LOG FLAGSTAT_LOG STATS_LOG SHARD_BAM...
#
# Every output is written under a temporary name (<name>.part) and renamed into place only when all
# of them are complete: a failure leaves none of them.
set -euo pipefail
[ $# -ge 10 ] || { echo "usage: merge_final.sh THREADS BAM BAI FLAGSTAT STATS MERGE_LOG INDEX_LOG FLAGSTAT_LOG STATS_LOG SHARD_BAM..." >&2; exit 2; }
threads=$1 bam=$2 bai=$3 flagstat=$4 stats=$5 merge_log=$6 index_log=$7 flagstat_log=$8 stats_log=$9
shift 9

streams=$bam.streams.part
rm -rf "$streams" "$bam.part" "$bai.part" "$flagstat.part" "$stats.part"
mkdir "$streams"
trap 'rm -rf "$streams"' EXIT
mkfifo "$streams/stats" "$streams/flagstat"
samtools stats - < "$streams/stats" > "$stats.part" 2> "$stats_log" &
stats_job=$!
samtools flagstat - < "$streams/flagstat" > "$flagstat.part" 2> "$flagstat_log" &
flagstat_job=$!
# The index is named by its own suffix (.bai) so that samtools writes a BAI, not a CSI.
index_part=${bai%.bai}.part.bai
status=0
samtools merge -u -c -p -@ "$threads" -o - "$@" 2> "$merge_log" |
  tee "$streams/stats" "$streams/flagstat" |
  samtools view -b -@ "$threads" --no-PG --write-index -o "$bam.part##idx##$index_part" - 2> "$index_log" ||
  status=$?
wait "$stats_job" || { [ "$status" -ne 0 ] || status=1; }
wait "$flagstat_job" || { [ "$status" -ne 0 ] || status=1; }
if [ "$status" -ne 0 ]; then
  rm -f "$bam.part" "$index_part" "$flagstat.part" "$stats.part"
  echo "merge_final.sh: the merge of $# BAM files or one of its reports failed (see $merge_log," \
    "$index_log, $stats_log, $flagstat_log)" >&2
  exit 1
fi
samtools quickcheck "$bam.part"
mv "$index_part" "$bai"
mv "$stats.part" "$stats"
mv "$flagstat.part" "$flagstat"
mv "$bam.part" "$bam"
