#include "driver/paired_driving.hpp"

#include <algorithm>

#include "config/run_exit.hpp"
#include "output/output.hpp"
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

void prefer_paired_hits(Reads& reads, const Reads& mates, const std::vector<std::string>& names,
                        const Parameters& parameters) {
  auto name_of = [&](std::int32_t scaffold) -> const std::string& {
    static const std::string none;
    return scaffold >= 0 && static_cast<std::size_t>(scaffold) < names.size()
               ? names[static_cast<std::size_t>(scaffold)]
               : none;
  };
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Match>& hits = reads.hits[i].matches;
    const std::vector<Match>& mate_hits = mates.hits[i].matches;
    if (hits.size() < 2 || mate_hits.empty() || mates.hits[i].name == "FAKE") continue;
    // Only equally good places are decided by the pair; a better single-end hit stays first.
    const float best = hits.front().score;
    std::vector<char> paired(hits.size(), 0);
    std::size_t with_mate = 0;
    for (std::size_t j = 0; j < hits.size(); ++j) {
      if (!(hits[j].score == best)) continue;
      for (const Match& q : mate_hits) {
        if (correct(hits[j], q, name_of(hits[j].scaffold), name_of(q.scaffold), parameters)) {
          paired[j] = 1;
          ++with_mate;
          break;
        }
      }
    }
    if (with_mate == 0 || with_mate == hits.size()) continue;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < hits.size(); ++j) {
      const bool tie = hits[j].score == best;
      if (!tie || paired[j]) hits[kept++] = std::move(hits[j]);
    }
    hits.resize(kept);
  }
}

}  // namespace tw
