#pragma once
// The CUDA backend over the CPU stand-in of the runtime: src/device/cuda_device.cpp and
// src/kernels/cuda_kernels.cu compiled as C++ against tests/cuda_standin/cuda_runtime.h.
#include <memory>

#include "device/device.hpp"

namespace tw::cuda_standin_backend {

// A CUDA device of the stand-in (it claims no lock file, so that test runs can share it).
std::unique_ptr<device::Device> make_device();

// Launches the stand-in has run so far.
unsigned long launches_run();

}  // namespace tw::cuda_standin_backend
