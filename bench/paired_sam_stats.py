#!/usr/bin/env python3
"""Pair statistics of a SAM file's primary records (any mapper).

  paired_sam_stats.py FILE.sam [dwgsim]

Prints: records, mapped %, properly paired % (flag 0x2 among all records), first reads unplaced,
how many of their mates are mapped, and their share %. With `dwgsim` (read names that carry the
truth: <scaffold>_<start1>_<start2>_<strand1>_<strand2>_..., 1-based starts, strand 0 forward) it
also prints the share % of pairs whose two ends are both reported within 20 bp of their true start
on the true scaffold and strand.
"""
import re
import sys

TOLERANCE = 20
NAME = re.compile(r'(.+?)_(\d+)_(\d+)_(\d)_(\d)_')


def truth(name):
    m = NAME.match(name.split('/')[0])
    if not m:
        return None
    s = m.group(1)
    return (s, int(m.group(2)) - 1, m.group(4) == '0'), (s, int(m.group(3)) - 1, m.group(5) == '0')


def main(path, mode):
    records = mapped = proper = unplaced_first = their_mates_mapped = 0
    correct = {}  # qname -> [first ok, mate ok]
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t', 10)
            flag = int(c[1])
            if flag & 0x900:
                continue
            records += 1
            if not flag & 0x4:
                mapped += 1
            if flag & 0x2:
                proper += 1
            if flag & 0x40 and flag & 0x4:
                unplaced_first += 1
                if not flag & 0x8:
                    their_mates_mapped += 1
            if mode == 'dwgsim':
                ok = correct.setdefault(c[0], [False, False])
                t = truth(c[0])
                end = 1 if flag & 0x80 else 0
                if t and not flag & 0x4:
                    s, start, forward = t[end]
                    ok[end] = c[2] == s and abs(int(c[3]) - 1 - start) <= TOLERANCE and forward == (not flag & 16)
    share = lambda a, b: 100.0 * a / b if b else 0.0
    out = [records, f"{share(mapped, records):.1f}", f"{share(proper, records):.1f}", unplaced_first,
           their_mates_mapped, f"{share(their_mates_mapped, unplaced_first):.1f}"]
    if mode == 'dwgsim':
        out.append(f"{share(sum(1 for v in correct.values() if v[0] and v[1]), len(correct)):.2f}")
    print(*out)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else '')
