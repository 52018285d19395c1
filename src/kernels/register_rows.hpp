#pragma once
// Score fills with the band row in registers, for the CUDA wrappers (kernels/cuda_kernels.cu).
//
// A task whose band fits (1 to kRegisterBand columns, every cell inside the window, at least one
// read position) keeps its one row of B floats in registers, with the loops on integer counters and
// the per-cell band and window checks of the per-task definitions (kernel_definitions.hpp) decided
// once per task; any other task runs the definition itself. Every cell is computed from the same
// operands in the same order, so the results are bit for bit those of the definitions:
//
// - One row in place: cell j of row i reads the old cell j (diag) and the old cell j + 1 (above)
//   before it overwrites cell j, so row i - 1 is still there when row i needs it. Row 0 of the local
//   fill reads the row's initial +0, the value the definition uses there; the last column's above is
//   the constant 0 (local) or -1e10 (global), as there.
// - Counts: the definitions compare unsigned counters, converted to float, with the float counts of
//   the parameter block. A float count X with 0 < X <= 2^24 passes exactly the counters k < ceil(X)
//   (every such k converts exactly), which the set-up verifies against the definition's own test.
// - Local cells are never NaN and never -0: h = max2(max2(a, b), max2(s, 0)) with max2(x, y) =
//   x > y ? x : y is at least +0 (a NaN operand falls through to the other one), so diag >= +0 and
//   s = diag + score is not -0. On such operands fmaxf(s, 0) = max2(s, 0), fmaxf(x, y) = max2(x, y)
//   whenever y (the floored term) is not NaN, and the running best (never NaN) is a plain maximum.
//   max2(a, b) itself keeps its selects: b may be NaN (an infinite left value plus an infinite gap).
// - The global fill has no floor, so its cells keep the definition's selects throughout.
#include <cmath>
#include <cstdint>
#include <utility>

#include "kernels/kernel_definitions.hpp"

#if defined(__CUDACC__)
#define TW_NOINLINE __noinline__
#define TW_UNROLL _Pragma("unroll")
#else
#define TW_NOINLINE
#define TW_UNROLL
#endif

