#include <algorithm>
#include <cstring>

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
  // Each window coded on its own, from its end (a letter without code ends it early), unless the
  // windows overlap by far: rolling one code along the read costs about six letters' coding per
  // letter (measured, k 12: 1.75x as fast at key_step 1, 1.3x at 2, 0.92x at 3, 0.94x at 4).
  if (6 * step > k) {
    for (std::uint64_t p = 0; p + k < span && p + k <= text.size(); p += step) {
      const int v = key_code(text.substr(p, k));
      if (v >= 0 && v < parameters.key_count) keys.push_back({v, static_cast<std::int32_t>(p)});
    }
    return;
  }
  // Windows that overlap: one code rolled along the text, a letter at a time. The window ending at
  // letter i starts at p = i + 1 - k and is used when its k letters all have a code (run counts
  // the coded letters that end at i) and p is the next multiple of step.
  std::uint64_t end = std::min<std::uint64_t>(span - 1, text.size());  // p + k <= end
  // A read's padding gives no key: it is skipped eight characters at a time.
  constexpr std::uint64_t kPadding8 = 0x2323232323232323u;  // "########"
  for (std::uint64_t word; end >= 8; end -= 8) {
    std::memcpy(&word, text.data() + end - 8, 8);
    if (word != kPadding8) break;
  }
  while (end > 0 && text[end - 1] == '#') --end;
  const unsigned top = static_cast<unsigned>(2 * (k - 1));
  std::uint32_t value = 0;
  std::uint64_t run = 0;
  std::uint64_t next = 0;  // the next window start that is a multiple of step
  for (std::uint64_t i = 0; i < end; ++i) {
    const std::uint8_t c = letter_code(text[i]);
    if (c > 3) {
      run = 0;
      continue;
    }
    value = (value >> 2) | (static_cast<std::uint32_t>(c) << top);
    if (++run < k) continue;
    const std::uint64_t p = i + 1 - k;
    if (p > next) next += (p - next + step - 1) / step * step;  // after letters without code
    if (p != next) continue;
    if (static_cast<std::int64_t>(value) < parameters.key_count)
      keys.push_back({static_cast<std::int32_t>(value), static_cast<std::int32_t>(p)});
    next += step;
  }
}

std::vector<HashKey> hash_read(std::string_view text, const Parameters& parameters) {
  std::vector<HashKey> keys;
  append_read_keys(keys, text, text.size(), parameters);
  return keys;
}

}  // namespace tw
