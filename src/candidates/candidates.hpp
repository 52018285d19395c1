#pragma once
// Candidate selection and score post-processing: the pre-filters that turn a read's key hits in
// the reference key table into GPU batch slots (read slot, reference window, slot record), with
// the bisulfite variant and its lookup of related keys, and the post-processing that offers the
// scores of a scored batch to the reads' hit lists.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "candidates/bisulfite_lookup.hpp"
#include "candidates/paired_candidates.hpp"
#include "config/parameters.hpp"
#include "device/device.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"
#include "seeding/seeding.hpp"

namespace tw {

// One candidate place of the current read.
struct CandidatePlace {
  std::int32_t pos;       // implied read start in the batch sequence: key position - key offset
  std::int32_t count;     // key occurrences merged into this candidate; 1 when created
  std::int32_t scaffold;  // scaffold index (into Reference::names)
};

// The order of a scaffold's candidate list: ascending implied start.
inline bool compare_str(const CandidatePlace& a, const CandidatePlace& b) { return a.pos < b.pos; }

// Merging rule applied to a kept candidate and the one that follows it: when their starts are at
// most `distance` apart the follower is merged into the kept one (its count grows by one).
struct is_near_str {
  int distance;
  bool operator()(CandidatePlace& kept, const CandidatePlace& next) const {
    const std::int64_t d = static_cast<std::int64_t>(kept.pos) - next.pos;
    if ((d < 0 ? -d : d) > distance) return false;
    ++kept.count;
    return true;
  }
};

// The record of one batch slot.
struct BatchSlot {
  std::int32_t read_id;   // index of the read in the read batch
  std::int32_t pos;       // the candidate's implied read start (not the window start)
  std::int32_t scaffold;  // the candidate's scaffold index
};

// The cursor over a read batch; the three pointers and read_index advance together when a read
// is finished.
struct ReadCursor {
  const std::string* sequence = nullptr;    // current read (forward or reverse sequences)
  const Matches* hits = nullptr;            // its hit list
  const std::vector<HashKey>* keys = nullptr;  // its keys (forward or reverse keys)
  std::uint64_t read_length = 0;            // L, the batch's read length
  std::uint64_t read_index = 0;             // index of the current read, from 0
  std::uint64_t read_count = 0;             // reads in the batch
  int window_length = 0;                    // W = L + corridor
  int capacity = 0;                         // slots per launch
  int near_distance = 0;                    // corridor / 3, rounded
  int window_offset = 0;                    // corridor * 0.5, rounded half away from zero
};

// A cursor at the first read of `reads` for the strand its `forward` flag selects.
ReadCursor make_cursor(const Reads& reads, int capacity, std::uint64_t corridor);

// Drops from a read's (scaffold, start) keys those that no other key lies within a distance of (on
// the same scaffold). Such a key forms a candidate of its own with one occurrence, which a
// min_key_hits of 2 or more drops, and removing it changes no other candidate: the keys before and
// after it lie farther than the distance from it, so they start and end their runs as before.
// Keys are grouped in buckets of 2^shift (above the distance) consecutive values, so two keys
// within the distance lie in the same bucket or in neighbouring ones. Buckets are counted in a
// table indexed by their low bits; buckets that share an entry only make a lone key look
// accompanied, and keeping a lone key is harmless. A key is dropped when its entry counts one and
// both neighbouring entries are empty.
class NeighbourFilter {
 public:
  // Most keys the filter takes (the counts are 16 bits; few keys keep the table sparse).
  static constexpr std::size_t kMaxKeys = 256;
  // Keeps the keys of `keys` (at most kMaxKeys, any order) that may have a neighbour, in their
  // order; `scratch` is working storage (swapped with keys); buckets hold 2^shift values, which
  // must be more than the merging distance.
  void keep_neighbours(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch, unsigned shift);
  // Entries of the bucket table (a power of two): buckets alias modulo this many.
  static constexpr std::size_t kSlots = 4096;

