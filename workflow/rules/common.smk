# Settings, checks and helper functions of the mapping workflow (included by workflow/Snakefile).

import glob
import hashlib
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from snakemake.exceptions import WorkflowError
from snakemake.utils import validate




validate(config, os.path.join(workflow.basedir, "schemas", "config.schema.yaml"))


def setting(key):
    value = config.get(key, "")
    return "" if value is None else str(value)


def positive_int(key):
    text = setting(key)
    try:
        value = int(text)
    except ValueError:
        raise WorkflowError(f"config {key}: '{text}' is not a whole number")
    if value < 1:
        raise WorkflowError(f"config {key}: {value} must be at least 1")
    return value


def existing_file(key, path):
    if not os.path.isfile(path):
        raise WorkflowError(f"config {key}: '{path}' is not a readable file")
    if not os.access(path, os.R_OK):
        raise WorkflowError(f"config {key}: '{path}' cannot be read")
    return path


def true_setting(key):
    return setting(key).lower() in ("1", "true", "yes")


REFERENCE = setting("reference")
if not REFERENCE:
    raise WorkflowError("config reference is not set (--config reference=FILE)")
existing_file("reference", REFERENCE)
OUTDIR = os.path.normpath(setting("outdir") or ".")
SHARD_READS = positive_int("shard_reads")
THREADS = positive_int("threads")
MERGE_GROUP = positive_int("merge_group")
if MERGE_GROUP < 2:
    raise WorkflowError("config merge_group: must be at least 2")
KEEP_SHARDS = true_setting("keep_shards")
PRESET = setting("preset")
PARAMETERS = setting("parameters")
EXTRA = setting("extra")
GPU = true_setting("gpu")
GPUS_PER_NODE = positive_int("gpus_per_node")
# A saved index of the reference, built once, that every mapping job maps instead of keying the FASTA.
# "auto" (the default): for references of 100 MB and more, where keying the FASTA in every job costs
# seconds; a smaller one is keyed faster than an index is built and checked.
INDEX = os.path.getsize(REFERENCE) >= 100e6 if setting("index").lower() == "auto" else true_setting("index")
READ_LENGTH = positive_int("read_length")
MAPPED_REFERENCE = os.path.join(OUTDIR, "reference.twi") if INDEX else REFERENCE
if PARAMETERS:
    existing_file("parameters", PARAMETERS)
elif not PRESET:
    raise WorkflowError("config: give preset=NAME or parameters=FILE")


def mapper():
    chosen = setting("tarnwick")
    if chosen:
        return os.path.abspath(chosen) if os.sep in chosen else chosen
    own = os.path.normpath(os.path.join(workflow.basedir, "..", "build", "Tarnwick2"))
    return own if os.access(own, os.X_OK) else "Tarnwick2"


MAPPER = mapper()
# The workflow's own scripts (standard library only) run under the interpreter that runs Snakemake: it
# is there wherever a job runs, and starts without a wrapper such as a version manager's shim. Like
# the mapper's path, it is not tracked: another interpreter reruns nothing.
PYTHON = sys.executable or "python3"


def mapper_output(*arguments):
    try:
        done = subprocess.run([MAPPER, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=60)
    except OSError as error:
        raise WorkflowError(f"config tarnwick: cannot run the mapper '{MAPPER}': {error}")
    return done.stdout


# The mapper's version (with the commit it was built from): a rebuilt mapper with other output reruns.
MAPPER_VERSION = mapper_output("--version").strip()
if not MAPPER_VERSION.startswith("Tarnwick2"):
    raise WorkflowError(f"config tarnwick: '{MAPPER}' does not answer --version as Tarnwick2 does")


def preset_names():
    """The preset names listed by the mapper's --help."""
    names, inside = [], False
    for line in mapper_output("--help").splitlines():
        if line.startswith("Presets:"):
            inside = True
        elif inside and not line.strip():
            break
        elif inside and line.startswith("  "):
            names.append(line.split()[0])
    return names


if not PARAMETERS:
    known = preset_names()
    if PRESET not in known:
        raise WorkflowError(f"config preset: '{PRESET}' is not a preset of {MAPPER_VERSION} "
                            f"(presets: {', '.join(known)})")


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# What the mapping of a shard depends on beyond its reads and the reference: when any of it changes,
# every shard is mapped again. The parameter file counts by its contents, not its name.
SETTINGS_ID = (f"parameters sha256:{file_digest(PARAMETERS)}" if PARAMETERS else f"preset {PRESET}") + \
    f" | extra {EXTRA} | gpu {GPU} | {MAPPER_VERSION}"
SETTINGS_ARGUMENTS = shlex.quote(os.path.abspath(PARAMETERS)) if PARAMETERS else "--preset " + shlex.quote(PRESET)


# ---------------------------------------------------------------------------------------------------
# The samples: one run from r1/r2/rg/insert_size, or a sheet (tab-separated, a header line naming the
# columns sample, r1 and optionally r2, rg, insert_size).


def sheet_samples(path):
    existing_file("samples", path)
    with open(path) as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle if line.strip() and not line.startswith("#")]
    if not rows:
        raise WorkflowError(f"config samples: '{path}' is empty")
    header = rows[0]
    for column in ("sample", "r1"):
        if column not in header:
            raise WorkflowError(f"config samples: '{path}' has no column '{column}' in its header line")
    samples = []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) > len(header):
            raise WorkflowError(f"config samples: '{path}' line {number} has more fields than the header")
        record = dict(zip(header, row + [""] * (len(header) - len(row))))
        name = record["sample"]
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", name):
            raise WorkflowError(f"config samples: line {number}: sample name '{name}' may hold only letters, "
                                "digits, '.', '_' and '-'")
        base = os.path.dirname(os.path.abspath(path))
        resolve = lambda p: p if not p or os.path.isabs(p) else os.path.join(base, p)
        samples.append(dict(name=name, r1=resolve(record["r1"]), r2=resolve(record.get("r2", "")),
                            rg=record.get("rg", "") or f"@RG\\tID:{name}\\tSM:{name}",
                            insert_size=record.get("insert_size", ""), root=os.path.join(OUTDIR, name)))
    names = [s["name"] for s in samples]
    if len(set(names)) != len(names):
        raise WorkflowError(f"config samples: '{path}' names a sample twice")
    return samples


