#!/usr/bin/env python3
"""Pair statistics of a SAM file's primary records (any mapper).

  paired_sam_stats.py FILE.sam

Prints: records, mapped %, properly paired % (flag 0x2 among all records), first reads unplaced,
and how many of their mates are mapped (count and %).
"""
import sys


def main(path):
    records = mapped = proper = unplaced_first = their_mates_mapped = 0
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            flag = int(line.split('\t', 2)[1])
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
    share = lambda a, b: 100.0 * a / b if b else 0.0
    print(records, f"{share(mapped, records):.1f}", f"{share(proper, records):.1f}", unplaced_first,
          their_mates_mapped, f"{share(their_mates_mapped, unplaced_first):.1f}")


if __name__ == '__main__':
    main(sys.argv[1])
