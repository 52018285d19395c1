// Paired candidates: mate places next to a first-read hit, their batch slots, and the mate hits
// made from their scores.
#include "candidates/paired_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "config/run_exit.hpp"
#include "device/device.hpp"

namespace tw {
namespace {

constexpr char kReadFiller = '#';  // a mate shorter than the slot, as the batch padding fills it

// Key lists whose bounds are prefetched ahead of the one being read: a search's lookups are
// independent cache misses in a table far larger than the cache.
constexpr std::size_t kLookAhead = 16;

// Appends the places of `list` on the searched piece (batch positions [piece_begin, piece_end))
// whose implied start lies on the required side of the first hit.
inline void collect_list(PairCandidates& out, const KeyList& list, std::int32_t key_offset,
                         std::uint32_t piece_begin, std::uint32_t piece_end, std::int64_t shift,
                         std::int64_t first_pos, bool first_forward, std::int64_t max_distance) {
  // A list holds its places in batch order: the searched piece is one run of it.
  std::uint32_t i = 0, end = list.count;
  if (list.count > 16) {
    const std::uint32_t* p = list.positions;
    i = static_cast<std::uint32_t>(std::lower_bound(p, p + end, piece_begin) - p);
    end = static_cast<std::uint32_t>(std::lower_bound(p + i, p + end, piece_end) - p);
  }
  for (; i < end; ++i) {
    const std::uint32_t at_batch = list[i];
    if (at_batch < piece_begin || at_batch >= piece_end) continue;
    const std::int32_t q = static_cast<std::int32_t>(at_batch - piece_begin) - key_offset;
    const std::int64_t at = static_cast<std::int64_t>(q) + shift;
    if (!(first_forward ? first_pos < at : at < first_pos)) continue;
    if (max_distance > 0 && (first_forward ? at - first_pos : first_pos - at) > max_distance) continue;
    out.emplace_back(q, 1);
  }
}

// One key list of a search: its slot and the key's offset in the read.
struct ListRef {
  std::uint32_t slot;
  std::int32_t offset;
};

}  // namespace

void hash_read_into(std::vector<HashKey>& keys, std::string_view text, const Parameters& parameters) {
  keys.clear();
  append_read_keys(keys, text, text.size(), parameters);
}

void collect_pair_candidates(PairCandidates& candidates, const MateSearch& search,
                             const Reference& reference, const BisulfiteLookup* lookup) {
  candidates.clear();
  const KeyTableView table = reference.keys.view();
  const std::int32_t s = search.scaffold;
  // The searched piece in batch positions (nothing when it is not in this batch).
  const std::int64_t j = static_cast<std::int64_t>(s) - table.first_scaffold;
  const bool in_batch = j >= 0 && static_cast<std::size_t>(j) < table.sequence_count();
  const std::uint32_t piece_begin = in_batch ? table.sequence_starts[static_cast<std::size_t>(j)] : 0;
  const std::uint32_t piece_end = in_batch ? table.sequence_starts[static_cast<std::size_t>(j) + 1] : 0;
  const std::int64_t shift = s == reference.first_scaffold ? reference.first_offset : 0;
  const std::int64_t first_pos = search.first_hit->pos;
  const bool first_forward = search.first_hit->forward;
  // The bounds of every list first, prefetching ahead, then the lists (prefetched as their bounds
  // are read): the misses of one search overlap instead of following one another.
  thread_local std::vector<ListRef> lists;
  lists.clear();
  auto add_list = [&](std::int32_t value, std::int32_t offset) {
    const std::uint32_t slot = table.slot(static_cast<std::uint32_t>(value));
    if (slot == kEmptySlot) return;
    table.prefetch_list(slot);
    lists.push_back({slot, offset});
  };
  const std::size_t n = static_cast<std::size_t>(search.keys_end - search.keys_begin);
  for (std::size_t i = 0; i < n && i < kLookAhead; ++i)
    if (table.valid(search.keys_begin[i].value))
      table.prefetch(static_cast<std::uint32_t>(search.keys_begin[i].value));
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kLookAhead < n && table.valid(search.keys_begin[i + kLookAhead].value))
      table.prefetch(static_cast<std::uint32_t>(search.keys_begin[i + kLookAhead].value));
    const HashKey& key = search.keys_begin[i];
    if (table.valid(key.value)) add_list(key.value, key.offset);
    if (lookup != nullptr)
      lookup->for_each_related(key.value, [&](std::int32_t v) {
        if (table.valid(v)) add_list(v, key.offset);
      });
  }
  if (in_batch)
    for (const ListRef& l : lists)
      collect_list(candidates, table.list_of_slot(l.slot), l.offset, piece_begin, piece_end, shift,
                   first_pos, first_forward, search.max_distance);
  // Candidates with equal starts are equal, so any sort gives the order of a stable one.
  std::sort(candidates.begin(), candidates.end(), compare_pair_str);
  // A run of starts within the distance of the run's first start collapses into that first start.
  const is_near_pair_str near{static_cast<int>(search.near_distance)};
  std::size_t kept = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (!near(candidates[kept], candidates[i])) candidates[++kept] = candidates[i];
  if (!candidates.empty()) candidates.resize(kept + 1);
}

