#include <algorithm>

#include "seeding/seeding.hpp"

namespace tw {

int key_code(std::string_view text) {
  // Callers pass k <= 13 characters, so the code fits 26 bits.
  std::uint32_t value = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    const std::uint8_t c = letter_code(text[i]);
    if (c > 3) return -1;
    value = (value << 2) | c;
  }
  return static_cast<int>(value);
}

void append_read_keys(std::vector<HashKey>& keys, std::string_view text, std::uint64_t span,
                      const Parameters& parameters) {
  const std::uint64_t k = parameters.key_length;
  if (k >= span) return;
  const std::uint64_t step = std::max<std::uint64_t>(parameters.key_step, 1);
  keys.reserve(keys.size() + (span - k + step - 1) / step);
  for (std::uint64_t p = 0; p + k < span && p + k <= text.size(); p += step) {
    const int v = key_code(text.substr(p, k));
    if (v >= 0 && v < parameters.key_count) keys.push_back({v, static_cast<std::int32_t>(p)});
  }
}

std::vector<HashKey> hash_read(std::string_view text, const Parameters& parameters) {
  std::vector<HashKey> keys;
  append_read_keys(keys, text, text.size(), parameters);
  return keys;
}

}  // namespace tw
