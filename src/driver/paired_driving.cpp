#include "driver/paired_driving.hpp"

#include <algorithm>

#include "config/run_exit.hpp"
#include "stages/paired_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {

void read_mate_batch(Reads& mates, Reads& reads, const Parameters& parameters, std::size_t read_count) {
  mates.clear_reads();
  ++mates.part;
  getPartOfReads_paired(mates, reads.hits, parameters, read_count);
  // Mate i belongs to read i: a mate batch that came back short is padded at its end. The mates
  // start without hits, so the padding has empty hit lists too.
  while (mates.sequences.size() < reads.sequences.size()) {
    mates.sequences.emplace_back();
    mates.reverse_sequences.emplace_back();
    mates.qualities.emplace_back();
    mates.hits.emplace_back();
  }
  const std::uint32_t length =
      static_cast<std::uint32_t>(std::max(mates.max_length, reads.max_length));
  mates.max_length = length;
  reads.max_length = length;
}

void pair_mates(const std::vector<std::string>& references, Reads& mates, const Reads& reads,
                Reference& reference, const Parameters& parameters) {
  say("\tCalc Pairs");
  reference.clear_scaff_keys();
  mates.fit_size(parameters.both_strands);
  say("\tCalc Pairs Score");
  if (parameters.mode == 0)
    CalcPairs_BS(references, mates, parameters, reads);
  else
    CalcPairs(references, mates, parameters, reads);
  say("\tCalc Pairs Output");
  mates.clear_keys();
  CalcOutput3(references, mates, parameters);
}

}  // namespace tw
