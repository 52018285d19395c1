#!/usr/bin/env python3
"""Scores mapped positions against the truth recorded in simulated read names.

  map_accuracy.py sam FILE.sam       primary SAM records (bwa mem, bowtie2, minimap2)
  map_accuracy.py tarnwick FILE      Tarnwick2 text output (first printed hit of each read)

Truth comes from the read name: dwgsim names (<scaffold>_<start1>_<start2>_<strand1>_..., 1-based
starts, strand 0 forward) or simulate_reads names (<n>:<scaffold>:<0-based start>:<+|->...).
A read counts as correct when its reported start lies within 20 bp of the true start on the true
scaffold and strand. Prints: total reads, mapped, correct, accuracy (correct / total).
"""
import re
import sys

TOLERANCE = 20


def truth(name):
    name = name.split('/')[0]
    if re.match(r'\d+:[^:]+:\d+:[+-]', name):
        f = name.split(':')
        return f[1], int(f[2]), f[3] == '+'
    m = re.match(r'(.+?)_(\d+)_(\d+)_(\d)_(\d)_', name)
    if not m:
        return None
    # 1-based start of the first read; strand 0 means the read is the forward strand.
    return m.group(1), int(m.group(2)) - 1, m.group(4) == '0'


def score_sam(path):
    total = mapped = correct = 0
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t')
            flag = int(c[1])
            if flag & 0x900:
                continue
            total += 1
            if flag & 4:
                continue
            mapped += 1
            t = truth(c[0])
            if t and c[2] == t[0] and abs(int(c[3]) - 1 - t[1]) <= TOLERANCE and (not (flag & 16)) == t[2]:
                correct += 1
    return total, mapped, correct


def score_tarnwick(path, total):
    seen = set()
    mapped = correct = 0
    pat = re.compile(r'^Seq ID: (\d+) Match ID: (\d+) Name: (.*) (forward|backward)  matches at: (-?\d+) at scaffold: (\S*) Score')
    with open(path) as f:
        for line in f:
            m = pat.match(line)
            if not m or m.group(1) in seen:
                continue
            seen.add(m.group(1))
            mapped += 1
            t = truth(m.group(3))
            if t and m.group(6) == t[0] and abs(int(m.group(5)) - t[1]) <= TOLERANCE and (m.group(4) == 'forward') == t[2]:
                correct += 1
    return total, mapped, correct


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == 'sam':
        total, mapped, correct = score_sam(path)
    else:
        total, mapped, correct = score_tarnwick(path, int(sys.argv[3]))
    acc = 100.0 * correct / total if total else 0.0
    print(f"{total} {mapped} {correct} {acc:.2f}")


if __name__ == '__main__':
    main()
