#pragma once
// Internal to the readers: the header-name and sequence-line rules shared by read and mate files.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "input/byte_reader.hpp"

namespace tw::input_detail {

// Standard toupper in the C locale: a..z become A..Z, every other byte stays.
inline constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return t;
}();
inline char upper(char c) { return kUpper[static_cast<unsigned char>(c)]; }

// Upper-cases n bytes in place (the same mapping as kUpper, in a form the compiler vectorises)
// and returns how many of them are 'N'.
inline std::size_t upper_in_place(char* d, std::size_t n) {
  std::size_t ns = 0;
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(d[k]);
    c = static_cast<unsigned char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) ? 32 : 0));
    d[k] = static_cast<char>(c);
    ns += (c == 'N');
  }
  return ns;
}

// Reads a read or mate header line (after its marker) into `name`: its first word, which ends at
// the first blank or tab; the rest of the line (a FASTQ comment such as "1:N:0:ATCACG") is skipped.
// Blanks before the first word are skipped, so that such a header does not give an empty name.
inline void read_header_name(ByteReader& in, std::string& name) {
  for (;;) {
    const int c = in.get();
    if (c < 0 || c == '\n' || c == '\0') return;
    if (c == '\r' && in.peek() == '\n') {
      in.get();
      return;
    }
    if (c == ' ' || c == '\t') {
      if (name.empty()) continue;
      in.skip_line();
      return;
    }
    name.push_back(static_cast<char>(c));
  }
}

// A sequence line being gathered: upper-cased, leading N's dropped (counted in `dropped`), inner
// N's counted.
struct PendingSequence {
  std::string sequence;
  std::uint64_t n_count = 0;
  std::size_t dropped = 0;
  void reset() {
    sequence.clear();
    n_count = 0;
    dropped = 0;
  }
};

// Appends the line the reader stands on (its first byte not yet consumed) to `s`.
inline int append_sequence_line(ByteReader& in, PendingSequence& s) {
  return in.read_line([&s](const char* p, std::size_t n) {
    std::size_t i = 0;
    if (s.sequence.empty()) {
      while (i < n && upper(p[i]) == 'N') ++i;
      s.dropped += i;
    }
    const std::size_t old = s.sequence.size();
    s.sequence.resize(old + (n - i));
    std::memcpy(s.sequence.data() + old, p + i, n - i);
    s.n_count += upper_in_place(s.sequence.data() + old, n - i);
    return n;
  });
}

// The quality that goes with a sequence: the quality line without the characters of the dropped
// leading N's (those go to `leading` when given), or empty when its length does not match the
// sequence as read.
inline std::string fitting_quality(std::string quality, const PendingSequence& s,
                                   std::string* leading = nullptr) {
  if (quality.size() != s.dropped + s.sequence.size()) return {};
  if (leading != nullptr) leading->assign(quality, 0, s.dropped);
  quality.erase(0, s.dropped);
  return quality;
}

}  // namespace tw::input_detail
