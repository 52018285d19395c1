// CUDA wrappers of the kernels: one thread per task, all arithmetic in the shared per-task
// definitions. Blocks are one-dimensional with 256 threads. Every launch goes through TW_LAUNCH, so
// the file also compiles as C++ against a CPU stand-in of the runtime (tests/cuda_standin).
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/cuda_launchers.hpp"
#include "kernels/kernel_args.hpp"
#include "kernels/kernel_definitions.hpp"

#if defined(__CUDACC__)
#define TW_LAUNCH(kernel, grid, block, shared, stream) kernel<<<grid, block, shared, stream>>>
#else
#define TW_LAUNCH(kernel, grid, block, shared, stream) ::cuda_standin::launch(kernel, grid, block, shared, stream)
#endif

namespace tw::kernels::TW_CUDA_BACKEND {
namespace {

__device__ unsigned task_index() {
  return (blockIdx.x * blockDim.x + threadIdx.x) + (blockIdx.y * blockDim.y + threadIdx.y) * blockDim.x;
}

// The scratch of the launch's tasks interleaved: the threads of a warp read and write consecutive
// words of the score rows and of the band matrix instead of words 2B or L x B floats apart.
__device__ def::InterleavedScratch scratch() { return def::InterleavedScratch{gridDim.x * blockDim.x}; }

__global__ void SW_Cuda2_kernel(ScoreArgs a) {
  def::SW_Cuda2_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), a.param.get());
}
__global__ void Global_Cuda2_kernel(ScoreArgs a) {
  def::Global_Cuda2_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(),
                         a.param.get());
}
__global__ void SW_CudaBS_TC_kernel(ScoreArgs a) {
  def::SW_CudaBS_TC_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(),
                         a.param.get());
}
__global__ void SW_CudaBS_AG_kernel(ScoreArgs a) {
  def::SW_CudaBS_AG_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(),
                         a.param.get());
}
__global__ void SW_CudaBS_Pair_kernel(PairScoreArgs a) {
  def::SW_CudaBS_Pair_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(),
                           a.param.get(), a.bs.get());
}
__global__ void SW_CudaBS_kernel(ScoreArgs a) {
  def::SW_CudaBS_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), a.param.get());
}
__global__ void SW_Cuda_Back2_kernel(BackArgs a) {
  def::SW_Cuda_Back2_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.result.get(),
                          a.parameters.get(), a.pos.get(), a.matches.get(), a.param.get());
}
__global__ void Global_Cuda_Back2_kernel(BackArgs a) {
  def::Global_Cuda_Back2_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.result.get(),
                              a.parameters.get(), a.pos.get(), a.matches.get(), a.param.get());
}
__global__ void SW_CudaBS_Back2_kernel(BsBackArgs a) {
  def::SW_CudaBS_Back2_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.result.get(),
                            a.parameters.get(), a.pos.get(), a.matches.get(), a.rev.get(), a.param.get());
}
__global__ void Score_Calc_Double_kernel(MixedArgs a) {
  def::Score_Calc_Double_task(scratch(), task_index(), a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(),
                              a.param.get(), a.scores.get());
}

// Enqueues one launch of blocks x 256 threads and returns the status the runtime reports right
// after enqueueing.
template <class Args>
Status launch_kernel(void (*kernel)(Args), const LaunchConfig& c, void* const* args, void* stream) {
  const dim3 grid(c.blocks, 1, 1);
  const dim3 block(device::kThreadsPerBlock, 1, 1);
  TW_LAUNCH(kernel, grid, block, c.shared_bytes, static_cast<cudaStream_t>(stream))(unpack<Args>(args));
  return static_cast<Status>(cudaGetLastError());
}

}  // namespace

Status launch_SW_Cuda2(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(SW_Cuda2_kernel, c, a, s); }
Status launch_Global_Cuda2(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(Global_Cuda2_kernel, c, a, s); }
Status launch_SW_CudaBS_TC(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(SW_CudaBS_TC_kernel, c, a, s); }
Status launch_SW_CudaBS_AG(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(SW_CudaBS_AG_kernel, c, a, s); }
Status launch_SW_CudaBS_Pair(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(SW_CudaBS_Pair_kernel, c, a, s);
}
Status launch_SW_CudaBS(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(SW_CudaBS_kernel, c, a, s); }
Status launch_SW_Cuda_Back2(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(SW_Cuda_Back2_kernel, c, a, s); }
Status launch_Global_Cuda_Back2(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(Global_Cuda_Back2_kernel, c, a, s);
}
Status launch_SW_CudaBS_Back2(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(SW_CudaBS_Back2_kernel, c, a, s);
}
Status launch_Score_Calc_Double(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(Score_Calc_Double_kernel, c, a, s);
}

}  // namespace tw::kernels::TW_CUDA_BACKEND
