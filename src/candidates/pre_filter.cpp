// The candidate pre-filters. A read is expanded into its candidates once: every occurrence of
// every read key (and, in bisulfite mode, of every related key) gives an implied start on its
// scaffold; the starts are sorted by (scaffold, start), runs of starts within near_distance of
// the run's first start collapse into that first one, and the runs supported by at least
// min_key_hits occurrences are kept in that order. Placing then walks the kept candidates read by
// read into the batch slots, and the batch may end in the middle of a read.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "candidates/candidates.hpp"

namespace tw {

ReadCursor make_cursor(const Reads& reads, int capacity, std::uint64_t corridor) {
  ReadCursor c;
  const bool fwd = reads.forward;
  const auto& seqs = fwd ? reads.sequences : reads.reverse_sequences;
  const auto& keys = fwd ? reads.forward_keys : reads.reverse_keys;
  c.sequence = seqs.data();
  c.keys = keys.data();
  c.hits = reads.hits.data();
  c.read_length = reads.max_length;
  c.read_index = 0;
  c.read_count = reads.sequences.size();
  c.window_length = static_cast<int>(reads.max_length + corridor);
  c.capacity = capacity;
  c.near_distance = static_cast<int>(std::lround(static_cast<double>(corridor) / 3.0));
  c.window_offset = static_cast<int>(std::lround(static_cast<double>(corridor) * 0.5));
  return c;
}

void CandidateMap::clear() {
  candidates_.clear();
  ends_.clear();
  head_ = 0;
  next_ = 0;
  first_ = 0;
  first_sequence_ = nullptr;
  slot_reads_.clear();
  converted_ = ConvertedTable{};
}

std::span<const CandidatePlace> CandidateMap::pending() const {
  if (head_ >= ends_.size()) return {};
  const std::size_t end = ends_[head_];
  return {candidates_.data() + next_, end - next_};
}

namespace {

constexpr std::uint32_t kSignBit = 0x80000000u;

// (scaffold, start) as one unsigned key with the same order as the signed pair.
inline std::uint64_t pack(std::int32_t scaffold, std::int32_t pos) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scaffold) ^ kSignBit) << 32) |
         (static_cast<std::uint32_t>(pos) ^ kSignBit);
}
inline std::int32_t packed_scaffold(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ kSignBit);
}
inline std::int32_t packed_pos(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key) ^ kSignBit);
}

// Base-3 digits of the letters of a converted key, six letters (12 bits) at a time. T/C reads
// every C as T and leaves A 0, G 1, T 2; A/G reads every A as G and leaves G 0, C 1, T 2. A
// stays 0 in both, so letters past the key's length add nothing.
struct ConversionDigits {
  std::uint32_t six[4096];
  explicit ConversionDigits(bool ag_pass) {
    const std::uint32_t tc[4] = {0, 2, 1, 2};  // A C G T
    const std::uint32_t ag[4] = {0, 1, 0, 2};
    const std::uint32_t* digit = ag_pass ? ag : tc;
    for (std::uint32_t v = 0; v < 4096; ++v) {
      std::uint32_t d = 0;
      for (int i = 5; i >= 0; --i) d = d * 3 + digit[(v >> (2 * i)) & 3];
      six[v] = d;
    }
  }
};

const ConversionDigits& conversion_digits(bool ag_pass) {
  static const ConversionDigits tc(false), ag(true);
  return ag_pass ? ag : tc;
}

// Dense index of the converted key of `key` (at most 13 letters): below 3^k.
inline std::uint32_t converted_index(const ConversionDigits& d, std::uint32_t key) {
  return d.six[key & 0xFFF] +
         729u * (d.six[(key >> 12) & 0xFFF] + 729u * d.six[(key >> 24) & 0xFFF]);
}

// Sorts (scaffold, start) keys ascending. Large sets (repeats, bisulfite expansions) go through
// an LSD radix sort of the keys rebased to their range: scaffold offset above start offset, so
// a few digits cover them.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch,
               std::vector<std::uint32_t>& count);

// Reads expanded per worker range, and worker ranges per round and thread: each round ends in
// waiting for its slowest range, so a round holds many ranges a thread (at least 64 in all).
constexpr std::size_t kReadsPerPart = 256;
constexpr std::size_t kPartsPerThread = 16;
constexpr std::size_t kMinPartsPerRound = 64;
// Key lists whose bounds are prefetched ahead of the one being read.
constexpr std::size_t kLookAhead = 32;
// A read rescued from its frequent lists takes lists up to this many times the bound in places,
// and keeps at most this many candidates.
constexpr std::uint64_t kRescuePlacesPerBound = 4;
constexpr std::size_t kRescueCandidates = 32;
// Below this many entries a comparison sort beats the radix sort.
constexpr std::size_t kRadixMinimum = 384;
// Keys with at most this many convertible letters (7 related keys) are looked up key by key.
constexpr int kEnumerateLetters = 3;

