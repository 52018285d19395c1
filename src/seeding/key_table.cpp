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

void KeyTable::clear() {
  decltype(offsets)().swap(offsets);
  decltype(entries)().swap(entries);
  decltype(values)().swap(values);
  decltype(index)().swap(index);
  keys = 0;
  index_shift = 0;
  compact = false;
}

namespace {

// A batch with fewer positions than 1/kCompactShare of the key values gets a compact table.
constexpr std::uint64_t kCompactShare = 16;

// The compact table of a small batch: its (key, batch position) pairs sorted by key with a
// stable radix sort (they are made in position order), then grouped into lists.
void build_compact(KeyTable& table, std::span<const std::string> sequences,
                   const std::vector<std::uint32_t>& starts, std::int32_t first_scaffold,
                   std::uint64_t key_length, std::uint32_t keys, unsigned key_bits) {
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

  table.compact = true;
  table.keys = keys;
  table.values.clear();
  table.offsets.clear();
  table.entries.resize(pairs.size());
  std::size_t j = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(pairs[i] >> 32);
    const auto at = static_cast<std::uint32_t>(pairs[i]);
    if (table.values.empty() || table.values.back() != v) {
      table.values.push_back(v);
      table.offsets.push_back(static_cast<std::uint32_t>(i));
      j = 0;
    }
    while (at >= starts[j + 1]) ++j;
    table.entries[i] = {static_cast<std::int32_t>(at - starts[j]),
                        static_cast<std::int32_t>(first_scaffold + static_cast<std::int64_t>(j))};
  }
  table.offsets.push_back(static_cast<std::uint32_t>(pairs.size()));
  // About four values per bucket of the index.
  unsigned index_bits = 0;
  while (index_bits < key_bits && (std::size_t{4} << index_bits) < table.values.size()) ++index_bits;
  table.index_shift = key_bits - index_bits;
  table.index.assign((std::size_t{1} << index_bits) + 1, 0);
  for (const std::uint32_t v : table.values) ++table.index[(v >> table.index_shift) + 1];
  for (std::size_t b = 1; b < table.index.size(); ++b) table.index[b] += table.index[b - 1];
}

}  // namespace

// The table is a stable counting sort of all (key, place) pairs by key:
//  1. count the pairs per bucket (a bucket is a run of 2^shift consecutive key values);
//  2. write every pair, as (key, batch-wide position), into `entries` at its bucket's range;
//  3. per bucket, in key order: count per key, turn the counts into list offsets, and move the
//     bucket's pairs to their final slots as (position, scaffold), keeping their order.
// The entries array serves as the sort's buffer, so the build needs no memory beyond the table
// except a copy of the largest bucket.
void for_each_part(HostExecutor* host, std::size_t parts, const std::function<void(std::size_t)>& fn) {
  run_parts(parts, host, fn);
}