 private:
  std::vector<std::uint16_t> counts_;  // all zero between calls
};

// One round of reads for a candidate search that runs elsewhere (the device): the key table, the
// converted lists of a bisulfite rule when the round uses them, and each read's lookups.
struct SearchRound {
  // A lookup: a key value (table.valid), or with kConvertedLookup in `offset` the index of a
  // converted list, whose entries count when their own key & mask == want.
  struct Lookup {
    std::uint32_t value;
    std::uint32_t offset;  // the key's offset in the read
    std::uint32_t mask;
    std::uint32_t want;
  };
  static constexpr std::uint32_t kConvertedLookup = 0x80000000u;
  KeyTableView table;
  std::span<const std::uint32_t> converted_offsets;  // list i: entries [o[i], o[i + 1]); empty: none
  std::span<const std::uint32_t> converted_entries;  // three words an entry: position, scaffold, key
  bool ag_pass = false;           // the converted lists' rule
  std::uint64_t key_length = 0;   // and key length
  // Names the reference batch the table was built for (its file, place and shape), so that a table
  // sent once serves later calls on the same batch; empty: not known.
  std::string table_identity;
  std::vector<Lookup> lookups;
  std::vector<std::uint32_t> lookup_starts;  // read i owns lookups [i], [i + 1]
  // The expansion's settings.
  std::int32_t near_distance = 0;
  std::int32_t min_key_hits = 0;
  unsigned neighbour_shift = 0;
  std::uint32_t neighbour_keys = 0;   // the neighbour filter takes reads of at most this many starts
  std::uint32_t neighbour_slots = 0;  // its bucket table
  std::uint32_t rescue_places = 0;    // places a rescue takes per the bound
  std::uint32_t rescue_candidates = 0;
  std::size_t reads() const { return lookup_starts.empty() ? 0 : lookup_starts.size() - 1; }
};

// The identity of a reference batch's key table for SearchRound::table_identity: its file, its first
// scaffold and offset, the overlap it was cut with, the table's sizes and bound, and a checksum of
// its sequence starts and of the ends of its slots and entries. Empty for a batch without a file.
std::string table_identity(const Reference& reference, const KeyTableView& table);

// A candidate search elsewhere: the candidates of every read of a round exactly as the host
// expansion gives them, appended in read order, and their number per read.
class CandidateSearch {
 public:
  virtual ~CandidateSearch() = default;
  // Reads per round it takes at most.
  virtual std::size_t round_reads() const = 0;
  // Expands the first reads of the round (at least one, unless it cannot take the round at all,
  // when it returns 0 and the host threads expand it) and returns how many.
  virtual std::size_t search(const SearchRound& round, std::vector<CandidatePlace>& candidates,
                             std::vector<std::uint32_t>& counts) = 0;
};

// The candidates of the read in progress, in placing order (ascending scaffold, then ascending
// implied start, after merging and the key-hit threshold), and the pre-filter's working storage.
// It stands in for an ordered map from scaffold to candidate list and gives the same placing
// order. Reads are expanded ahead of the cursor, on the executor's threads when one is set; that
// changes no slot, order or result, only who does the work.
class CandidateMap {
 public:
  // Threads for expanding reads (null: the calling thread alone).
  void set_executor(device::HostExecutor* executor) { executor_ = executor; }
  // Where reads are expanded instead of the host threads (null: the host threads); the same
  // candidates either way.
  void set_search(CandidateSearch* search) { search_ = search; }
  // Forgets the read in progress and every read expanded ahead.
  void clear();
  // Candidates of the read in progress that are still to be placed.
  std::span<const CandidatePlace> pending() const;

