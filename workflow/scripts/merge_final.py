"""The last merge of a run, with its index and reports made from the same stream: samtools merge writes
uncompressed BAM once; samtools view compresses it into the merged BAM and writes its index as it goes,
while samtools stats and samtools flagstat read copies of the stream. Nothing reads the merged BAM
again, and no report waits for another. Run by the workflow's merge_shards rule:

    python3 merge_final.py THREADS BAM BAI FLAGSTAT STATS MERGE_LOG INDEX_LOG FLAGSTAT_LOG STATS_LOG SHARD_BAM...

This program copies the stream to the three readers through pipes of 1 MiB instead of the usual
64 KiB: with small pipes every reader waits on the slowest one block by block (tee), and on a busy
machine the merge then took twice as long.

Every output is written under a temporary name (<name>.part, the index <name>.part.bai so that
samtools writes a BAI, not a CSI) and renamed into place only when all of them are complete: a failure
leaves none of them."""
import fcntl
import os
import subprocess
import sys

PIPE_SIZE = 1 << 20


def widen(fd):
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except (OSError, AttributeError):
        pass  # the system's pipe size limit: the copy works the same, only with more waiting


def remove(paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def merge_and_report(threads, shards, bam_part, index_part, flagstat_part, stats_part, logs):
    """Runs the merge and its three readers; True when every one of them succeeded."""
    with open(logs[0], "w") as merge_log, open(logs[1], "w") as index_log, \
            open(logs[2], "w") as flagstat_log, open(logs[3], "w") as stats_log, \
            open(flagstat_part, "w") as flagstat_out, open(stats_part, "w") as stats_out:
        merge = subprocess.Popen(["samtools", "merge", "-u", "-c", "-p", "-@", threads, "-o", "-", *shards],
                                 stdout=subprocess.PIPE, stderr=merge_log)
        widen(merge.stdout.fileno())
        readers = []
        for command, out, log in (
                (["samtools", "view", "-b", "-@", threads, "--no-PG", "--write-index",
                  "-o", f"{bam_part}##idx##{index_part}", "-"], subprocess.DEVNULL, index_log),
                (["samtools", "flagstat", "-"], flagstat_out, flagstat_log),
                (["samtools", "stats", "-"], stats_out, stats_log)):
            reader = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out, stderr=log)
            widen(reader.stdin.fileno())
            readers.append(reader)
        copied = True
        buffer = bytearray(PIPE_SIZE)
        block = memoryview(buffer)
        try:
            while copied:
                length = merge.stdout.readinto(buffer)
                if not length:
                    break
                for reader in readers:
                    reader.stdin.write(block[:length])
        except BrokenPipeError:
            copied = False  # a reader ended early: its output is incomplete, and so is the run
            for process in [merge] + readers:
                process.kill()
        for reader in readers:
            try:
                reader.stdin.close()
            except BrokenPipeError:
                copied = False
        merge.stdout.close()
        statuses = [merge.wait()] + [reader.wait() for reader in readers]
    return copied and not any(statuses)


def main(arguments):
    if len(arguments) < 10:
        raise SystemExit(__doc__)
    threads, bam, bai, flagstat, stats = arguments[:5]
    logs = arguments[5:9]
    shards = arguments[9:]
    index_part = (bai[:-len(".bai")] if bai.endswith(".bai") else bai) + ".part.bai"
    parts = [bam + ".part", index_part, flagstat + ".part", stats + ".part"]
    remove(parts)
    try:
        done = merge_and_report(threads, shards, parts[0], index_part, parts[2], parts[3], logs) and \
            subprocess.run(["samtools", "quickcheck", parts[0]]).returncode == 0
    except BaseException:
        remove(parts)
        raise
    if not done:
        remove(parts)
        raise SystemExit(f"merge_final.py: the merge of {len(shards)} BAM files or one of its reports failed "
                         f"(see {', '.join(logs)})")
    os.replace(index_part, bai)
    os.replace(parts[3], stats)
    os.replace(parts[2], flagstat)
    os.replace(parts[0], bam)


if __name__ == "__main__":
    main(sys.argv[1:])
