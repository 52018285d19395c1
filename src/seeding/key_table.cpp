#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "seeding/seeding.hpp"

namespace tw {
namespace {

// Calls visit(p, v) for every start p in [begin, end) with p + k < n whose k characters all have
// a code; v is their key code. Rolling code: the newest letter enters at the top, the oldest leaves
// at the bottom, so the first letter of the window stays least significant. The code starts
// rolling at `begin`, so a window is visited exactly when a walk over the whole sequence would.
template <class Visit>
void for_each_key_in(std::string_view s, std::uint64_t k, std::uint64_t begin, std::uint64_t end,
                     Visit&& visit) {
  const std::uint64_t n = s.size();
  if (n <= k || begin >= end) return;
  if (k == 0) {
    for (std::uint64_t p = begin; p < end && p < n; ++p) visit(p, 0u);
    return;
  }
  const unsigned shift = static_cast<unsigned>(2 * (k - 1));
  std::uint32_t value = 0;
  std::uint64_t run = 0;
  const std::uint64_t stop = std::min(n - 1, end + k - 1);
  for (std::uint64_t i = begin; i < stop; ++i) {
    const std::uint32_t c = letter_code(s[i]);
    if (c > 3) {
      run = 0;
      continue;
    }
    value = (value >> 2) | (c << shift);
    if (run < k) ++run;
    if (run == k) visit(i + 1 - k, value);
  }
}

// Runs fn(part) for part = 0 .. parts-1 on the run's threads, one part a range (null: the
// calling thread).
template <class Fn>
void run_parts(std::size_t parts, HostExecutor* host, Fn&& fn) {
  if (host == nullptr || host->thread_count() <= 1 || parts <= 1) {
    for (std::size_t part = 0; part < parts; ++part) fn(part);
    return;
  }
  host->parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) fn(part);
  });
}

// Keys are grouped into about this many buckets of consecutive key values, so that the counters
// and entries of one bucket stay in cache while it is sorted.
constexpr unsigned kBucketBits = 10;

}  // namespace

void* allocate_large_block(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    // Only a hint (see LargeBlockAllocator): without it the table works the same.
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes > 0 ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

KeyTableView KeyTable::view() const {
  if (external_) {
    KeyTableView v = *external_;
    v.bound = bound_;
    return v;
  }
  KeyTableView v;
  v.key_count = keys;
  v.first_scaffold = first_scaffold;
  v.compact = is_compact ? 1u : 0u;
  v.index_shift = index_shift;
  v.bound = bound_;
  v.slots = {slots.data(), slots.size()};
  v.entries = {entries.data(), entries.size()};
  v.values = values;
  v.index = index;
  v.sequence_starts = sequence_starts;
  v.block_sequences = block_sequences;
  return v;
}

void KeyTable::adopt(const KeyTableView& view, std::shared_ptr<const void> owner) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < view.list_count(); ++i)
    n += KeyTableView::slot_count_of(view.list_slot(i), view.entries.data());
  adopt(view, std::move(owner), n);
}

void KeyTable::adopt(const KeyTableView& view, std::shared_ptr<const void> owner, std::uint64_t positions) {
  const std::uint32_t bound = bound_;
  clear();
  external_ = view;
  owner_ = std::move(owner);
  bound_ = bound != 0 ? bound : view.bound;
  positions_ = positions;
}

std::vector<KeyOccurrence> KeyTable::operator[](std::size_t value) const {
  const KeyTableView v = view();
  std::vector<KeyOccurrence> out;
  if (!v.valid(static_cast<std::int64_t>(value))) return out;
  const KeyList list = v.list(static_cast<std::uint32_t>(value));
  out.reserve(list.count);
  for (std::uint32_t i = 0; i < list.count; ++i) out.push_back(v.place(list[i]));
  return out;
}

std::size_t KeyTable::memory_bytes() const {
  if (external_) return 0;  // the mapping's, not this run's heap
  // The entries' storage is reserved for the most a batch could need; what is not written is never
  // touched, so it is their size that the run holds.
  return (slots.size() + entries.size() + values.capacity() + index.capacity() +
          sequence_starts.capacity() + block_sequences.capacity()) *
         sizeof(std::uint32_t);
}