if setting("samples"):
    if setting("r1") or setting("r2"):
        raise WorkflowError("config: give either samples=SHEET or r1=/r2=, not both")
    SAMPLES = sheet_samples(setting("samples"))
else:
    if not setting("r1"):
        raise WorkflowError("config r1 is not set (--config r1=FILE, or samples=SHEET)")
    SAMPLES = [dict(name="", r1=setting("r1"), r2=setting("r2"), rg=setting("rg"),
                    insert_size=setting("insert_size"), root=OUTDIR)]
for sample in SAMPLES:
    existing_file("r1", sample["r1"])
    if sample["r2"]:
        existing_file("r2", sample["r2"])
        if os.path.realpath(sample["r1"]) == os.path.realpath(sample["r2"]):
            raise WorkflowError(f"config: r1 and r2 are the same file ('{sample['r1']}')")
    if sample["insert_size"] and not re.fullmatch(r"\d+(\.\d+)?(,\d+(\.\d+)?)?", sample["insert_size"]):
        raise WorkflowError(f"config insert_size: '{sample['insert_size']}' is not M or M,S")

BY_ROOT = {sample["root"]: sample for sample in SAMPLES}


def sample_of(wildcards):
    return BY_ROOT[wildcards.root]


def paired(wildcards):
    return sample_of(wildcards)["r2"] != ""


# ---------------------------------------------------------------------------------------------------
# Resources. The mapper's memory rule (docs/manual.md, "Memory"): its key tables take about
# MAPPER_BYTES_PER_BASE bytes per reference letter, its read batches about MAPPER_BATCH_MB; samtools
# sort keeps SORT_MB in all (spilling sorted runs to disk beyond it).
MAPPER_BYTES_PER_BASE = 11
MAPPER_BATCH_MB = 1400
SORT_MB = 1024
# BGZF level of the shard BAMs and of the merges between them (not of the merged BAM, which keeps
# samtools' default): level 1 halves the sort's last phase and costs about 10 % more disk.
SHARD_COMPRESSION = 1
REFERENCE_MB = os.path.getsize(REFERENCE) / 1e6


def map_mem_mb(wildcards=None, attempt=1):
    mapper_mb = MAPPER_BATCH_MB + MAPPER_BYTES_PER_BASE * REFERENCE_MB
    return int((mapper_mb + SORT_MB * 1.2 + 200) * (1 + 0.5 * (attempt - 1)))


def map_runtime(wildcards=None, attempt=1):
    # Minutes: generous for a slow node (about 20,000 reads a second per job at the least).
    return int((10 + SHARD_READS / 20000 / 60 * 2) * attempt)


# ---------------------------------------------------------------------------------------------------
# Leftovers and damaged results, dealt with when the workflow starts (the controller only; the jobs of
# a cluster run parse this file again and leave it alone). Snakemake's own lock on the working folder
# keeps a second controller away, so no live job owns these files.


def dry_run():
    for argument in sys.argv[1:]:
        if argument in ("--dry-run", "--dryrun", "-n"):
            return True
        if re.fullmatch(r"-[a-zA-Z]*n[a-zA-Z]*", argument) and not argument.startswith("--"):
            return True
    return False


