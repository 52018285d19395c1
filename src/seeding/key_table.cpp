#include <cstdint>
#include <limits>

#include "seeding/seeding.hpp"

namespace tw {
namespace {

// Calls visit(p, v) for every start p with p + k < n whose k characters all have a code; v is
// their key code. Rolling code: the newest letter enters at the top, the oldest leaves at the
// bottom, so the first letter of the window stays least significant.
template <class Visit>
void for_each_key(std::string_view s, std::uint64_t k, Visit&& visit) {
  const std::uint64_t n = s.size();
  if (n <= k) return;
  if (k == 0) {  // the empty text has code 0 at every position
    for (std::uint64_t p = 0; p < n; ++p) visit(p, 0u);
    return;
  }
  const unsigned shift = static_cast<unsigned>(2 * (k - 1));
  const unsigned char* text = reinterpret_cast<const unsigned char*>(s.data());
  std::uint32_t value = 0;
  std::uint64_t run = 0;  // letters with a code ending at i, capped at k
  // A window starting at p ends at p + k - 1 <= n - 2: the final window is not used.
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t c = letter_code(static_cast<char>(text[i]));
    if (c > 3) {
      run = 0;
      continue;
    }
    value = (value >> 2) | (c << shift);
    if (run < k) ++run;
    if (run == k) visit(i + 1 - k, value);
  }
}

}  // namespace

void KeyTable::clear() {
  std::vector<std::uint32_t>().swap(offsets);
  std::vector<KeyOccurrence>().swap(entries);
}

bool build_key_table(KeyTable& table, std::span<const std::string> sequences,
                     std::int32_t first_scaffold, std::uint64_t key_length, std::int64_t key_count) {
  if (key_count <= 0) {
    table.clear();
    return true;
  }
  const std::uint32_t keys = static_cast<std::uint32_t>(key_count);
  // Counting pass: the count of key v goes to offsets[v + 2], so that after the prefix sum
  // offsets[v + 1] is the start of list v and can serve as its fill cursor.
  table.offsets.assign(static_cast<std::size_t>(keys) + 2, 0);
  std::uint32_t* off = table.offsets.data();
  std::uint64_t total = 0;
  for (const std::string& s : sequences) {
    for_each_key(s, key_length, [&](std::uint64_t, std::uint32_t v) {
      if (v < keys) {
        ++off[v + 2];
        ++total;
      }
    });
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    table.clear();
    return false;
  }
  for (std::size_t v = 2; v < table.offsets.size(); ++v) off[v] += off[v - 1];
  // Filling pass, in the same order as counting: sequence by sequence, ascending position.
  table.entries.resize(total);
  KeyOccurrence* out = table.entries.data();
  std::int32_t scaffold = first_scaffold;
  for (const std::string& s : sequences) {
    for_each_key(s, key_length, [&](std::uint64_t p, std::uint32_t v) {
      if (v < keys) out[off[v + 1]++] = {static_cast<std::int32_t>(p), scaffold};
    });
    ++scaffold;
  }
  // Now offsets[v + 1] is the end of list v, offsets[0] is 0: list v spans [offsets[v], offsets[v+1]).
  return true;
}

}  // namespace tw
