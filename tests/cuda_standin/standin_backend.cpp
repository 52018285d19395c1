// The CUDA backend and kernels, unchanged, over the stand-in runtime.
#include "kernels/cuda_kernels.cu"
#include "device/cuda_device.cpp"

#include <array>
#include <cstdio>

#include "cuda_runtime.h"
#include "kernels/kernels.hpp"
#include "kernels/search_kernels.hpp"
#include "standin_backend.hpp"

namespace tw::cuda_standin_backend {
namespace {

// The launcher of kernel K (arguments of family Args) with the stand-in's argument checks in front:
// every pointer argument must lie in device memory of the current device when the launch is
// queued (else the launch is refused: invalid argument), and when it runs the allocations behind
// the arguments must hold what its tasks touch (else an illegal address, as a card would fault).
template <class Args, const device::Kernel* K, device::CudaKernelFn Launch>
device::Status checked_launch(const device::LaunchConfig& config, void* const* args, void* stream) {
  constexpr unsigned n = kernels::kArgCount<Args>;
  std::array<void*, device::kMaxKernelArgs> ptrs{};
  for (unsigned i = 0; i < n; ++i) {
    ptrs[i] = args[i];
    std::size_t bytes = 0;
    if (ptrs[i] != nullptr && !::cuda_standin::device_bytes_after(ptrs[i], &bytes)) {
      std::fprintf(stderr, "CUDA stand-in: argument %u of %s is not device memory of the current device\n", i,
                   K->name);
      return ::cuda_standin::cudaErrorInvalidValue;
    }
  }
  if (K->extents != nullptr) {
    ::cuda_standin::check_next_launch([config, ptrs] {
      std::array<std::size_t, device::kMaxKernelArgs> available{};
      for (unsigned i = 0; i < n; ++i)
        if (ptrs[i] != nullptr && !::cuda_standin::device_bytes_after(ptrs[i], &available[i])) return false;
      return K->extents(config, ptrs.data(), available.data());
    });
  }
  ::cuda_standin::note_kernel(K->name);
  const device::Status s = Launch(config, args, stream);
  ::cuda_standin::check_next_launch(nullptr);
  return s;
}

device::CudaKernelFn launcher_of(const device::Kernel& k) {
  namespace l = kernels::standin;
  using kernels::BackArgs, kernels::BsBackArgs, kernels::MixedArgs, kernels::PairScoreArgs, kernels::ScoreArgs,
      kernels::SlotFillArgs;
  if (&k == &kernels::SW_Cuda2) return &checked_launch<ScoreArgs, &kernels::SW_Cuda2, &l::launch_SW_Cuda2>;
  if (&k == &kernels::Global_Cuda2) return &checked_launch<ScoreArgs, &kernels::Global_Cuda2, &l::launch_Global_Cuda2>;
  if (&k == &kernels::SW_CudaBS_TC) return &checked_launch<ScoreArgs, &kernels::SW_CudaBS_TC, &l::launch_SW_CudaBS_TC>;
  if (&k == &kernels::SW_CudaBS_AG) return &checked_launch<ScoreArgs, &kernels::SW_CudaBS_AG, &l::launch_SW_CudaBS_AG>;
  if (&k == &kernels::SW_CudaBS_Pair)
    return &checked_launch<PairScoreArgs, &kernels::SW_CudaBS_Pair, &l::launch_SW_CudaBS_Pair>;
  if (&k == &kernels::SW_CudaBS) return &checked_launch<ScoreArgs, &kernels::SW_CudaBS, &l::launch_SW_CudaBS>;
  if (&k == &kernels::SW_Cuda_Back2)
    return &checked_launch<BackArgs, &kernels::SW_Cuda_Back2, &l::launch_SW_Cuda_Back2>;
  if (&k == &kernels::Global_Cuda_Back2)
    return &checked_launch<BackArgs, &kernels::Global_Cuda_Back2, &l::launch_Global_Cuda_Back2>;
  if (&k == &kernels::SW_CudaBS_Back2)
    return &checked_launch<BsBackArgs, &kernels::SW_CudaBS_Back2, &l::launch_SW_CudaBS_Back2>;
  if (&k == &kernels::Score_Calc_Double)
    return &checked_launch<MixedArgs, &kernels::Score_Calc_Double, &l::launch_Score_Calc_Double>;
  if (&k == &kernels::Fill_Slots) return &checked_launch<SlotFillArgs, &kernels::Fill_Slots, &l::launch_Fill_Slots>;
  using kernels::SearchArgs;
  if (&k == &kernels::Count_Places) return &checked_launch<SearchArgs, &kernels::Count_Places, &l::launch_Count_Places>;
  if (&k == &kernels::Expand_Candidates)
    return &checked_launch<SearchArgs, &kernels::Expand_Candidates, &l::launch_Expand_Candidates>;
  if (&k == &kernels::Compact_Candidates)
    return &checked_launch<SearchArgs, &kernels::Compact_Candidates, &l::launch_Compact_Candidates>;
  return nullptr;
}

}  // namespace

std::unique_ptr<device::Device> make_device() { return device::standin::make_device(&launcher_of, false); }

// The qualified name reaches the runtime's counter; a plain launches_run() would find this
// function and recurse.
unsigned long launches_run() { return ::cuda_standin::launches_run(); }

}  // namespace tw::cuda_standin_backend
