"""Splits the reads of a run (and their mates) into shards NNNN_1.<ext> / NNNN_2.<ext>, numbered from
0001 in input order, and lists every shard with its number of reads (pairs). Run by the workflow's
split_reads rule:

    python3 split_reads.py SHARD_READS THREADS WORK_DIR READS_DIR LISTING LOG READS_1 [READS_2]

FASTQ of four lines a record (as sequencers write it; the first 10,000 records are looked at) is cut
by counting lines, with igzip (ISA-L) inflating a gzip input and compressing its shards at level 1,
several shards at once: no record is parsed, and the split runs about as fast as the input inflates.
Anything else (FASTA, wrapped FASTQ, no igzip for a gzip input), and a file that turns out not to be
four-line FASTQ further on, is cut by seqkit split2, with igzip inflating a gzip input when it is
installed (several times faster than seqkit's own reader). A damaged gzip input fails the split
either way. The shards go to WORK_DIR, which is renamed to READS_DIR once the split is complete;
LISTING is written last."""
import fcntl
import gzip
import os
import re
import shutil
import subprocess
import sys
import threading
import zlib


def extension_of(path):
    name = os.path.basename(path)
    parts = name.split(".")[1:]
    if parts and parts[-1] in ("gz", "bgz") and len(parts) >= 2:
        return "." + ".".join(parts[-2:])
    return "." + parts[-1] if parts else ""


def shard_extension(extension, compressed):
    """The name ending of a shard of an input of that ending: gzip shards end in .gz."""
    if not compressed:
        return extension
    if extension.endswith(".bgz"):
        return extension[:-4] + ".gz"
    return extension if extension.endswith(".gz") else extension + ".gz"


def is_gzip(path):
    with open(path, "rb") as handle:
        return handle.read(2) == b"\x1f\x8b"


class NotFourLine(Exception):
    """The reads are not FASTQ of four lines a record: the split falls back to seqkit."""


def four_line_fastq(path, records=10000):
    """Whether the first records of a file are FASTQ of four lines each (header, bases, '+', qualities
    as long as the bases), as sequencers write them."""
    opener = gzip.open if is_gzip(path) else open
    try:
        with opener(path, "rb") as handle:
            lines = [handle.readline() for _ in range(4 * records)]
    except (OSError, EOFError, zlib.error):
        return False  # seqkit's split reports what is wrong with it
    lines = [line for line in lines if line]
    if not lines or len(lines) % 4:
        return False
    for at in range(0, len(lines), 4):
        header, bases, plus, qualities = lines[at:at + 4]
        if not header.startswith(b"@") or not plus.startswith(b"+") or \
                len(bases.rstrip(b"\r\n")) != len(qualities.rstrip(b"\r\n")):
            return False
    return True