void KeyTable::clear() {
  decltype(slots)().swap(slots);
  decltype(entries)().swap(entries);
  decltype(values)().swap(values);
  decltype(index)().swap(index);
  decltype(sequence_starts)().swap(sequence_starts);
  decltype(block_sequences)().swap(block_sequences);
  keys = 0;
  first_scaffold = 0;
  index_shift = 0;
  is_compact = false;
  positions_ = 0;
  external_.reset();
  owner_.reset();
}

bool set_sequence_layout(KeyTable& table, std::span<const std::uint64_t> lengths) {
  table.sequence_starts.assign(lengths.size() + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < lengths.size(); ++j) {
    table.sequence_starts[j] = static_cast<std::uint32_t>(total);
    total += lengths[j];
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  table.sequence_starts[lengths.size()] = static_cast<std::uint32_t>(total);
  const std::size_t blocks = static_cast<std::size_t>((total >> kSequenceBlockShift) + 1);
  table.block_sequences.resize(blocks);
  std::size_t j = 0;
  const std::size_t n = lengths.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint64_t p = static_cast<std::uint64_t>(b) << kSequenceBlockShift;
    while (j + 1 < n && table.sequence_starts[j + 1] <= p) ++j;
    table.block_sequences[b] = static_cast<std::uint32_t>(j);
  }
  return true;
}

namespace {

// Index bits of the compact index: about four values per bucket.
void index_values(KeyTable& table, unsigned key_bits) {
  unsigned index_bits = 0;
  while (index_bits < key_bits && (std::size_t{4} << index_bits) < table.values.size()) ++index_bits;
  table.index_shift = key_bits - index_bits;
  table.index.assign((std::size_t{1} << index_bits) + 1, 0);
  for (const std::uint32_t v : table.values) ++table.index[(v >> table.index_shift) + 1];
  for (std::size_t b = 1; b < table.index.size(); ++b) table.index[b] += table.index[b - 1];
}

unsigned bits_of(std::uint32_t keys) {
  unsigned key_bits = 0;
  while (key_bits < 32 && (std::uint64_t{1} << key_bits) < keys) ++key_bits;
  return key_bits;
}

// Appends one key's list (or makes its slot inline) from `count` ascending batch positions.
template <class Positions>
bool append_list(KeyTable& table, std::uint32_t& slot, std::uint32_t count, Positions&& positions) {
  if (count == 0) {
    slot = kEmptySlot;
    return true;
  }
  if (count == 1 && positions(0) <= kMaxInlinePosition) {
    slot = kInlineSlot | positions(0);
    return true;
  }
  if (table.entries.size() + count + 1 > kMaxTableEntries) return false;
  slot = static_cast<std::uint32_t>(table.entries.size());
  table.entries.push_back(count);
  for (std::uint32_t i = 0; i < count; ++i) table.entries.push_back(positions(i));
  return true;
}

}  // namespace

bool assemble_key_table(KeyTable& table, std::uint32_t key_count,
                        const std::vector<std::vector<std::uint32_t>>& lists,
                        std::span<const std::uint64_t> lengths, std::int32_t first_scaffold, bool compact) {
  table.clear();
  if (!set_sequence_layout(table, lengths)) {
    table.clear();
    return false;
  }
  table.keys = key_count;
  table.first_scaffold = first_scaffold;
  table.is_compact = compact;
  std::uint64_t positions = 0;
  for (std::uint32_t v = 0; v < key_count && v < lists.size(); ++v) {
    const std::vector<std::uint32_t>& list = lists[v];
    positions += list.size();
    std::uint32_t slot = kEmptySlot;
    if (!append_list(table, slot, static_cast<std::uint32_t>(list.size()), [&](std::uint32_t i) { return list[i]; })) {
      table.clear();
      return false;
    }
    if (!compact) continue;
    if (slot == kEmptySlot) continue;
    table.values.push_back(v);
    table.slots.push_back(slot);
  }
  if (!compact) {
    table.slots.assign(key_count, kEmptySlot);
    // Second walk: the slots (the entries are laid out in key order already).
    std::size_t e = 0;
    for (std::uint32_t v = 0; v < key_count && v < lists.size(); ++v) {
      const std::vector<std::uint32_t>& list = lists[v];
      if (list.empty()) continue;
      if (list.size() == 1 && list[0] <= kMaxInlinePosition) {
        table.slots[v] = kInlineSlot | list[0];
        continue;
      }
      table.slots[v] = static_cast<std::uint32_t>(e);
      e += list.size() + 1;
    }
  } else {
    index_values(table, bits_of(key_count));
  }
  table.positions_ = positions;
  return true;
}

