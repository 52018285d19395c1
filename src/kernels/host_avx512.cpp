// AVX-512 versions of the kernels: 16 float lanes, or 32 16-bit integer lanes.
// GCC 12 reports the deliberately undefined operand inside its own AVX-512 intrinsics as possibly
// uninitialised; the warning is about the compiler's header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2")

namespace tw::kernels::host {
namespace avx512 {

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
  static C loadc(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static C splatc(char c) { return _mm_set1_epi8(c); }
  static M eq(C a, C b) { return _mm_cmpeq_epi8_mask(a, b); }
  static M eq_masked(M k, C a, C b) { return _mm_mask_cmpeq_epi8_mask(k, a, b); }
  static M mor(M a, M b) { return static_cast<M>(a | b); }
  static V blend(M m, V a, V b) { return _mm512_mask_blend_ps(m, a, b); }
  static M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static I splati(int x) { return _mm512_set1_epi32(x); }
  static I blendi(M m, I a, I b) { return _mm512_mask_blend_epi32(m, a, b); }
  static void storei(std::int32_t* p, I v) { _mm512_storeu_si512(p, v); }
};

struct I32 {
  static constexpr unsigned N = 32;
  using T = std::int16_t;
  using V = __m512i;
  using C = __m256i;
  using M = __mmask32;
  static V splat(float x) {
    const float c = x < -32768.0f ? -32768.0f : x > 32767.0f ? 32767.0f : x;
    return _mm512_set1_epi16(static_cast<short>(c));
  }
  static V load(const T* p) { return _mm512_loadu_si512(p); }
  static void store(T* p, V v) { _mm512_storeu_si512(p, v); }
  static V add(V a, V b) { return _mm512_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm512_max_epi16(a, b); }
  static C loadc(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static C splatc(char c) { return _mm256_set1_epi8(c); }
  static M eq(C a, C b) { return _mm256_cmpeq_epi8_mask(a, b); }
  static M eq_masked(M k, C a, C b) { return _mm256_mask_cmpeq_epi8_mask(k, a, b); }
  static M mor(M a, M b) { return a | b; }
  static V blend(M m, V a, V b) { return _mm512_mask_blend_epi16(m, a, b); }
};

#include "kernels/host_simd.inc"

}  // namespace avx512
}  // namespace tw::kernels::host

#pragma GCC pop_options

namespace tw::kernels::host {
const VectorImpl& avx512_impl() {
  static const VectorImpl impl{"avx512", avx512::F16::N, avx512::I32::N,
                               &avx512::score_chunks<avx512::F16, avx512::I32, 2, 2>,
                               &avx512::back_chunks<avx512::F16>};
  return impl;
}
}  // namespace tw::kernels::host

#pragma GCC diagnostic pop
