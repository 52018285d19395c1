#pragma once
// Test support: deterministic sequences for end-to-end fixtures.
#include <cstdint>
#include <string>

namespace tw::test {

// A deterministic random sequence over ACGT (repeats are rare at fixture lengths).
inline std::string random_sequence(std::size_t n, std::uint64_t seed) {
  std::string s;
  std::uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += "ACGT"[(x >> 33) & 3];
  }
  return s;
}

// Reverse complement over ACGT; any other character becomes N.
inline std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return r;
}

}  // namespace tw::test