std::uint64_t reference_memory_bytes(std::uint64_t characters, std::uint64_t batches, std::uint64_t key_length) {
  const std::uint64_t keys = std::uint64_t{1} << (2 * std::min<std::uint64_t>(key_length, 16));
  const std::uint64_t dense = std::max<std::uint64_t>(batches, 1) * keys * sizeof(std::uint32_t);
  // A batch with fewer characters than its key values gets a compact table, whose cost follows it.
  return characters * (1 + sizeof(std::uint32_t)) + std::min(dense, characters * 16 * sizeof(std::uint32_t));
}

namespace {

// A batch with fewer positions than 1/kCompactShare of the key values gets a compact table.
constexpr std::uint64_t kCompactShare = 16;
// Pairs sorted per pass of the dense build (8 bytes each): bounds the build's working memory.
constexpr std::uint64_t kPassPairs = std::uint64_t{1} << 26;

// The compact table of a small batch: its (key, batch position) pairs sorted by key with a
// stable radix sort (they are made in position order), then grouped into lists.
bool build_compact(KeyTable& table, std::span<const std::string> sequences, std::uint64_t key_length,
                   std::uint32_t keys, unsigned key_bits) {
  const std::vector<std::uint32_t>& starts = table.sequence_starts;
  std::vector<std::uint64_t> pairs, sorted;
  pairs.reserve(starts.back());
  for (std::size_t j = 0; j < sequences.size(); ++j)
    for_each_key_in(sequences[j], key_length, 0, sequences[j].size(), [&](std::uint64_t p, std::uint32_t v) {
      if (v < keys) pairs.push_back((static_cast<std::uint64_t>(v) << 32) | (starts[j] + p));
    });
  const unsigned passes = std::max(1u, (key_bits + 12) / 13);
  const unsigned digit = std::max(1u, (key_bits + passes - 1) / passes);
  std::vector<std::uint32_t> count(std::size_t{1} << digit);
  sorted.resize(pairs.size());
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = 32 + pass * digit;
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    std::fill(count.begin(), count.end(), 0u);
    for (const std::uint64_t x : pairs) ++count[(x >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : count) sum += std::exchange(c, sum);
    for (const std::uint64_t x : pairs) sorted[count[(x >> shift) & mask]++] = x;
    pairs.swap(sorted);
  }

  table.is_compact = true;
  table.keys = keys;
  table.values.clear();
  table.slots.clear();
  table.entries.clear();
  for (std::size_t i = 0; i < pairs.size();) {
    const auto v = static_cast<std::uint32_t>(pairs[i] >> 32);
    std::size_t end = i + 1;
    while (end < pairs.size() && static_cast<std::uint32_t>(pairs[end] >> 32) == v) ++end;
    std::uint32_t slot = kEmptySlot;
    if (!append_list(table, slot, static_cast<std::uint32_t>(end - i),
                     [&](std::uint32_t n) { return static_cast<std::uint32_t>(pairs[i + n]); }))
      return false;
    table.values.push_back(v);
    table.slots.push_back(slot);
    i = end;
  }
  table.positions_ = pairs.size();
  index_values(table, key_bits);
  return true;
}

}  // namespace

KeyCounts count_keys(const KeyTableView& table) {
  KeyCounts counts;
  const std::uint32_t* entries = table.entries.data();
  for (std::size_t i = 0; i < table.list_count(); ++i) {
    const std::uint32_t n = KeyTableView::slot_count_of(table.list_slot(i), entries);
    if (n != 0) counts.add(n);
  }
  return counts;
}