// The mask of a key's letters, two bits each.
std::uint32_t key_mask_of(int key_length) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << (2 * key_length)) - 1);
}

// Letter positions (low bit of each) the rule converts: T under T/C, A under A/G.
std::uint32_t convertible_letters(std::uint32_t key, bool ag_pass, std::uint32_t key_mask) {
  return (ag_pass ? (~key & ~(key >> 1)) : (key & (key >> 1))) & 0x55555555u & key_mask;
}

// The high bits of the letters the rule may not convert, which must stay as in the key: its C
// under T/C (high bit clear), its G under A/G (high bit set).
std::uint32_t fixed_letters_mask(std::uint32_t key, bool ag_pass, std::uint32_t key_mask) {
  return ((ag_pass ? (~key & (key >> 1)) : (key & ~(key >> 1))) & 0x55555555u & key_mask) << 1;
}
// Key values per worker range when the converted lists are built.
constexpr std::size_t kKeysPerBuildRange = std::size_t{1} << 16;
// Slots copied per worker range (a launch of 65,536 slots gives every thread work).
constexpr std::size_t kSlotsPerCopy = 2048;

void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch,
               std::vector<std::uint32_t>& count) {
  const std::size_t n = keys.size();
  if (n < kRadixMinimum) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::uint32_t hi_min = ~0u, hi_max = 0, lo_min = ~0u, lo_max = 0;
  for (const std::uint64_t k : keys) {
    const auto hi = static_cast<std::uint32_t>(k >> 32);
    const auto lo = static_cast<std::uint32_t>(k);
    hi_min = std::min(hi_min, hi);
    hi_max = std::max(hi_max, hi);
    lo_min = std::min(lo_min, lo);
    lo_max = std::max(lo_max, lo);
  }
  const unsigned lo_bits = static_cast<unsigned>(std::bit_width(lo_max - lo_min));
  const unsigned bits = lo_bits + static_cast<unsigned>(std::bit_width(hi_max - hi_min));
  if (bits == 0) return;  // all equal
  for (std::uint64_t& k : keys)
    k = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k >> 32) - hi_min) << lo_bits) |
        (static_cast<std::uint32_t>(k) - lo_min);
  const unsigned passes = (bits + 10) / 11;
  const unsigned digit = (bits + passes - 1) / passes;
  const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
  scratch.resize(n);
  count.resize(std::size_t{1} << digit);
  std::uint64_t* from = keys.data();
  std::uint64_t* to = scratch.data();
  for (unsigned p = 0; p < passes; ++p) {
    const unsigned shift = p * digit;
    std::fill_n(count.begin(), mask + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d <= mask; ++d) sum += std::exchange(count[d], sum);
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  const std::uint64_t lo_mask = (std::uint64_t{1} << lo_bits) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = from[i];
    const auto hi = static_cast<std::uint32_t>(k >> lo_bits) + hi_min;
    keys[i] = (static_cast<std::uint64_t>(hi) << 32) |
              static_cast<std::uint32_t>((k & lo_mask) + lo_min);
  }
}

}  // namespace

void NeighbourFilter::keep_neighbours(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch,
                                      unsigned shift) {
  if (counts_.empty()) counts_.assign(kSlots, 0);
  constexpr std::size_t mask = kSlots - 1;
  std::uint16_t* const c = counts_.data();
  for (const std::uint64_t k : keys) ++c[(k >> shift) & mask];
  scratch.resize(keys.size());
  std::size_t out = 0;
  for (const std::uint64_t k : keys) {
    const std::size_t b = static_cast<std::size_t>(k >> shift);
    // Without branches: which keys stay is hard to predict.
    const unsigned keep = static_cast<unsigned>(c[b & mask] >= 2) | static_cast<unsigned>(c[(b - 1) & mask] != 0) |
                          static_cast<unsigned>(c[(b + 1) & mask] != 0);
    scratch[out] = k;
    out += keep;
  }
  for (const std::uint64_t k : keys) c[(k >> shift) & mask] = 0;
  scratch.resize(out);
  keys.swap(scratch);
}

// One call of a pre-filter: the settings it reads and the placing loop.
struct PreFilterRun {
  CandidateMap& map;
  ReadCursor& cursor;
  char* read_buffer;
  char* window_buffer;
  std::vector<BatchSlot>& slots;
  const Reference& reference;
  const BisulfiteLookup* lookup;
  bool have_match_score;
  float match_score;
  std::int32_t best_hits;
  std::int32_t max_equal_hits;
  std::int32_t min_key_hits;
  KeyTableView table;  // reference.keys
  std::uint32_t bound;  // lists with more places are frequent (0: no bound)

  // Whether a read needs work: always. A read whose kept hits are already perfect is searched on,
  // since its runner-up score and the order among its equally good places need every candidate.
  bool needs_work(const Matches&) const { return true; }

