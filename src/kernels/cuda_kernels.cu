// CUDA wrappers of the kernels: one thread per task, all arithmetic in the shared per-task
// definitions. Blocks are one-dimensional with 256 threads. Every launch goes through TW_LAUNCH, so
// the file also compiles as C++ against a CPU stand-in of the runtime (tests/cuda_standin).
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/cuda_launchers.hpp"
#include "kernels/kernel_args.hpp"
#include "kernels/kernel_definitions.hpp"
#include "kernels/register_rows.hpp"
#include "kernels/search_kernels.hpp"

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

// The score kernels take the register rows (kernels/register_rows.hpp) when the band allows and
// their definition otherwise; both give the same bits.
__device__ rows::BandShape shape_of(const float* param) {
  return rows::band_shape(param[kReadLength], param[kWindowLength], param[kCorridor]);
}

__global__ void SW_Cuda2_kernel(ScoreArgs a) {
  const unsigned t = task_index();
  const float* param = a.param.get();
  const rows::BandShape shape = shape_of(param);
  if (shape.columns == 0) {
    def::SW_Cuda2_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param);
    return;
  }
  const auto slot = def::score_slot(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), param, scratch());
  if (slot.read[0] == kEmptySlot) {
    a.results.get()[t] = kEmptyScore;
    return;
  }
  a.results.get()[t] = rows::local_fill(shape, slot.read, slot.window, param[kGapReadScore], param[kGapRefScore],
                                        kLocalStartBest, false, 0.0f,
                                        def::PlainScore{param[kMatchScore], param[kMismatchScore]});
}
__global__ void Global_Cuda2_kernel(ScoreArgs a) {
  const unsigned t = task_index();
  const float* param = a.param.get();
  const rows::BandShape shape = shape_of(param);
  if (shape.columns == 0) {
    def::Global_Cuda2_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param);
    return;
  }
  const auto slot = def::score_slot(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), param, scratch());
  if (slot.read[0] == kEmptySlot) {
    a.results.get()[t] = kEmptyScore;
    return;
  }
  a.results.get()[t] = rows::global_fill(shape, slot.read, slot.window, param[kGapReadScore], param[kGapRefScore],
                                         def::PlainScore{param[kMatchScore], param[kMismatchScore]});
}

// Bisulfite local score of a non-empty task with letters (x, y) on the register rows; `row_best`
// keeps the best of the last row only.
__device__ float bisulfite_rows(rows::BandShape shape, const char* read, const char* window, const float* param,
                                char x, char y, bool row_best) {
  return rows::local_fill(shape, read, window, param[kGapReadScore], param[kGapRefScore], kBisulfiteStartBest,
                          row_best, kBisulfiteRowBest,
                          def::BisulfiteScore{param[kMatchScore], param[kMismatchScore], param[kBsMatchScore],
                                              param[kBsConvertScore], x, y});
}