std::uint32_t resolve_occurrence_bound(const KeyTableView& table, const Parameters& parameters) {
  if (parameters.max_key_occurrences > 0) return parameters.max_key_occurrences;
  if (!(parameters.frequent_key_share > 0.0) || table.empty()) return 0;
  return resolve_occurrence_bound(table, count_keys(table), parameters);
}

std::uint32_t resolve_occurrence_bound(const KeyTableView& table, const KeyCounts& counts,
                                       const Parameters& parameters) {
  if (parameters.max_key_occurrences > 0) return parameters.max_key_occurrences;
  const double share = parameters.frequent_key_share;
  if (!(share > 0.0) || table.empty()) return 0;
  // Counts above the floor, in a histogram up to kCounts and a list beyond it.
  constexpr std::uint32_t kCounts = 1u << 16;
  std::vector<std::uint64_t> histogram(kCounts, 0);
  std::vector<std::uint32_t> beyond;
  for (const std::uint32_t n : counts.above) {
    if (n < kCounts) ++histogram[n];
    else beyond.push_back(n);
  }
  const auto frequent = static_cast<std::uint64_t>(share * static_cast<double>(counts.present));
  // The bound b leaves the keys with more than b places frequent: at most `frequent` of them.
  std::sort(beyond.begin(), beyond.end());
  std::uint64_t above = 0;
  for (std::size_t i = beyond.size(); i-- > 0;) {
    if (above + 1 > frequent) return std::max(beyond[i], kMinDerivedBound);
    // Keys with equal counts are frequent together.
    std::size_t first = i;
    while (first > 0 && beyond[first - 1] == beyond[i]) --first;
    const std::uint64_t equal = i - first + 1;
    if (above + equal > frequent) return std::max(beyond[i], kMinDerivedBound);
    above += equal;
    i = first;
  }
  for (std::uint32_t n = kCounts - 1; n > kMinDerivedBound; --n) {
    if (above + histogram[n] > frequent) return n;
    above += histogram[n];
  }
  return kMinDerivedBound;
}

void for_each_part(HostExecutor* host, std::size_t parts, const std::function<void(std::size_t)>& fn) {
  run_parts(parts, host, fn);
}

