// Portable versions of the kernels: 4 float lanes, for processors without AVX2.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

namespace tw::kernels::host {
namespace portable {

// GCC/Clang vector extensions of 16 bytes: the compiler lowers them to whatever the baseline target
// offers (one SSE2 register on x86-64).
typedef float VecF __attribute__((vector_size(16)));
typedef std::int32_t VecI __attribute__((vector_size(16)));
typedef std::uint8_t VecB __attribute__((vector_size(4)));

struct F4 {
  static constexpr unsigned N = 4;
  using T = float;
  using V = VecF;
  using C = VecI;  // one character per 32-bit lane
  using M = VecI;  // all-ones lanes
  using I = VecI;
  static V splat(float x) { return V{x, x, x, x}; }
  static V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(T* p, V v) { std::memcpy(p, &v, sizeof v); }
  static V add(V a, V b) { return a + b; }
  // Operand order matters: as in max2, a NaN on either side or two zeros of opposite sign yield b,
  // which keeps results bit-identical to the scalar kernels.
  static V max(V a, V b) { return a > b ? a : b; }
  static V max_pos(V a, V b) { return max(a, b); }
  static C loadc(const std::uint8_t* p) {
#if defined(__SSE2__)
    std::int32_t w;
    std::memcpy(&w, p, sizeof w);
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero twice widens bytes to 16, then 32 bits without sign: byte 0xC8
    // becomes lane value 200, not -56.
    const __m128i c = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), zero);
    C r;
    std::memcpy(&r, &c, sizeof r);
    return r;
#else
    VecB b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, VecI);
#endif
  }
  static C splatc(char c) {
    // Going through unsigned char matches the zero extension in loadc; a sign-extended byte above
    // 127 would never compare equal.
    const std::int32_t x = static_cast<unsigned char>(c);
    return C{x, x, x, x};
  }
  static M eq(C a, C b) { return a == b; }
  static M eq_masked(M k, C a, C b) { return k & (a == b); }
  static M mor(M a, M b) { return a | b; }
  // Set lanes take b, the last argument; clear lanes keep a.
  static V blend(M m, V a, V b) { return m ? b : a; }
  static M gt(V a, V b) { return a > b; }
  static I splati(int x) { return I{x, x, x, x}; }
  static I blendi(M m, I a, I b) { return m ? b : a; }
  static void storei(std::int32_t* p, I v) { std::memcpy(p, &v, sizeof v); }
  static M eqf(V a, V b) { return a == b; }
  static M mand(M a, M b) { return a & b; }
  // The first operand is the inverted one.
  static M mandnot(M a, M b) { return ~a & b; }
  using K = VecI;  // one code per 32-bit lane, stored as bytes
  static K code_splat(std::uint8_t c) { return splati(c); }
  static K code_blend(M m, K a, K b) { return blendi(m, a, b); }
  static K code_or(K a, K b) { return a | b; }
  static void code_store(std::uint8_t* p, K k) {
    // Keeps the low byte of each lane, so N codes fill N consecutive bytes.
    for (unsigned l = 0; l < N; ++l) p[l] = static_cast<std::uint8_t>(k[l]);
  }
};

inline void transpose(const char* const* src, unsigned lanes, unsigned len, std::uint8_t* out) {
  transpose_slots(src, lanes, len, out);
}

#include "kernels/host_simd.inc"

}  // namespace portable

const VectorImpl& portable_impl() {
  // Built on the first call and kept until program exit, so callers may hold the reference.
  static const VectorImpl impl{"portable", portable::F4::N, 0, &portable::score_chunks<portable::F4, void, 2, 1>,
                               &portable::back_chunks<portable::F4, 2>};
  return impl;
}

}  // namespace tw::kernels::host
