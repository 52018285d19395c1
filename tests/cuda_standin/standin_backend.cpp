// The CUDA backend and kernels, unchanged, over the stand-in runtime.
#include "kernels/cuda_kernels.cu"
#include "device/cuda_device.cpp"

#include "cuda_runtime.h"
#include "kernels/kernels.hpp"
#include "standin_backend.hpp"

namespace tw::cuda_standin_backend {
namespace {

// Makes a device whose kernel launches run on the CPU: make_device passes launcher_of to the
// device code as its lookup from a kernel object to the function that launches it. The match is by
// address, so a copy of a Kernel finds no launcher. A kernel without a line here yields null.
device::CudaKernelFn launcher_of(const device::Kernel& k) {
  namespace l = kernels::standin;
  if (&k == &kernels::SW_Cuda2) return &l::launch_SW_Cuda2;
  if (&k == &kernels::Global_Cuda2) return &l::launch_Global_Cuda2;
  if (&k == &kernels::SW_CudaBS_TC) return &l::launch_SW_CudaBS_TC;
  if (&k == &kernels::SW_CudaBS_AG) return &l::launch_SW_CudaBS_AG;
  if (&k == &kernels::SW_CudaBS_Pair) return &l::launch_SW_CudaBS_Pair;
  if (&k == &kernels::SW_CudaBS) return &l::launch_SW_CudaBS;
  if (&k == &kernels::SW_Cuda_Back2) return &l::launch_SW_Cuda_Back2;
  if (&k == &kernels::Global_Cuda_Back2) return &l::launch_Global_Cuda_Back2;
  if (&k == &kernels::SW_CudaBS_Back2) return &l::launch_SW_CudaBS_Back2;
  if (&k == &kernels::Score_Calc_Double) return &l::launch_Score_Calc_Double;
  if (&k == &kernels::Fill_Slots) return &l::launch_Fill_Slots;
  return nullptr;
}

}  // namespace

std::unique_ptr<device::Device> make_device() { return device::standin::make_device(&launcher_of, false); }

// The qualified name reaches the runtime's counter; a plain launches_run() would find this
// function and recurse.
unsigned long launches_run() { return ::cuda_standin::launches_run(); }

}  // namespace tw::cuda_standin_backend