namespace {

// Fills slot n with the mate sequence and the window of candidate start `start`.
inline void place_slot(long n, std::int32_t start, const MateSearch& search, std::vector<MateSlot>& slots,
                       char* read_buffer, char* window_buffer, const std::string& piece, std::int32_t shift,
                       char outside, std::uint8_t* strand_flags) {
  const std::size_t L = search.read_length;
  const std::size_t W = search.window_length;
  const std::size_t copied = std::min(search.sequence.size(), L);
  char* read_slot = read_buffer + static_cast<std::size_t>(n) * L;
  std::memcpy(read_slot, search.sequence.data(), copied);
  std::memset(read_slot + copied, kReadFiller, L - copied);
  cut_window(window_buffer + static_cast<std::size_t>(n) * W, piece,
             static_cast<std::int64_t>(start) - search.window_offset, W, outside);
  slots[static_cast<std::size_t>(n)] =
      MateSlot{static_cast<std::int32_t>(search.read_index), start + shift, search.scaffold, search.forward,
               search.ag_pass};
  if (strand_flags != nullptr) strand_flags[n] = search.ag_pass ? 1 : 0;
}

const std::string& searched_piece(const MateSearch& search, const Reference& reference) {
  return reference.sequences[static_cast<std::size_t>(search.scaffold - reference.first_scaffold)];
}

std::int32_t piece_shift(const MateSearch& search, const Reference& reference) {
  return search.scaffold == reference.first_scaffold ? static_cast<std::int32_t>(reference.first_offset) : 0;
}

}  // namespace

bool place_pair_candidates(long& slot_counter, PairCandidates& candidates,
                           const MateSearch& search, std::vector<MateSlot>& slots,
                           char* read_buffer, char* window_buffer, const Reference& reference,
                           const Parameters& parameters, char outside, std::uint8_t* strand_flags) {
  const std::string& piece = searched_piece(search, reference);
  const std::int32_t shift = piece_shift(search, reference);
  for (auto e = candidates.begin(); e != candidates.end(); ++e) {
    if (e->second < parameters.min_key_hits) continue;
    place_slot(slot_counter, e->first, search, slots, read_buffer, window_buffer, piece, shift, outside,
               strand_flags);
    ++slot_counter;
    if (slot_counter == search.capacity) {
      candidates.erase(candidates.begin(), e + 1);
      return true;
    }
  }
  candidates.clear();
  return false;
}

std::size_t placeable_pair_candidates(const PairCandidates& candidates, const Parameters& parameters) {
  return static_cast<std::size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const PairCandidate& c) {
    return c.second >= parameters.min_key_hits;
  }));
}

void place_pair_range(std::span<const PairCandidate> candidates, std::size_t skip, std::size_t count, long first_slot,
                      const MateSearch& search, std::vector<MateSlot>& slots, char* read_buffer,
                      char* window_buffer, const Reference& reference, const Parameters& parameters, char outside,
                      std::uint8_t* strand_flags) {
  const std::string& piece = searched_piece(search, reference);
  const std::int32_t shift = piece_shift(search, reference);
  long n = first_slot;
  for (const PairCandidate& e : candidates) {
    if (count == 0) break;
    if (e.second < parameters.min_key_hits) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    place_slot(n++, e.first, search, slots, read_buffer, window_buffer, piece, shift, outside, strand_flags);
    --count;
  }
}

namespace {

void guard_full_batch(long slot_counter, const MateSearch& search) {
  if (slot_counter >= search.capacity) {
    say("ERROR t1 == proc ?? " + std::to_string(search.read_index));
    end_run(kExitOk);
  }
}

}  // namespace

void pre_filter_SW_pair(long& slot_counter, PairCandidates& candidates,
                        const MateSearch& search, std::vector<MateSlot>& slots,
                        char* read_buffer, char* window_buffer, const Reference& reference,
                        const Parameters& parameters) {
  guard_full_batch(slot_counter, search);
  collect_pair_candidates(candidates, search, reference, nullptr);
  place_pair_candidates(slot_counter, candidates, search, slots, read_buffer, window_buffer, reference,
                        parameters, 'I', nullptr);
}

