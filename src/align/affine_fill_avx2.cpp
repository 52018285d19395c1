// AVX2 fill of the affine aligner: a band row in vectors of 16 16-bit lanes. Per row, three sweeps:
// the diagonal and insertion values of every cell (they need only the row before), the deletion
// values (a running maximum along the row, computed in each vector by doubling shifts and carried
// from one vector to the next), then the cell values, sources and trace bytes. Values that mean "no
// cell" sit near -16384 and saturate below it, far under every value a cell can reach (checked by
// vector_fill_fits), so every comparison that a kept path depends on comes out as in 32 bits.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "align/affine_fill.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tw::align::detail {
namespace {

constexpr std::int16_t kNone16 = -16384;

// The lanes of v moved k places up (lane l takes lane l - k), the first k lanes from `fill`.
template <int k>
__m256i shift_up(__m256i v, __m256i fill) {
  const __m256i t = _mm256_permute2x128_si256(v, fill, 0x03);  // low half: fill's high half; high: v's low
  if constexpr (k == 8) {
    return t;
  } else {
    return _mm256_alignr_epi8(v, t, 16 - 2 * k);
  }
}

// The lanes of v moved one place down (lane l takes lane l + 1), the last from `next`'s first.
__m256i shift_down_one(__m256i v, __m256i next) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, next, 0x21), v, 2);
}

std::int16_t horizontal_max(__m256i v) {
  __m128i m8 = _mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m8 = _mm_max_epi16(m8, _mm_shuffle_epi32(m8, 0x4e));
  m8 = _mm_max_epi16(m8, _mm_shuffle_epi32(m8, 0xb1));
  m8 = _mm_max_epi16(m8, _mm_shufflelo_epi16(_mm_shufflehi_epi16(m8, 0xb1), 0xb1));
  return static_cast<std::int16_t>(_mm_extract_epi16(m8, 0));
}

}  // namespace

