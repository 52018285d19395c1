#!/usr/bin/env python3
"""Writes a haploid sample genome: a reference FASTA with SNPs and indels put in at known places,
and the truth as VCF (on the reference's coordinates, left-aligned as bcftools norm writes them).

  bench/mutate_genome.py REF.fa OUT.fa TRUTH.vcf [SNPS INDELS MAX_INDEL SEED]
                                         (defaults: 1 SNP per 1000 bp, 1 indel per 2000 bp, 40, 1)

Indel lengths are uniform over 1..MAX_INDEL, insertions and deletions alike; variants stand at
least 200 bp apart, so that each is one event.
"""
import random
import sys


def read_fasta(path):
    name, seq = None, []
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith('>'):
                if name is not None:
                    out.append((name, ''.join(seq).upper()))
                name, seq = line[1:].split()[0], []
            elif line:
                seq.append(line)
    if name is not None:
        out.append((name, ''.join(seq).upper()))
    return out


def left_align(seq, pos, ref, alt):
    """Left-aligns an indel given as (pos 0-based of the anchor base, ref, alt)."""
    while pos > 0:
        if len(ref) > len(alt):  # deletion of ref[1:]
            d = ref[1:]
            if seq[pos] == d[-1]:
                d = seq[pos] + d[:-1]
                pos -= 1
                ref, alt = seq[pos] + d, seq[pos]
                continue
        else:  # insertion of alt[1:]
            i = alt[1:]
            if seq[pos] == i[-1]:
                i = seq[pos] + i[:-1]
                pos -= 1
                ref, alt = seq[pos], seq[pos] + i
                continue
        break
    return pos, ref, alt


def main():
    ref_path, out_path, vcf_path = sys.argv[1:4]
    snp_every = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    indel_every = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    max_indel = int(sys.argv[6]) if len(sys.argv) > 6 else 40
    rng = random.Random(int(sys.argv[7]) if len(sys.argv) > 7 else 1)
    records = read_fasta(ref_path)
    vcf = ['##fileformat=VCFv4.2']
    for name, seq in records:
        vcf.append(f'##contig=<ID={name},length={len(seq)}>')
    vcf.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
    vcf.append('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample')
    out = []
    for name, seq in records:
        n = len(seq)
        places = sorted(rng.sample(range(300, n - 300, 200), (n - 600) // snp_every + (n - 600) // indel_every))
        kinds = ['S'] * ((n - 600) // snp_every) + ['I'] * ((n - 600) // indel_every)
        rng.shuffle(kinds)
        pieces, at = [], 0
        for p, kind in zip(places, kinds):
            if 'N' in seq[p - 50:p + 100]:
                continue
            pieces.append(seq[at:p])
            if kind == 'S':
                alt = rng.choice([c for c in 'ACGT' if c != seq[p]])
                vcf.append(f'{name}\t{p + 1}\t.\t{seq[p]}\t{alt}\t.\tPASS\t.\tGT\t1')
                pieces.append(alt)
                at = p + 1
            else:
                length = rng.randint(1, max_indel)
                if rng.random() < 0.5:  # deletion of seq[p+1 .. p+length]
                    r, a = seq[p:p + length + 1], seq[p]
                    pieces.append(seq[p])
                    at = p + length + 1
                else:
                    ins = ''.join(rng.choice('ACGT') for _ in range(length))
                    r, a = seq[p], seq[p] + ins
                    pieces.append(seq[p] + ins)
                    at = p + 1
                q, r, a = left_align(seq, p, r, a)
                vcf.append(f'{name}\t{q + 1}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t1')
        pieces.append(seq[at:])
        out.append((name, ''.join(pieces)))
    with open(out_path, 'w') as f:
        for name, s in out:
            f.write(f'>{name}\n')
            for k in range(0, len(s), 80):
                f.write(s[k:k + 80] + '\n')
    header = [l for l in vcf if l.startswith('#')]
    body = [l for l in vcf if not l.startswith('#')]
    order = {name: k for k, (name, _) in enumerate(records)}
    body.sort(key=lambda l: (order[l.split('\t')[0]], int(l.split('\t')[1])))
    with open(vcf_path, 'w') as f:
        f.write('\n'.join(header + body) + '\n')


if __name__ == '__main__':
    main()
