#pragma once
// Pieces shared by the text and SAM writers: number formatting and the print test of a hit.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/parameters.hpp"
#include "config/run_exit.hpp"
#include "hits/hits.hpp"
#include "output/output.hpp"

namespace tw::output_format {

inline void append_int(std::string& out, long long value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// Room for a float in "%f" (FLT_MAX has 39 digits before the point).
inline constexpr std::size_t kFixed6Chars = 64;

// "%f" of `value` (six decimals of the exact value, rounded to nearest, ties to even) at `p`;
// returns the end. Values below 2^31 in magnitude are rounded in integers: value = m * 2^e
// exactly, so value * 10^6 = m * 10^6 * 2^e with m * 10^6 below 2^44. Others (and inf, NaN)
// go through std::to_chars.
inline char* write_fixed6(char* p, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t biased = (bits >> 23) & 0xff;
  if (biased >= 127 + 31)
    return std::to_chars(p, p + kFixed6Chars, static_cast<double>(value), std::chars_format::fixed, 6).ptr;
  if ((bits >> 31) != 0) *p++ = '-';
  std::uint64_t mantissa = bits & 0x7fffff;
  int exponent = -149;  // subnormal
  if (biased != 0) {
    mantissa |= 0x800000;
    exponent = static_cast<int>(biased) - 150;
  }
  const std::uint64_t scaled = mantissa * 1000000u;
  std::uint64_t q = 0;  // value * 10^6, rounded
  if (exponent >= 0) {
    q = scaled << exponent;
  } else if (const int shift = -exponent; shift < 45) {  // from 45 on, scaled / 2^shift < 1/2
    q = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1), half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  p = std::to_chars(p, p + 20, q / 1000000).ptr;
  *p++ = '.';
  std::uint32_t fraction = static_cast<std::uint32_t>(q % 1000000);
  for (int k = 5; k >= 0; --k) {
    p[k] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return p + 6;
}

inline void append_fixed6(std::string& out, float value) {
  char digits[kFixed6Chars];
  out.append(digits, write_fixed6(digits, value));
}

// Writes a record into a string through a pointer, without a capacity test per field: opened with
// an upper bound of the record's length, cut to what was written by close().
class RecordCursor {
 public:
  // Room for an integer, and for a float in "%f".
  static constexpr std::size_t kIntChars = 20, kFixed6Chars = output_format::kFixed6Chars;

  RecordCursor(std::string& out, std::size_t bound) : out_(out) {
    const std::size_t at = out.size();
    out.resize(at + bound);
    p_ = out.data() + at;
    end_ = p_ + bound;
  }
  void put(char c) { *p_++ = c; }
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void put_int(long long value) { p_ = std::to_chars(p_, p_ + kIntChars, value).ptr; }
  void put_fixed6(float value) { p_ = write_fixed6(p_, value); }
  // `n` characters written at data() by the caller.
  char* data() { return p_; }
  void advance(std::size_t n) { p_ += n; }
  void close() {
    // Writing past the bound is a fault of the bound, not of the data: stop before it spreads.
    if (p_ > end_) std::abort();
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
  }

 private:
  std::string& out_;
  char* p_;
  char* end_;
};

// A score truncated toward zero. Values outside int (and NaN) give INT_MIN, as the x86
// truncating conversion does, instead of undefined behaviour.
inline long long truncated_score(float score) {
  if (!(score > -2147483649.0f && score < 2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(score);
}

// Whether a hit is printed: every hit in global mode, else one that reaches both thresholds.
inline bool passes(const Match& hit, const Parameters& p) {
  return p.mode == Mode::Global || (hit.identity >= p.min_identity && hit.score >= p.min_score);
}

// Why a read that was not written as aligned is not: no hit at all (only sentinels, or a hit list
// that prints nothing), its first printed hit below min_score, or below min_identity. A first hit
// that passes both but could not be written counts as no hit.
enum class NotMapped { NoHit, LowScore, LowIdentity };
inline NotMapped not_mapped_cause(const Matches& hits, const std::vector<int>& order, std::size_t to_print,
                                  const Parameters& p) {
  if (to_print == 0 || order.empty()) return NotMapped::NoHit;
  const Match& m = hits.matches[static_cast<std::size_t>(order[0])];
  if (m.scaffold < 0 || passes(m, p)) return NotMapped::NoHit;
  return m.score >= p.min_score ? NotMapped::LowIdentity : NotMapped::LowScore;
}

// Adds one read that was not written as aligned to its cause's count.
template <typename Records>
void count_not_mapped(Records& records, NotMapped cause) {
  if (cause == NotMapped::NoHit) ++records.no_hit;
  else if (cause == NotMapped::LowScore) ++records.low_score;
  else ++records.low_identity;
}

// The print order of a read's hits into `order` (identity order, forward first, when it kept more
// hits than best_hits; list order otherwise); returns how many of them are printed. `names`: the
// scaffold names of the hits' indices (for the tie order).
inline std::size_t print_order(Matches& hits, const Parameters& p, std::vector<int>& order,
                               const std::vector<std::string>* names) {
  if (static_cast<long long>(hits.matches.size()) > static_cast<long long>(p.best_hits)) {
    order = print_order(hits);
    if (order.size() != hits.matches.size()) {
      // An order that does not name every kept hit once is an internal fault, not a result.
      say("Printer: position.size()!=match.size()");
      end_run(kExitError);
    }
  } else {
    order.resize(hits.matches.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  }
  // Equally good places (the same score and identity as the first): the one the read's tie order
  // takes comes first.
  if (!hits.pair.decided && order.size() > 1) {
    const Match& first = hits.matches[static_cast<std::size_t>(order[0])];
    std::size_t chosen = 0;
    std::uint64_t smallest = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Match& h = hits.matches[static_cast<std::size_t>(order[k])];
      if (h.score != first.score || h.identity != first.identity || h.scaffold < 0) continue;
      const std::uint64_t key = tie_order(hits.name, names, h.scaffold, h.pos);
      if (k == 0 || key < smallest) {
        smallest = key;
        chosen = k;
      }
    }
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(chosen),
                order.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
  }
  // A paired read whose place the pair decided prints that place first.
  if (hits.pair.decided) {
    const PairDecision& d = hits.pair;
    const auto chosen = std::find_if(order.begin(), order.end(), [&](int k) {
      const Match& h = hits.matches[static_cast<std::size_t>(k)];
      return h.pos == d.pos && h.scaffold == d.scaffold && h.forward == d.forward;
    });
    if (chosen != order.end()) std::rotate(order.begin(), chosen, chosen + 1);
  }
  const bool print_all = p.best_hits > 1 || p.all_equal_hits;
  return hits.matches.empty() ? 0 : (print_all ? order.size() : 1);
}

}  // namespace tw::output_format