 private:
  friend struct PreFilterRun;
  struct Range {  // one occurrence list of the key table, and the key's offset in the read
    std::uint32_t begin, end;
    std::int32_t offset;
    std::uint32_t mask, want;  // converted lists: entries whose key & mask == want belong
  };
  // The occurrences of a reference batch's keys grouped by the key a bisulfite rule turns them
  // into (T/C: every C read as T; A/G: every A read as G), listed by a dense index of the
  // converted key (three letters a position, 3^k lists). A read key's occurrences together with
  // those of all its related keys are the entries of its converted list whose key has the read
  // key's letters where the rule may not convert (its C under T/C, its G under A/G): one lookup
  // instead of one per related key.
  struct ConvertedTable {
    struct Entry {
      std::int32_t position;
      std::int32_t scaffold;
      std::uint32_t key;  // the occurrence's own key
    };
    const std::uint32_t* source = nullptr;  // slots of the table it was built from (null: none built)
    bool ag_pass = false;
    std::uint64_t key_length = 0;
    std::vector<std::uint32_t> offsets;  // list i is entries[offsets[i] .. offsets[i + 1])
    std::vector<Entry, LargeBlockAllocator<Entry>> entries;
  };
  struct Part {  // one range of reads expanded by one worker
    std::vector<HashKey> lookups;       // keys of one read to look up (with related keys)
    std::vector<Range> ranges;          // their non-empty occurrence lists (begin: the list's slot)
    std::vector<Range> frequent;        // lists above the occurrence bound (begin: slot, end: count)
    std::vector<std::uint64_t> usable;  // packed starts of the other lists, kept for a rescue
    std::vector<std::int32_t> rescue_counts;  // working storage of keep_best_candidates
    std::vector<Range> converted_ranges;  // converted lists to read (bisulfite rules)
    std::vector<std::uint64_t> packed;  // (scaffold, start) keys of one read, sorted
    std::vector<std::uint64_t> scratch;    // and the radix sort's working storage
    std::vector<std::uint32_t> histogram;
    NeighbourFilter neighbours;         // drops keys that cannot reach min_key_hits
    std::vector<CandidatePlace> candidates;
    std::vector<std::uint32_t> counts;  // candidates per read
    std::vector<SearchRound::Lookup> round_lookups;  // lookups of its reads for a candidate search
    std::vector<std::uint32_t> round_counts;         // and their number per read
  };
  device::HostExecutor* executor_ = nullptr;
  CandidateSearch* search_ = nullptr;
  SearchRound round_;  // the lookups of the reads handed to search_
  // Reads [first_, first_ + ends_.size()) of the batch are expanded; read first_ + i owns
  // candidates_[ends_[i-1] .. ends_[i]). head_ is the read in progress, next_ its next candidate.
  std::uint64_t first_ = 0;
  const std::string* first_sequence_ = nullptr;
  std::vector<CandidatePlace> candidates_;
  std::vector<std::uint32_t> ends_;
  std::size_t head_ = 0;
  std::size_t next_ = 0;
  std::vector<Part> parts_;
  ConvertedTable converted_;
  std::vector<const std::string*> slot_reads_;  // read sequence of each slot of the current call
};

// Fills GPU batch slots from 0 with the candidates of the reads from the cursor on; returns the
// number filled (0 .. capacity). `read_done` false on entry continues the read that filled the
// previous batch; on return it is false exactly when the batch became full. When every read is
// done, the read slots after the last filled one are blanked (empty tasks). The read buffer holds
// capacity * L bytes, the window buffer capacity * W bytes, `slots` at least capacity records.
// With both buffers null only the records are filled (the slots are then cut on the device).
int pre_filter_SW(CandidateMap& map, ReadCursor& cursor, char* read_buffer, char* window_buffer,
                  std::vector<BatchSlot>& slots, const Reference& reference,
                  const Parameters& parameters, bool& read_done);

// As pre_filter_SW, but every read key also brings the occurrences of its related keys.
int pre_filter_SW_BS(CandidateMap& map, ReadCursor& cursor, char* read_buffer,
                     char* window_buffer, std::vector<BatchSlot>& slots,
                     const Reference& reference, const Parameters& parameters, bool& read_done,
                     const BisulfiteLookup& lookup);

// Copies the scores of a scored batch (capacity floats) from `results_gpu` into `scores`, waiting
// for its kernel (capacity 0: the caller has put them there), and offers the first `fill_count` of them to the hit lists of their reads in
// slot order; then sets fill_count to 0. Reads are independent, so with an executor the slots of
// different reads are offered on several threads, each read's slots still in slot order.
void post_proc_SW(device::Device& dev, float* scores, Reads& reads, const Reference& reference, const float* results_gpu,
                  const Parameters& parameters, int& fill_count, long capacity,
                  const std::vector<BatchSlot>& slots, bool ag_pass,
                  device::HostExecutor* executor = nullptr);

// Offers one score to a hit list by the rules of the post-processing (best_hits 1: a better
// score replaces the list, an equal one joins it while fewer than max_equal_hits are kept;
// best_hits above 1: a score above the last kept one is inserted by rank).
void offer_score(Matches& hits, const Reference& reference, const BatchSlot& slot, float score,
                 bool forward, bool ag_pass, const Parameters& parameters);

}  // namespace tw