def shard_stamp(bam):
    return f"{bam}.checked"


sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
from shard_stamp import stamp as stamp_text  # noqa: E402


def check_results_at_start():
    if workflow.mode != 0 or dry_run():
        return
    for root in BY_ROOT:
        shards = os.path.join(root, "shards")
        # Work files of killed jobs: partial outputs, sort spill files, mapper locks of dead runs.
        leftovers = [path for pattern in ("*.part", "*.part.*", "*.sorting*", "merge/*.part", "reads.part")
                     for path in glob.glob(os.path.join(shards, pattern))]
        leftovers += [path for pattern in ("*.part", "*.part.*") for path in glob.glob(os.path.join(root, pattern))]
        for path in leftovers:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)
        # A shard BAM that changed since it was checked (cut, rewritten) is mapped again, never merged.
        for bam in glob.glob(os.path.join(shards, "[0-9]*.bam")):
            stamp = shard_stamp(bam)
            try:
                with open(stamp) as handle:
                    intact = handle.read() == stamp_text(bam)
            except OSError:
                intact = False
            if not intact:
                print(f"Shard {bam} changed after it was checked (or was never checked): mapping it again",
                      file=sys.stderr)
                for path in (bam, stamp):
                    if os.path.exists(path):
                        os.remove(path)


check_results_at_start()


def maybe_temp(path):
    return path if KEEP_SHARDS else temp(path)


def shard_listing(root):
    """The shards of a run as written by the split: [(number, reads, [file of each mate]), ...]."""
    split = checkpoints.split_reads.get(root=root).output
    with open(split.shards) as listing:
        rows = [line.rstrip("\n").split("\t") for line in listing if line.strip()]
    shards = []
    for row in rows:
        # A listing of an earlier version of the workflow has no counts: 0, and the job counts.
        count, names = (int(row[1]), row[2:]) if len(row) > 2 and row[1].isdigit() else (0, row[1:])
        shards.append((row[0], count, [os.path.join(split.reads, name) for name in names]))
    return shards


def shard_entry(root, shard):
    for entry in shard_listing(root):
        if entry[0] == shard:
            return entry
    raise WorkflowError(f"shard {shard} is not one of the shards of {root}")


def shard_files_of(root, shard):
    return shard_entry(root, shard)[2]


def shard_files(wildcards):
    return shard_files_of(wildcards.root, wildcards.shard)


def shard_read_count(wildcards):
    """Reads (pairs) of a shard, as the split counted them (0: not counted)."""
    return shard_entry(wildcards.root, wildcards.shard)[1]


def all_shards(root):
    return [number for number, _, _ in shard_listing(root)]


def form_arguments(wildcards, reads):
    reference = shlex.quote(os.path.abspath(MAPPED_REFERENCE))
    if paired(wildcards):
        return f"-p {reference} {shlex.quote(reads[0])} {shlex.quote(reads[1])}"
    return f"{reference} {shlex.quote(reads[0])}"


def read_group_option(wildcards):
    rg = sample_of(wildcards)["rg"]
    return f"-R {shlex.quote(rg)}" if rg else ""


def insert_size_input(wildcards):
    sample = sample_of(wildcards)
    if not sample["r2"] or sample["insert_size"]:
        return []
    return [f"{wildcards.root}/insert_size.txt"]


def insert_size_option(wildcards, input):
    sample = sample_of(wildcards)
    if not sample["r2"]:
        return ""
    if sample["insert_size"]:
        return f"--insert-size {shlex.quote(sample['insert_size'])}"
    with open(input.insert_size[0]) as handle:
        estimate = handle.read().strip()
    # No confident pairs at the start: every job estimates its own, as a single run would.
    return f"--insert-size {shlex.quote(estimate)}" if estimate else ""


# The merge: groups of at most merge_group files (so that no job opens more), level by level.
def merge_plan(count):
    """Group counts per level: [n1, n2, ...] until one group is left."""
    levels = []
    while count > MERGE_GROUP:
        count = -(-count // MERGE_GROUP)
        levels.append(count)
    return levels


def level_files(root, level):
    """The files of a merge level: level 0 is the shard BAMs."""
    shards = all_shards(root)
    if level == 0:
        return [f"{root}/shards/{shard}.bam" for shard in shards]
    return [f"{root}/shards/merge/{level}_{group:04d}.bam" for group in range(merge_plan(len(shards))[level - 1])]


def checked_inputs(files):
    return files + [shard_stamp(f) for f in files if "/merge/" not in f]


def final_merge_inputs(wildcards):
    levels = merge_plan(len(all_shards(wildcards.root)))
    return checked_inputs(level_files(wildcards.root, len(levels)))
