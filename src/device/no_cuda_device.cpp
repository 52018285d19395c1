// Stand-in for builds without the CUDA backend.
#include "device/device.hpp"

namespace tw::device {
std::unique_ptr<Device> make_cuda_device() { return nullptr; }
bool cuda_backend_built() { return false; }
}  // namespace tw::device
