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
            out[t[0]] = (t[2], int(t[3]), t[5])
    return out, supplementary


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
    wanted = [r for r, (_, _, c) in peer.items() if any(o in 'ID' and lo <= n <= hi for n, o in ops(c))]
    same = [r for r in wanted if r in ours and ours[r] == peer[r]]
    splits = sum(split_events(c) for _, _, c in ours.values())
    reads_split = sum(1 for _, _, c in ours.values() if split_events(c) > 0)
    print(f'reads with a {lo}-{hi} bp indel (peer): {len(wanted)}; same POS and CIGAR: {len(same)} '
          f'({100.0 * len(same) / max(len(wanted), 1):.1f} %)')
    print(f'split indel events (ours): {splits} in {reads_split} reads; peer: '
          f'{sum(split_events(c) for _, _, c in peer.values())}')
    print(f'supplementary records: ours {ours_sup}, peer {peer_sup}')
    for r in wanted:
        if r not in same:
            print('  differs', r, 'ours', ours.get(r), 'peer', peer[r])


if __name__ == '__main__':
    main()
