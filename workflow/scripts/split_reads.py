"""Splits the reads of a run (and their mates) into shards NNNN_1.<ext> / NNNN_2.<ext>, numbered from
0001 in input order, and lists every shard with its number of reads (pairs). Run by the workflow's
split_reads rule:

    python3 split_reads.py SHARD_READS THREADS WORK_DIR READS_DIR LISTING LOG READS_1 [READS_2]

seqkit split2 cuts the records (FASTA or FASTQ, any line layout). A gzip input is inflated by igzip
(ISA-L) when it is installed, several times faster than seqkit's own reader, which is otherwise the
split's bottleneck; the shards are then written gzip-compressed as before. The shards go to WORK_DIR,
which is renamed to READS_DIR once the split is complete; LISTING is written last."""
import os
import re
import shutil
import subprocess
import sys


def extension_of(path):
    name = os.path.basename(path)
    parts = name.split(".")[1:]
    if parts and parts[-1] in ("gz", "bgz") and len(parts) >= 2:
        return "." + ".".join(parts[-2:])
    return "." + parts[-1] if parts else ""


def is_gzip(path):
    with open(path, "rb") as handle:
        return handle.read(2) == b"\x1f\x8b"


def main(arguments):
    if len(arguments) not in (7, 8):
        raise SystemExit(__doc__)
    shard_reads, threads, work, reads_dir, listing, log_path = arguments[:6]
    inputs = arguments[6:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    inflate = shutil.which("igzip") is not None and all(is_gzip(path) for path in inputs)
    # seqkit names a part after its input (<stem>.part_NNN<ext>): give it inputs of known names, so that
    # two inputs of one name in different folders cannot collide.
    inflaters, names, extensions = [], [], []
    for mate, path in enumerate(inputs, start=1):
        extension = extension_of(path)
        extensions.append(extension)
        if inflate:
            # A pipe per mate, named by a path seqkit can open; the inflater's status is checked below,
            # so that a damaged gzip input is never taken for a short one.
            inflater = subprocess.Popen(["igzip", "-dc", path], stdout=subprocess.PIPE)
            inflaters.append(inflater)
            names.append((f"/dev/fd/{inflater.stdout.fileno()}", inflater.stdout.fileno()))
        else:
            link = os.path.join(work, f"mate{mate}{extension}")
            os.symlink(os.path.abspath(path), link)
            names.append((link, None))
    files = ["-1", names[0][0], "-2", names[1][0]] if len(names) == 2 else [names[0][0]]
    # Compressed shards from an inflated input; a plain input gives plain shards.
    output_extension = ["-e", ".gz"] if inflate else []
    with open(log_path, "w") as log:
        split = subprocess.Popen(["seqkit", "split2", "-j", str(threads), "-s", str(shard_reads),
                                  *output_extension, "-O", work, *files],
                                 stderr=log, pass_fds=[fd for _, fd in names if fd is not None])
        for inflater in inflaters:
            inflater.stdout.close()
        status = split.wait()
        failed = [path for path, inflater in zip(inputs, inflaters) if inflater.wait() != 0]
    if failed:
        raise SystemExit(f"cannot read {', '.join(failed)}: igzip failed (see above)")
    if status != 0:
        raise SystemExit(f"seqkit split2 failed (exit {status}); see {log_path}")
    # The number of records of every part, from seqkit's own report of what it wrote.
    written = {}
    with open(log_path) as log:
        for line in log:
            found = re.search(r"write (\d+) sequences to file: (.*\S)", line)
            if found:
                written[os.path.basename(found.group(2))] = int(found.group(1))
    shards = {}
    for mate in range(1, len(inputs) + 1):
        stem = os.path.basename(names[mate - 1][0]) if inflate else f"mate{mate}"
        if not inflate:
            os.remove(names[mate - 1][0])
        prefix = f"{stem}.part_"
        for part in sorted(os.listdir(work)):
            if not part.startswith(prefix):
                continue
            number = int(re.match(r"\d+", part[len(prefix):]).group(0))
            if part not in written:
                raise SystemExit(f"seqkit split2 did not report the records of {part}")
            extension = extensions[mate - 1]
            if inflate and not extension.endswith((".gz", ".bgz")):
                extension += ".gz"
            elif inflate and extension.endswith(".bgz"):
                extension = extension[:-4] + ".gz"
            name = f"{number:04d}_{mate}{extension}"
            os.rename(os.path.join(work, part), os.path.join(work, name))
            shards.setdefault(number, []).append((name, written[part]))
    if not shards:
        raise SystemExit(f"no reads in {inputs[0]}")
    with open(listing + ".part", "w") as out:
        for number in sorted(shards):
            files = shards[number]
            counts = {count for _, count in files}
            if len(files) != len(inputs) or len(counts) != 1:
                raise SystemExit(f"shard {number:04d}: the mate files do not hold the same reads: {files}")
            out.write("\t".join([f"{number:04d}", str(files[0][1])] + [name for name, _ in files]) + "\n")
    shutil.rmtree(reads_dir, ignore_errors=True)
    os.rename(work, reads_dir)
    os.rename(listing + ".part", listing)


if __name__ == "__main__":
    main(sys.argv[1:])
