#pragma once
// The score stage: scores every candidate place of a read batch against the current reference
// batch and leaves the best places in the reads' hit lists. Batches of candidates are pre-filtered
// on the host, scored on the device and post-processed in a two-slot pipeline, so that the host
// prepares one batch while the device scores the other.
#include <cstdint>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "input/input.hpp"

namespace tw {

// Scores the reads of `reads` (the strand its `forward` flag selects) against `reference` with the
// kernel of the mode (bisulfite mode: T/C rule when ag_pass is false, A/G when true; the lookup
// brings the related keys), offers the scores to the hit lists, and prints
// "\t\t\t<candidates> where calculated".
void Sw(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
        bool ag_pass, const BisulfiteLookup& lookup);

namespace score {

// Blocks of 256 tasks per launch for reads of length L and corridor B: as many as the device
// memory holds (L + W + 8B + 4 bytes a task, 36 bytes of parameters) less one block per
// multiprocessor, at most 2250, halved above 200 characters, at most 300 above 700, and never
// fewer than one.
std::uint32_t score_blocks(std::int64_t gpu_memory, std::uint64_t L, std::uint64_t B,
                           std::int32_t multiprocessor_count);

// The score kernel of a mode and pass; null when the mode has none.
const device::Kernel* kernel_for(Mode mode, bool ag_pass);

// Blocks per launch on `dev`: `blocks`, at most the device's launch cap. Results do not depend on it.
std::uint32_t device_blocks(const device::Device& dev, std::uint32_t blocks);

// Blocks of a call's slot batches: `budget_blocks` (from score_blocks), at most what about 16
// candidates for each of `read_count` reads fill, at most the device's launch cap, at least one.
std::uint32_t call_blocks(const device::Device& dev, std::size_t read_count, std::uint32_t budget_blocks);

// What one launch of a slot batch moves and runs: the blocks that hold its `filled` slots (at least
// one, at most `max_blocks`), their tasks, and the filled slots.
struct LaunchSlots {
  std::uint32_t blocks;
  std::size_t tasks;
  std::size_t filled;
};
LaunchSlots launch_slots(int filled, std::uint32_t max_blocks);

// The two-slot pipeline over the reads of `cursor`: pre-filter a batch into one slot vector,
// post-process the batch in flight in the other (which waits for its kernel), launch the new one,
// and pre-filter a second batch behind a full one while its kernel runs. Every launched batch is
// post-processed once. The lambdas get the slot set of the batch (0 for slots_a, 1 for slots_b):
// `pre_filter(slots, set)` returns the slots it filled; `post_process(fill, slots, set)` sets the
// fill count to 0; `launch(filled, set)` copies the filled slots and launches the kernel over them.
// With `overlap` (each set has buffers and a stream of its own) a batch is launched as soon as it
// is filled, before the other set's batch is post-processed, so that its copies overlap that
// batch's kernel; batches are pre-filtered and post-processed in the same order either way.
// Returns the number of candidates scored.
template <class PreFilter, class PostProcess, class Launch>
std::uint64_t two_slot_pipeline(const ReadCursor& cursor, int capacity,
                                std::vector<BatchSlot>& slots_a, std::vector<BatchSlot>& slots_b,
                                PreFilter&& pre_filter, PostProcess&& post_process, Launch&& launch,
                                bool overlap = false) {
  int n_a = 0;
  int n_b = 0;
  std::uint64_t total = 0;
  while (cursor.read_index < cursor.read_count) {
    n_a = pre_filter(slots_a, 0u);
    const int a = n_a;
    if (overlap && n_a > 0) launch(n_a, 0u);
    if (n_b > 0) post_process(n_b, slots_b, 1u);  // waits for the kernel of batch B
    if (!overlap && n_a > 0) launch(n_a, 0u);
    if (n_a == capacity) {
      n_b = pre_filter(slots_b, 1u);  // overlaps the kernel of batch A
      if (overlap && n_b > 0) launch(n_b, 1u);
    }
    const int b = n_b;
    post_process(n_a, slots_a, 0u);
    if (!overlap && n_b > 0) launch(n_b, 1u);
    total += static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b);
  }
  if (n_b > 0) post_process(n_b, slots_b, 1u);
  return total;
}

// Sw with an explicit kernel (null: batches are copied but nothing is launched). The context's
// host executor does the stage's host work (pre-filter expansion, post-processing).
void run(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
         bool ag_pass, const BisulfiteLookup& lookup, const device::Kernel* kernel);

}  // namespace score
}  // namespace tw
