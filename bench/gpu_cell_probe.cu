// Probe kernels for bench/gpu_instruction_count.sh: the register-row fills of the score kernels at
// two fixed band widths, so that the difference of their code sizes is the code of the extra columns.
#include "kernels/register_rows.hpp"

namespace tw_probe {
using namespace tw::kernels;

template <unsigned NB>
__global__ void probe_local(const char* reads, const char* windows, float* out, const float* p, unsigned rows) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  out[t] = rows::local_rows<NB>(reads + t * rows, windows + t * (rows + NB), rows, p[0], p[1], -2.0f, false, 0.0f,
                                def::PlainScore{p[2], p[3]});
}
template <unsigned NB>
__global__ void probe_global(const char* reads, const char* windows, float* out, const float* p, unsigned rows) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  out[t] = rows::global_rows<NB>(reads + t * rows, windows + t * (rows + NB), rows, p[0], p[1],
                                 def::PlainScore{p[2], p[3]});
}
template __global__ void probe_local<TW_PROBE_NARROW>(const char*, const char*, float*, const float*, unsigned);
template __global__ void probe_local<TW_PROBE_WIDE>(const char*, const char*, float*, const float*, unsigned);
template __global__ void probe_global<TW_PROBE_NARROW>(const char*, const char*, float*, const float*, unsigned);
template __global__ void probe_global<TW_PROBE_WIDE>(const char*, const char*, float*, const float*, unsigned);

}  // namespace tw_probe
