#pragma once
// Internal to the kernels library: the CUDA launchers of the kernel table (built with the CUDA
// backend only). Each enqueues one launch of blocks x 256 threads with the given dynamic shared
// memory on the default stream and returns the launch status.
#include "device/device.hpp"

namespace tw::kernels::cuda {

using device::LaunchConfig;
using device::Status;

Status launch_SW_Cuda2(const LaunchConfig& config, void* const* args);
Status launch_Global_Cuda2(const LaunchConfig& config, void* const* args);
Status launch_SW_CudaBS_TC(const LaunchConfig& config, void* const* args);
Status launch_SW_CudaBS_AG(const LaunchConfig& config, void* const* args);
Status launch_SW_CudaBS_Pair(const LaunchConfig& config, void* const* args);
Status launch_SW_CudaBS(const LaunchConfig& config, void* const* args);
Status launch_SW_Cuda_Back2(const LaunchConfig& config, void* const* args);
Status launch_Global_Cuda_Back2(const LaunchConfig& config, void* const* args);
Status launch_SW_CudaBS_Back2(const LaunchConfig& config, void* const* args);
Status launch_Score_Calc_Double(const LaunchConfig& config, void* const* args);

}  // namespace tw::kernels::cuda
