// Score post-processing: the scores of a scored batch are offered to their reads' hit lists.
#include <algorithm>

#include "candidates/candidates.hpp"

namespace tw {

void offer_score(Matches& h, const Reference& reference, const BatchSlot& slot, float v,
                 bool forward, bool ag_pass, const Parameters& parameters) {
  if (h.matches.empty()) return;  // a list without hits takes none (best_hits is at least 1)
  const auto window = static_cast<std::int32_t>(parameters.corridor);
  const PieceOrigin origin = reference.origin();
  // Every candidate counts for the runner-up, whatever the list keeps.
  note_score(h.seen, origin,
             {slot.scaffold, scaffold_position(origin, slot.pos, slot.scaffold), forward, ag_pass}, v,
             duplicate_tolerance(window));
  // Every comparison is between floats, so a score that is not a number is never offered.
  if (parameters.best_hits == 1) {
    const float first = h.matches.front().score;
    if (v > first) {
      store(h, origin, slot.pos, slot.scaffold, v, forward, ag_pass);
    } else if (v == first) {
      // Equal hits are kept in the order of their places, so the kept ones do not depend on the
      // order in which batches deliver them.
      insert_equal_scoring(h, origin, slot.pos, slot.scaffold, v, forward, window, ag_pass,
                           static_cast<std::int64_t>(parameters.max_equal_hits));
    }
  } else if (parameters.best_hits > 1) {
    if (v >= h.matches.back().score)
      insert_sort(h, origin, slot.pos, slot.scaffold, v, forward, window, ag_pass);
  }
}

namespace {

// Slots per worker range (a launch of 65,536 slots gives every thread work); a range is extended
// to the end of its last read.
constexpr std::size_t kSlotsPerRange = 2048;

}  // namespace

void post_proc_SW(device::Device& dev, float* scores, Reads& reads, const Reference& reference, const float* results_gpu,
                  const Parameters& parameters, int& fill_count, long capacity,
                  const std::vector<BatchSlot>& slots, bool ag_pass,
                  device::HostExecutor* executor) {
  // The copy waits for the batch's kernel; with no capacity the scores are in `scores` already.
  if (capacity > 0)
    TW_DEVICE(dev, device::kProcessingModule,
              dev.copy_to_host(scores, results_gpu, static_cast<std::size_t>(capacity) * sizeof(float)));
  const std::size_t n = static_cast<std::size_t>(std::max(fill_count, 0));
  const bool forward = reads.forward;
  auto offer_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      offer_score(reads.hits[static_cast<std::size_t>(slots[k].read_id)], reference, slots[k],
                  scores[k], forward, ag_pass, parameters);
  };
  // The pre-filter places reads in order, so each read's slots are contiguous; other slot orders
  // are offered on the calling thread.
  auto reads_in_order = [&] {
    for (std::size_t k = 1; k < n; ++k)
      if (slots[k].read_id < slots[k - 1].read_id) return false;
    return true;
  };
  if (executor == nullptr || executor->thread_count() < 2 || n <= kSlotsPerRange ||
      !reads_in_order()) {
    offer_range(0, n);
  } else {
    // Ranges end at read boundaries, so every hit list is changed by one range only and receives
    // its scores in slot order.
    std::vector<std::size_t> bounds{0};
    while (bounds.back() < n) {
      std::size_t b = std::min(n, bounds.back() + kSlotsPerRange);
      while (b < n && slots[b].read_id == slots[b - 1].read_id) ++b;
      bounds.push_back(b);
    }
    executor->parallel_for(bounds.size() - 1, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) offer_range(bounds[r], bounds[r + 1]);
    });
  }
  fill_count = 0;
}

}  // namespace tw