void pre_filter_SW_pair(long& slot_counter, PairCandidates& candidates,
                        const MateSearch& search, std::vector<MateSlot>& slots,
                        char* read_buffer, char* window_buffer, const Reference& reference,
                        const Parameters& parameters, const BisulfiteLookup& lookup,
                        std::uint8_t* strand_flags) {
  guard_full_batch(slot_counter, search);
  collect_pair_candidates(candidates, search, reference, &lookup);
  place_pair_candidates(slot_counter, candidates, search, slots, read_buffer, window_buffer, reference,
                        parameters, 'I', strand_flags);
}

void pre_filter_SW_pair_rest(long& slot_counter, PairCandidates& candidates,
                             const MateSearch& search, std::vector<MateSlot>& slots,
                             char* read_buffer, char* window_buffer, const Reference& reference,
                             const Parameters& parameters) {
  place_pair_candidates(slot_counter, candidates, search, slots, read_buffer, window_buffer, reference,
                        parameters, 'N', nullptr);
}

void pre_filter_SW_pair_rest_BS(long& slot_counter, PairCandidates& candidates,
                                const MateSearch& search,
                                std::vector<MateSlot>& slots, char* read_buffer,
                                char* window_buffer, const Reference& reference,
                                const Parameters& parameters, std::uint8_t* strand_flags) {
  place_pair_candidates(slot_counter, candidates, search, slots, read_buffer, window_buffer, reference,
                        parameters, 'N', strand_flags);
}

namespace {

// Makes the mate hits of slots [begin, end) (see post_proc_pair).
void post_proc_slots(const std::vector<MateSlot>& slots, Reads& mates, const float* scores, std::size_t begin,
                     std::size_t end, std::int32_t half, const PieceOrigin& origin) {
  for (std::size_t k = begin; k < end; ++k) {
    const MateSlot& r = slots[k];
    const float x = scores[k];
    // Scores left by no kernel (all bits set) are not numbers and make no hit.
    if (std::isnan(x)) continue;
    std::vector<Match>& M = mates.hits[static_cast<std::size_t>(r.read_id)].matches;
    if (!M.empty() && M.front().score > x) continue;
    Match hit;
    hit.pos = r.pos;
    hit.score = x;
    hit.scaffold = r.scaffold;
    hit.forward = r.forward;
    hit.ag_pass = r.ag_pass;
    if (M.empty() || M.front().score < x) {
      M.clear();
      M.push_back(std::move(hit));
    } else {
      const HitPlace place{r.scaffold, r.pos, r.forward, r.ag_pass};
      const bool repeated = std::any_of(M.begin(), M.end(), [&](const Match& h) {
        return same_place(origin, HitPlace{h.scaffold, h.pos, h.forward, h.ag_pass}, place, half);
      });
      if (!repeated) M.push_back(std::move(hit));
    }
  }
}

// Slots a worker range of the post-processing holds at least.
constexpr std::size_t kPostRange = 4096;

}  // namespace

void post_proc_pair(device::Device& dev, const std::vector<MateSlot>& slots, Reads& mates, long& slot_counter,
                    float* scores, const float* results_gpu, long tasks, std::uint64_t corridor,
                    device::HostExecutor* executor, const std::vector<std::string>* names) {
  TW_DEVICE(dev, device::kProcessingModule,
            dev.copy_to_host(scores, results_gpu, static_cast<std::size_t>(std::max(tasks, 0L)) * sizeof(float)));
  device::checkCUDAError(dev, "post proc 1");
  const std::int32_t half = duplicate_tolerance(static_cast<std::int32_t>(corridor));
  // Slot positions are whole-scaffold positions, so with the names the overlap of two pieces of
  // a cut scaffold is one place.
  PieceOrigin origin;
  origin.names = names;
  const std::size_t filled = static_cast<std::size_t>(std::max(slot_counter, 0L));
  slot_counter = 0;
  // A mate's slots are taken in slot order. Where the slots come read by read (one reference
  // batch's searches), ranges cut between two reads touch distinct hit lists and run in parallel.
  bool ordered = executor != nullptr && filled > 2 * kPostRange;
  for (std::size_t k = 1; ordered && k < filled; ++k) ordered = slots[k - 1].read_id <= slots[k].read_id;
  if (!ordered) {
    post_proc_slots(slots, mates, scores, 0, filled, half, origin);
    return;
  }
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = kPostRange; k < filled;) {
    while (k < filled && slots[k].read_id == slots[k - 1].read_id) ++k;
    if (k >= filled) break;
    cuts.push_back(k);
    k += kPostRange;
  }
  cuts.push_back(filled);
  executor->parallel_for(cuts.size() - 1, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) post_proc_slots(slots, mates, scores, cuts[r], cuts[r + 1], half, origin);
  });
}

}  // namespace tw