bool build_key_table(KeyTable& table, std::span<const std::string> sequences,
                     std::int32_t first_scaffold, std::uint64_t key_length, std::int64_t key_count,
                     HostExecutor* host) {
  if (key_count <= 0) {
    table.clear();
    return true;
  }
  const std::uint32_t keys = static_cast<std::uint32_t>(
      std::min<std::int64_t>(key_count, std::numeric_limits<std::uint32_t>::max() - 2));

  // Batch-wide position of each sequence's first character (32-bit, like the offsets).
  std::vector<std::uint32_t> starts(sequences.size() + 1, 0);
  std::uint64_t characters = 0;
  for (std::size_t j = 0; j < sequences.size(); ++j) {
    starts[j] = static_cast<std::uint32_t>(characters);
    characters += sequences[j].size();
  }
  if (characters > std::numeric_limits<std::uint32_t>::max()) {
    table.clear();
    return false;
  }
  starts[sequences.size()] = static_cast<std::uint32_t>(characters);

  unsigned key_bits = 0;
  while (key_bits < 32 && (std::uint64_t{1} << key_bits) < keys) ++key_bits;
  if (characters * kCompactShare < keys) {
    build_compact(table, sequences, starts, first_scaffold, key_length, keys, key_bits);
    return true;
  }
  table.compact = false;
  table.keys = keys;
  table.values.clear();
  table.index.clear();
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
  // Visits the pairs of chunk c, in position order: fn(sequence index, position, key).
  auto for_chunk = [&](std::size_t c, auto&& fn) {
    const std::uint64_t lo = c * chunk_size, hi = std::min(characters, lo + chunk_size);
    std::size_t j = std::upper_bound(starts.begin(), starts.end(), static_cast<std::uint32_t>(lo)) -
                    starts.begin() - 1;
    for (; j < sequences.size() && starts[j] < hi; ++j) {
      const std::uint64_t a = std::max<std::uint64_t>(lo, starts[j]) - starts[j];
      const std::uint64_t b = std::min<std::uint64_t>(hi, starts[j + 1]) - starts[j];
      for_each_key_in(sequences[j], key_length, a, b, [&](std::uint64_t p, std::uint32_t v) {
        if (v < keys) fn(j, p, v);
      });
    }
  };

  // 1. Pairs per bucket and chunk.
  std::vector<std::uint32_t> counts(chunks * buckets, 0);
  run_parts(chunks, host, [&](std::size_t c) {
    std::uint32_t* mine = counts.data() + c * buckets;
    for_chunk(c, [&](std::size_t, std::uint64_t, std::uint32_t v) { ++mine[v >> shift]; });
  });
  std::vector<std::uint32_t> bucket_start(buckets + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = static_cast<std::uint32_t>(total);
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t n = counts[c * buckets + b];
      counts[c * buckets + b] = static_cast<std::uint32_t>(total);  // now chunk c's cursor
      total += n;
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      table.clear();
      return false;
    }
  }
  bucket_start[buckets] = static_cast<std::uint32_t>(total);

  // 2. Pairs into their bucket's range, in position order; (key, batch position) for now.
  table.entries.resize(total);
  KeyOccurrence* out = table.entries.data();
  run_parts(chunks, host, [&](std::size_t c) {
    std::uint32_t* cursor = counts.data() + c * buckets;
    for_chunk(c, [&](std::size_t j, std::uint64_t p, std::uint32_t v) {
      out[cursor[v >> shift]++] = {static_cast<std::int32_t>(v),
                                   static_cast<std::int32_t>(starts[j] + p)};
    });
  });

  // 3. Per bucket. List v is entries[offsets[v] .. offsets[v + 1]); while a bucket is sorted,
  // offsets[v + 1] is first the count of key v - 1, then the start of list v (its fill
  // cursor), and finally its end.
  table.offsets.resize(static_cast<std::size_t>(keys) + 2);
  std::uint32_t* off = table.offsets.data();
  off[0] = 0;
  off[static_cast<std::size_t>(keys) + 1] = static_cast<std::uint32_t>(total);  // spare: the end
  std::size_t largest = 0;
  for (std::size_t b = 0; b < buckets; ++b)
    largest = std::max<std::size_t>(largest, bucket_start[b + 1] - bucket_start[b]);
  // Buckets touch disjoint lists and entries: groups of buckets are sorted on the threads.
  const std::size_t groups = std::min<std::size_t>(buckets, threads * 8);
  run_parts(groups, host, [&](std::size_t g) {
  std::vector<KeyOccurrence> scratch(largest);
  for (std::size_t b = g * buckets / groups; b < (g + 1) * buckets / groups; ++b) {
    const std::uint32_t lo = static_cast<std::uint32_t>(b << shift);
    const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        keys, (static_cast<std::uint64_t>(b) + 1) << shift));
    const std::uint32_t first = bucket_start[b];
    const std::uint32_t count = bucket_start[b + 1] - first;
    // Counts go to off[lo + 2 .. hi]; off[hi + 1] is the next bucket's.
    if (hi > lo + 1) std::memset(off + lo + 2, 0, (hi - lo - 1) * sizeof(std::uint32_t));
    // The count of the bucket's last key is not needed (its slot is the next bucket's start), and
    // must not be written: that bucket may be sorted at the same time.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t v = static_cast<std::uint32_t>(out[first + i].position);
      if (v + 1 < hi) ++off[v + 2];
    }
    off[lo + 1] = first;
    for (std::uint32_t i = lo + 2; i <= hi; ++i) off[i] += off[i - 1];
    if (count == 0) continue;
    std::memcpy(scratch.data(), out + first, count * sizeof(KeyOccurrence));
    // Pairs of a bucket are in ascending batch position: the sequence index only moves forward.
    std::size_t j = std::upper_bound(starts.begin(), starts.end(),
                                     static_cast<std::uint32_t>(scratch[0].scaffold)) -
                    starts.begin() - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t v = static_cast<std::uint32_t>(scratch[i].position);
      const std::uint32_t at = static_cast<std::uint32_t>(scratch[i].scaffold);
      if (at >= starts[j + 1])
        j = std::upper_bound(starts.begin() + j + 1, starts.end(), at) - starts.begin() - 1;
      out[off[v + 1]++] = {static_cast<std::int32_t>(at - starts[j]),
                           static_cast<std::int32_t>(first_scaffold + static_cast<std::int64_t>(j))};
    }
  }
  });
  return true;
}

}  // namespace tw