FillEnd vector_fill_avx2(const FillJob& job) {
  const AffineScoring& s = *job.scoring;
  const std::int64_t n = job.n, m = job.m, width = job.width, stride = job.stride, diag_low = job.diag_low;
  const std::int64_t vectors = stride / kLanes;
  const std::size_t row = static_cast<std::size_t>(stride + kLanes);
  std::vector<std::int16_t>& lanes = *job.lanes;
  lanes.assign(row * 6, kNone16);
  std::int16_t* hp = lanes.data();  // the row before: cell values, insertion values
  std::int16_t* fp = hp + row;
  std::int16_t* h = fp + row;       // this row
  std::int16_t* f = h + row;
  // Per band position, the best end found (cells reached along the diagonal) and its row.
  std::int16_t* best_value = f + row;
  std::int16_t* best_row = best_value + row;
  std::fill(best_value, best_value + row, std::int16_t{0});
  std::fill(best_row, best_row + row, std::int16_t{0});

  const __m256i none = _mm256_set1_epi16(kNone16);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i open = _mm256_set1_epi16(static_cast<std::int16_t>(s.gap_open + s.gap_extend));
  const __m256i ext = _mm256_set1_epi16(static_cast<std::int16_t>(s.gap_extend));
  const __m256i ext2 = _mm256_set1_epi16(static_cast<std::int16_t>(2 * s.gap_extend));
  const __m256i ext4 = _mm256_set1_epi16(static_cast<std::int16_t>(4 * s.gap_extend));
  const __m256i ext8 = _mm256_set1_epi16(static_cast<std::int16_t>(8 * s.gap_extend));
  const __m256i match = _mm256_set1_epi16(static_cast<std::int16_t>(s.match));
  const __m256i mismatch = _mm256_set1_epi16(static_cast<std::int16_t>(-s.mismatch));
  const __m256i ambiguous = _mm256_set1_epi16(static_cast<std::int16_t>(-s.ambiguous));
  const __m256i code_n = _mm256_set1_epi16(4);
  const __m256i iota = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i ramp = _mm256_mullo_epi16(_mm256_add_epi16(iota, _mm256_set1_epi16(1)), ext);
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2), three = _mm256_set1_epi16(3);
  const __m256i four = _mm256_set1_epi16(4), eight = _mm256_set1_epi16(8);
  const __m256i lowest = _mm256_set1_epi16(std::numeric_limits<std::int16_t>::min());

  // The floor, as in the scalar fill: row i keeps the cells above limit(i), and fills only the
  // vectors that the kept cells of the row before reach (diagonally, from above, or by a deletion
  // that can still rise above the limit), unless a fresh start may still pay.
  const std::int64_t gain = std::max<std::int64_t>({s.match, -s.mismatch, -s.ambiguous, 0});
  auto limit = [&](std::int64_t i) {
    return static_cast<std::int64_t>(job.floor) - (n - i) * gain - s.end_bonus;
  };
  const std::int64_t open_cost = s.gap_open + s.gap_extend;
  std::int64_t live_lo = 0, live_hi = -1, live_max = 0;  // kept cells of the row before, their best
  std::int64_t hp_vlo = 0, hp_vhi = vectors - 1;          // vectors of hp/fp that may hold values
  std::int64_t h_vlo = 0, h_vhi = -1;                     // ... and of h/f

  // Row 0: a start at any text position earns the first end's bonus.
  if (s.end_bonus > limit(0))
    for (std::int64_t b = 0; b < width; ++b) {
      const std::int64_t j = diag_low + b;
      if (j < 0 || j > m) continue;
      hp[b] = static_cast<std::int16_t>(s.end_bonus);
      if (live_hi < 0) live_lo = b;
      live_hi = b;
      live_max = s.end_bonus;
    }

  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t b_lo = std::max<std::int64_t>(0, -(i + diag_low));
    const std::int64_t b_hi = std::min<std::int64_t>(width - 1, m - i - diag_low);
    const std::int64_t row_limit = limit(i);
    const bool fresh = 0 > row_limit;
    if (!fresh && live_hi < 0) break;  // nothing kept, and no later start can pay
    std::int64_t c_lo = b_lo, c_hi = b_hi, reach = kLanes;
    if (!fresh) {
      // A deletion run from the row's best cell (at most live_max + gain) past the last cell the
      // row before reaches stays above the limit for `reach` cells.
      const std::int64_t top = live_max + gain - open_cost - row_limit;
      reach = top <= 0 ? 0 : s.gap_extend == 1 ? top : (top - 1) / s.gap_extend + 1;
      c_lo = std::max(b_lo, live_lo - 1);
      c_hi = std::min(b_hi, live_hi + reach);
    }
    // Doubling steps of the deletion sweep: a run longer than `reach` falls to the limit, so the
    // steps that only bring in longer runs are left out.
    const int steps = reach <= 1 ? 0 : reach <= 2 ? 1 : reach <= 4 ? 2 : reach <= 8 ? 3 : 4;
    // This row's arrays still hold the row two before: cleared.
    for (std::int64_t v = h_vlo; v <= h_vhi; ++v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + v * kLanes), none);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(f + v * kLanes), none);
    }
    h_vlo = 0;
    h_vhi = -1;
    live_lo = width;
    live_hi = -1;
    if (c_lo <= c_hi) {
      const std::int64_t v_lo = c_lo / kLanes, v_hi = c_hi / kLanes;
      h_vlo = v_lo;
      h_vhi = v_hi;
      const __m256i limit_v = _mm256_set1_epi16(static_cast<std::int16_t>(
          std::clamp<std::int64_t>(row_limit, std::numeric_limits<std::int16_t>::min(), 16000)));
      const __m256i lo_v = _mm256_set1_epi16(static_cast<std::int16_t>(b_lo - 1));
      const __m256i hi_v = _mm256_set1_epi16(static_cast<std::int16_t>(b_hi + 1));
      const __m256i row_v = _mm256_set1_epi16(static_cast<std::int16_t>(i));
      const std::uint8_t r = job.read[i - 1];
      const __m256i read_code = _mm256_set1_epi16(r);
      const std::uint8_t* text_row = job.text + (i + diag_low - 1);  // text_row[b]: the letter of cell b
      const __m256i end_bonus = _mm256_set1_epi16(static_cast<std::int16_t>(i == n ? s.end_bonus : 0));
      std::uint8_t* trace = job.trace + static_cast<std::size_t>(i * stride);

      // One sweep along the row. Every load and store is of whole vectors at the same places; the
      // neighbours (the cell above, the cell to the left) come by shifts in registers, and the
      // deletion values, a running maximum along the row, by doubling shifts in each vector and a
      // carry from the vector before.
      __m256i hp_d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hp + v_lo * kLanes));
      __m256i fp_d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fp + v_lo * kLanes));
      __m256i carry = none, hq_before = none, e_before = none, kept_best = lowest;
      for (std::int64_t v = v_lo; v <= v_hi; ++v) {
        const std::int64_t b0 = v * kLanes;
        const __m256i idx = _mm256_add_epi16(iota, _mm256_set1_epi16(static_cast<std::int16_t>(b0)));
        const __m256i valid = _mm256_and_si256(_mm256_cmpgt_epi16(idx, lo_v), _mm256_cmpgt_epi16(hi_v, idx));
        const __m256i hp_next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hp + b0 + kLanes));
        const __m256i fp_next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fp + b0 + kLanes));
        // Insertion: along the read, from the cell above.
        const __m256i f_open = _mm256_subs_epi16(shift_down_one(hp_d, hp_next), open);
        const __m256i f_ext = _mm256_subs_epi16(shift_down_one(fp_d, fp_next), ext);
        const __m256i f_extends = _mm256_cmpgt_epi16(f_ext, f_open);
        const __m256i fv = _mm256_max_epi16(f_open, f_ext);
        // Diagonal.
        const __m256i codes =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text_row + b0)));
        __m256i score = ambiguous;
        if (r != 4) {
          const __m256i same = _mm256_cmpeq_epi16(codes, read_code);
          const __m256i unknown = _mm256_cmpeq_epi16(codes, code_n);
          score = _mm256_blendv_epi8(_mm256_blendv_epi8(mismatch, ambiguous, unknown), match, same);
        }
        const __m256i d = _mm256_adds_epi16(hp_d, score);
        hp_d = hp_next;
        fp_d = fp_next;
        const __m256i from_diagonal = _mm256_cmpgt_epi16(d, zero);
        const __m256i hv1 = _mm256_max_epi16(d, zero);
        // The cell's value but for a deletion (none off the text).
        const __m256i hq = _mm256_blendv_epi8(none, _mm256_max_epi16(hv1, fv), valid);
        // Deletion: E[b] = max over k >= 1 of hq[b - k] - open - (k - 1) * extend.
        __m256i e = _mm256_subs_epi16(shift_up<1>(hq, hq_before), open);
        if (steps > 0) e = _mm256_max_epi16(e, _mm256_subs_epi16(shift_up<1>(e, none), ext));
        if (steps > 1) e = _mm256_max_epi16(e, _mm256_subs_epi16(shift_up<2>(e, none), ext2));
        if (steps > 2) e = _mm256_max_epi16(e, _mm256_subs_epi16(shift_up<4>(e, none), ext4));
        if (steps > 3) e = _mm256_max_epi16(e, _mm256_subs_epi16(shift_up<8>(e, none), ext8));
        e = _mm256_max_epi16(e, _mm256_subs_epi16(carry, ramp));
        // The first of zero, diagonal, deletion, insertion that reaches the maximum.
        const __m256i from_e = _mm256_cmpgt_epi16(e, hv1);
        const __m256i hb = _mm256_max_epi16(hv1, e);
        const __m256i from_f = _mm256_cmpgt_epi16(fv, hb);
        const __m256i hv = _mm256_max_epi16(hb, fv);
        __m256i source = _mm256_and_si256(from_diagonal, one);
        source = _mm256_blendv_epi8(source, two, from_e);
        source = _mm256_blendv_epi8(source, three, from_f);
        // Whether the deletion extends the one of the cell to the left (whose value is its hq or
        // its deletion value).
        const __m256i e_left = shift_up<1>(e, e_before);
        const __m256i h_left = _mm256_max_epi16(shift_up<1>(hq, hq_before), e_left);
        const __m256i e_extends = _mm256_cmpgt_epi16(_mm256_subs_epi16(e_left, ext), _mm256_subs_epi16(h_left, open));
        hq_before = hq;
        e_before = e;
        carry = _mm256_permute2x128_si256(e, e, 0x11);  // lane 15 in every lane
        carry = _mm256_shufflehi_epi16(carry, 0xff);
        carry = _mm256_unpackhi_epi64(carry, carry);
        const __m256i bytes = _mm256_or_si256(_mm256_or_si256(source, _mm256_and_si256(e_extends, four)),
                                              _mm256_and_si256(f_extends, eight));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(bytes, bytes), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(trace + b0), _mm256_castsi256_si128(packed));
        // Cells at or below the limit are dropped (their gap values lie below them too).
        const __m256i kept = _mm256_and_si256(valid, _mm256_cmpgt_epi16(hv, limit_v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + b0), _mm256_blendv_epi8(none, hv, kept));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f + b0), _mm256_blendv_epi8(none, fv, kept));
        kept_best = _mm256_max_epi16(kept_best, _mm256_blendv_epi8(lowest, hv, kept));
        const unsigned kept_mask = static_cast<unsigned>(_mm256_movemask_epi8(kept));
        if (kept_mask != 0) {
          if (live_hi < 0) live_lo = b0 + __builtin_ctz(kept_mask) / 2;
          live_hi = b0 + (31 - __builtin_clz(kept_mask)) / 2;
        }
        // End candidates: cells reached along the diagonal, with the last end's bonus on the last
        // row; each band position keeps its best and the first row that reached it.
        const __m256i candidate = _mm256_blendv_epi8(
            lowest, _mm256_adds_epi16(hv, end_bonus), _mm256_and_si256(valid, _mm256_cmpeq_epi16(source, one)));
        const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(best_value + b0));
        const __m256i better = _mm256_cmpgt_epi16(candidate, bv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best_value + b0), _mm256_max_epi16(bv, candidate));
        const __m256i br = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(best_row + b0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best_row + b0), _mm256_blendv_epi8(br, row_v, better));
      }
      live_max = live_hi >= 0 ? horizontal_max(kept_best) : 0;
    }
    std::swap(hp, h);
    std::swap(fp, f);
    std::swap(hp_vlo, h_vlo);
    std::swap(hp_vhi, h_vhi);
  }

  // The best end: the highest value, first by row, then by band position (the scalar fill's order).
  FillEnd end;
  for (std::int64_t b = 0; b < width; ++b) {
    const std::int16_t value = best_value[b], at = best_row[b];
    if (value <= 0) continue;
    if (value > end.best || (value == end.best && at < end.best_i)) {
      end.best = value;
      end.best_i = at;
      end.best_j = at + diag_low + b;
    }
  }
  return end;
}

}  // namespace tw::align::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
