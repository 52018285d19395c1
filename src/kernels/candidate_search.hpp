#pragma once
// Per-task definitions of the candidate search on the device, compiled by the host and by nvcc.
//
// One task expands one read of a round into its candidates, as the host pre-filter's expansion does:
// every place of every key of the read (and of its related keys) gives an implied start on its
// scaffold; keys without a neighbour are dropped when the read has few of them and min_key_hits is
// 2 or more; the starts are sorted, runs within near_distance of their first start merge, and those
// with at least min_key_hits places are kept. Lists above the occurrence bound are left out, and a
// read whose other candidates are supported by fewer places than it has frequent lists takes its
// rarest frequent lists too and keeps its best candidates. Every step depends only on the set of
// starts a read gathers, not on the order in which they are gathered, so the candidates equal the
// host's bit for bit.
//
// A round runs three kernels over one task per read:
//   Count_Places        resolves each lookup (slot, list length, frequent or not) into its item and
//                       writes the units of working storage the read needs into starts[r];
//   (the host turns the units into starts: an exclusive prefix sum, starts[reads] the total)
//   Expand_Candidates   gathers the starts into region[starts[r] ..], filters, sorts and merges
//                       them into places[3 * starts[r] ..] (pos, count, scaffold), and writes the
//                       read's number of candidates into counts[r];
//   (the host turns the counts into offsets the same way)
//   Compact_Candidates  copies each read's candidates to records[3 * counts[r] ..], so that the
//                       round's candidates lie one after the other in read order.
//
// The table argument holds the key table of the reference batch as one array of 32-bit words (its
// arrays one after the other, at the word offsets of the parameter block), followed by the converted
// lists of a bisulfite rule when the round uses them.
#include <cstdint>

#include "kernels/kernel_definitions.hpp"

namespace tw::kernels {

// Indices of the integer block of the candidate search (32-bit words).
enum SearchParamIndex : unsigned {
  kSearchKeyCount = 0,        // key values covered by the table
  kSearchFirstScaffold,       // scaffold number of sequence 0 (as a signed word)
  kSearchCompact,             // 0 dense slots, 1 compact
  kSearchIndexShift,          // compact: value >> shift is its bucket
  kSearchBound,               // lists with more places are frequent (0: none)
  kSearchSlots,               // word offsets of the table's arrays in the table argument
  kSearchEntries,
  kSearchValues,
  kSearchIndex,
  kSearchSequenceStarts,
  kSearchBlockSequences,
  kSearchConvertedOffsets,    // converted lists (bisulfite rules): list i is entries [o[i], o[i + 1])
  kSearchConvertedEntries,    // three words an entry: position, scaffold, the place's own key
  kSearchTableWords,          // words of the table argument
  kSearchReads,               // reads of the round (tasks past them do nothing)
  kSearchItems,               // lookup items of the round
  kSearchUnitsLow,            // units of working storage of the round (0 before they are known)
  kSearchUnitsHigh,
  kSearchCandidates,          // candidates of the round (0 before they are known)
  kSearchNearDistance,        // starts this close to a run's first start merge into it
  kSearchMinKeyHits,          // places a candidate needs (as a signed word)
  kSearchNeighbourShift,      // buckets of the neighbour filter hold 2^shift starts
  kSearchNeighbourKeys,       // the filter takes reads of at most this many starts
  kSearchNeighbourSlots,      // buckets alias modulo this power of two
  kSearchRescuePlaces,        // a rescue takes up to this many times the bound in places
  kSearchRescueCandidates,    // and keeps at most this many candidates
  kSearchParamCount,
};

// A lookup item: four words, as the host builds them: the key value (or, for a converted list, its
// index), the key's offset in the read with kSearchConverted set for a converted list, and the mask
// and the value the converted entries' own keys must show. Count_Places resolves each item into two
// words of `resolved`: a key's slot, and the number of places the item brings with kSearchFrequent
// set for a list above the bound.
enum SearchItemWord : unsigned { kItemValue = 0, kItemOffset = 1, kItemMask = 2, kItemWant = 3, kItemWords = 4 };
enum SearchResolvedWord : unsigned { kResolvedSlot = 0, kResolvedPlaces = 1, kResolvedWords = 2 };
inline constexpr std::uint32_t kSearchConverted = 0x80000000u;
inline constexpr std::uint32_t kSearchFrequent = 0x80000000u;  // in the places word
inline constexpr std::uint32_t kSearchOffsetMask = 0x3FFFFFFFu;
// Words of one candidate in `places` and `records`.
enum SearchCandidateWord : unsigned { kCandidatePos = 0, kCandidateCount = 1, kCandidateScaffold = 2, kCandidateWords = 3 };

namespace search {

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSingle = 0x80000000u;
inline constexpr std::uint32_t kSign = 0x80000000u;
inline constexpr unsigned kBlockShift = 12;  // batch positions per entry of block_sequences: 2^12
inline constexpr std::uint64_t kMaxNeighbourKeys = 256;  // most starts keep_neighbours takes

TW_HOST_DEVICE inline std::uint64_t pack(std::int32_t scaffold, std::int32_t pos) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scaffold) ^ kSign) << 32) |
         (static_cast<std::uint32_t>(pos) ^ kSign);
}
TW_HOST_DEVICE inline std::int32_t scaffold_of(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ kSign);
}
TW_HOST_DEVICE inline std::int32_t pos_of(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key) ^ kSign);
}

