// Portable versions of the kernels: 8 float lanes in plain arrays, for processors without AVX2.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/host_jobs.hpp"
#include "kernels/kernel_definitions.hpp"

namespace tw::kernels::host {
namespace portable {

struct F8 {
  static constexpr unsigned N = 8;
  using T = float;
  struct V {
    float v[N];
  };
  struct C {
    std::uint8_t c[N];
  };
  using M = unsigned;  // bit l = lane l
  struct I {
    std::int32_t v[N];
  };
  static V splat(float x) {
    V r;
    for (unsigned l = 0; l < N; ++l) r.v[l] = x;
    return r;
  }
  static V load(const T* p) {
    V r;
    for (unsigned l = 0; l < N; ++l) r.v[l] = p[l];
    return r;
  }
  static void store(T* p, V v) {
    for (unsigned l = 0; l < N; ++l) p[l] = v.v[l];
  }
  static V add(V a, V b) {
    for (unsigned l = 0; l < N; ++l) a.v[l] = a.v[l] + b.v[l];
    return a;
  }
  static V max(V a, V b) {
    for (unsigned l = 0; l < N; ++l) a.v[l] = def::max2(a.v[l], b.v[l]);
    return a;
  }
  static C loadc(const std::uint8_t* p) {
    C r;
    for (unsigned l = 0; l < N; ++l) r.c[l] = p[l];
    return r;
  }
  static C splatc(char c) {
    C r;
    for (unsigned l = 0; l < N; ++l) r.c[l] = static_cast<std::uint8_t>(c);
    return r;
  }
  static M eq(C a, C b) {
    M m = 0;
    for (unsigned l = 0; l < N; ++l) m |= static_cast<M>(a.c[l] == b.c[l]) << l;
    return m;
  }
  static M eq_masked(M k, C a, C b) { return k & eq(a, b); }
  static M mor(M a, M b) { return a | b; }
  static V blend(M m, V a, V b) {
    for (unsigned l = 0; l < N; ++l)
      if ((m >> l) & 1u) a.v[l] = b.v[l];
    return a;
  }
  static M gt(V a, V b) {
    M m = 0;
    for (unsigned l = 0; l < N; ++l) m |= static_cast<M>(a.v[l] > b.v[l]) << l;
    return m;
  }
  static I splati(int x) {
    I r;
    for (unsigned l = 0; l < N; ++l) r.v[l] = x;
    return r;
  }
  static I blendi(M m, I a, I b) {
    for (unsigned l = 0; l < N; ++l)
      if ((m >> l) & 1u) a.v[l] = b.v[l];
    return a;
  }
  static void storei(std::int32_t* p, I v) {
    for (unsigned l = 0; l < N; ++l) p[l] = v.v[l];
  }
};

#include "kernels/host_simd.inc"

}  // namespace portable

const VectorImpl& portable_impl() {
  static const VectorImpl impl{"portable", portable::F8::N, 0, &portable::score_chunks<portable::F8, void, 2, 1>,
                               &portable::back_chunks<portable::F8>};
  return impl;
}

}  // namespace tw::kernels::host