def split_lines(path, mate, shard_reads, threads, work, extension, shards, failures):
    """Cuts one file of four-line FASTQ records into shards of shard_reads records by counting lines:
    no record is parsed, so the split runs at the speed of igzip's inflating. A shard that does not
    start with a header line, or a file whose lines do not make whole records, raises NotFourLine."""
    compress = is_gzip(path)
    extension = shard_extension(extension, compress)
    source, stream = None, None
    if compress:
        # A pipe of 1 MiB instead of 64 KiB: a third fewer switches between igzip and this reader.
        reader, writer = os.pipe()
        try:
            fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        source = subprocess.Popen(["igzip", "-dc", path], stdout=writer)
        os.close(writer)
        stream = os.fdopen(reader, "rb", buffering=0)
    else:
        stream = open(path, "rb", buffering=0)
    limit = 4 * shard_reads
    pending = []  # compressors still running: (process, plain file)
    number, lines, out, last = 0, 0, None, b"\n"

    def finish():
        nonlocal out
        out.close()
        plain = out.name
        out = None
        if lines % 4:
            raise NotFourLine(f"{path}: {lines} lines in shard {number}")
        shards.setdefault(number, {})[mate] = (f"{number:04d}_{mate}{extension}", lines // 4)
        final = os.path.join(work, f"{number:04d}_{mate}{extension}")
        if not compress:
            os.rename(plain, final)
            return
        while len(pending) >= threads:
            wait_compressor(*pending.pop(0))
        with open(final, "wb") as target:
            pending.append((subprocess.Popen(["igzip", "-1", "-c", plain], stdout=target), plain))

    try:
        while True:
            block = stream.read(1 << 20)
            if not block:
                break
            view = memoryview(block)
            at = 0
            while at < len(block):
                if out is None:
                    if block[at:at + 1] != b"@":
                        raise NotFourLine(f"{path}: shard {number + 1} would not start with a header line")
                    number, lines = number + 1, 0
                    out = open(os.path.join(work, f"{number:04d}_{mate}.plain"), "wb")
                need = limit - lines
                found = block.count(b"\n", at)
                if found < need:
                    out.write(view[at:])
                    lines += found
                    at = len(block)
                else:
                    end = at
                    for _ in range(need):
                        end = block.index(b"\n", end) + 1
                    out.write(view[at:end])
                    lines += need
                    at = end
                    finish()
            last = block[-1:]
        # A damaged input ends early: that, not the cut record it leaves, is the error.
        if source is not None and source.wait() != 0:
            raise SystemExit(f"cannot read {path}: igzip failed (see above)")
        if out is not None:
            if last != b"\n":
                out.write(b"\n")
                lines += 1
            finish()
        while pending:
            wait_compressor(*pending.pop(0))
    except BaseException as error:
        if source is not None:
            source.kill()
        for process, _ in pending:
            process.kill()
        failures.append(error)
        return
    finally:
        stream.close()


def wait_compressor(process, plain):
    if process.wait() != 0:
        raise SystemExit(f"igzip failed to compress {plain}")
    os.remove(plain)


def split_by_lines(inputs, shard_reads, threads, work, extensions):
    """The four-line FASTQ split: every mate file on a thread of its own. {number: [(name, reads)]}."""
    shards, failures = {}, []
    workers = [threading.Thread(target=split_lines,
                                args=(path, mate, shard_reads, max(1, threads // len(inputs)), work,
                                      extension, shards, failures))
               for mate, (path, extension) in enumerate(zip(inputs, extensions), start=1)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for failure in failures:
        if not isinstance(failure, NotFourLine):
            raise failure
    if failures:
        raise failures[0]
    return {number: [files[mate] for mate in sorted(files)] for number, files in shards.items()}


def split_by_seqkit(inputs, shard_reads, threads, work, extensions, log_path):
    """seqkit split2: any FASTA or FASTQ. {number: [(name, reads)]}."""
    inflate = shutil.which("igzip") is not None and all(is_gzip(path) for path in inputs)
    # seqkit names a part after its input (<stem>.part_NNN<ext>): give it inputs of known names, so that
    # two inputs of one name in different folders cannot collide.
    inflaters, names = [], []
    for mate, path in enumerate(inputs, start=1):
        if inflate:
            # A pipe per mate, named by a path seqkit can open; the inflater's status is checked below,
            # so that a damaged gzip input is never taken for a short one.
            inflater = subprocess.Popen(["igzip", "-dc", path], stdout=subprocess.PIPE)
            inflaters.append(inflater)
            names.append((f"/dev/fd/{inflater.stdout.fileno()}", inflater.stdout.fileno()))
        else:
            link = os.path.join(work, f"mate{mate}{extensions[mate - 1]}")
            os.symlink(os.path.abspath(path), link)
            names.append((link, None))
    files = ["-1", names[0][0], "-2", names[1][0]] if len(names) == 2 else [names[0][0]]
    # Compressed shards from an inflated input; a plain input gives plain shards.
    output_extension = ["-e", ".gz"] if inflate else []
    with open(log_path, "a") as log:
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
            extension = shard_extension(extensions[mate - 1], inflate)
            name = f"{number:04d}_{mate}{extension}"
            os.rename(os.path.join(work, part), os.path.join(work, name))
            shards.setdefault(number, []).append((name, written[part]))
    return shards


def main(arguments):
    if len(arguments) not in (7, 8):
        raise SystemExit(__doc__)
    shard_reads, threads, work, reads_dir, listing, log_path = arguments[:6]
    shard_reads, threads = int(shard_reads), int(threads)
    inputs = arguments[6:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    extensions = [extension_of(path) for path in inputs]
    with open(log_path, "w") as log:
        pass
    shards = None
    # Gzip shards of a gzip input need igzip; plain shards of a plain input need nothing.
    by_lines = all(four_line_fastq(path) for path in inputs) and \
        (shutil.which("igzip") is not None or not any(is_gzip(path) for path in inputs))
    if by_lines:
        try:
            shards = split_by_lines(inputs, shard_reads, threads, work, extensions)
            with open(log_path, "a") as log:
                log.write(f"split by counting lines (four-line FASTQ): {len(shards)} shards\n")
        except NotFourLine as reason:
            with open(log_path, "a") as log:
                log.write(f"not four-line FASTQ ({reason}): split again with seqkit split2\n")
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
    if shards is None:
        shards = split_by_seqkit(inputs, shard_reads, threads, work, extensions, log_path)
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
