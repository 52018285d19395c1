#!/usr/bin/env python3
"""MAPQ calibration of a SAM file of simulated reads (dwgsim names carry the truth).

  mapq_table.py NAME FILE.sam READS

Each primary record is right when its start lies within 20 bp of the true start of its end (read 1
or read 2 of a dwgsim pair) on the true scaffold and strand. Prints one summary line
  NAME wrong_at_mapq20+ (% of reads) share_at_mapq20+ (% of reads) wrong_at_mapq60 (count)
and then the calibration table: MAPQ bin, records, wrong, share wrong.
"""
import re
import sys

TOLERANCE = 20
BINS = [(0, 0), (1, 9), (10, 19), (20, 29), (30, 39), (40, 49), (50, 59), (60, 255)]
NAME = re.compile(r'(.+?)_(\d+)_(\d+)_(\d)_(\d)_')


def truth(name, second):
    m = NAME.match(name)
    if not m:
        return None
    if second:
        return m.group(1), int(m.group(3)) - 1, m.group(5) == '0'
    return m.group(1), int(m.group(2)) - 1, m.group(4) == '0'


def main():
    label, path, reads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    records = [0] * len(BINS)
    wrong = [0] * len(BINS)
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t', 6)
            flag = int(c[1])
            if flag & 0x904 or c[2] == '*':
                continue
            mapq = int(c[4])
            t = truth(c[0], flag & 0x80)
            right = (t is not None and c[2] == t[0] and abs(int(c[3]) - 1 - t[1]) <= TOLERANCE
                     and (not (flag & 16)) == t[2])
            b = next(i for i, (lo, hi) in enumerate(BINS) if lo <= mapq <= hi)
            records[b] += 1
            wrong[b] += not right
    at20 = sum(records[3:])
    wrong20 = sum(wrong[3:])
    print(f"{label:10s} wrong_at_mapq>=20 {100.0 * wrong20 / reads:.4f}%  at_mapq>=20 {100.0 * at20 / reads:.2f}%  "
          f"wrong_at_mapq60 {wrong[-1]} of {records[-1]}")
    for (lo, hi), n, w in zip(BINS, records, wrong):
        name = f"{lo}" if lo == hi else (f"{lo}-{hi}" if hi < 255 else f"{lo}")
        share = f"{w / n:.2e}" if n else "-"
        print(f"    mapq {name:>6s} {n:9d} records {w:7d} wrong  share wrong {share}")


if __name__ == '__main__':
    main()
