#!/usr/bin/env python3
"""End-to-end model of a run on a CUDA card, from a host emulation run of the same job.

  gpu_model.py shares PERF_REPORT
      CPU share of each kind of work, from `perf report --stdio --no-children --sort dso,symbol`
      of the host emulation run (flat self time).
  gpu_model.py model --report PERF_REPORT --log RUN_LOG --cpu CPU_S --wall WALL_S
                     [--length L] [--corridor B] [--card NAME ...] [--measured NAME=WALL_S ...]
      The modelled wall time of the same run on each card, beside the host emulation's measured
      one (and a measured CUDA run's, when given).

What the model counts: the score tasks the run printed ("N where calculated"), the traced hits (the
"aligned: N" lines, one hit a read with best_hits 1), L x B band cells a task, the bytes each stage
sends (score: 12 bytes of slot record and 4 of score a task, the reads in use once a call and each
reference batch once; the candidate search: 16 bytes a lookup and 28 a read sent and read back, 12
bytes a candidate back; traceback: a slot record, two rows, positions and matches a task, the reads
of both strands once), and the candidate search's memory traffic on the card (one task a read: a
32-byte sector for each lookup's item and slot, two for each place gathered, and the heap sort's
2 log2(places) sectors a place, at half the card's memory bandwidth; --lookups-per-read and
--places-per-read, as the run's keys give them). The card's kernel rates are estimates from the kernels' instruction counts and the card's memory bandwidth
(docs/performance.md), not measurements. What the model assumes: the host work that stays on the host
keeps the parallelism the whole run had (CPU s / wall s), so the modelled speed-ups are upper bounds;
device work overlaps host work (two streams), except the once-a-call uploads.
"""
import argparse
import math
import re
import sys

# Kinds of host work, matched in order against the symbol of each sample.
KINDS = [
    ("score kernel", r"kernels::host::.*score_|SW_Cuda2_task|Global_Cuda2_task|SW_CudaBS.*_task|local_fill|global_fill|Score_Calc"),
    ("traceback kernel", r"kernels::host::.*back_|Back2_task"),
    ("candidate search", r"PreFilterRun|NeighbourFilter|merge_packed|expand_ahead|read_lookups|pre_filter|CandidateMap|cut_window|sentinel_list"),
    ("read keys", r"append_read_keys|map_keys|read_keys"),
    ("key table", r"build_key_table|KeyTable"),
    ("post-processing", r"post_proc|note_score|offer|best_hit"),
    ("traceback host side", r"traceback::"),
    ("reading input", r"getPartOfReads|gather_sequence|reverse_complement|input_detail|fastq|inflate|bgzf|Reads::"),
    ("writing output", r"format_text|append_hit_block|output_format|printToFile|sam_|Writer"),
    ("operating system", r"^\[k\]"),
    ("copies (memmove: mostly the host slot cut)", r"memmove|memcpy"),
    ("memory (libc, allocator)", r"memset|memchr|strlen|mimalloc|operator new|operator delete"),
]

# Cards: multiprocessors, clock (GHz), memory bandwidth (GB/s), host link (GB/s), and the estimated
# score kernel rate in G cells/s (ALU-pipe bound x 0.7, docs/performance.md).
CARDS = {
    "A100": dict(sms=108, clock=1.41, memory=1555.0, link=24.0, score=770.0),
    "H100": dict(sms=132, clock=1.83, memory=3350.0, link=48.0, score=1230.0),
}


def shares(report_path):
    out = {k: 0.0 for k, _ in KINDS}
    out["other"] = 0.0
    line_re = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+(\[[.k]\])\s+(.*)$")
    for line in open(report_path, errors="replace"):
        m = line_re.match(line)
        if not m:
            continue
        pct = float(m.group(1))
        sym = m.group(3) + " " + m.group(4) if m.group(3) == "[k]" else m.group(4)
        if m.group(3) == "[k]":
            sym = "[k] " + m.group(4)
        for kind, pattern in KINDS:
            if re.search(pattern, sym):
                out[kind] += pct
                break
        else:
            out["other"] += pct
    return out


def counted_work(log_path):
    tasks = traced = calls = 0
    for line in open(log_path, errors="replace"):
        m = re.search(r"(\d+) where calculated", line)
        if m:
            tasks += int(m.group(1))
            calls += 1
        m = re.search(r"aligned: (\d+) out of", line)
        if m:
            traced += int(m.group(1))
    return tasks, traced, calls


