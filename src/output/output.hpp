#pragma once
// Output writers. The text writer prints the kept hits of one read batch (and of its mates in a
// paired run) as four-line hit blocks, sends reads whose best hit fails the thresholds to the
// not-mapped side files, prints the batch's alignment counts and empties the hit lists.
// Every write, flush and close is checked: a failure prints "There is a problem with the file: "
// with the path and ends the run with exit status 2. A SAM writer will sit beside it.
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"

namespace tw {

// Side file names, appended to the output path.
inline constexpr const char* kNotMappedSuffix = "_notmapped.fa";
inline constexpr const char* kNotMappedPairSuffix = "_notmapped_pair.fa";

// Writes the batch `reads` (and `mates`; a batch without sequences when the run is not paired) to
// `output_path` and its side files: truncating them when reads.part is 1, appending otherwise.
// Only `reference.names` is used. Afterwards the `hits` vectors of both batches are empty.
void printToFile(const std::string& output_path, Reads& reads, Reads& mates,
                 const Parameters& parameters, const Reference& reference);

// Print order of a read that kept more hits than best_hits: sorts `hits` by identity (highest
// first), drops every hit on the position of its predecessor, and returns the indices of the
// forward hits followed by those of the others.
std::vector<int> sort_bla_id(Matches& hits);

// Whether mate hit `mate_hit` is printed with read hit `read_hit`: same scaffold name, an identity
// above min_identity (any in mode 2), and on the side of the read hit its strand points to.
bool correct(const Match& read_hit, const Match& mate_hit, const std::string& read_scaffold,
             const std::string& mate_scaffold, const Parameters& parameters);

// Checks at start-up that the output files of `output_path` can be opened for writing (the main
// file, the not-mapped file and, when `paired`, the mate not-mapped file), so that a long run does
// not die at its first write. Files that do not exist yet are created empty; existing ones are left
// unchanged. A failure is reported like any write failure (exit status 2).
void check_output_files(const std::string& output_path, bool paired);

}  // namespace tw
