#!/usr/bin/env python3
"""Chimeric reads: writes single-end reads from a reference of which a share are chimeras (two
pieces from places 100 kb apart), and counts how many chimeras a SAM file gives a primary and a
supplementary record, both with SA:Z.

  bench/chimeric_reads.py make REF.fa OUT.fq [READS LENGTH SHARE SEED]   (200000 150 0.01 1)
  bench/chimeric_reads.py count FILE.sam

Chimeras are named chimera_*; their first piece is 40 to LENGTH-40 characters long, the second piece
comes from 100 kb further on (on either strand). Every read has 0.1 % substitution errors.
"""
import random
import sys


def read_fasta(path):
    seqs, name, parts = [], None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith('>'):
                if name:
                    seqs.append(''.join(parts).upper())
                name, parts = line[1:], []
            else:
                parts.append(line)
    if name:
        seqs.append(''.join(parts).upper())
    return max(seqs, key=len)


COMP = str.maketrans('ACGTN', 'TGCAN')


def revcomp(s):
    return s.translate(COMP)[::-1]


def errors(s, rng):
    s = list(s)
    for k in range(len(s)):
        if rng.random() < 0.001:
            s[k] = rng.choice([c for c in 'ACGT' if c != s[k]])
    return ''.join(s)


def make(ref_path, out_path, reads, length, share, seed):
    rng = random.Random(seed)
    g = read_fasta(ref_path)
    gap = 100000
    with open(out_path, 'w') as out:
        for k in range(reads):
            if rng.random() < share:
                first = rng.randint(40, length - 40)
                p = rng.randint(0, len(g) - gap - length - 1)
                a = g[p:p + first]
                b = g[p + gap:p + gap + length - first]
                if rng.random() < 0.5:
                    b = revcomp(b)
                s, name = a + b, f'chimera_{k}_{p}_{first}'
            else:
                p = rng.randint(0, len(g) - length - 1)
                s, name = g[p:p + length], f'read_{k}_{p}'
            if 'N' in s:
                continue
            if rng.random() < 0.5:
                s = revcomp(s)
            s = errors(s, rng)
            out.write(f'@{name}\n{s}\n+\n{"I" * len(s)}\n')


def count(sam_path):
    primary, supplementary = {}, {}
    with open(sam_path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            t = line.split('\t')
            if not t[0].startswith('chimera_'):
                if int(t[1]) & 0x800:
                    supplementary.setdefault('other', 0)
                    supplementary['other'] += 1
                continue
            flag = int(t[1])
            has_sa = any(x.startswith('SA:Z:') for x in t[11:])
            if flag & 0x800:
                supplementary[t[0]] = supplementary.get(t[0], False) or has_sa
            elif not flag & 0x904:
                primary[t[0]] = has_sa
            else:
                primary.setdefault(t[0], False)
    chimeras = set(primary) | {n for n in supplementary if n != 'other'}
    both = [n for n in chimeras if primary.get(n) and supplementary.get(n)]
    print(f'chimeric reads: {len(chimeras)}; with a primary and a supplementary record, SA:Z on both: '
          f'{len(both)} ({100.0 * len(both) / max(len(chimeras), 1):.1f} %); supplementary records of other '
          f'reads: {supplementary.get("other", 0)}')


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        a = sys.argv[2:]
        make(a[0], a[1], int(a[2]) if len(a) > 2 else 200000, int(a[3]) if len(a) > 3 else 150,
             float(a[4]) if len(a) > 4 else 0.01, int(a[5]) if len(a) > 5 else 1)
    else:
        count(sys.argv[2])
