#!/usr/bin/env python3
"""Compares called variants with the truth (both normalised with bcftools norm): SNP and indel
recall, precision and F1, and indel recall by length.

  bench/variant_recall.py TRUTH.vcf CALLS.vcf [NAME [MIN_QUAL]]

Calls with a QUAL below MIN_QUAL (default 0: every call) are left out.

A call matches a truth record with the same contig, position, REF and ALT (after splitting
multi-allelic records); a call with another genotype than the reference's counts as called.
"""
import sys


def load(path, calls, min_qual=0.0):
    out = set()
    opener = open
    if path.endswith('.gz'):
        import gzip
        opener = gzip.open
    with opener(path, 'rt') as f:
        for line in f:
            if line.startswith('#'):
                continue
            t = line.rstrip('\n').split('\t')
            if calls and len(t) > 9 and t[9].split(':')[0] in ('0', '0/0', './.', '.'):
                continue
            if calls and min_qual > 0 and (t[5] == '.' or float(t[5]) < min_qual):
                continue
            for alt in t[4].split(','):
                if alt in ('*', '.', '<*>'):
                    continue
                out.add((t[0], int(t[1]), t[3], alt))
    return out


def stats(truth, calls):
    tp = len(truth & calls)
    recall = tp / max(len(truth), 1)
    precision = tp / max(len(calls), 1)
    f1 = 2 * recall * precision / max(recall + precision, 1e-12)
    return tp, recall, precision, f1


def main():
    truth = load(sys.argv[1], False)
    min_qual = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    calls = load(sys.argv[2], True, min_qual)
    name = sys.argv[3] if len(sys.argv) > 3 else sys.argv[2]
    if min_qual > 0:
        name += f' QUAL>={min_qual:g}'
    is_snp = lambda v: len(v[2]) == 1 and len(v[3]) == 1
    for kind, test in (('SNP', is_snp), ('indel', lambda v: not is_snp(v))):
        t = {v for v in truth if test(v)}
        c = {v for v in calls if test(v)}
        tp, r, p, f1 = stats(t, c)
        print(f'{name}\t{kind}\ttruth {len(t)}\tcalls {len(c)}\tfound {tp}\trecall {r:.4f}\tprecision {p:.4f}\tF1 {f1:.4f}')
    indels = {v for v in truth if not is_snp(v)}
    for lo, hi in ((1, 8), (9, 16), (17, 30), (9, 30), (31, 40)):
        t = {v for v in indels if lo <= abs(len(v[2]) - len(v[3])) <= hi}
        tp = len(t & calls)
        print(f'{name}\tindel {lo}-{hi} bp\ttruth {len(t)}\tfound {tp}\trecall {tp / max(len(t), 1):.4f}')


if __name__ == '__main__':
    main()
