#pragma once
// The score stage: scores every candidate place of a read batch against the current reference
// batch and leaves the best places in the reads' hit lists. Batches of candidates are pre-filtered
// on the host, scored on the device and post-processed in a two-slot pipeline, so that the host
// prepares one batch while the device scores the other.
#include <cstdint>

#include "candidates/candidates.hpp"
#include "config/parameters.hpp"
#include "device/device.hpp"
#include "input/input.hpp"

namespace tw {

// Scores the reads of `reads` (the strand its `forward` flag selects) against `reference` with the
// kernel of the mode (bisulfite mode: T/C rule when ag_pass is false, A/G when true; the lookup
// brings the related keys), offers the scores to the hit lists, and prints
// "\t\t\t<candidates> where calculated".
void Sw(const Reference& reference, Reads& reads, const Parameters& parameters, bool ag_pass,
        const BisulfiteLookup& lookup);

namespace score {

// Blocks of 256 tasks per launch for reads of length L and corridor B: as many as the device
// memory holds (L + W + 8B + 4 bytes a task, 36 bytes of parameters) less one block per
// multiprocessor, at most 2250, halved above 200 characters, at most 300 above 700, and never
// fewer than one.
std::uint32_t score_blocks(std::int64_t gpu_memory, std::uint64_t L, std::uint64_t B,
                           std::int32_t multiprocessor_count);

// The score kernel of a mode and pass; null when the mode has none.
const device::Kernel* kernel_for(std::int32_t mode, bool ag_pass);

// Host threads for the stage's own host work (pre-filter expansion, post-processing).
unsigned host_threads(const Parameters& parameters);

// Sw with an explicit kernel (null: batches are copied but nothing is launched) and host thread
// count (1: everything on the calling thread).
void run(const Reference& reference, Reads& reads, const Parameters& parameters, bool ag_pass,
         const BisulfiteLookup& lookup, const device::Kernel* kernel, unsigned threads);

}  // namespace score
}  // namespace tw