// The key table's arrays inside the table argument.
struct Table {
  const std::uint32_t* slots;
  const std::uint32_t* entries;
  const std::uint32_t* values;
  const std::uint32_t* index;
  const std::uint32_t* sequence_starts;
  const std::uint32_t* block_sequences;
  const std::uint32_t* converted_offsets;
  const std::uint32_t* converted_entries;
  std::uint32_t compact, index_shift;
  std::int32_t first_scaffold;
};
TW_HOST_DEVICE inline Table table_of(const std::uint32_t* words, const std::uint32_t* p) {
  return Table{words + p[kSearchSlots],
               words + p[kSearchEntries],
               words + p[kSearchValues],
               words + p[kSearchIndex],
               words + p[kSearchSequenceStarts],
               words + p[kSearchBlockSequences],
               words + p[kSearchConvertedOffsets],
               words + p[kSearchConvertedEntries],
               p[kSearchCompact],
               p[kSearchIndexShift],
               static_cast<std::int32_t>(p[kSearchFirstScaffold])};
}

// The slot of key `value` (below the key count); kNoSlot when it does not occur.
TW_HOST_DEVICE inline std::uint32_t slot_of(const Table& t, std::uint32_t value) {
  if (t.compact == 0) return t.slots[value];
  const std::uint32_t b = value >> t.index_shift;
  std::uint32_t lo = t.index[b];
  const std::uint32_t hi = t.index[b + 1];
  while (lo < hi && t.values[lo] < value) ++lo;
  if (lo == hi || t.values[lo] != value) return kNoSlot;
  return t.slots[lo];
}
TW_HOST_DEVICE inline std::uint32_t places_of_slot(const Table& t, std::uint32_t s) {
  return s == kNoSlot ? 0u : (s & kSingle) ? 1u : t.entries[s];
}
// (scaffold, implied start) of batch position p for a key at `offset` in the read.
TW_HOST_DEVICE inline std::uint64_t pack_place(const Table& t, std::uint32_t p, std::uint32_t offset) {
  std::uint32_t j = t.block_sequences[p >> kBlockShift];
  while (t.sequence_starts[j + 1] <= p) ++j;
  return pack(static_cast<std::int32_t>(t.first_scaffold + static_cast<std::int64_t>(j)),
              static_cast<std::int32_t>(p - t.sequence_starts[j] - offset));
}

// Whether the converted entry e belongs to an item with `mask` and `want`.
TW_HOST_DEVICE inline bool converted_belongs(const Table& t, std::uint32_t e, std::uint32_t mask, std::uint32_t want) {
  return (t.converted_entries[3u * e + 2u] & mask) == want;
}

// Heap sort, ascending, in place.
TW_HOST_DEVICE inline void sift_down(std::uint64_t* k, std::uint64_t root, std::uint64_t n) {
  const std::uint64_t v = k[root];
  for (;;) {
    std::uint64_t child = 2 * root + 1;
    if (child >= n) break;
    if (child + 1 < n && k[child + 1] > k[child]) ++child;
    if (k[child] <= v) break;
    k[root] = k[child];
    root = child;
  }
  k[root] = v;
}
TW_HOST_DEVICE inline void sort_keys(std::uint64_t* k, std::uint64_t n) {
  if (n < 2) return;
  for (std::uint64_t i = n / 2; i-- > 0;) sift_down(k, i, n);
  for (std::uint64_t end = n - 1; end > 0; --end) {
    const std::uint64_t top = k[0];
    k[0] = k[end];
    k[end] = top;
    sift_down(k, 0, end);
  }
}