  // Gathers the implied starts of every occurrence of the read's keys (and their related keys)
  // into part.packed. The table is far larger than the caches, so the lookups go in three
  // sweeps: list the keys (prefetching the first bounds), read the bounds and prefetch the lists,
  // then copy the lists.
  void gather(CandidateMap::Part& part, const std::vector<HashKey>& keys) const {
    part.lookups.clear();
    part.packed.clear();
    part.frequent.clear();
    for (const HashKey& k : keys) {
      add_lookup(part, k.value, k.offset);
      if (lookup != nullptr)
        lookup->for_each_related(k.value, [&](std::int32_t v) { add_lookup(part, v, k.offset); });
    }
    read_lookups(part);
  }

  void add_lookup(CandidateMap::Part& part, std::int32_t value, std::int32_t offset) const {
    if (!table.valid(value)) return;
    if (part.lookups.size() < kLookAhead) table.prefetch(static_cast<std::uint32_t>(value));
    part.lookups.push_back({value, offset});
  }

  // (scaffold, implied start) of the place at batch position p of a key at `offset` in the read.
  std::uint64_t pack_place(std::uint32_t p, std::uint32_t offset) const {
    const std::uint32_t j = table.locate(p);
    return pack(static_cast<std::int32_t>(table.first_scaffold + static_cast<std::int64_t>(j)),
                static_cast<std::int32_t>(p - table.sequence_starts[j] - offset));
  }

  // Appends the places of the list of slot `s` (a key at `offset`) to `out`.
  void append_places(std::vector<std::uint64_t>& out, std::uint32_t s, std::uint32_t offset) const {
    const KeyList list = table.list_of_slot(s);
    const std::size_t at = out.size();
    out.resize(at + list.count);
    std::uint64_t* o = out.data() + at;
    for (std::uint32_t i = 0; i < list.count; ++i) o[i] = pack_place(list[i], offset);
  }

