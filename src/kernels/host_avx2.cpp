// AVX2 versions of the kernels: 8 float lanes, or 16 16-bit integer lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace tw::kernels::host {
namespace avx2 {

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
  static C loadc(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static C splatc(char c) { return _mm256_set1_epi32(static_cast<unsigned char>(c)); }
  static M eq(C a, C b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }
  static M eq_masked(M k, C a, C b) { return _mm256_and_ps(k, eq(a, b)); }
  static M mor(M a, M b) { return _mm256_or_ps(a, b); }
  static V blend(M m, V a, V b) { return _mm256_blendv_ps(a, b, m); }
  static M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static I splati(int x) { return _mm256_set1_epi32(x); }
  static I blendi(M m, I a, I b) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), m));
  }
  static void storei(std::int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
};

struct I16 {
  static constexpr unsigned N = 16;
  using T = std::int16_t;
  using V = __m256i;
  using C = __m256i;  // one character per 16-bit lane
  using M = __m256i;  // all-ones lanes
  static V splat(float x) {
    const float c = x < -32768.0f ? -32768.0f : x > 32767.0f ? 32767.0f : x;
    return _mm256_set1_epi16(static_cast<short>(c));
  }
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
  static C loadc(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static C splatc(char c) { return _mm256_set1_epi16(static_cast<unsigned char>(c)); }
  static M eq(C a, C b) { return _mm256_cmpeq_epi16(a, b); }
  static M eq_masked(M k, C a, C b) { return _mm256_and_si256(k, eq(a, b)); }
  static M mor(M a, M b) { return _mm256_or_si256(a, b); }
  static V blend(M m, V a, V b) { return _mm256_blendv_epi8(a, b, m); }
};

#include "kernels/host_simd.inc"

}  // namespace avx2
}  // namespace tw::kernels::host

#pragma GCC pop_options

namespace tw::kernels::host {
const VectorImpl& avx2_impl() {
  static const VectorImpl impl{"avx2", avx2::F8::N, avx2::I16::N, &avx2::score_chunks<avx2::F8, avx2::I16, 4, 2>,
                               &avx2::back_chunks<avx2::F8>};
  return impl;
}
}  // namespace tw::kernels::host