// Keeps the starts of k[0 .. n) (n at most 256) that may have a neighbour, in their order, and
// returns how many: a start stays when another one shares its bucket entry, or one lies in a
// neighbouring entry (buckets of 2^shift starts, entries modulo `slots`).
TW_HOST_DEVICE inline std::uint64_t keep_neighbours(std::uint64_t* k, std::uint64_t n, unsigned shift,
                                                    std::uint64_t slots) {
  const std::uint64_t mask = slots - 1;
  std::uint32_t keep[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t b = k[i] >> shift;
    const std::uint64_t here = b & mask, below = (b - 1) & mask, above = (b + 1) & mask;
    unsigned same = 0;
    bool near = false;
    for (std::uint64_t j = 0; j < n && !near; ++j) {
      const std::uint64_t c = (k[j] >> shift) & mask;
      same += c == here ? 1u : 0u;
      near = same >= 2 || c == below || c == above;
    }
    if (near) keep[i >> 5] |= 1u << (i & 31);
  }
  std::uint64_t out = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if ((keep[i >> 5] >> (i & 31)) & 1u) k[out++] = k[i];
  return out;
}

// Filters, sorts and merges the starts k[0 .. n) into candidates at `out` (three words each) and
// returns their number.
TW_HOST_DEVICE inline std::uint32_t merge_starts(std::uint64_t* k, std::uint64_t n, std::int32_t* out,
                                                 const std::uint32_t* p) {
  const std::int32_t min_hits = static_cast<std::int32_t>(p[kSearchMinKeyHits]);
  if (min_hits >= 2 && n <= p[kSearchNeighbourKeys])
    n = keep_neighbours(k, n, p[kSearchNeighbourShift], p[kSearchNeighbourSlots]);
  sort_keys(k, n);
  const std::int64_t distance = static_cast<std::int32_t>(p[kSearchNearDistance]);
  std::uint32_t found = 0;
  std::uint64_t i = 0;
  while (i < n) {
    const std::int32_t scaffold = scaffold_of(k[i]);
    const std::int32_t pos = pos_of(k[i]);
    std::int32_t count = 1;
    std::uint64_t j = i + 1;
    while (j < n && scaffold_of(k[j]) == scaffold) {
      const std::int64_t d = static_cast<std::int64_t>(pos) - pos_of(k[j]);
      if ((d < 0 ? -d : d) > distance) break;
      ++count;
      ++j;
    }
    if (count >= min_hits) {
      std::int32_t* c = out + 3u * found;
      c[kCandidatePos] = pos;
      c[kCandidateCount] = count;
      c[kCandidateScaffold] = scaffold;
      ++found;
    }
    i = j;
  }
  return found;
}

// Keeps the `most` candidates of c[0 .. n) with the most places (the earlier of equal ones), in
// their order, and returns how many remain.
TW_HOST_DEVICE inline std::uint32_t keep_best(std::int32_t* c, std::uint32_t n, std::uint32_t most) {
  if (n <= most || most == 0) return n <= most ? n : 0;
  // The most-th largest count: the smallest count kept.
  std::int32_t lowest = 0;
  {
    std::uint32_t taken = 0;
    std::int32_t below = 0x7FFFFFFF;  // counts at or above `below` are already taken
    while (taken < most) {
      std::int32_t best = -2147483647 - 1;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::int32_t v = c[3u * i + kCandidateCount];
        if (v < below && v > best) best = v;
      }
      std::uint32_t equal = 0;
      for (std::uint32_t i = 0; i < n; ++i) equal += c[3u * i + kCandidateCount] == best ? 1u : 0u;
      taken += equal;
      lowest = best;
      below = best;
    }
    // Candidates with a count above `lowest` are all kept; of those equal to it, the first ones.
    std::uint32_t above = 0;
    for (std::uint32_t i = 0; i < n; ++i) above += c[3u * i + kCandidateCount] > lowest ? 1u : 0u;
    std::uint32_t equal_left = most - above;
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int32_t v = c[3u * i + kCandidateCount];
      bool keep = v > lowest;
      if (v == lowest && equal_left > 0) {
        keep = true;
        --equal_left;
      }
      if (!keep) continue;
      c[3u * out + 0] = c[3u * i + 0];
      c[3u * out + 1] = c[3u * i + 1];
      c[3u * out + 2] = c[3u * i + 2];
      ++out;
    }
    return out;
  }
}

