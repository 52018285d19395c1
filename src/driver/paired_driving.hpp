#pragma once
// The driver's steps of a paired-end run: the mate batch read in step with each read batch, and
// the pairing of the mates after the reads' traceback.
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "input/input.hpp"

namespace tw {

// Reads the mates of the batch `reads` (its first `read_count` reads) into `mates`, pads a short
// mate batch with empty mates (empty sequences and hit lists), and gives both batches the larger
// of their two max_lengths.
void read_mate_batch(Reads& mates, Reads& reads, const Parameters& parameters, std::size_t read_count);

// After the reads' traceback: searches and scores the mates next to the reads' hits (bisulfite
// stage in mode 0) and traces the mates' hits, with the progress lines of these steps.
void pair_mates(const std::vector<std::string>& references, Reads& mates, const Reads& reads,
                Reference& reference, const Parameters& parameters);

// After pairing: a read that kept several hits of its best score keeps, of those, only the ones
// whose nearest consistently placed mate hit is nearest of all (hits of a lower score stay). The
// pair decides between places the read alone cannot tell apart; reads with a single hit, or
// without a consistent mate, are left as they are. A mate's equally good hits are thinned the same
// way, by their nearest fitting read hit.
void prefer_paired_hits(Reads& reads, Reads& mates, const std::vector<std::string>& names,
                        const Parameters& parameters);

}  // namespace tw
