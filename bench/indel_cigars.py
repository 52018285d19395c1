#!/usr/bin/env python3
"""Compares the primary alignments of two single-end SAM files (ours, a peer's) on the reads whose
peer CIGAR holds an indel of a given size range, and counts split indel events in ours.

  bench/indel_cigars.py OURS.sam PEER.sam [MIN MAX]        (default 6 50)

A split event: two indel operations with at most 3 aligned columns between them (80M1D1M1D2M1D52M
holds two). Prints the share of the peer's indel reads on which our POS and CIGAR are the peer's,
the supplementary records of each file, and the mismatching reads.
"""
import re
import sys


def primaries(path):
    out, supplementary = {}, 0
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            t = line.split('\t', 6)
            flag = int(t[1])
            if flag & 0x800:
                supplementary += 1
                continue
            if flag & 0x104:
                continue
            out[t[0]] = (t[2], int(t[3]), t[5], line.split('\t')[9])
    return out, supplementary


def n_clipped(place):
    """The place with the N's at either end of SEQ soft-clipped (POS moved past leading ones)."""
    rname, pos, cigar, seq = place
    o = ops(cigar)
    lead = len(seq) - len(seq.lstrip('N'))
    trail = len(seq) - len(seq.rstrip('N'))
    if o and o[0][1] == 'M' and lead > 0 and o[0][0] > lead:
        o = [(lead, 'S'), (o[0][0] - lead, 'M')] + o[1:]
        pos += lead
    if o and o[-1][1] == 'M' and trail > 0 and o[-1][0] > trail:
        o = o[:-1] + [(o[-1][0] - trail, 'M'), (trail, 'S')]
    merged = []
    for n, op in o:
        if merged and merged[-1][1] == op:
            merged[-1] = (merged[-1][0] + n, op)
        else:
            merged.append((n, op))
    return rname, pos, ''.join(f'{n}{op}' for n, op in merged)


def ops(cigar):
    return [(int(n), o) for n, o in re.findall(r'(\d+)([MIDNSHP=X])', cigar)]


def split_events(cigar):
    o = ops(cigar)
    events = 0
    for k in range(len(o) - 2):
        if o[k][1] in 'ID' and o[k + 1][1] == 'M' and o[k + 1][0] <= 3 and o[k + 2][1] in 'ID':
            events += 1
    return events


def main():
    ours, ours_sup = primaries(sys.argv[1])
    peer, peer_sup = primaries(sys.argv[2])
    lo = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    hi = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    wanted = [r for r, (_, _, c, _) in peer.items() if any(o in 'ID' and lo <= n <= hi for n, o in ops(c))]
    same = [r for r in wanted if r in ours and ours[r][:3] == peer[r][:3]]
    same_n = [r for r in wanted if r in ours and n_clipped(ours[r]) == n_clipped(peer[r])]
    splits = sum(split_events(c) for _, _, c, _ in ours.values())
    reads_split = sum(1 for _, _, c, _ in ours.values() if split_events(c) > 0)
    print(f'reads with a {lo}-{hi} bp indel (peer): {len(wanted)}; same POS and CIGAR: {len(same)} '
          f'({100.0 * len(same) / max(len(wanted), 1):.1f} %); the same but for N\'s at the read ends '
          f'(soft-clipped here, aligned by the peer): {len(same_n)} ({100.0 * len(same_n) / max(len(wanted), 1):.1f} %)')
    print(f'split indel events (ours): {splits} in {reads_split} reads; peer: '
          f'{sum(split_events(c) for _, _, c, _ in peer.values())}')
    print(f'supplementary records: ours {ours_sup}, peer {peer_sup}')
    for r in wanted:
        if r not in same:
            print('  differs', r, 'ours', ours.get(r, ('',) * 3)[:3], 'peer', peer[r][:3])


if __name__ == '__main__':
    main()