// The frequent item of read items [first, end) that comes after `after` (places << 32 | index) in
// ascending (places, index) order (after ~0: the first); `end` when there is none.
TW_HOST_DEVICE inline std::uint32_t next_frequent(const std::uint32_t* resolved, std::uint32_t first,
                                                  std::uint32_t end, std::uint64_t after) {
  std::uint32_t best = end;
  std::uint64_t best_key = ~std::uint64_t{0};
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t places = resolved[std::uint64_t{i} * kResolvedWords + kResolvedPlaces];
    if ((places & kSearchFrequent) == 0) continue;
    const std::uint64_t key = (static_cast<std::uint64_t>(places & ~kSearchFrequent) << 32) | i;
    if ((after == ~std::uint64_t{0} || key > after) && key < best_key) {
      best_key = key;
      best = i;
    }
  }
  return best;
}

// Places a rescue takes from the frequent items of [first, end), calling take(item) for each list
// in the order it takes them: fewest places first, until they hold more than `most` places (at
// least two lists).
template <class Take>
TW_HOST_DEVICE inline std::uint64_t rescue_lists(const std::uint32_t* resolved, std::uint32_t first,
                                                 std::uint32_t end, std::uint64_t most, Take&& take) {
  std::uint64_t taken = 0;
  std::uint32_t lists = 0;
  std::uint64_t after = ~std::uint64_t{0};
  for (;;) {
    const std::uint32_t i = next_frequent(resolved, first, end, after);
    if (i == end) break;
    const std::uint32_t places = resolved[std::uint64_t{i} * kResolvedWords + kResolvedPlaces] & ~kSearchFrequent;
    if (lists >= 2 && taken + places > most) break;
    take(i);
    taken += places;
    ++lists;
    after = (static_cast<std::uint64_t>(places) << 32) | i;
  }
  return taken;
}

// Count_Places of read r.
TW_HOST_DEVICE inline void count_places(unsigned r, const std::uint32_t* words, const std::uint32_t* items,
                                        std::uint32_t* resolved, const std::uint32_t* item_starts,
                                        std::uint64_t* starts, const std::uint32_t* p) {
  if (r >= p[kSearchReads]) return;
  const Table t = table_of(words, p);
  const std::uint32_t bound = p[kSearchBound];
  const std::uint32_t first = item_starts[r], end = item_starts[r + 1];
  std::uint64_t normal = 0;
  std::uint32_t frequent = 0;
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t* it = items + std::uint64_t{i} * kItemWords;
    std::uint32_t* out = resolved + std::uint64_t{i} * kResolvedWords;
    if (it[kItemOffset] & kSearchConverted) {
      const std::uint32_t begin = t.converted_offsets[it[kItemValue]];
      const std::uint32_t stop = t.converted_offsets[it[kItemValue] + 1];
      std::uint32_t n = 0;
      for (std::uint32_t e = begin; e < stop; ++e) n += converted_belongs(t, e, it[kItemMask], it[kItemWant]) ? 1u : 0u;
      out[kResolvedSlot] = kNoSlot;
      out[kResolvedPlaces] = n;
      normal += n;
      continue;
    }
    const std::uint32_t s = slot_of(t, it[kItemValue]);
    const std::uint32_t n = places_of_slot(t, s);
    out[kResolvedSlot] = s;
    out[kResolvedPlaces] = n;
    if (s != kNoSlot && (s & kSingle) == 0 && bound != 0 && n > bound) {
      out[kResolvedPlaces] = n | kSearchFrequent;
      ++frequent;
      continue;
    }
    normal += n;
  }
  std::uint64_t units = normal;
  if (frequent > 0) {
    const std::uint64_t most = static_cast<std::uint64_t>(bound) * p[kSearchRescuePlaces];
    units += normal + rescue_lists(resolved, first, end, most, [](std::uint32_t) {});
  }
  starts[r] = units;
}

