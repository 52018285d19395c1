#pragma once
// Paired candidates: the search of a mate next to one hit of its first read (same scaffold piece,
// opposite strand, on the side the pair orientation requires), the placement of the found mate
// places into batch slots, and the post-processing that turns their scores into mate hits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "candidates/bisulfite_lookup.hpp"
#include "config/parameters.hpp"
#include "device/device.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"
#include "seeding/seeding.hpp"

namespace tw {

// One search: the mate of one first-read hit, placed on one scaffold piece of the batch.
struct MateSearch {
  const HashKey* keys_begin = nullptr;  // keys of the mate sequence to place
  const HashKey* keys_end = nullptr;
  const Match* first_hit = nullptr;     // the first read's hit (its pos and forward are read)
  std::uint32_t read_index = 0;         // index of the pair in both batches
  std::uint64_t read_length = 0;        // L of the read slots
  std::uint64_t window_length = 0;      // W of the window slots (first batch's L + corridor)
  std::string_view sequence;            // mate sequence copied into read slots (not owned)
  std::uint32_t near_distance = 0;      // merge distance: corridor / 3, rounded
  std::int32_t window_offset = 0;       // corridor * 0.5, rounded half away from zero
  std::int64_t capacity = 0;            // slots per launch
  bool forward = false;                 // strand of the mate: the opposite of the first hit's
  bool ag_pass = false;                 // the first hit's bisulfite pass
  std::int32_t scaffold = 0;            // index in Reference::names of the piece searched
  std::int64_t max_distance = 0;        // > 0: only starts at most this far from the first hit's start
};

// The record of one batch slot of the paired stage.
struct MateSlot {
  std::int32_t read_id;   // the pair's index
  std::int32_t pos;       // implied start of the mate, whole-scaffold coordinates
  std::int32_t scaffold;  // index of the piece
  bool forward;
  bool ag_pass;
};

// A mate candidate: implied start on the loaded piece, and the key hits merged into it.
using PairCandidate = std::pair<std::int32_t, std::int32_t>;
using PairCandidates = std::vector<PairCandidate>;

inline bool compare_pair_str(const PairCandidate& a, const PairCandidate& b) {
  return a.first < b.first;
}

// Applied to a kept candidate and the one that follows it: true (and the kept one gains a key
// hit) when their starts are at most `distance` apart.
struct is_near_pair_str {
  int distance;
  bool operator()(PairCandidate& kept, const PairCandidate& next) const {
    const std::int64_t d = static_cast<std::int64_t>(kept.first) - next.first;
    if ((d < 0 ? -d : d) > distance) return false;
    ++kept.second;
    return true;
  }
};

// Collects the mate candidates of one search into `candidates` (replacing its content): every
// occurrence on the searched piece of every mate key (and, with a lookup, of its related keys)
// whose implied start lies on the required side of the first hit, sorted by start and merged
// by is_near_pair_str.
void collect_pair_candidates(PairCandidates& candidates, const MateSearch& search,
                             const Reference& reference, const BisulfiteLookup* lookup);

// Places the candidates of `candidates` with at least min_key_hits key hits from slot
// `slot_counter` on, filling window positions outside the piece with `outside`. When the batch
// becomes full the placed candidates (and those before them) leave the list and true is
// returned; otherwise the list is emptied and false returned. `strand_flags` (bisulfite: one
// byte per slot) may be null.
bool place_pair_candidates(long& slot_counter, PairCandidates& candidates,
                           const MateSearch& search, std::vector<MateSlot>& slots,
                           char* read_buffer, char* window_buffer, const Reference& reference,
                           const Parameters& parameters, char outside, std::uint8_t* strand_flags);

// The candidates of `candidates` with at least min_key_hits key hits.
std::size_t placeable_pair_candidates(const PairCandidates& candidates, const Parameters& parameters);

// Places `count` of the candidates with at least min_key_hits key hits, from the `skip`-th such
// candidate on, into slots `first_slot`, `first_slot` + 1, ..., as place_pair_candidates does.
// Searches placed into distinct slots may run at the same time.
void place_pair_range(std::span<const PairCandidate> candidates, std::size_t skip, std::size_t count, long first_slot,
                      const MateSearch& search, std::vector<MateSlot>& slots, char* read_buffer,
                      char* window_buffer, const Reference& reference, const Parameters& parameters, char outside,
                      std::uint8_t* strand_flags);

// One search: collects the candidates and places them ('I' outside the piece). A search on a full
// batch prints "ERROR t1 == proc ?? <read index>" and ends the run with status 0.
void pre_filter_SW_pair(long& slot_counter, PairCandidates& candidates,
                        const MateSearch& search, std::vector<MateSlot>& slots,
                        char* read_buffer, char* window_buffer, const Reference& reference,
                        const Parameters& parameters);
// The bisulfite form: related keys through `lookup`, and the strand flag of each slot.
void pre_filter_SW_pair(long& slot_counter, PairCandidates& candidates,
                        const MateSearch& search, std::vector<MateSlot>& slots,
                        char* read_buffer, char* window_buffer, const Reference& reference,
                        const Parameters& parameters, const BisulfiteLookup& lookup,
                        std::uint8_t* strand_flags);

// Continuation after a full batch: places the candidates left in the list ('N' outside the piece).
void pre_filter_SW_pair_rest(long& slot_counter, PairCandidates& candidates,
                             const MateSearch& search, std::vector<MateSlot>& slots,
                             char* read_buffer, char* window_buffer, const Reference& reference,
                             const Parameters& parameters);
void pre_filter_SW_pair_rest_BS(long& slot_counter, PairCandidates& candidates,
                                const MateSearch& search,
                                std::vector<MateSlot>& slots, char* read_buffer,
                                char* window_buffer, const Reference& reference,
                                const Parameters& parameters, std::uint8_t* strand_flags);

// Copies the `tasks` scores of a launch from `results_gpu` into `scores` (waiting for its
// kernel), turns the first `slot_counter` of them into hits of the mates and sets the counter
// to 0. A better score replaces a mate's list by one hit; an equal one joins it unless a kept hit
// on the same scaffold, strand and pass lies within half the corridor. A score that is not a
// number makes no hit. With `executor`, slots that come read by read are processed in parallel
// ranges cut between reads (same hits). With `names` (the slots' scaffold indices named), pieces
// of one name are one scaffold: a place in the overlap of two pieces is kept once.
void post_proc_pair(device::Device& dev, const std::vector<MateSlot>& slots, Reads& mates, long& slot_counter,
                    float* scores, const float* results_gpu, long tasks, std::uint64_t corridor,
                    device::HostExecutor* executor = nullptr, const std::vector<std::string>* names = nullptr);

// The keys of `text` by the rule of hash_read, into `keys` (reusing its storage).
void hash_read_into(std::vector<HashKey>& keys, std::string_view text, const Parameters& parameters);

}  // namespace tw