  // Appends the places of the lists of part.lookups to part.packed. Slots of list
  // i + kLookAhead are prefetched while list i is read. Lists above the occurrence bound go to
  // part.frequent instead.
  void read_lookups(CandidateMap::Part& part) const {
    const std::vector<HashKey>& lookups = part.lookups;
    std::vector<CandidateMap::Range>& ranges = part.ranges;
    ranges.clear();
    std::vector<std::uint64_t>& packed = part.packed;
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      if (i + kLookAhead < lookups.size())
        table.prefetch(static_cast<std::uint32_t>(lookups[i + kLookAhead].value));
      const HashKey& k = lookups[i];
      const std::uint32_t s = table.slot(static_cast<std::uint32_t>(k.value));
      if (s == kEmptySlot) continue;
      if (s & kInlineSlot) {  // a single place: no list to read
        packed.push_back(pack_place(s & ~kInlineSlot, static_cast<std::uint32_t>(k.offset)));
        continue;
      }
      table.prefetch_list(s);
      ranges.push_back({s, 0, k.offset, 0, 0});
    }
    for (const CandidateMap::Range& r : ranges) {
      if (bound != 0 && table.entries[r.begin] > bound) {
        part.frequent.push_back({r.begin, table.entries[r.begin], r.offset, 0, 0});
        continue;
      }
      append_places(packed, r.begin, static_cast<std::uint32_t>(r.offset));
    }
  }

  // The lists of a read whose other keys gave no candidate: its rarest frequent lists, fewest
  // places first, until they hold more than the rescue's share of places (at least two lists).
  void rescue_frequent(CandidateMap::Part& part) const {
    std::vector<CandidateMap::Range>& f = part.frequent;
    std::stable_sort(f.begin(), f.end(),
                     [](const CandidateMap::Range& a, const CandidateMap::Range& b) { return a.end < b.end; });
    const std::uint64_t most = static_cast<std::uint64_t>(bound) * kRescuePlacesPerBound;
    std::uint64_t taken = 0;
    std::size_t lists = 0;
    for (const CandidateMap::Range& r : f) {
      if (lists >= 2 && taken + r.end > most) break;
      append_places(part.packed, r.begin, static_cast<std::uint32_t>(r.offset));
      taken += r.end;
      ++lists;
    }
  }

  // Whether the bisulfite expansion goes through the converted lists: for the conversion rules
  // of parseLookup (an explicit table is looked up key by key).
  bool use_converted() const {
    return lookup != nullptr && lookup->generated() && lookup->key_length() <= 13;
  }

  // Builds the converted lists of the batch's key table for the rule of the lookup, unless the
  // map holds them already. Entries are grouped by converted key; their order within a list
  // does not matter, as a read's starts are sorted.
  void prepare_converted() const {
    CandidateMap::ConvertedTable& t = map.converted_;
    const bool ag = lookup->ag_pass();
    const std::uint64_t k = lookup->key_length();
    const std::uint32_t* source = table.slots.data();
    if (t.source == source && source != nullptr && t.ag_pass == ag && t.key_length == k) return;
    t.source = source;
    t.ag_pass = ag;
    t.key_length = k;
    const ConversionDigits& d = conversion_digits(ag);
    const std::uint64_t lists = table.list_count();
    const std::uint64_t values = std::uint64_t{1} << (2 * k);  // keys of k letters
    std::uint64_t size = 1;
    for (std::uint64_t i = 0; i < k; ++i) size *= 3;
    // The count of list i goes to offsets[i + 2], so that after the prefix sum offsets[i + 1]
    // is the start of list i and serves as its fill cursor; afterwards list i spans
    // [offsets[i], offsets[i + 1]).
    t.offsets.assign(static_cast<std::size_t>(size) + 2, 0);
    // Both sweeps run over ranges of lists on the worker threads. Lists are filled through
    // atomic cursors, so the order within a list depends on the threads; it does not matter.
    const bool parallel = map.executor_ != nullptr && map.executor_->thread_count() > 1;
    auto sweep = [&](auto&& visit) {
      auto range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::uint32_t v = table.list_value(i);
          const std::uint32_t slot = table.list_slot(i);
          if (slot != kEmptySlot && v < values) visit(v, slot);
        }
      };
      if (parallel)
        map.executor_->parallel_for(static_cast<std::size_t>(lists), kKeysPerBuildRange, range);
      else
        range(0, static_cast<std::size_t>(lists));
    };
    std::uint32_t* counts = t.offsets.data();
    const std::uint32_t* in = table.entries.data();
    sweep([&](std::uint32_t v, std::uint32_t slot) {
      std::atomic_ref<std::uint32_t>(counts[converted_index(d, v) + 2])
          .fetch_add(KeyTableView::slot_count_of(slot, in), std::memory_order_relaxed);
    });
    for (std::size_t i = 2; i < t.offsets.size(); ++i) t.offsets[i] += t.offsets[i - 1];
    t.entries.resize(t.offsets.back());
    CandidateMap::ConvertedTable::Entry* out = t.entries.data();
    sweep([&](std::uint32_t v, std::uint32_t slot) {
      const KeyList list = table.list_of_slot(slot);
      std::uint32_t at = std::atomic_ref<std::uint32_t>(counts[converted_index(d, v) + 1])
                             .fetch_add(list.count, std::memory_order_relaxed);
      for (std::uint32_t i = 0; i < list.count; ++i) {
        const KeyOccurrence o = table.place(list[i]);
        out[at++] = {o.position, o.scaffold, v};
      }
    });
  }

  // gather() for the conversion rules. A key with few convertible letters is looked up with its
  // related keys one list each; one with more goes through its converted list, filtered to the
  // keys that are the read key or related to it. Both give the same occurrences.
  void gather_converted(CandidateMap::Part& part, const std::vector<HashKey>& keys) const {
    const CandidateMap::ConvertedTable& t = map.converted_;
    const ConversionDigits& d = conversion_digits(t.ag_pass);
    const std::uint32_t key_mask = key_mask_of(t.key_length);
    part.lookups.clear();
    part.packed.clear();
    part.frequent.clear();
    std::vector<CandidateMap::Range>& converted = part.converted_ranges;
    converted.clear();
    for (const HashKey& k : keys) {
      if (k.value < 0) continue;
      const auto key = static_cast<std::uint32_t>(k.value);
      const std::uint32_t convertible = convertible_letters(key, t.ag_pass, key_mask);
      if (key > key_mask || std::popcount(convertible) <= kEnumerateLetters) {
        add_lookup(part, k.value, k.offset);
        lookup->for_each_related(k.value,
                                 [&](std::int32_t v) { add_lookup(part, v, k.offset); });
        continue;
      }
      const std::uint32_t index = converted_index(d, key);
      __builtin_prefetch(t.offsets.data() + index);
      const std::uint32_t mask = fixed_letters_mask(key, t.ag_pass, key_mask);
      converted.push_back({index, 0, k.offset, mask, t.ag_pass ? mask : 0u});
    }
    for (CandidateMap::Range& r : converted) {
      const std::uint32_t index = r.begin;
      r.begin = t.offsets[index];
      r.end = t.offsets[index + 1];
      __builtin_prefetch(t.entries.data() + r.begin);
    }
    read_lookups(part);
    std::vector<std::uint64_t>& packed = part.packed;
    for (const CandidateMap::Range& r : converted) {
      const auto offset = static_cast<std::uint32_t>(r.offset);
      for (std::uint32_t i = r.begin; i < r.end; ++i) {
        const CandidateMap::ConvertedTable::Entry& e = t.entries[i];
        if ((e.key & r.mask) != r.want) continue;
        packed.push_back(pack(
            e.scaffold, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.position) - offset)));
      }
    }
  }

  // Merges the sorted starts of part.packed into candidates (runs within near_distance of their
  // first start) and appends those with at least min_key_hits places to part.candidates.
  void merge_packed(CandidateMap::Part& part) const {
    std::vector<std::uint64_t>& packed = part.packed;
    // Keys without a neighbour would only form candidates below min_key_hits.
    if (min_key_hits >= 2 && packed.size() <= NeighbourFilter::kMaxKeys)
      part.neighbours.keep_neighbours(packed, part.scratch, neighbour_shift());
    // Entries with equal (scaffold, start) are indistinguishable, so an unstable sort gives
    // the stable per-scaffold order.
    sort_keys(packed, part.scratch, part.histogram);
    const is_near_str near{cursor.near_distance};
    std::size_t i = 0;
    while (i < packed.size()) {
      const std::int32_t scaffold = packed_scaffold(packed[i]);
      CandidatePlace kept{packed_pos(packed[i]), 1, scaffold};
      std::size_t j = i + 1;
      while (j < packed.size() && packed_scaffold(packed[j]) == scaffold) {
        CandidatePlace next{packed_pos(packed[j]), 1, scaffold};
        if (!near(kept, next)) break;
        ++j;
      }
      if (kept.count >= min_key_hits) part.candidates.push_back(kept);
      i = j;
    }
  }

  // Keeps the kRescueCandidates candidates from `first` on with the most places (the earlier of
  // equal ones), in their order.
  // The kept ones are those with more places than the kRescueCandidates-th most, and the earliest
  // of those with as many as it: what a stable sort by places would put first.
  static void keep_best_candidates(std::vector<CandidatePlace>& candidates, std::size_t first,
                                   std::vector<std::int32_t>& counts) {
    const std::size_t n = candidates.size() - first;
    if (n <= kRescueCandidates) return;
    counts.resize(n);
    for (std::size_t i = 0; i < n; ++i) counts[i] = candidates[first + i].count;
    std::nth_element(counts.begin(), counts.begin() + (kRescueCandidates - 1), counts.end(), std::greater<>());
    const std::int32_t least = counts[kRescueCandidates - 1];
    std::size_t more = 0;
    for (std::size_t i = 0; i < n; ++i) more += candidates[first + i].count > least;
    std::size_t equal = kRescueCandidates - more;
    std::size_t out = first;
    for (std::size_t i = first; i < candidates.size(); ++i) {
      const std::int32_t c = candidates[i].count;
      if (c > least || (c == least && equal > 0)) {
        if (c == least) --equal;
        candidates[out++] = candidates[i];
      }
    }
    candidates.resize(out);
  }

  // The most places merged into one of candidates[first ..] (0 without one).
  static std::size_t best_support(const std::vector<CandidatePlace>& candidates, std::size_t first) {
    std::int32_t best = 0;
    for (std::size_t i = first; i < candidates.size(); ++i) best = std::max(best, candidates[i].count);
    return static_cast<std::size_t>(best);
  }

  // Appends the kept candidates of one read to part.candidates and their number to part.counts.
  // Lists above the occurrence bound are left out. A read whose candidates without them are
  // supported by fewer places than it has frequent lists (none at all, or a few rare keys that
  // may lie at another copy than the one its frequent keys agree on) takes its rarest frequent
  // lists as well (rescue_frequent) and keeps its best kRescueCandidates candidates.
  void expand(CandidateMap::Part& part, const std::vector<HashKey>& keys, const Matches& hits) const {
    const std::size_t before = part.candidates.size();
    if (needs_work(hits)) {
      if (use_converted())
        gather_converted(part, keys);
      else
        gather(part, keys);
      const bool frequent = !part.frequent.empty();
      if (frequent) part.usable = part.packed;
      merge_packed(part);
      if (frequent && best_support(part.candidates, before) < part.frequent.size()) {
        part.candidates.resize(before);
        part.packed.swap(part.usable);
        rescue_frequent(part);
        merge_packed(part);
        keep_best_candidates(part.candidates, before, part.rescue_counts);
      }
    }
    part.counts.push_back(static_cast<std::uint32_t>(part.candidates.size() - before));
  }

  // Brings the slots of the first keys of a read towards the cache, a read ahead of its expansion.
  void prefetch_read(const std::vector<HashKey>& keys) const {
    const std::size_t n = std::min(keys.size(), kLookAhead);
    for (std::size_t i = 0; i < n; ++i)
      if (table.valid(keys[i].value)) table.prefetch(static_cast<std::uint32_t>(keys[i].value));
  }

  // Bucket width (as a shift) of the neighbour filter: above the merging distance.
  unsigned neighbour_shift() const {
    return static_cast<unsigned>(std::bit_width(static_cast<unsigned>(std::max(cursor.near_distance, 0))));
  }

  // Appends the lookups of one read to `out`, as gather() and gather_converted() would look them
  // up; false when a key's offset does not fit a lookup.
  bool add_round_lookups(std::vector<SearchRound::Lookup>& out, const std::vector<HashKey>& keys) const {
    bool fits = true;
    auto add = [&](std::int32_t value, std::int32_t offset) {
      if (!table.valid(value)) return;
      fits = fits && offset >= 0 && static_cast<std::uint32_t>(offset) < SearchRound::kConvertedLookup / 2;
      out.push_back({static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(offset), 0, 0});
    };
    if (!use_converted()) {
      for (const HashKey& k : keys) {
        add(k.value, k.offset);
        if (lookup != nullptr) lookup->for_each_related(k.value, [&](std::int32_t v) { add(v, k.offset); });
      }
    } else {
      const CandidateMap::ConvertedTable& t = map.converted_;
      const ConversionDigits& d = conversion_digits(t.ag_pass);
      const std::uint32_t key_mask = key_mask_of(t.key_length);
      for (const HashKey& k : keys) {
        if (k.value < 0) continue;
        const auto key = static_cast<std::uint32_t>(k.value);
        const std::uint32_t convertible = convertible_letters(key, t.ag_pass, key_mask);
        if (key > key_mask || std::popcount(convertible) <= kEnumerateLetters) {
          add(k.value, k.offset);
          lookup->for_each_related(k.value, [&](std::int32_t v) { add(v, k.offset); });
          continue;
        }
        const std::uint32_t mask = fixed_letters_mask(key, t.ag_pass, key_mask);
        fits = fits && k.offset >= 0 && static_cast<std::uint32_t>(k.offset) < SearchRound::kConvertedLookup / 2;
        out.push_back({converted_index(d, key), static_cast<std::uint32_t>(k.offset) | SearchRound::kConvertedLookup,
                       mask, t.ag_pass ? mask : 0u});
      }
    }
    return fits;
  }

  // Expands the reads from the cursor on in the map's candidate search (which gives the
  // candidates expand() gives); false when the round does not fit its lookups, and nothing changed.
  bool expand_on_search() {
    CandidateSearch& search = *map.search_;
    const std::uint64_t remaining = cursor.read_count - cursor.read_index;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::max<std::size_t>(search.round_reads(), 1)));
    SearchRound& round = map.round_;
    round.table = table;
    round.table.bound = bound;
    round.converted_offsets = {};
    round.converted_entries = {};
    round.table_identity = table_identity(reference, round.table);
    if (use_converted()) {
      const CandidateMap::ConvertedTable& t = map.converted_;
      static_assert(sizeof(CandidateMap::ConvertedTable::Entry) == 3 * sizeof(std::uint32_t));
      round.converted_offsets = t.offsets;
      round.converted_entries = {reinterpret_cast<const std::uint32_t*>(t.entries.data()), 3 * t.entries.size()};
      round.ag_pass = t.ag_pass;
      round.key_length = t.key_length;
    }
    round.near_distance = cursor.near_distance;
    round.min_key_hits = min_key_hits;
    round.neighbour_shift = neighbour_shift();
    round.neighbour_keys = static_cast<std::uint32_t>(NeighbourFilter::kMaxKeys);
    round.neighbour_slots = static_cast<std::uint32_t>(NeighbourFilter::kSlots);
    round.rescue_places = static_cast<std::uint32_t>(kRescuePlacesPerBound);
    round.rescue_candidates = static_cast<std::uint32_t>(kRescueCandidates);
    // The lookups of ranges of reads on the host threads, then joined in read order.
    const std::size_t part_count = (count + kReadsPerPart - 1) / kReadsPerPart;
    if (map.parts_.size() < part_count) map.parts_.resize(part_count);
    std::atomic<bool> fits{true};
    auto build = [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        CandidateMap::Part& part = map.parts_[p];
        part.round_lookups.clear();
        part.round_counts.clear();
        for (std::size_t r = p * kReadsPerPart; r < std::min(count, (p + 1) * kReadsPerPart); ++r) {
          const std::size_t before = part.round_lookups.size();
          if (!add_round_lookups(part.round_lookups, cursor.keys[r])) fits.store(false, std::memory_order_relaxed);
          part.round_counts.push_back(static_cast<std::uint32_t>(part.round_lookups.size() - before));
        }
      }
    };
    const bool parallel = map.executor_ != nullptr && map.executor_->thread_count() > 1 && part_count > 1;
    if (parallel)
      map.executor_->parallel_for(part_count, 1, build);
    else
      build(0, part_count);
    if (!fits.load()) return false;
    std::vector<std::size_t> part_starts(part_count + 1, 0);
    for (std::size_t p = 0; p < part_count; ++p)
      part_starts[p + 1] = part_starts[p] + map.parts_[p].round_lookups.size();
    if (part_starts[part_count] >= std::numeric_limits<std::uint32_t>::max() / 8) return false;
    round.lookups.resize(part_starts[part_count]);
    round.lookup_starts.resize(count + 1);
    round.lookup_starts[0] = 0;
    auto join = [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const CandidateMap::Part& part = map.parts_[p];
        std::copy(part.round_lookups.begin(), part.round_lookups.end(),
                  round.lookups.begin() + static_cast<std::ptrdiff_t>(part_starts[p]));
        std::uint32_t at = static_cast<std::uint32_t>(part_starts[p]);
        for (std::size_t i = 0; i < part.round_counts.size(); ++i) {
          at += part.round_counts[i];
          round.lookup_starts[p * kReadsPerPart + i + 1] = at;
        }
      }
    };
    if (parallel)
      map.executor_->parallel_for(part_count, 1, join);
    else
      join(0, part_count);
    std::vector<std::uint32_t>& counts = map.parts_[0].counts;
    counts.clear();
    map.candidates_.clear();
    if (search.search(round, map.candidates_, counts) == 0) return false;
    map.ends_.clear();
    append_ends(0, counts);
    start_round();
    return true;
  }

  // Appends the end offsets of reads with these candidate counts, the first starting at `at`.
  void append_ends(std::size_t at, const std::vector<std::uint32_t>& counts) {
    for (const std::uint32_t c : counts) {
      at += c;
      map.ends_.push_back(static_cast<std::uint32_t>(at));
    }
  }

  // The map's expanded reads start at the cursor, none of them handed out yet.
  void start_round() {
    map.first_ = cursor.read_index;
    map.first_sequence_ = cursor.sequence;
    map.head_ = 0;
    map.next_ = 0;
  }

  // Expands the reads from the cursor on into the map (which holds no unfinished read).
  void expand_ahead() {
    if (map.search_ != nullptr && expand_on_search()) return;
    const std::uint64_t remaining = cursor.read_count - cursor.read_index;
    const bool parallel = map.executor_ != nullptr && map.executor_->thread_count() > 1;
    const std::size_t per_round =
        parallel ? std::max(kMinPartsPerRound, kPartsPerThread * map.executor_->thread_count()) * kReadsPerPart
                 : kReadsPerPart;
    const std::size_t round = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, per_round));
    const std::size_t part_count = (round + kReadsPerPart - 1) / kReadsPerPart;
    if (map.parts_.size() < part_count) map.parts_.resize(part_count);
    auto run_parts = [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        CandidateMap::Part& part = map.parts_[p];
        part.candidates.clear();
        part.counts.clear();
        const std::size_t r_end = std::min(round, (p + 1) * kReadsPerPart);
        for (std::size_t r = p * kReadsPerPart; r < r_end; ++r) {
          if (r + 1 < r_end) prefetch_read(cursor.keys[r + 1]);
          expand(part, cursor.keys[r], cursor.hits[r]);
        }
      }
    };
    if (parallel && part_count > 1)
      map.executor_->parallel_for(part_count, 1, run_parts);
    else
      run_parts(0, part_count);

    map.candidates_.clear();
    map.ends_.clear();
    for (std::size_t p = 0; p < part_count; ++p) {
      const CandidateMap::Part& part = map.parts_[p];
      const std::size_t at = map.candidates_.size();
      map.candidates_.insert(map.candidates_.end(), part.candidates.begin(), part.candidates.end());
      append_ends(at, part.counts);
    }
    start_round();
  }

  // Whether the map's expanded reads belong to this cursor position.
  bool map_matches_cursor() const {
    if (map.head_ >= map.ends_.size()) return false;
    return cursor.read_index == map.first_ + map.head_ &&
           cursor.sequence == map.first_sequence_ + map.head_;
  }

  std::size_t head_begin() const { return map.head_ == 0 ? 0 : map.ends_[map.head_ - 1]; }

  // Places the remaining candidates of the read in progress; true when the batch became full.
  bool place_head(int& n) {
    const std::size_t end = map.ends_[map.head_];
    const int capacity = cursor.capacity;
    while (map.next_ < end) {
      const CandidatePlace& e = map.candidates_[map.next_++];
      slots[static_cast<std::size_t>(n)] = {static_cast<std::int32_t>(cursor.read_index), e.pos,
                                            e.scaffold};
      map.slot_reads_[static_cast<std::size_t>(n)] = cursor.sequence;
      if (++n == capacity) return true;
    }
    return false;
  }

  void finish_read() {
    ++cursor.read_index;
    ++cursor.sequence;
    ++cursor.hits;
    ++cursor.keys;
    ++map.head_;
    map.next_ = head_begin_or_end();
  }
  std::size_t head_begin_or_end() const {
    return map.head_ < map.ends_.size() ? head_begin() : map.candidates_.size();
  }

  // Copies the read and the reference window of slot k.
  void copy_slot(std::size_t k) const {
    const std::size_t L = cursor.read_length;
    const std::size_t W = static_cast<std::size_t>(cursor.window_length);
    char* read_slot = read_buffer + k * L;
    const std::string& read = *map.slot_reads_[k];
    const std::size_t have = std::min(read.size(), L);
    std::memcpy(read_slot, read.data(), have);
    if (have < L) std::memset(read_slot + have, '#', L - have);

    const BatchSlot& s = slots[k];
    char* window = window_buffer + k * W;
    const std::string& S =
        reference.sequences[static_cast<std::size_t>(s.scaffold - reference.first_scaffold)];
    // A window reaching past either end of the scaffold is padded with 'N'.
    cut_window(window, S, static_cast<std::int64_t>(s.pos) - cursor.window_offset, W, 'N');
  }

  void copy_slots(int n) const {
    const std::size_t count = static_cast<std::size_t>(n);
    auto run = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) copy_slot(k);
    };
    if (map.executor_ != nullptr && map.executor_->thread_count() > 1 && count > kSlotsPerCopy)
      map.executor_->parallel_for(count, kSlotsPerCopy, run);
    else
      run(0, count);
  }

  int operator()(bool& read_done) {
    const int capacity = cursor.capacity;
    if (slots.size() < static_cast<std::size_t>(std::max(capacity, 0)))
      slots.resize(static_cast<std::size_t>(capacity));
    map.slot_reads_.resize(static_cast<std::size_t>(std::max(capacity, 0)));
    if (use_converted()) prepare_converted();
    int n = 0;
    bool full = false;
    if (!read_done) {
      // Continue the read that filled the previous batch, then finish it.
      if (map_matches_cursor()) full = place_head(n);
      if (!full) finish_read();
    } else if (map_matches_cursor()) {
      // Nothing in progress: the read at the cursor starts from its first candidate.
      map.next_ = head_begin();
    }
    while (!full && cursor.read_index < cursor.read_count) {
      if (!map_matches_cursor()) expand_ahead();
      full = place_head(n);
      if (!full) finish_read();
    }
    if (read_buffer != nullptr && window_buffer != nullptr) copy_slots(n);
    if (full) {
      read_done = false;
      return n;
    }
    read_done = true;
    map.clear();
    // Slots without a task start with a blank.
    if (n < capacity && read_buffer != nullptr)
      std::memset(read_buffer + static_cast<std::size_t>(n) * cursor.read_length, ' ',
                  static_cast<std::size_t>(capacity - n) * cursor.read_length);
    return n;
  }
};

