#pragma once
// K-mer keys: the 2-bit key code (A 0, C 1, G 2, T 3, first letter least significant), the keys of
// one sequence, and the key table of a reference batch (every position of every sequence, listed
// per key value).
#include <array>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/host_executor.hpp"
#include "config/parameters.hpp"

namespace tw {

// One key of a read: its code and the start of its k characters in the read.
struct HashKey {
  std::int32_t value;
  std::int32_t offset;
};

// Key code of `text`; -1 when it holds a character other than A, C, G, T. The empty text gives 0.
int key_code(std::string_view text);
// The key code under the names of its read side (FatsHash2) and its reference side (FatsHash).
inline int FatsHash2(std::string_view text) { return key_code(text); }
inline int FatsHash(std::string_view text) { return key_code(text); }

// Letter codes: A 0, C 1, G 2, T 3; every other character (N, '#', lower case) 4, no code.
inline constexpr std::array<std::uint8_t, 256> kLetterCodes = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 4;
  t['A'] = 0;
  t['C'] = 1;
  t['G'] = 2;
  t['T'] = 3;
  return t;
}();
inline std::uint8_t letter_code(char c) { return kLetterCodes[static_cast<unsigned char>(c)]; }

// The read-key rule: appends a key for every window of key_length characters that starts at
// p = 0, key_step, 2 key_step, ... with p + key_length < span and lies inside `text`; a window with
// a character without code, or a code not below key_count, gives none. `span` is the read slot's
// length (the batch's longest read for a read padded to it, else the text's own length).
void append_read_keys(std::vector<HashKey>& keys, std::string_view text, std::uint64_t span,
                      const Parameters& parameters);

// Keys of one sequence by that rule: one every key_step characters from 0 while p + key_length is
// below its length.
std::vector<HashKey> hash_read(std::string_view text, const Parameters& parameters);

// Allocator for the key table's large arrays: blocks of 2 MiB and more are 2 MiB aligned and
// marked for huge pages, and growing them leaves elements uninitialised. The lookups land at random
// places, and with 4 kB pages each one also misses the TLB; measured on a bacterial genome, the
// pre-filter's expansion takes about 30 % less CPU and a whole run about 12 % less time, the first
// touch (where the system compacts memory for the request) included.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_table_memory(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  // Growing the arrays leaves new elements uninitialised: the builder writes every one.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const { return true; }
  static void* allocate_table_memory(std::size_t bytes);
};
void* allocate_large_block(std::size_t bytes);
template <class T>
void* LargeBlockAllocator<T>::allocate_table_memory(std::size_t bytes) {
  return allocate_large_block(bytes);
}

// One place where a key starts: position within the batch sequence, and the scaffold's index in
// Reference::names.
struct KeyOccurrence {
  std::int32_t position;
  std::int32_t scaffold;
};

// Reference key table: the occurrences of every key value, list by list in key order, each in
// insertion order (sequence by sequence, ascending position); 8 bytes per position.
//  - Dense (batches with many positions): list v is entries[offsets[v] .. offsets[v + 1]), one
//    32-bit offset per key value. Building it needs, besides, a copy of the entries of one bucket
//    (1/1024 of the key values).
//  - Compact (batches with few positions, where 4^k offsets would cost more than the batch): only
//    the key values that occur, ascending in `values`, list i at entries[offsets[i] ..
//    offsets[i + 1]), found through an index of the values' top bits. Its cost follows the batch.
struct KeyTable {
  std::vector<std::uint32_t, LargeBlockAllocator<std::uint32_t>> offsets;
  std::vector<KeyOccurrence, LargeBlockAllocator<KeyOccurrence>> entries;
  std::vector<std::uint32_t> values;  // compact: the key values that occur
  std::vector<std::uint32_t> index;   // compact: first of `values` per top-bits bucket, and the end
  std::uint32_t keys = 0;             // key values covered
  unsigned index_shift = 0;           // compact: value >> index_shift is its bucket
  bool compact = false;

  // Number of key values the table covers (0 when empty).
  std::size_t key_count() const { return keys; }
  bool empty() const { return keys == 0; }
  // Bounds of the occurrences of key `value` (0 <= value < key_count()) in entries.
  std::pair<std::uint32_t, std::uint32_t> bounds(std::uint32_t value) const {
    if (!compact) return {offsets[value], offsets[value + 1]};
    const std::uint32_t b = value >> index_shift;
    const std::uint32_t* lo = values.data() + index[b];
    const std::uint32_t* hi = values.data() + index[b + 1];
    while (lo < hi && *lo < value) ++lo;  // a bucket holds a few values
    if (lo == hi || *lo != value) return {0, 0};
    const std::size_t i = static_cast<std::size_t>(lo - values.data());
    return {offsets[i], offsets[i + 1]};
  }
  // Brings the bounds of key `value` towards the cache.
  void prefetch(std::uint32_t value) const {
    if (!compact) __builtin_prefetch(offsets.data() + value);
    else __builtin_prefetch(index.data() + (value >> index_shift));
  }
  // The occurrences of key `value` (0 <= value < key_count()).
  std::span<const KeyOccurrence> operator[](std::size_t value) const {
    const auto [b, e] = bounds(static_cast<std::uint32_t>(value));
    return {entries.data() + b, entries.data() + e};
  }
  // Lists that may hold occurrences: list i has key value list_value(i) and the bounds
  // list_bounds(i); empty lists may be among them.
  std::size_t list_count() const { return compact ? values.size() : keys; }
  std::uint32_t list_value(std::size_t i) const { return compact ? values[i] : static_cast<std::uint32_t>(i); }
  std::pair<std::uint32_t, std::uint32_t> list_bounds(std::size_t i) const { return {offsets[i], offsets[i + 1]}; }
  std::size_t memory_bytes() const {
    return offsets.capacity() * sizeof(std::uint32_t) + entries.capacity() * sizeof(KeyOccurrence) +
           (values.capacity() + index.capacity()) * sizeof(std::uint32_t);
  }
  // Empties the table and releases its memory.
  void clear();
};

// Rebuilds `table` for a batch: key_count lists, then for every sequence j longer than key_length
// one entry (p, first_scaffold + j) per valid key starting at p with p + key_length < its length.
// Storage of an earlier build is reused. Returns false (table left empty) when the batch has more
// positions than 32-bit offsets can address.
// The build runs on `host`'s threads (null: the calling thread); the table is the same for every
// thread count.
bool build_key_table(KeyTable& table, std::span<const std::string> sequences,
                     std::int32_t first_scaffold, std::uint64_t key_length, std::int64_t key_count,
                     HostExecutor* host = nullptr);

// Runs fn(part) for part = 0 .. parts-1 on `host`'s threads (null: the calling thread).
void for_each_part(HostExecutor* host, std::size_t parts, const std::function<void(std::size_t)>& fn);

}  // namespace tw