// Appends the places of key item `it` with slot `s` to k, returns the new end.
TW_HOST_DEVICE inline std::uint64_t append_key(const Table& t, const std::uint32_t* it, std::uint32_t s,
                                               std::uint64_t* k, std::uint64_t at) {
  const std::uint32_t offset = it[kItemOffset] & kSearchOffsetMask;
  if (s == kNoSlot) return at;
  if (s & kSingle) {
    k[at++] = pack_place(t, s & ~kSingle, offset);
    return at;
  }
  const std::uint32_t n = t.entries[s];
  for (std::uint32_t i = 0; i < n; ++i) k[at++] = pack_place(t, t.entries[s + 1 + i], offset);
  return at;
}

// Expand_Candidates of read r.
TW_HOST_DEVICE inline void expand_candidates(unsigned r, const std::uint32_t* words, const std::uint32_t* items,
                                             const std::uint32_t* resolved, const std::uint32_t* item_starts,
                                             const std::uint64_t* starts,
                                             std::uint64_t* region, std::int32_t* places, std::uint32_t* counts,
                                             const std::uint32_t* p) {
  if (r >= p[kSearchReads]) return;
  const Table t = table_of(words, p);
  const std::uint32_t first = item_starts[r], end = item_starts[r + 1];
  std::uint64_t* k = region + starts[r];
  std::int32_t* out = places + 3u * starts[r];
  std::uint64_t n = 0;
  std::uint32_t frequent = 0;
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t* it = items + std::uint64_t{i} * kItemWords;
    const std::uint32_t* res = resolved + std::uint64_t{i} * kResolvedWords;
    const std::uint32_t word = it[kItemOffset];
    if (word & kSearchConverted) {
      const std::uint32_t offset = word & kSearchOffsetMask;
      const std::uint32_t stop = t.converted_offsets[it[kItemValue] + 1];
      for (std::uint32_t e = t.converted_offsets[it[kItemValue]]; e < stop; ++e) {
        if (!converted_belongs(t, e, it[kItemMask], it[kItemWant])) continue;
        const std::uint32_t* entry = t.converted_entries + 3u * e;
        k[n++] = pack(static_cast<std::int32_t>(entry[1]), static_cast<std::int32_t>(entry[0] - offset));
      }
      continue;
    }
    if (res[kResolvedPlaces] & kSearchFrequent) {
      ++frequent;
      continue;
    }
    n = append_key(t, it, res[kResolvedSlot], k, n);
  }
  // The starts before the rescue, kept behind the first ones for a read that needs one.
  if (frequent > 0)
    for (std::uint64_t i = 0; i < n; ++i) k[n + i] = k[i];
  std::uint32_t found = merge_starts(k, n, out, p);
  if (frequent > 0) {
    std::int32_t support = 0;
    for (std::uint32_t c = 0; c < found; ++c)
      support = out[3u * c + kCandidateCount] > support ? out[3u * c + kCandidateCount] : support;
    if (static_cast<std::uint32_t>(support) < frequent) {
      std::uint64_t* again = k + n;
      std::uint64_t m = n;
      const std::uint64_t most = static_cast<std::uint64_t>(p[kSearchBound]) * p[kSearchRescuePlaces];
      rescue_lists(resolved, first, end, most, [&](std::uint32_t i) {
        m = append_key(t, items + std::uint64_t{i} * kItemWords, resolved[std::uint64_t{i} * kResolvedWords], again, m);
      });
      found = merge_starts(again, m, out, p);
      found = keep_best(out, found, p[kSearchRescueCandidates]);
    }
  }
  counts[r] = found;
}

// Compact_Candidates of read r: counts[r] is the read's first record, counts[r + 1] the next read's.
TW_HOST_DEVICE inline void compact_candidates(unsigned r, const std::uint64_t* starts, const std::int32_t* places,
                                              const std::uint32_t* counts, std::int32_t* records,
                                              const std::uint32_t* p) {
  if (r >= p[kSearchReads]) return;
  const std::int32_t* from = places + 3u * starts[r];
  std::int32_t* to = records + 3u * std::uint64_t{counts[r]};
  const std::uint64_t words = 3u * std::uint64_t{counts[r + 1] - counts[r]};
  for (std::uint64_t w = 0; w < words; ++w) to[w] = from[w];
}

}  // namespace search
}  // namespace tw::kernels
