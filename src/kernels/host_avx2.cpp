// AVX2 versions of the kernels: 8 float lanes, or 16 16-bit integer lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

// The instruction set for the code of this file only (clang takes it as a function attribute).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tw::kernels::host {
namespace avx2 {

// Lane types and a byte transpose from which the AVX2 score and traceback functions are built.
// Each lane type wraps the intrinsics for one element width under the same names, so that one
// templated kernel body can run on floats or on 16-bit integers. The transpose turns text stored
// slot by slot into rows that hold one position of successive slots, a layout in which loadc can
// pick up one character per lane. The finished functions leave through the table of avx2_impl. The
// traceback is instantiated for float lanes only, which is why the integer type has fewer
// operations.
struct F8 {
  static constexpr unsigned N = 8;
  using T = float;
  using V = __m256;
  using C = __m256i;  // one character per 32-bit lane
  using M = __m256;   // all-ones lanes
  using I = __m256i;
  static V splat(float x) { return _mm256_set1_ps(x); }
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  // Compares the float bit patterns as signed integers, which orders them correctly as long as at
  // least one operand is +0 or greater. With two negative operands the order flips: of -1 and -2
  // it would return -2.
  static V max_pos(V a, V b) {
    return _mm256_castsi256_ps(_mm256_max_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)));
  }
  static C loadc(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  // The cast keeps the character zero-extended like the lanes of loadc; a sign-extended 0x80 would
  // become 0xFFFFFF80 and never equal 0x00000080.
  static C splatc(char c) { return _mm256_set1_epi32(static_cast<unsigned char>(c)); }
  static M eq(C a, C b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }
  static M eq_masked(M k, C a, C b) { return _mm256_and_ps(k, eq(a, b)); }
  static M mor(M a, M b) { return _mm256_or_ps(a, b); }
  static V blend(M m, V a, V b) {  // on the integer pipes, which the float sums leave free
    return _mm256_castsi256_ps(
        _mm256_blendv_epi8(_mm256_castps_si256(a), _mm256_castps_si256(b), _mm256_castps_si256(m)));
  }
  static M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static I splati(int x) { return _mm256_set1_epi32(x); }
  // Takes b where the mask is set. Only the sign bit of each 32-bit lane is looked at, so all-ones
  // masks work unchanged.
  static I blendi(M m, I a, I b) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), m));
  }
  static void storei(std::int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static M eqf(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static M mand(M a, M b) { return _mm256_and_ps(a, b); }
  // The first operand is the inverted one: the result is b without the lanes of a.
  static M mandnot(M a, M b) { return _mm256_andnot_ps(a, b); }
  using K = __m256i;  // one code per 32-bit lane, stored as bytes
  static K code_splat(std::uint8_t c) { return _mm256_set1_epi32(c); }
  static K code_blend(M m, K a, K b) { return blendi(m, a, b); }
  static K code_or(K a, K b) { return _mm256_or_si256(a, b); }
  // Narrows eight 32-bit codes to eight bytes and writes just those. Working on 128-bit halves
  // keeps the lanes in order, since a 256-bit pack would interleave the halves. Both packs
  // saturate, so codes 0 to 255 pass unchanged.
  static void code_store(std::uint8_t* p, K k) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(k), _mm256_extracti128_si256(k, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
  }
};

struct I16 {
  static constexpr unsigned N = 16;
  using T = std::int16_t;
  using V = __m256i;
  using C = __m256i;  // one character per 16-bit lane
  using M = __m256i;  // all-ones lanes
  static V splat(float x) { return _mm256_set1_epi16(int16_lane(x)); }
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  // This addition wraps instead of saturating, so the caller's bound has to keep sums in range.
  // With L and B at least 1, int16_ok limits a score to 16000 / 5 = 3200, and the floor plus such
  // a score stays between -23200 and -16800.
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
  static V max_pos(V a, V b) { return _mm256_max_epi16(a, b); }
  static C loadc(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static C splatc(char c) { return _mm256_set1_epi16(static_cast<unsigned char>(c)); }
  static M eq(C a, C b) { return _mm256_cmpeq_epi16(a, b); }
  static M eq_masked(M k, C a, C b) { return _mm256_and_si256(k, eq(a, b)); }
  static M mor(M a, M b) { return _mm256_or_si256(a, b); }
  static V blend(M m, V a, V b) { return _mm256_blendv_epi8(a, b, m); }
};

// Transposes 16 slots x 32 positions from position `at` at once: each 128-bit lane of a vector takes
// one 16 x 16 block through the same unpack steps as transpose_block.
inline void wide_block(const char* const* s, unsigned at, unsigned lanes, unsigned l0, std::uint8_t* out) {
  // Each stage doubles the number of slots that lie side by side: 2 after a, 4 after b, 8 after c
  // and 16 after the final 64-bit unpack.
  __m256i x[16], a[16], b[16], c[16];
  for (int k = 0; k < 16; ++k) x[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + at));
  for (int p = 0; p < 8; ++p) {
    a[2 * p] = _mm256_unpacklo_epi8(x[2 * p], x[2 * p + 1]);
    a[2 * p + 1] = _mm256_unpackhi_epi8(x[2 * p], x[2 * p + 1]);
  }
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm256_unpacklo_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm256_unpackhi_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm256_unpacklo_epi16(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm256_unpackhi_epi16(a[4 * q + 1], a[4 * q + 3]);
  }
  for (int r = 0; r < 2; ++r)
    for (int g = 0; g < 4; ++g) {
      c[8 * r + 2 * g] = _mm256_unpacklo_epi32(b[8 * r + g], b[8 * r + 4 + g]);
      c[8 * r + 2 * g + 1] = _mm256_unpackhi_epi32(b[8 * r + g], b[8 * r + 4 + g]);
    }
  for (int m = 0; m < 8; ++m) {
    // c[m] and c[8 + m] hold the two halves of the slots for positions 2m and 2m + 1, so m = 3
    // gives positions 6 and 7 in the low lanes and 22 and 23 in the high ones.
    const __m256i lo = _mm256_unpacklo_epi64(c[m], c[8 + m]), hi = _mm256_unpackhi_epi64(c[m], c[8 + m]);
    std::uint8_t* o = out + std::size_t{at + 2u * m} * lanes + l0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + lanes), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{16} * lanes), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{17} * lanes), _mm256_extracti128_si256(hi, 1));
  }
}

// transpose_slots with blocks of 32 positions; the last block overlaps its predecessor.
inline void transpose(const char* const* src, unsigned lanes, unsigned len, std::uint8_t* out) {
  if (len < 32 || lanes % 16 != 0) {
    transpose_slots(src, lanes, len, out);
    return;
  }
  for (unsigned l0 = 0; l0 < lanes; l0 += 16)
    for (unsigned at = 0;; at += 32) {
      // For len = 40 the blocks start at 0 and 8. Rows 8 to 31 are written twice with the same
      // bytes, and no slot is read past its end.
      if (at + 32 > len) at = len - 32;
      wide_block(src + l0, at, lanes, l0, out);
      if (at + 32 >= len) break;
    }
}

#include "kernels/host_simd.inc"

}  // namespace avx2
}  // namespace tw::kernels::host

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tw::kernels::host {
// Defined after the target options are popped, so fetching the table itself needs no AVX2; calling
// its function pointers does.
const VectorImpl& avx2_impl() {
  static const VectorImpl impl{"avx2", avx2::F8::N, avx2::I16::N, &avx2::score_chunks<avx2::F8, avx2::I16, 4, 2>,
                               &avx2::back_chunks<avx2::F8, 2>};
  return impl;
}
}  // namespace tw::kernels::host