std::string table_identity(const Reference& reference, const KeyTableView& table) {
  if (reference.file_name.empty()) return {};
  std::uint64_t sum = 14695981039346656037ull;  // FNV-1a over the words
  auto add = [&](std::span<const std::uint32_t> words) {
    for (const std::uint32_t w : words) sum = (sum ^ w) * 1099511628211ull;
  };
  constexpr std::size_t kEnd = 4096;
  add(table.sequence_starts);
  for (const std::span<const std::uint32_t> a : {table.slots, table.entries, table.values}) {
    add(a.first(std::min(a.size(), kEnd)));
    add(a.last(std::min(a.size(), kEnd)));
  }
  std::string id = reference.file_name;
  for (const std::uint64_t v :
       {static_cast<std::uint64_t>(static_cast<std::uint32_t>(reference.first_scaffold)),
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(reference.first_offset)),
        static_cast<std::uint64_t>(reference.overlap), static_cast<std::uint64_t>(reference.sequences.size()),
        table.characters(), std::uint64_t{table.key_count}, std::uint64_t{table.compact}, std::uint64_t{table.bound},
        std::uint64_t{table.index_shift}, static_cast<std::uint64_t>(static_cast<std::uint32_t>(table.first_scaffold)),
        static_cast<std::uint64_t>(table.slots.size()), static_cast<std::uint64_t>(table.entries.size()),
        static_cast<std::uint64_t>(table.values.size()), sum})
    id += ' ' + std::to_string(v);
  return id;
}