def model(a):
    s = shares(a.report)
    total = sum(s.values())
    share = {k: v / total for k, v in s.items()}
    tasks, traced, calls = counted_work(a.log)
    L, B = a.length, a.corridor
    W = L + B
    parallel = a.cpu / a.wall
    print(f"host emulation: {a.cpu:.2f} CPU s, {a.wall:.2f} s wall (parallelism {parallel:.1f})")
    print("CPU share by kind of work (perf, flat self time):")
    for k, v in sorted(share.items(), key=lambda kv: -kv[1]):
        print(f"  {k:<38}{100 * v:6.1f} %")
    cells_score = tasks * L * B
    cells_back = traced * L * B
    print(f"device work: {tasks:,} score tasks in {calls} calls ({cells_score / 1e9:.2f} G cells), "
          f"{traced:,} traced hits ({cells_back / 1e9:.2f} G cells)")
    reads_per_call = a.reads_per_call
    # The reads in use go to the card every call, each reference batch (and its key table) once.
    upload_total = calls * reads_per_call * L + a.reference_bytes
    bytes_score = tasks * 16 + upload_total
    # Traceback: a slot record, two rows, positions and matches a task; the reads (both strands) once.
    bytes_back = traced * (12 + 2 * W + 12) + a.reads * 2 * L
    # The candidate search on the card: what it sends and reads back, and its memory traffic there.
    search_reads = a.reads * a.passes
    bytes_search = search_reads * (16 * a.lookups_per_read + 28) + 12 * tasks
    places = max(a.places_per_read, 1.0)
    search_sectors = search_reads * (2 * a.lookups_per_read + places * (2 + 2 * math.log2(places + 1)))
    print(f"candidate search: {search_reads:,} reads searched ({a.lookups_per_read:g} lookups, "
          f"{a.places_per_read:g} places a read), {bytes_search / 1e6:.0f} MB over the link, "
          f"{search_sectors * 32 / 1e9:.1f} GB of sectors on the card")
    kernel_kinds = ["score kernel", "traceback kernel"]
    built_kinds = kernel_kinds + ["candidate search", "copies (memmove: mostly the host slot cut)"]
    scenarios = [("kernels on the card", kernel_kinds, False),
                 ("as built: + candidate search and slot cut", built_kinds, True),
                 ("... + read keys (not built)", built_kinds + ["read keys"], True),
                 ("... + key table (not built)", built_kinds + ["read keys", "key table"], True)]
    print(f"\n{'card':<6}{'scenario':<48}{'device s':>9}{'host s':>9}{'model wall s':>13}{'x host':>8}")
    for name in a.card:
        c = CARDS[name]
        back_rate = min(c["score"], c["memory"] / 4.0)  # the band matrix: 4 bytes written a cell
        kernels = cells_score / (c["score"] * 1e9) + cells_back / (back_rate * 1e9) + \
            (bytes_score + bytes_back) / (c["link"] * 1e9)
        search = search_sectors * 32 / (0.5 * c["memory"] * 1e9) + bytes_search / (c["link"] * 1e9)
        uploads = upload_total / (c["link"] * 1e9)
        for label, kinds, searched in scenarios:
            stays = 1.0 - sum(share[k] for k in kinds)
            host = a.cpu * stays / parallel
            device = kernels + (search if searched else 0.0)
            wall = max(host, device) + uploads
            print(f"{name:<6}{label:<48}{device:>9.3f}{host:>9.2f}{wall:>13.2f}{a.wall / wall:>8.2f}")
    for label, kinds, _ in scenarios[1:]:
        stay = 1.0 - sum(share[k] for k in kinds)
        print(f"stays on the host ({label}): {100 * stay:.1f} % of the CPU time")
    print("3x the host emulation needs 33 % or less to stay")
    for entry in a.measured:
        label, _, value = entry.partition("=")
        print(f"measured: {label} {float(value):.2f} s wall ({a.wall / float(value):.2f} x host)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    sh = sub.add_parser("shares")
    sh.add_argument("report")
    m = sub.add_parser("model")
    m.add_argument("--report", required=True)
    m.add_argument("--log", required=True)
    m.add_argument("--cpu", type=float, required=True)
    m.add_argument("--wall", type=float, required=True)
    m.add_argument("--length", type=int, default=100)
    m.add_argument("--corridor", type=int, default=16)
    m.add_argument("--reads-per-call", type=int, default=200000)
    m.add_argument("--reference-bytes", type=int, default=5_700_000)
    m.add_argument("--reads", type=int, default=2_000_000, help="reads of the run")
    m.add_argument("--passes", type=int, default=2, help="searches a read goes through (strands, rules)")
    m.add_argument("--lookups-per-read", type=float, default=23.0,
                   help="keys (and related keys) a read looks up: (L - k) / key_step + 1 without bisulfite")
    m.add_argument("--places-per-read", type=float, default=25.0,
                   help="places a read gathers from them (about its lookups on a genome without repeats)")
    m.add_argument("--card", action="append", default=[])
    m.add_argument("--measured", action="append", default=[])
    a = p.parse_args()
    if a.cmd == "shares":
        s = shares(a.report)
        total = sum(s.values())
        for k, v in sorted(s.items(), key=lambda kv: -kv[1]):
            print(f"{k:<38}{100 * v / total:6.1f} %")
        return
    if not a.card:
        a.card = list(CARDS)
    model(a)


if __name__ == "__main__":
    sys.exit(main())
