// AVX-512 versions of the kernels: 16 float lanes, or 32 16-bit integer lanes.
// GCC 12 reports the deliberately undefined operand inside its own AVX-512 intrinsics as possibly
// uninitialised; the warning is about the compiler's header, not this code.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

// The instruction set for the code of this file only (clang takes it as a function attribute).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2")
#endif

namespace tw::kernels::host {
namespace avx512 {

// Lane types and a byte transpose for the AVX-512 score and traceback functions. The operations
// have the same names as in the AVX2 lane types, but comparisons yield one mask bit per lane
// instead of all-ones lanes, and characters stay single bytes because a byte comparison can
// produce such a mask directly. The transpose lays slot text out by position, so that loadc can
// read the characters of neighbouring slots in one load. avx512_impl publishes the instantiated
// functions together with their lane counts.
struct F16 {
  static constexpr unsigned N = 16;
  using T = float;
  using V = __m512;
  using C = __m128i;
  using M = __mmask16;
  using I = __m512i;
  static V splat(float x) { return _mm512_set1_ps(x); }
  static V load(const T* p) { return _mm512_loadu_ps(p); }
  static void store(T* p, V v) { _mm512_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  // Integer comparison of float bits, correct while at least one operand is +0 or greater; two
  // negative operands would yield the smaller one.
  static V max_pos(V a, V b) {
    return _mm512_castsi512_ps(_mm512_max_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  static C loadc(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  // No unsigned cast is needed here, because bytes are compared with bytes and nothing is widened.
  static C splatc(char c) { return _mm_set1_epi8(c); }
  static M eq(C a, C b) { return _mm_cmpeq_epi8_mask(a, b); }
  // Lanes outside k come out as 0, so the comparison and the AND with k are one operation.
  static M eq_masked(M k, C a, C b) { return _mm_mask_cmpeq_epi8_mask(k, a, b); }
  static M mor(M a, M b) { return static_cast<M>(a | b); }
  static V blend(M m, V a, V b) {  // on the integer pipes, which the float sums leave free
    return _mm512_castsi512_ps(_mm512_mask_blend_epi32(m, _mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  static M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static I splati(int x) { return _mm512_set1_epi32(x); }
  static I blendi(M m, I a, I b) { return _mm512_mask_blend_epi32(m, a, b); }
  static void storei(std::int32_t* p, I v) { _mm512_storeu_si512(p, v); }
  static M eqf(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  static M mand(M a, M b) { return static_cast<M>(a & b); }
  // The operands are promoted to int, so ~a also sets bits above the 16 lanes; the AND with b and
  // the cast leave only lane bits. For a = 0x00FF and b = 0x0FF0 the result is 0x0F00.
  static M mandnot(M a, M b) { return static_cast<M>(~a & b); }
  using K = __m128i;  // one byte per lane
  static K code_splat(std::uint8_t c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static K code_blend(M m, K a, K b) { return _mm_mask_blend_epi8(m, a, b); }
  static K code_or(K a, K b) { return _mm_or_si128(a, b); }
  static void code_store(std::uint8_t* p, K k) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), k); }
};

// Lanes are 16-bit integers, 32 to a vector, with a 32-bit mask and one character byte per lane.
// It has only the operations for scoring, as the traceback uses the float lanes.
struct I32 {
  static constexpr unsigned N = 32;
  using T = std::int16_t;
  using V = __m512i;
  using C = __m256i;
  using M = __mmask32;
  // int16_lane clamps before converting, so a very negative start value such as -1e30 becomes the
  // floor of -20000 instead of an undefined conversion. Fractions are truncated, hence this path
  // requires integral scores.
  static V splat(float x) { return _mm512_set1_epi16(int16_lane(x)); }
  static V load(const T* p) { return _mm512_loadu_si512(p); }
  static void store(T* p, V v) { _mm512_storeu_si512(p, v); }
  // Wraps on overflow; the limit that int16_ok puts on the scores is what keeps each sum
  // representable.
  static V add(V a, V b) { return _mm512_add_epi16(a, b); }
  static V max(V a, V b) { return _mm512_max_epi16(a, b); }
  static V max_pos(V a, V b) { return _mm512_max_epi16(a, b); }
  static C loadc(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static C splatc(char c) { return _mm256_set1_epi8(c); }
  static M eq(C a, C b) { return _mm256_cmpeq_epi8_mask(a, b); }
  static M eq_masked(M k, C a, C b) { return _mm256_mask_cmpeq_epi8_mask(k, a, b); }
  static M mor(M a, M b) { return a | b; }
  static V blend(M m, V a, V b) { return _mm512_mask_blend_epi16(m, a, b); }
};

// Transposes 16 slots x 64 positions from position `at` at once: each 128-bit lane of a vector takes
// one 16 x 16 block through the same unpack steps as transpose_block.
inline void wide_block(const char* const* s, unsigned at, unsigned lanes, unsigned l0, std::uint8_t* out) {
  // The unpack instructions work inside each 128-bit lane, so four independent 16 x 16 blocks move
  // through x, a, b and c together. Lane j covers the positions from at + 16 * j.
  __m512i x[16], a[16], b[16], c[16];
  for (int k = 0; k < 16; ++k) x[k] = _mm512_loadu_si512(s[k] + at);
  // Interleaves bytes of neighbouring slots. The low half of a pair covers positions 0 to 7 of
  // each block and the high half positions 8 to 15.
  for (int p = 0; p < 8; ++p) {
    a[2 * p] = _mm512_unpacklo_epi8(x[2 * p], x[2 * p + 1]);
    a[2 * p + 1] = _mm512_unpackhi_epi8(x[2 * p], x[2 * p + 1]);
  }
  // Joins pairs into groups of four slots; the four results of a group cover positions 0-3, 4-7,
  // 8-11 and 12-15 in that order.
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm512_unpacklo_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_unpackhi_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_unpacklo_epi16(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_unpackhi_epi16(a[4 * q + 1], a[4 * q + 3]);
  }
  // Joins groups into eight slots, r choosing slots 0-7 or 8-15. Each result now holds two
  // adjacent positions.
  for (int r = 0; r < 2; ++r)
    for (int g = 0; g < 4; ++g) {
      c[8 * r + 2 * g] = _mm512_unpacklo_epi32(b[8 * r + g], b[8 * r + 4 + g]);
      c[8 * r + 2 * g + 1] = _mm512_unpackhi_epi32(b[8 * r + g], b[8 * r + 4 + g]);
    }
  for (int m = 0; m < 8; ++m) {
    const __m512i lo = _mm512_unpacklo_epi64(c[m], c[8 + m]), hi = _mm512_unpackhi_epi64(c[m], c[8 + m]);
    // Widening to size_t before multiplying by lanes keeps the row offset from wrapping in 32
    // bits.
    std::uint8_t* o = out + std::size_t{at + 2u * m} * lanes + l0;
    // The lane index of the extract must be a compile-time constant, so the eight stores are
    // written out. Lane j goes 16 * j rows further down: for m = 0 the rows are at + 0, 1, 16, 17,
    // 32, 33, 48 and 49.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{0} * lanes), _mm512_extracti32x4_epi32(lo, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{1} * lanes), _mm512_extracti32x4_epi32(hi, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{16} * lanes), _mm512_extracti32x4_epi32(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{17} * lanes), _mm512_extracti32x4_epi32(hi, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{32} * lanes), _mm512_extracti32x4_epi32(lo, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{33} * lanes), _mm512_extracti32x4_epi32(hi, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{48} * lanes), _mm512_extracti32x4_epi32(lo, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{49} * lanes), _mm512_extracti32x4_epi32(hi, 3));
  }
}

// transpose_slots with blocks of 64 positions; the last block overlaps its predecessor.
inline void transpose(const char* const* src, unsigned lanes, unsigned len, std::uint8_t* out) {
  // Shorter slots cannot fill one 64-byte load, and wide_block always consumes 16 slots, so other
  // shapes go to the general routine.
  if (len < 64 || lanes % 16 != 0) {
    transpose_slots(src, lanes, len, out);
    return;
  }
  for (unsigned l0 = 0; l0 < lanes; l0 += 16)
    for (unsigned at = 0;; at += 64) {
      // For len = 100 the starts are 0, 64 and then 36 instead of 128. Rows 36 to 99 are rewritten
      // with equal bytes, which is harmless and avoids a separate tail loop.
      if (at + 64 > len) at = len - 64;
      wide_block(src + l0, at, lanes, l0, out);
      if (at + 64 >= len) break;
    }
}

#include "kernels/host_simd.inc"

}  // namespace avx512
}  // namespace tw::kernels::host

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tw::kernels::host {
// The table is built once, on the first call. Its non-zero integer lane count is what lets
// score_job and host_mixed choose the 16-bit path.
const VectorImpl& avx512_impl() {
  static const VectorImpl impl{"avx512", avx512::F16::N, avx512::I32::N,
                               &avx512::score_chunks<avx512::F16, avx512::I32, 2, 2>,
                               &avx512::back_chunks<avx512::F16, 1>};
  return impl;
}
}  // namespace tw::kernels::host

#pragma GCC diagnostic pop
