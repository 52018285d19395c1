#pragma once
// Pieces shared by the text and SAM writers: number formatting and the print test of a hit.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "config/parameters.hpp"
#include "hits/hits.hpp"

namespace tw::output_format {

inline void append_int(std::string& out, long long value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// "%f": six decimals of the value promoted to double.
inline void append_fixed6(std::string& out, float value) {
  char digits[512];
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value),
                               std::chars_format::fixed, 6);
  out.append(digits, r.ptr);
}

// A score truncated toward zero. Values outside int (and NaN) give INT_MIN, as the x86
// truncating conversion does, instead of undefined behaviour.
inline long long truncated_score(float score) {
  if (!(score > -2147483649.0f && score < 2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(score);
}

// Whether a hit is printed: every hit in global mode, else one that reaches both thresholds.
inline bool passes(const Match& hit, const Parameters& p) {
  return p.mode == 2 || (hit.identity >= p.min_identity && hit.score >= p.min_score);
}

}  // namespace tw::output_format
