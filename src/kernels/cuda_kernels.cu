// CUDA wrappers of the kernels: one thread per task, all arithmetic in the shared per-task
// definitions. Blocks are one-dimensional with 256 threads.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/cuda_launchers.hpp"
#include "kernels/kernel_definitions.hpp"

namespace tw::kernels::cuda {
namespace {

__device__ unsigned task_index() {
  return (blockIdx.x * blockDim.x + threadIdx.x) + (blockIdx.y * blockDim.y + threadIdx.y) * blockDim.x;
}

template <class T>
T arg(void* const* args, int k) {
  return static_cast<T>(args[k]);
}

__global__ void SW_Cuda2_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                const float* param) {
  def::SW_Cuda2_task(task_index(), scaffold, reads, matrix, results, param);
}
__global__ void Global_Cuda2_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                    const float* param) {
  def::Global_Cuda2_task(task_index(), scaffold, reads, matrix, results, param);
}
__global__ void SW_CudaBS_TC_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                    const float* param) {
  def::SW_CudaBS_TC_task(task_index(), scaffold, reads, matrix, results, param);
}
__global__ void SW_CudaBS_AG_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                    const float* param) {
  def::SW_CudaBS_AG_task(task_index(), scaffold, reads, matrix, results, param);
}
__global__ void SW_CudaBS_Pair_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                      const float* param, const std::uint8_t* bs) {
  def::SW_CudaBS_Pair_task(task_index(), scaffold, reads, matrix, results, param, bs);
}
__global__ void SW_CudaBS_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                 const float* param) {
  def::SW_CudaBS_task(task_index(), scaffold, reads, matrix, results, param);
}
__global__ void SW_Cuda_Back2_kernel(const char* scaffold, const char* reads, float* matrix, char* result,
                                     const float* parameters, int* pos, float* matches, const float* param) {
  def::SW_Cuda_Back2_task(task_index(), scaffold, reads, matrix, result, parameters, pos, matches, param);
}
__global__ void Global_Cuda_Back2_kernel(const char* scaffold, const char* reads, float* matrix, char* result,
                                         const float* parameters, int* pos, float* matches, const float* param) {
  def::Global_Cuda_Back2_task(task_index(), scaffold, reads, matrix, result, parameters, pos, matches, param);
}
__global__ void SW_CudaBS_Back2_kernel(const char* scaffold, const char* reads, float* matrix, char* result,
                                       const float* parameters, int* pos, float* matches,
                                       const std::uint8_t* rev, const float* param) {
  def::SW_CudaBS_Back2_task(task_index(), scaffold, reads, matrix, result, parameters, pos, matches, rev,
                            param);
}
__global__ void Score_Calc_Double_kernel(const char* scaffold, const char* reads, float* matrix, float* results,
                                         const std::uint32_t* param, const float* scores) {
  def::Score_Calc_Double_task(task_index(), scaffold, reads, matrix, results, param, scores);
}

// The launch status as the runtime reports it right after enqueueing.
Status enqueued() { return static_cast<Status>(cudaGetLastError()); }

dim3 grid(const LaunchConfig& c) { return dim3(c.blocks, 1, 1); }
dim3 block() { return dim3(device::kThreadsPerBlock, 1, 1); }

}  // namespace

Status launch_SW_Cuda2(const LaunchConfig& c, void* const* a) {
  SW_Cuda2_kernel<<<grid(c), block(), c.shared_bytes>>>(arg<const char*>(a, 0), arg<const char*>(a, 1),
                                                       arg<float*>(a, 2), arg<float*>(a, 3),
                                                       arg<const float*>(a, 4));
  return enqueued();
}
Status launch_Global_Cuda2(const LaunchConfig& c, void* const* a) {
  Global_Cuda2_kernel<<<grid(c), block(), c.shared_bytes>>>(arg<const char*>(a, 0), arg<const char*>(a, 1),
                                                           arg<float*>(a, 2), arg<float*>(a, 3),
                                                           arg<const float*>(a, 4));
  return enqueued();
}
Status launch_SW_CudaBS_TC(const LaunchConfig& c, void* const* a) {
  SW_CudaBS_TC_kernel<<<grid(c), block(), c.shared_bytes>>>(arg<const char*>(a, 0), arg<const char*>(a, 1),
                                                           arg<float*>(a, 2), arg<float*>(a, 3),
                                                           arg<const float*>(a, 4));
  return enqueued();
}
Status launch_SW_CudaBS_AG(const LaunchConfig& c, void* const* a) {
  SW_CudaBS_AG_kernel<<<grid(c), block(), c.shared_bytes>>>(arg<const char*>(a, 0), arg<const char*>(a, 1),
                                                           arg<float*>(a, 2), arg<float*>(a, 3),
                                                           arg<const float*>(a, 4));
  return enqueued();
}
Status launch_SW_CudaBS_Pair(const LaunchConfig& c, void* const* a) {
  SW_CudaBS_Pair_kernel<<<grid(c), block(), c.shared_bytes>>>(
      arg<const char*>(a, 0), arg<const char*>(a, 1), arg<float*>(a, 2), arg<float*>(a, 3),
      arg<const float*>(a, 4), arg<const std::uint8_t*>(a, 5));
  return enqueued();
}
Status launch_SW_CudaBS(const LaunchConfig& c, void* const* a) {
  SW_CudaBS_kernel<<<grid(c), block(), c.shared_bytes>>>(arg<const char*>(a, 0), arg<const char*>(a, 1),
                                                        arg<float*>(a, 2), arg<float*>(a, 3),
                                                        arg<const float*>(a, 4));
  return enqueued();
}
Status launch_SW_Cuda_Back2(const LaunchConfig& c, void* const* a) {
  SW_Cuda_Back2_kernel<<<grid(c), block(), c.shared_bytes>>>(
      arg<const char*>(a, 0), arg<const char*>(a, 1), arg<float*>(a, 2), arg<char*>(a, 3),
      arg<const float*>(a, 4), arg<int*>(a, 5), arg<float*>(a, 6), arg<const float*>(a, 7));
  return enqueued();
}
Status launch_Global_Cuda_Back2(const LaunchConfig& c, void* const* a) {
  Global_Cuda_Back2_kernel<<<grid(c), block(), c.shared_bytes>>>(
      arg<const char*>(a, 0), arg<const char*>(a, 1), arg<float*>(a, 2), arg<char*>(a, 3),
      arg<const float*>(a, 4), arg<int*>(a, 5), arg<float*>(a, 6), arg<const float*>(a, 7));
  return enqueued();
}
Status launch_SW_CudaBS_Back2(const LaunchConfig& c, void* const* a) {
  SW_CudaBS_Back2_kernel<<<grid(c), block(), c.shared_bytes>>>(
      arg<const char*>(a, 0), arg<const char*>(a, 1), arg<float*>(a, 2), arg<char*>(a, 3),
      arg<const float*>(a, 4), arg<int*>(a, 5), arg<float*>(a, 6), arg<const std::uint8_t*>(a, 7),
      arg<const float*>(a, 8));
  return enqueued();
}
Status launch_Score_Calc_Double(const LaunchConfig& c, void* const* a) {
  Score_Calc_Double_kernel<<<grid(c), block(), c.shared_bytes>>>(
      arg<const char*>(a, 0), arg<const char*>(a, 1), arg<float*>(a, 2), arg<float*>(a, 3),
      arg<const std::uint32_t*>(a, 4), arg<const float*>(a, 5));
  return enqueued();
}

}  // namespace tw::kernels::cuda
