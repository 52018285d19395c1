"""Splits the reads of a run (and their mates) into shards NNNN_1.<ext> / NNNN_2.<ext>, numbered from
0001 in input order, and lists the shard numbers. Run by the workflow's split_reads rule."""
import glob
import os
import pathlib
import shlex
import shutil
import subprocess

work = snakemake.params.work
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
# seqkit names a part after its input (<stem>.part_NNN<ext>): give it links of known names, so that two
# inputs of one name in different folders cannot collide.
links = []
for mate, path in enumerate(snakemake.input.reads, start=1):
    suffixes = pathlib.Path(path).suffixes
    extension = "".join(suffixes[-2:] if suffixes and suffixes[-1] in (".gz", ".bgz") else suffixes[-1:])
    link = os.path.join(work, f"mate{mate}{extension}")
    os.symlink(os.path.abspath(path), link)
    links.append(link)
files = ["-1", links[0], "-2", links[1]] if len(links) == 2 else [links[0]]
with open(snakemake.log[0], "w") as log:
    subprocess.run(["seqkit", "split2", "--quiet", "-j", str(snakemake.threads), "-s",
                    str(snakemake.params.shard_reads), "-O", work, *files], check=True, stderr=log)
for mate, link in enumerate(links, start=1):
    os.remove(link)
    for part in glob.glob(os.path.join(work, f"mate{mate}.part_*")):
        number, _, extension = os.path.basename(part)[len(f"mate{mate}.part_"):].partition(".")
        name = f"{int(number):04d}_{mate}" + (f".{extension}" if extension else "")
        os.rename(part, os.path.join(work, name))
firsts = sorted(glob.glob(os.path.join(work, "*_1*")))
if not firsts:
    raise SystemExit(f"no reads in {snakemake.input.reads[0]}")
listing = snakemake.output.shards
with open(listing + ".part", "w") as out:
    for path in firsts:
        number = os.path.basename(path).split("_")[0]
        mates = [sorted(glob.glob(os.path.join(work, f"{number}_{mate}")) +
                        glob.glob(os.path.join(work, f"{number}_{mate}.*"))) for mate in range(1, len(links) + 1)]
        if any(len(found) != 1 for found in mates):
            raise SystemExit(f"shard {number}: expected one file per mate, found {mates}")
        out.write("\t".join([number] + [os.path.basename(found[0]) for found in mates]) + "\n")
os.rename(work, snakemake.output.reads)
os.rename(listing + ".part", listing)