namespace tw::kernels::rows {

// Widest band kept in registers (one instantiation per width).
inline constexpr unsigned kRegisterBand = 32;

TW_HOST_DEVICE inline float fmax_of(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return std::fmax(a, b);
#endif
}

// The number of counters k = 0, 1, ... with float(k) < x, or 0 when it is not an exact small count.
TW_HOST_DEVICE inline unsigned float_count(float x, unsigned limit) {
  if (!(x > 0.0f) || x > static_cast<float>(limit)) return 0;
  const unsigned n = static_cast<unsigned>(ceilf(x));
  return (def::lt(n - 1u, x) && !def::lt(n, x)) ? n : 0u;
}

// Band shape of a task: rows (read positions) and band columns, 0 columns when the register path
// does not apply.
struct BandShape {
  unsigned rows = 0;
  unsigned columns = 0;
};

// From the float parameter block: L, W, B.
TW_HOST_DEVICE inline BandShape band_shape(float L, float W, float B) {
  BandShape s;
  const unsigned nb = float_count(B, kRegisterBand);
  const unsigned nl = float_count(L, 1u << 24);
  if (nb == 0 || nl == 0) return s;
  // A fractional B gives nb columns on rows trunc(B) floats apart, which overlap: not this path.
  if (static_cast<float>(nb) != B) return s;
  // The above neighbour exists for j < B - 1: exactly the first nb - 1 columns.
  const float b1 = def::minus_one(B);
  if ((nb >= 2 && !def::lt(nb - 2u, b1)) || def::lt(nb - 1u, b1)) return s;
  // Every cell inside the window: the last cell of the last row is.
  if (!def::lt(nl - 1u + nb - 1u, W)) return s;
  s.rows = nl;
  s.columns = nb;
  return s;
}

// From the integer block of Score_Calc_Double.
TW_HOST_DEVICE inline BandShape band_shape(unsigned L, unsigned W, unsigned B) {
  BandShape s;
  if (B == 0 || B > kRegisterBand || L == 0 || L - 1u + B - 1u >= W || L - 1u + B - 1u < L - 1u) return s;
  s.rows = L;
  s.columns = B;
  return s;
}

// Character score of one read character against the window characters of its row, prepared once per
// row: the same value as the rule's operator() for (r, w).
template <class Score>
struct RowScore;

template <>
struct RowScore<def::PlainScore> {
  char r;
  float match, other;
  TW_HOST_DEVICE RowScore(const def::PlainScore& s, char read)
      : r(read), match(s.match), other(def::neutral(read) ? 0.0f : s.mismatch) {}
  TW_HOST_DEVICE float operator()(char w) const { return w == r ? match : other; }
};

// Bisulfite rule: for a read character r = x the tests are w = x (bs_match) and w = y (bs_convert);
// for r != x only w = r (match); then neutral or mismatch. `second` repeats r when r != x, where the
// first test has already taken w = r.
template <>
struct RowScore<def::BisulfiteScore> {
  char r, second;
  float first_value, second_value, other;
  TW_HOST_DEVICE RowScore(const def::BisulfiteScore& s, char read)
      : r(read),
        second(read == s.x ? s.y : read),
        first_value(read == s.x ? s.bs_match : s.match),
        second_value(s.bs_convert),
        other(def::neutral(read) ? 0.0f : s.mismatch) {}
  TW_HOST_DEVICE float operator()(char w) const { return w == r ? first_value : (w == second ? second_value : other); }
};

// Local fill of `rows` read positions over NB columns; as def::local_fill.
template <unsigned NB, class Score>
TW_HOST_DEVICE inline float local_rows(const char* read, const char* window, unsigned rows, float gap_above,
                                       float gap_left, float best, bool row_reset, float reset_value,
                                       const Score& score) {
  float h[NB];
  char w[NB];
TW_UNROLL
  for (unsigned j = 0; j < NB; ++j) h[j] = 0.0f;
TW_UNROLL
  for (unsigned j = 0; j + 1 < NB; ++j) w[j] = window[j];
  const float last_above = 0.0f + gap_above;
  for (unsigned i = 0; i < rows; ++i) {
    if (row_reset) best = reset_value;
    const RowScore<Score> cell_score(score, read[i]);
    w[NB - 1] = window[i + NB - 1];
    float left = 0.0f;
TW_UNROLL
    for (unsigned j = 0; j < NB; ++j) {
      const float s = h[j] + cell_score(w[j]);
      const float a = j + 1 < NB ? h[j + 1] + gap_above : last_above;
      const float b = gap_left + left;
      const float x = def::max2(a, b);
      const float v = fmax_of(x, fmax_of(s, 0.0f));
      left = v;
      best = fmax_of(best, v);
      h[j] = v;
    }
TW_UNROLL
    for (unsigned j = 0; j + 1 < NB; ++j) w[j] = w[j + 1];
  }
  return best;
}

// One row of the global fill; row 0 sees the missing neighbour above and 0 diagonally.
template <unsigned NB, bool kFirst, class Score>
TW_HOST_DEVICE inline void global_row(float (&h)[NB], const char (&w)[NB], const Score& cell_score, float gap_above,
                                      float gap_left, float missing_above) {
  float left = kGlobalMissing;
TW_UNROLL
  for (unsigned j = 0; j < NB; ++j) {
    const float diag = kFirst ? 0.0f : h[j];
    const float s = diag + cell_score(w[j]);
    const float a = (!kFirst && j + 1 < NB) ? h[j + 1] + gap_above : missing_above;
    const float v = def::max2(s, def::max2(a, gap_left + left));
    left = v;
    h[j] = v;
  }
}

// Global fill of `rows` (at least 1) read positions over NB columns; as def::global_fill.
template <unsigned NB, class Score>
TW_HOST_DEVICE inline float global_rows(const char* read, const char* window, unsigned rows, float gap_above,
                                        float gap_left, const Score& score) {
  float h[NB];
  char w[NB];
TW_UNROLL
  for (unsigned j = 0; j < NB; ++j) w[j] = window[j];
  const float missing_above = kGlobalMissing + gap_above;
  global_row<NB, true>(h, w, RowScore<Score>(score, read[0]), gap_above, gap_left, missing_above);
  for (unsigned i = 1; i < rows; ++i) {
TW_UNROLL
    for (unsigned j = 0; j + 1 < NB; ++j) w[j] = w[j + 1];
    w[NB - 1] = window[i + NB - 1];
    global_row<NB, false>(h, w, RowScore<Score>(score, read[i]), gap_above, gap_left, missing_above);
  }
  float best = kGlobalStartBest;
TW_UNROLL
  for (unsigned j = 0; j < NB; ++j)
    if (best < h[j]) best = h[j];
  return best;
}

// The fills for a band width known only at run time: one instantiation per width.
template <class Score, unsigned... N>
TW_HOST_DEVICE inline float local_by_width(std::integer_sequence<unsigned, N...>, unsigned columns, const char* read,
                                           const char* window, unsigned rows, float gap_above, float gap_left,
                                           float best, bool row_reset, float reset_value, const Score& score) {
  float out = best;
  (void)((columns == N + 1u &&
          (out = local_rows<N + 1u>(read, window, rows, gap_above, gap_left, best, row_reset, reset_value, score),
           true)) ||
         ...);
  return out;
}
template <class Score, unsigned... N>
TW_HOST_DEVICE inline float global_by_width(std::integer_sequence<unsigned, N...>, unsigned columns, const char* read,
                                            const char* window, unsigned rows, float gap_above, float gap_left,
                                            const Score& score) {
  float out = kGlobalStartBest;
  (void)((columns == N + 1u && (out = global_rows<N + 1u>(read, window, rows, gap_above, gap_left, score), true)) ||
         ...);
  return out;
}

using Widths = std::make_integer_sequence<unsigned, kRegisterBand>;

// Out of line on the device, so that kernels sharing a rule share one copy of the instantiations.
template <class Score>
TW_HOST_DEVICE TW_NOINLINE float local_fill(BandShape shape, const char* read, const char* window, float gap_above,
                                            float gap_left, float best, bool row_reset, float reset_value,
                                            Score score) {
  return local_by_width(Widths{}, shape.columns, read, window, shape.rows, gap_above, gap_left, best, row_reset,
                        reset_value, score);
}
template <class Score>
TW_HOST_DEVICE TW_NOINLINE float global_fill(BandShape shape, const char* read, const char* window, float gap_above,
                                             float gap_left, Score score) {
  return global_by_width(Widths{}, shape.columns, read, window, shape.rows, gap_above, gap_left, score);
}

}  // namespace tw::kernels::rows
