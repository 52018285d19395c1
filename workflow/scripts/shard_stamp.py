"""The stamp of a checked shard BAM: its size and a digest of its first and last MiB. A shard that is cut
or rewritten after its check no longer matches (its mtime cannot tell: Snakemake touches outputs).

    python3 shard_stamp.py BAM      prints the stamp"""
import hashlib
import os
import sys

WINDOW = 1 << 20


def stamp(path):
    size = os.path.getsize(path)
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        digest.update(handle.read(WINDOW))
        if size > WINDOW:
            handle.seek(max(WINDOW, size - WINDOW))
            digest.update(handle.read(WINDOW))
    return f"{size} {digest.hexdigest()}\n"


if __name__ == "__main__":
    sys.stdout.write(stamp(sys.argv[1]))