namespace {

int run_pre_filter(CandidateMap& map, ReadCursor& cursor, char* read_buffer, char* window_buffer,
                   std::vector<BatchSlot>& slots, const Reference& reference,
                   const Parameters& parameters, bool& read_done, const BisulfiteLookup* lookup) {
  PreFilterRun run{map,
                   cursor,
                   read_buffer,
                   window_buffer,
                   slots,
                   reference,
                   lookup,
                   !parameters.match_scores.empty(),
                   parameters.match_scores.empty() ? 0.0f : parameters.match_scores[0],
                   parameters.best_hits,
                   parameters.max_equal_hits,
                   parameters.min_key_hits,
                   reference.keys.view(),
                   reference.keys.bound()};
  return run(read_done);
}

}  // namespace

int pre_filter_SW(CandidateMap& map, ReadCursor& cursor, char* read_buffer, char* window_buffer,
                  std::vector<BatchSlot>& slots, const Reference& reference,
                  const Parameters& parameters, bool& read_done) {
  return run_pre_filter(map, cursor, read_buffer, window_buffer, slots, reference, parameters,
                        read_done, nullptr);
}

int pre_filter_SW_BS(CandidateMap& map, ReadCursor& cursor, char* read_buffer,
                     char* window_buffer, std::vector<BatchSlot>& slots,
                     const Reference& reference, const Parameters& parameters, bool& read_done,
                     const BisulfiteLookup& lookup) {
  return run_pre_filter(map, cursor, read_buffer, window_buffer, slots, reference, parameters,
                        read_done, &lookup);
}

}  // namespace tw
