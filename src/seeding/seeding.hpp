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
#include "seeding/key_table.hpp"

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

// Rebuilds `table` for a batch: key_count lists, then for every sequence j longer than key_length
// one entry (p, first_scaffold + j) per valid key starting at p with p + key_length < its length.
// Storage of an earlier build is reused. Returns false (table left empty) when the batch has more
// positions than 32-bit offsets can address.
// The build runs on `host`'s threads (null: the calling thread); the table is the same for every
// thread count.
bool build_key_table(KeyTable& table, std::span<const std::string> sequences,
                     std::int32_t first_scaffold, std::uint64_t key_length, std::int64_t key_count,
                     HostExecutor* host = nullptr);

// The occurrence bound of a batch's table for the run's settings (Parameters::max_key_occurrences
// and frequent_key_share): the explicit count, or the largest count that leaves at most the given
// share of the table's key values (of those that occur) above it, but at least kMinDerivedBound;
// 0 for no bound.
std::uint32_t resolve_occurrence_bound(const KeyTableView& table, const Parameters& parameters);

// What the occurrence bound is resolved from: the key values that occur, and the counts of those
// that occur more than kMinDerivedBound times (in any order). Gathered from a table by
// count_keys, or by whoever walks its lists anyway (the saved index's check).
struct KeyCounts {
  std::uint64_t present = 0;
  std::vector<std::uint32_t> above;
  // Adds one key value with n places (n >= 1).
  void add(std::uint32_t n) {
    ++present;
    if (n > kMinDerivedBound) above.push_back(n);
  }
  void merge(const KeyCounts& other) {
    present += other.present;
    above.insert(above.end(), other.above.begin(), other.above.end());
  }
};
KeyCounts count_keys(const KeyTableView& table);
// The same bound as resolve_occurrence_bound(table, parameters), from the counts of that table.
std::uint32_t resolve_occurrence_bound(const KeyTableView& table, const KeyCounts& counts,
                                       const Parameters& parameters);

// Runs fn(part) for part = 0 .. parts-1 on `host`'s threads (null: the calling thread).
void for_each_part(HostExecutor* host, std::size_t parts, const std::function<void(std::size_t)>& fn);

}  // namespace tw
