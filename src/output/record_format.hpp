#pragma once
// Pieces shared by the text and SAM writers: number formatting and the print test of a hit.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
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
// hits than best_hits; list order otherwise); returns how many of them are printed.
inline std::size_t print_order(Matches& hits, const Parameters& p, std::vector<int>& order) {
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
