#pragma once
// The paired stage: searches the mate of every good hit of a first-read batch next to that hit
// (same scaffold, opposite strand, on the side the pair orientation requires), scores the mate
// places in batches with the scoring kernel of the mode and keeps the best places as the mates'
// hits. The mates' hits are traced afterwards like the reads' hits.
#include <cstdint>
#include <string>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw {

// Reads the reference files once more and, for every hit of `first` whose identity and score are
// above min_identity and min_score, searches its mate of `mates` on every piece of the hit's
// scaffold on the pair's side (SW_Cuda2 in mode 1, Global_Cuda2 in mode 2, no kernel otherwise).
// Fills the mates' hit lists and prints "\t\t\t<tasks> where calculated". Both batches must have
// the same max_length. `hit_names` (the run's reference names, indexed like the hits' scaffolds)
// lets a hit on a later piece of a cut scaffold reach the earlier pieces; null: the names read by
// the stage itself, so a reverse hit is searched on its own piece only. `batches`: the run's
// reference batches, visited instead of reading the files again. `max_distance` > 0 searches only
// mate starts at most that far from the hit's start (the library's insert bound).
void CalcPairs(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
               const Parameters& parameters, const Reads& first,
               const std::vector<std::string>* hit_names = nullptr, ReferenceBatches* batches = nullptr,
               std::int64_t max_distance = 0);

// The bisulfite form: prints "BS_pair", adds the related keys of each hit's pass to the search and
// scores with SW_CudaBS_Pair under each slot's pass rule.
void CalcPairs_BS(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
                  const Parameters& parameters, const Reads& first,
                  const std::vector<std::string>* hit_names = nullptr, ReferenceBatches* batches = nullptr,
                  std::int64_t max_distance = 0);

namespace paired {

// CalcPairs / CalcPairs_BS with an explicit kernel (null: nothing is launched) and lookup tables of
// the two passes (bisulfite: both set; otherwise both null).
void run(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
         const Parameters& parameters, const Reads& first, const device::Kernel* kernel,
         const BisulfiteLookup* tc_lookup, const BisulfiteLookup* ag_lookup,
         const std::vector<std::string>* hit_names = nullptr, ReferenceBatches* batches = nullptr,
         std::int64_t max_distance = 0);

// The kernel of CalcPairs for a mode; null when the mode has none.
const device::Kernel* kernel_for(Mode mode);

}  // namespace paired
}  // namespace tw
