#include "driver/paired_driving.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "config/run_exit.hpp"
#include "output/output.hpp"
#include "stages/paired_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {

void read_mate_batch(Reads& mates, Reads& reads, const Parameters& parameters, std::size_t read_count) {
  mates.clear_reads();
  ++mates.part;
  getPartOfReads_paired(mates, reads.hits, parameters, read_count, reads.refused);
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
  if (parameters.mode == Mode::Bisulfite)
    CalcPairs_BS(references, mates, parameters, reads);
  else
    CalcPairs(references, mates, parameters, reads);
  say("\tCalc Pairs Output");
  mates.clear_keys();
  CalcOutput3(references, mates, parameters);
}

void prefer_paired_hits(Reads& reads, Reads& mates, const std::vector<std::string>& names,
                        const Parameters& parameters) {
  auto name_of = [&](std::int32_t scaffold) -> const std::string& {
    static const std::string none;
    return scaffold >= 0 && static_cast<std::size_t>(scaffold) < names.size()
               ? names[static_cast<std::size_t>(scaffold)]
               : none;
  };
  constexpr std::int64_t kNoMate = std::numeric_limits<std::int64_t>::max();
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  std::vector<std::int64_t> distance;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Match>& hits = reads.hits[i].matches;
    const std::vector<Match>& mate_hits = mates.hits[i].matches;
    if (hits.size() < 2 || mate_hits.empty() || mates.hits[i].name == "FAKE") continue;
    // Only equally good places are decided by the pair; a better single-end hit stays first.
    // Each is judged by its nearest consistently placed mate hit: the pair's fragment is short,
    // so of several copies of a repeat the one closest to the mate is the likely source.
    const float best = hits.front().score;
    distance.assign(hits.size(), kNoMate);
    std::int64_t nearest = kNoMate;
    for (std::size_t j = 0; j < hits.size(); ++j) {
      if (!(hits[j].score == best)) continue;
      for (const Match& q : mate_hits) {
        if (!correct(hits[j], q, name_of(hits[j].scaffold), name_of(q.scaffold), parameters)) continue;
        const std::int64_t d = std::abs(static_cast<std::int64_t>(q.pos) - hits[j].pos);
        distance[j] = std::min(distance[j], d);
      }
      nearest = std::min(nearest, distance[j]);
    }
    if (nearest == kNoMate) continue;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < hits.size(); ++j) {
      const bool tie = hits[j].score == best;
      if (!tie || distance[j] == nearest) {
        if (kept != j) hits[kept] = std::move(hits[j]);
        ++kept;
      }
    }
    hits.resize(kept);
  }
  // The same for the mates: of a mate's equally good hits, those nearest to a read hit they fit.
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<Match>& hits = reads.hits[i].matches;
    std::vector<Match>& mate_hits = mates.hits[i].matches;
    if (mate_hits.size() < 2 || hits.empty() || mates.hits[i].name == "FAKE") continue;
    const float best = mate_hits.front().score;
    distance.assign(mate_hits.size(), kNoMate);
    std::int64_t nearest = kNoMate;
    for (std::size_t j = 0; j < mate_hits.size(); ++j) {
      if (!(mate_hits[j].score == best)) continue;
      for (const Match& m : hits) {
        if (!correct(m, mate_hits[j], name_of(m.scaffold), name_of(mate_hits[j].scaffold), parameters))
          continue;
        const std::int64_t d = std::abs(static_cast<std::int64_t>(mate_hits[j].pos) - m.pos);
        distance[j] = std::min(distance[j], d);
      }
      nearest = std::min(nearest, distance[j]);
    }
    if (nearest == kNoMate) continue;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < mate_hits.size(); ++j) {
      const bool tie = mate_hits[j].score == best;
      if (!tie || distance[j] == nearest) {
        if (kept != j) mate_hits[kept] = std::move(mate_hits[j]);
        ++kept;
      }
    }
    mate_hits.resize(kept);
  }
}

}  // namespace tw
