#!/usr/bin/env python3
"""Scores a SAM file of simulated reads against the truth in their names (see map_accuracy.py).

  sam_truth_stats.py FILE.sam [MIN_MAPQ]

Primary records only. Prints two figures, as percentages of all reads: correct (start within 20 bp
of the truth on the true scaffold and strand) and wrong at MAPQ >= MIN_MAPQ (20): mapped records
with at least that MAPQ that are not correct.
"""
import sys

from map_accuracy import TOLERANCE, truth


def main():
    path = sys.argv[1]
    min_mapq = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    total = correct = wrong = 0
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            c = line.split('\t', 6)
            flag = int(c[1])
            if flag & 0x900:
                continue
            total += 1
            if flag & 4:
                continue
            t = truth(c[0])
            ok = t is not None and c[2] == t[0] and abs(int(c[3]) - 1 - t[1]) <= TOLERANCE and (not (flag & 16)) == t[2]
            if ok:
                correct += 1
            elif int(c[4]) >= min_mapq:
                wrong += 1
    n = total if total else 1
    print(f"{100.0 * correct / n:.2f} {100.0 * wrong / n:.3f}")


if __name__ == '__main__':
    main()
