#!/usr/bin/env python3
"""Scores mapped read pairs against the truth recorded in dwgsim read names.

  paired_accuracy.py sam FILE.sam PAIRS        primary SAM records (bwa mem, bowtie2)
  paired_accuracy.py tarnwick FILE PAIRS       Tarnwick2 text output (first read block of each
                                               pair, and the first mate block printed under it)

dwgsim names: <scaffold>_<start1>_<start2>_<strand1>_<strand2>_..., 1-based starts of the first
and the second read, strand 0 forward. An end counts as correct when its reported start lies within
20 bp of its true start on the true scaffold and strand. A pair counts as consistent when its mate
is reported with it: SAM flag 0x2 (proper pair) on the first read; in Tarnwick2's output a mate
block under the read's block (the writer prints only mates consistent with the read's hit).
Prints: pairs, first-read accuracy %, mate accuracy %, consistent pairs %.

  paired_accuracy.py mapq FILE.sam PAIRS       primary SAM records graded by MAPQ

Prints, over all primary records (two per pair): records, wrong records at MAPQ >= 20 (count and
% of records), records at MAPQ >= 20 %, and pairs with both ends correct %.
"""
import re
import sys

TOLERANCE = 20
NAME = re.compile(r'(.+?)_(\d+)_(\d+)_(\d)_(\d)_')


def truth(name):
    """(scaffold, 0-based start, forward) of the first and of the second read."""
    m = NAME.match(name.split('/')[0])
    if not m:
        return None
    s = m.group(1)
    return (s, int(m.group(2)) - 1, m.group(4) == '0'), (s, int(m.group(3)) - 1, m.group(5) == '0')


def hit_ok(t, scaffold, start, forward):
    return t is not None and scaffold == t[0] and abs(start - t[1]) <= TOLERANCE and forward == t[2]


def score_sam(path):
    ok = [0, 0]
    proper = 0
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t', 10)
            flag = int(c[1])
            if flag & 0x900:
                continue
            end = 1 if flag & 0x80 else 0
            if end == 0 and flag & 0x2 and not flag & 0xC:
                proper += 1
            if flag & 4:
                continue
            t = truth(c[0])
            if t and hit_ok(t[end], c[2], int(c[3]) - 1, not flag & 16):
                ok[end] += 1
    return ok[0], ok[1], proper


BLOCK = re.compile(r'^Seq ID: (\d+) Match ID: \d+ Name: (.*) (forward|backward)  matches at: (-?\d+) '
                   r'at scaffold: (\S*) Score')


def score_tarnwick(path):
    ok = [0, 0]
    consistent = 0
    seen_read = set()
    seen_mate = set()
    with open(path) as f:
        for n, line in enumerate(f):
            if n % 4:
                continue
            m = BLOCK.match(line)
            if not m:
                continue
            seq_id, name = m.group(1), m.group(2)
            t = truth(name)
            hit = (m.group(5), int(m.group(4)), m.group(3) == 'forward')
            if seq_id not in seen_read:  # the read's first printed hit
                seen_read.add(seq_id)
                if t and hit_ok(t[0], *hit):
                    ok[0] += 1
            elif seq_id not in seen_mate and name.endswith('/2'):  # its first mate block
                seen_mate.add(seq_id)
                consistent += 1
                if t and hit_ok(t[1], *hit):
                    ok[1] += 1
    return ok[0], ok[1], consistent


def score_mapq(path, pairs):
    records = wrong_confident = confident = 0
    correct = {}
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t', 10)
            flag = int(c[1])
            if flag & 0x900:
                continue
            records += 1
            end = 1 if flag & 0x80 else 0
            t = truth(c[0])
            ok = not flag & 4 and t is not None and hit_ok(t[end], c[2], int(c[3]) - 1, not flag & 16)
            correct[c[0]] = correct.get(c[0], 0) + (1 if ok else 0)
            if not flag & 4 and int(c[4]) >= 20:
                confident += 1
                wrong_confident += 0 if ok else 1
    both = sum(1 for v in correct.values() if v == 2)
    pct = lambda x, n: 100.0 * x / n if n else 0.0
    print(records, wrong_confident, '%.4f' % pct(wrong_confident, records), '%.2f' % pct(confident, records),
          '%.2f' % pct(both, pairs))


def main():
    kind, path, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == 'mapq':
        score_mapq(path, pairs)
        return
    first, second, consistent = score_sam(path) if kind == 'sam' else score_tarnwick(path)
    pct = lambda x: 100.0 * x / pairs if pairs else 0.0
    print(pairs, '%.2f' % pct(first), '%.2f' % pct(second), '%.2f' % pct(consistent))


if __name__ == '__main__':
    main()
