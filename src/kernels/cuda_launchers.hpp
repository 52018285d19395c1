#pragma once
// Internal to the kernels library: the CUDA launchers of the kernel table (built with the CUDA
// backend only). Each enqueues one launch of blocks x 256 threads with the given dynamic shared
// memory on the given runtime stream (null: the default stream) and returns the launch status.
#include "device/device.hpp"

// The namespace of the launchers: the CUDA stand-in of the tests compiles the same file into
// another one, so that both link into one program.
#ifndef TW_CUDA_BACKEND
#define TW_CUDA_BACKEND cuda
#endif

namespace tw::kernels::TW_CUDA_BACKEND {

using device::LaunchConfig;
using device::Status;

Status launch_SW_Cuda2(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Global_Cuda2(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_CudaBS_TC(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_CudaBS_AG(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_CudaBS_Pair(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_CudaBS(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_Cuda_Back2(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Global_Cuda_Back2(const LaunchConfig& config, void* const* args, void* stream);
Status launch_SW_CudaBS_Back2(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Score_Calc_Double(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Fill_Slots(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Count_Places(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Expand_Candidates(const LaunchConfig& config, void* const* args, void* stream);
Status launch_Compact_Candidates(const LaunchConfig& config, void* const* args, void* stream);

}  // namespace tw::kernels::TW_CUDA_BACKEND