__global__ void SW_CudaBS_TC_kernel(ScoreArgs a) {
  const unsigned t = task_index();
  const float* param = a.param.get();
  const rows::BandShape shape = shape_of(param);
  if (shape.columns == 0) {
    def::SW_CudaBS_TC_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param);
    return;
  }
  const auto slot = def::score_slot(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), param, scratch());
  if (slot.read[0] == kEmptySlot) {
    a.results.get()[t] = kEmptyScore;
    return;
  }
  a.results.get()[t] = bisulfite_rows(shape, slot.read, slot.window, param, 'T', 'C', false);
}
__global__ void SW_CudaBS_AG_kernel(ScoreArgs a) {
  const unsigned t = task_index();
  const float* param = a.param.get();
  const rows::BandShape shape = shape_of(param);
  if (shape.columns == 0) {
    def::SW_CudaBS_AG_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param);
    return;
  }
  const auto slot = def::score_slot(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), param, scratch());
  if (slot.read[0] == kEmptySlot) {
    a.results.get()[t] = kEmptyScore;
    return;
  }
  a.results.get()[t] = bisulfite_rows(shape, slot.read, slot.window, param, 'A', 'G', true);
}
__global__ void SW_CudaBS_Pair_kernel(PairScoreArgs a) {
  const unsigned t = task_index();
  const float* param = a.param.get();
  const rows::BandShape shape = shape_of(param);
  if (shape.columns == 0) {
    def::SW_CudaBS_Pair_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param,
                             a.bs.get());
    return;
  }
  const auto slot = def::score_slot(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), param, scratch());
  if (slot.read[0] == kEmptySlot) {
    a.results.get()[t] = kEmptyScore;
    return;
  }
  const bool ag = a.bs.get()[t] != 0;
  a.results.get()[t] = bisulfite_rows(shape, slot.read, slot.window, param, ag ? 'A' : 'T', ag ? 'G' : 'C', true);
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
  const unsigned t = task_index();
  const std::uint32_t* param = a.param.get();
  const unsigned L = param[kMixedReadLength];
  const unsigned W = param[kMixedWindowLength];
  const unsigned B = param[kMixedCorridor];
  const unsigned K = param[kMixedSchemes];
  const rows::BandShape shape = rows::band_shape(L, W, B);
  if (shape.columns == 0) {
    def::Score_Calc_Double_task(scratch(), t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.results.get(), param,
                                a.scores.get());
    return;
  }
  float* results = a.results.get();
  const char* read = a.reads.get() + t * L;
  if (read[0] == kEmptySlot) {
    results[2u * K * t] = kEmptyScore;
    results[2u * K * t + 1u] = kEmptyScore;
    return;
  }
  const char* window = a.scaffold.get() + t * W;
  for (unsigned s = 0; s < K; ++s) {
    const float* sc = a.scores.get() + 4u * s;
    const def::PlainScore score{sc[kSchemeMatch], sc[kSchemeMismatch]};
    results[2u * (K * t + s)] = rows::local_fill(shape, read, window, sc[kSchemeGapRead], sc[kSchemeGapRef],
                                                 kLocalStartBest, false, 0.0f, score);
    results[2u * (K * t + s) + 1u] = rows::global_fill(shape, read, window, sc[kSchemeGapRead], sc[kSchemeGapRef], score);
  }
}

// One warp per slot: the lanes write consecutive bytes of the slot.
__global__ void Fill_Slots_kernel(SlotFillArgs a) {
  const unsigned thread = task_index();
  def::fill_slot(thread / kFillLanes, thread % kFillLanes, kFillLanes, a.read_bytes.get(), a.read_offsets.get(),
                 a.reference_bytes.get(), a.reference_offsets.get(), a.records.get(), a.reads.get(), a.windows.get(),
                 a.param.get());
}

// The candidate search: one thread per read of the round.
__global__ void Count_Places_kernel(SearchArgs a) {
  search::count_places(task_index(), a.table.get(), a.items.get(), a.resolved.get(), a.item_starts.get(),
                       a.starts.get(), a.param.get());
}
__global__ void Expand_Candidates_kernel(SearchArgs a) {
  search::expand_candidates(task_index(), a.table.get(), a.items.get(), a.resolved.get(), a.item_starts.get(),
                            a.starts.get(),
                            a.region.get(), a.places.get(), a.counts.get(), a.param.get());
}
__global__ void Compact_Candidates_kernel(SearchArgs a) {
  search::compact_candidates(task_index(), a.starts.get(), a.places.get(), a.counts.get(), a.records.get(),
                             a.param.get());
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
Status launch_Fill_Slots(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(Fill_Slots_kernel, c, a, s); }
Status launch_Count_Places(const LaunchConfig& c, void* const* a, void* s) { return launch_kernel(Count_Places_kernel, c, a, s); }
Status launch_Expand_Candidates(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(Expand_Candidates_kernel, c, a, s);
}
Status launch_Compact_Candidates(const LaunchConfig& c, void* const* a, void* s) {
  return launch_kernel(Compact_Candidates_kernel, c, a, s);
}

}  // namespace tw::kernels::TW_CUDA_BACKEND
