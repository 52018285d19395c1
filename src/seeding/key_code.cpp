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

namespace {

// Zero bytes of x: bit 7 of each byte that is 0, every other bit clear.
inline std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & low7) + low7) | x | low7);
}

// A text's letters as 2-bit codes (first letter least significant, 32 letters a word) and a bit per
// letter (64 a word) set where the character has no code; eight characters are coded at a time.
struct PackedLetters {
  std::vector<std::uint64_t> codes, bad;

  void pack(std::string_view text) {
    const std::size_t blocks = (text.size() + 7) / 8;
    codes.assign(blocks / 4 + 2, 0);  // one word more, so that a window may read the next word
    bad.assign(blocks / 8 + 2, 0);
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    for (std::size_t q = 0; q < blocks; ++q) {
      std::uint64_t x;
      const std::size_t at = q * 8;
      if (at + 8 <= text.size()) {
        std::memcpy(&x, text.data() + at, 8);
      } else {
        char tail[8];
        std::memset(tail, '#', 8);  // past the end: no code
        std::memcpy(tail, text.data() + at, text.size() - at);
        std::memcpy(&x, tail, 8);
      }
      // A 0x41, C 0x43, G 0x47, T 0x54: bits 1-2 xor bits 2-3 give 0, 1, 2, 3.
      std::uint64_t c = ((x >> 1) ^ (x >> 2)) & (3 * ones);
      c = (c | (c >> 6)) & 0x000F000F000F000Full;
      c = (c | (c >> 12)) & 0x000000FF000000FFull;
      c = (c | (c >> 24)) & 0xFFFFull;
      const std::uint64_t valid = zero_bytes(x ^ ('A' * ones)) | zero_bytes(x ^ ('C' * ones)) |
                                  zero_bytes(x ^ ('G' * ones)) | zero_bytes(x ^ ('T' * ones));
      // Bit 7 of byte j to bit j.
      const std::uint64_t b = (((~valid >> 7) & ones) * 0x0102040810204080ull) >> 56;
      codes[q / 4] |= c << (16 * (q % 4));
      bad[q / 8] |= b << (8 * (q % 8));
    }
  }
  // Codes of the letters from p on (the low bits: letter p).
  std::uint64_t codes_at(std::uint64_t p) const { return window(codes, 2 * p); }
  // No-code bits of the letters from p on.
  std::uint64_t bad_at(std::uint64_t p) const { return window(bad, p); }

 private:
  static std::uint64_t window(const std::vector<std::uint64_t>& words, std::uint64_t bit) {
    const std::size_t w = static_cast<std::size_t>(bit / 64);
    const unsigned s = static_cast<unsigned>(bit % 64);
    const unsigned __int128 two = (static_cast<unsigned __int128>(words[w + 1]) << 64) | words[w];
    return static_cast<std::uint64_t>(two >> s);
  }
};

}  // namespace

void append_read_keys(std::vector<HashKey>& keys, std::string_view text, std::uint64_t span,
                      const Parameters& parameters) {
  const std::uint64_t k = parameters.key_length;
  if (k >= span) return;
  const std::uint64_t step = std::max<std::uint64_t>(parameters.key_step, 1);
  keys.reserve(keys.size() + (span - k + step - 1) / step);
  // Windows that overlap little are cut from the read coded once, two bits a letter, unless they
  // overlap by far: rolling one code along the read costs about six letters' coding per letter
  // (measured, k 12: 1.75x as fast as coding every window at key_step 1, 1.3x at 2, 0.92x at 3).
  if (6 * step > k) {
    const std::uint64_t letters = std::min<std::uint64_t>(span - 1, text.size());  // p + k <= letters
    if (letters < k) return;
    thread_local PackedLetters packed;
    packed.pack(text.substr(0, letters));
    const std::uint64_t code_mask = (std::uint64_t{1} << (2 * k)) - 1;
    const std::uint64_t bad_mask = (std::uint64_t{1} << k) - 1;
    for (std::uint64_t p = 0; p + k <= letters; p += step) {
      if ((packed.bad_at(p) & bad_mask) != 0) continue;
      const auto v = static_cast<std::int64_t>(packed.codes_at(p) & code_mask);
      if (v < parameters.key_count) keys.push_back({static_cast<std::int32_t>(v), static_cast<std::int32_t>(p)});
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
