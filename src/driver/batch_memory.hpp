#pragma once
// Memory estimates made before the memory is asked for, so that a run whose batches cannot fit
// stops (or takes smaller batches) at once instead of failing late for want of memory.
#include <cstdint>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "config/usable_memory.hpp"
#include "context/run_context.hpp"
#include "input/input.hpp"

namespace tw {

// Bytes as a short text: "17.6 GB", "399.9 MB", "512 bytes".
std::string memory_text(std::uint64_t bytes);

// Host bytes of the hit lists of one read: best_hits slots and the list itself.
std::uint64_t hit_slot_bytes(const Parameters& parameters);

// Host bytes of the key table of one reference batch of at most `characters` characters.
std::uint64_t key_table_bytes(const Parameters& parameters, std::uint64_t characters);

// Device bytes of the smallest launch of the score stage and of the traceback (one block of 256
// tasks) for reads of `read_length` characters.
std::uint64_t score_launch_bytes(std::uint64_t read_length, std::uint64_t corridor);
std::uint64_t traceback_launch_bytes(std::uint64_t read_length, std::uint64_t corridor);

// The memory bound of one read batch (its reads and hit lists, the mates' included) asked for:
// `requested` bytes (0: none, reads_per_batch alone; -2: derived from `threads`, the host threads
// of the run).
struct BatchMemory {
  long long requested = 0;
  unsigned threads = 1;
};

// The derived bound of one read batch: 16 MB and 2 MB a host thread, at most 64 MB. Three to five
// batches are held at once (one read ahead, one written, one per mapping lane), so that the reads
// in flight stay below the key table of a bacterial genome at one thread; more threads get larger
// batches, so that the steps a batch takes once weigh less beside its parallel sections.
std::uint64_t default_batch_bytes(unsigned threads);

// At start-up: the hit lists of three read batches (the one mapped, the next, read ahead, and the
// one just freed, whose memory the allocator keeps) and the key table of a reference batch must fit half of the usable memory (the kept reference batches
// take up to a quarter). A key table that does
// not fit refuses key_length or scaffold_batch_size with the estimate; hit lists that do not fit
// lower reads_per_batch, with a line saying so (the hits do not depend on the batch size). In a
// paired run the mates have hit lists of their own.
//
// References whose batches do not fit `reference_budget` (the share of memory kept reference
// batches may take) are read and keyed again by every read batch; there reads_per_batch is raised
// to as many reads as the batches held at once can hold in that share instead, with a line saying
// so, so that each pass over the reference serves more reads.
//
// Then batch_bytes is set from `memory`: at most the share of each batch held at once in the
// memory left beside the key table; in a paired run half of it, for the reads, as the mates take as
// much. The derived bound is not set where the reference batches are read again (the raised
// reads_per_batch is already sized from memory there), nor in paired runs (the insert size is
// estimated from the first batch with enough confident pairs, so a bound that follows the
// threads would make the output follow them too).
void fit_batches_to_memory(Parameters& parameters, const std::vector<std::string>& references, bool paired,
                           std::uint64_t reference_budget, const BatchMemory& memory = {});

// Before a read batch (and its mates) is mapped: the smallest launch of the score stage and of the
// traceback for its longest read must fit the memory of the device (on the host emulation, half of
// the usable host memory); otherwise the corridor is refused with the estimate.
void check_batch_memory(const RunContext& context, const Reads& reads, const Reads& mates,
                        const Parameters& parameters);

// How many of `wanted` mapping lanes (read batches mapped at once) fit the memory: every lane
// beyond the first holds one more batch's hit slots, and a paired run with lanes the reads of one
// more batch read ahead (within the budget of fit_batches_to_memory) and its own stage buffers for reads of `read_length` characters (the
// smallest launches of check_batch_memory, within its limit). At least 1; prints nothing.
unsigned lanes_that_fit(const RunContext& context, const Parameters& parameters,
                        const std::vector<std::string>& references, bool paired, std::uint64_t read_length,
                        unsigned wanted);

}  // namespace tw