// The dense table is a stable counting sort of all (key, batch position) pairs by key:
//  1. count the pairs per bucket (a bucket is a run of 2^shift consecutive key values) and chunk
//     of positions;
//  2. in passes over runs of buckets holding at most kPassPairs pairs: write the pass's pairs
//     into a working array, grouped by bucket and in position order within each; per bucket
//     count the pairs of each key (into its slot), lay out the bucket's lists behind those of
//     the buckets before, and move the pairs into their lists (or slots, for single places).
// The working array of one pass is the build's only memory beyond the table.
bool build_key_table(KeyTable& table, std::span<const std::string> sequences,
                     std::int32_t first_scaffold, std::uint64_t key_length, std::int64_t key_count,
                     HostExecutor* host) {
  table.clear();
  if (key_count <= 0) return true;
  const std::uint32_t keys = static_cast<std::uint32_t>(
      std::min<std::int64_t>(key_count, std::numeric_limits<std::uint32_t>::max() - 2));

  std::vector<std::uint64_t> lengths(sequences.size());
  for (std::size_t j = 0; j < sequences.size(); ++j) lengths[j] = sequences[j].size();
  if (!set_sequence_layout(table, lengths)) {
    table.clear();
    return false;
  }
  table.first_scaffold = first_scaffold;
  const std::vector<std::uint32_t>& starts = table.sequence_starts;
  const std::uint64_t characters = starts.back();

  const unsigned key_bits = bits_of(keys);
  if (characters * kCompactShare < keys) {
    if (!build_compact(table, sequences, key_length, keys, key_bits)) {
      table.clear();
      return false;
    }
    return true;
  }
  table.is_compact = false;
  table.keys = keys;
  const unsigned shift = key_bits > kBucketBits ? key_bits - kBucketBits : 0;
  const std::size_t buckets = ((keys - 1) >> shift) + 1;

  // The batch's positions are cut into chunks of consecutive positions; each chunk counts and
  // places its own pairs, and chunk c writes behind every pair of chunks before it in each
  // bucket, so the order within a bucket is the order of positions, whatever the thread count.
  const unsigned threads = host != nullptr ? std::max(1u, host->thread_count()) : 1u;
  const std::uint64_t chunk_size =
      std::max<std::uint64_t>(1u << 16, (characters + threads * 4 - 1) / (threads * 4));
  const std::size_t chunks = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, (characters + chunk_size - 1) / chunk_size));
  // Visits the pairs of chunk c, in position order: fn(batch position, key).
  auto for_chunk = [&](std::size_t c, auto&& fn) {
    const std::uint64_t lo = c * chunk_size, hi = std::min(characters, lo + chunk_size);
    std::size_t j = std::upper_bound(starts.begin(), starts.end(), static_cast<std::uint32_t>(lo)) -
                    starts.begin() - 1;
    for (; j < sequences.size() && starts[j] < hi; ++j) {
      const std::uint64_t a = std::max<std::uint64_t>(lo, starts[j]) - starts[j];
      const std::uint64_t b = std::min<std::uint64_t>(hi, starts[j + 1]) - starts[j];
      const std::uint32_t base = starts[j];
      for_each_key_in(sequences[j], key_length, a, b, [&](std::uint64_t p, std::uint32_t v) {
        if (v < keys) fn(static_cast<std::uint32_t>(base + p), v);
      });
    }
  };

  // 1. Pairs per bucket and chunk.
  std::vector<std::uint32_t> counts(chunks * buckets, 0);
  run_parts(chunks, host, [&](std::size_t c) {
    std::uint32_t* mine = counts.data() + c * buckets;
    for_chunk(c, [&](std::uint32_t, std::uint32_t v) { ++mine[v >> shift]; });
  });
  std::vector<std::uint64_t> bucket_pairs(buckets, 0);
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    for (std::size_t c = 0; c < chunks; ++c) bucket_pairs[b] += counts[c * buckets + b];
    total += bucket_pairs[b];
  }
  table.positions_ = total;

  table.slots.resize(keys);
  std::uint32_t* const slot = table.slots.data();
  // Lists take at most one count per two places, except single places that do not fit a slot.
  const std::uint64_t high = characters > kMaxInlinePosition ? characters - kMaxInlinePosition : 0;
  const std::uint64_t most_entries = std::min(kMaxTableEntries, total + total / 2 + high + 1);
  table.entries.reserve(static_cast<std::size_t>(most_entries));

  std::vector<std::uint64_t> pairs;
  std::vector<std::uint64_t> bucket_words(buckets, 0);
  std::vector<std::uint64_t> bucket_entries(buckets + 1, 0);
  std::vector<std::uint32_t> cursor;
  std::vector<std::uint64_t> pair_start;
  // A count with this bit has a place beyond what a slot holds.
  constexpr std::uint32_t kHighPlace = 0x80000000u;
  const std::size_t groups_per_pass = threads * 8;
  std::size_t b0 = 0;
  while (b0 < buckets) {
    std::size_t b1 = b0 + 1;
    std::uint64_t in_pass = bucket_pairs[b0];
    while (b1 < buckets && in_pass + bucket_pairs[b1] <= kPassPairs) in_pass += bucket_pairs[b1++];
    const std::size_t nb = b1 - b0;

    // 2a. The pass's pairs, grouped by bucket, each bucket in position order.
    pair_start.assign(nb + 1, 0);
    for (std::size_t b = 0; b < nb; ++b) pair_start[b + 1] = pair_start[b] + bucket_pairs[b0 + b];
    cursor.assign(chunks * nb, 0);
    for (std::size_t b = 0; b < nb; ++b) {
      std::uint64_t at = pair_start[b];
      for (std::size_t c = 0; c < chunks; ++c) {
        cursor[c * nb + b] = static_cast<std::uint32_t>(at);
        at += counts[c * buckets + b0 + b];
      }
    }
    pairs.resize(static_cast<std::size_t>(in_pass));
    std::uint64_t* const out = pairs.data();
    const std::uint32_t lo_key = static_cast<std::uint32_t>(b0 << shift);
    const std::uint64_t hi_key = std::min<std::uint64_t>(keys, static_cast<std::uint64_t>(b1) << shift);
    run_parts(chunks, host, [&](std::size_t c) {
      std::uint32_t* mine = cursor.data() + c * nb;
      for_chunk(c, [&](std::uint32_t p, std::uint32_t v) {
        if (v < lo_key || v >= hi_key) return;
        out[mine[(v >> shift) - b0]++] = (static_cast<std::uint64_t>(v) << 32) | p;
      });
    });

    // 2b. Per bucket: the pairs of each key counted into its slot, and the words of its lists.
    const std::size_t groups = std::min<std::size_t>(nb, groups_per_pass);
    run_parts(groups, host, [&](std::size_t g) {
      for (std::size_t b = b0 + g * nb / groups; b < b0 + (g + 1) * nb / groups; ++b) {
        const std::uint32_t lo = static_cast<std::uint32_t>(b << shift);
        const std::uint32_t hi = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(keys, (static_cast<std::uint64_t>(b) + 1) << shift));
        std::fill(slot + lo, slot + hi, 0u);
        for (std::uint64_t i = pair_start[b - b0]; i < pair_start[b - b0 + 1]; ++i) {
          const std::uint64_t x = out[i];
          const auto v = static_cast<std::uint32_t>(x >> 32);
          const auto p = static_cast<std::uint32_t>(x);
          slot[v] = (slot[v] + 1) | (p > kMaxInlinePosition ? kHighPlace : 0u);
        }
        std::uint64_t words = 0;
        for (std::uint32_t v = lo; v < hi; ++v) {
          const std::uint32_t n = slot[v] & ~kHighPlace;
          if (n >= 2 || (n == 1 && (slot[v] & kHighPlace))) words += n + 1;
        }
        bucket_words[b] = words;
      }
    });
    for (std::size_t b = b0; b < b1; ++b) bucket_entries[b + 1] = bucket_entries[b] + bucket_words[b];
    if (bucket_entries[b1] > kMaxTableEntries) {
      table.clear();
      return false;
    }
    table.entries.resize(static_cast<std::size_t>(bucket_entries[b1]));
    std::uint32_t* const entries = table.entries.data();

    // 2c. Per bucket: lay out its lists and move its pairs into them, keeping their order.
    run_parts(groups, host, [&](std::size_t g) {
      std::vector<std::uint32_t> fill;
      for (std::size_t b = b0 + g * nb / groups; b < b0 + (g + 1) * nb / groups; ++b) {
        const std::uint32_t lo = static_cast<std::uint32_t>(b << shift);
        const std::uint32_t hi = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(keys, (static_cast<std::uint64_t>(b) + 1) << shift));
        fill.resize(hi - lo);
        std::uint64_t at = bucket_entries[b];
        for (std::uint32_t v = lo; v < hi; ++v) {
          const std::uint32_t c = slot[v];
          const std::uint32_t n = c & ~kHighPlace;
          if (n == 0) {
            slot[v] = kEmptySlot;
          } else if (n == 1 && !(c & kHighPlace)) {
            fill[v - lo] = kEmptySlot;  // the place goes into the slot
          } else {
            slot[v] = static_cast<std::uint32_t>(at);
            entries[at] = n;
            fill[v - lo] = static_cast<std::uint32_t>(at + 1);
            at += n + 1;
          }
        }
        for (std::uint64_t i = pair_start[b - b0]; i < pair_start[b - b0 + 1]; ++i) {
          const std::uint64_t x = out[i];
          const auto v = static_cast<std::uint32_t>(x >> 32);
          const auto p = static_cast<std::uint32_t>(x);
          std::uint32_t& f = fill[v - lo];
          if (f == kEmptySlot) slot[v] = kInlineSlot | p;
          else entries[f++] = p;
        }
      }
    });
    b0 = b1;
  }
  return true;
}

}  // namespace tw
