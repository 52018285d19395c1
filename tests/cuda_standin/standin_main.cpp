// The mapper with the stand-in as its CUDA backend: --device auto and --device cuda take it.
#include "standin_backend.hpp"

namespace {
const bool kRegistered = (tw::device::set_cuda_factory(&tw::cuda_standin_backend::make_device), true);
}  // namespace
