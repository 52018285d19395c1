// CUDA backend: the device layer over the CUDA runtime.
#include <cuda_runtime.h>

#include <limits>

#include "device/device.hpp"

namespace tw::device {
namespace {

class CudaDevice final : public Device {
 public:
  const char* backend_name() const override { return "cuda"; }
  bool needs_lock() const override { return true; }
  unsigned max_launch_blocks() const override { return std::numeric_limits<unsigned>::max(); }
  Status device_count(int& count) override {
    count = 0;
    return cudaGetDeviceCount(&count);
  }
  Status properties(int device, Properties& out) override {
    cudaDeviceProp prop{};
    const cudaError_t s = cudaGetDeviceProperties(&prop, device);
    if (s != cudaSuccess) return s;
    out.name = prop.name;
    out.total_memory = prop.totalGlobalMem;
    out.multiprocessor_count = prop.multiProcessorCount;
    return cudaSuccess;
  }
  Status select(int device) override { return cudaSetDevice(device); }
  Status allocate(void** ptr, std::size_t bytes) override { return cudaMalloc(ptr, bytes); }
  Status release(void* ptr) override { return cudaFree(ptr); }
  Status fill(void* ptr, int value, std::size_t bytes) override { return cudaMemset(ptr, value, bytes); }
  Status copy_to_device(void* dst, const void* src, std::size_t bytes) override {
    return cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice);
  }
  Status copy_to_host(void* dst, const void* src, std::size_t bytes) override {
    return cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost);
  }
  Status launch(const Kernel& kernel, const LaunchConfig& config, const LaunchArgs& args) override {
    if (kernel.cuda == nullptr) return cudaErrorInvalidDeviceFunction;
    if (args.family != kernel.family || args.count > kMaxKernelArgs) return cudaErrorInvalidValue;
    return kernel.cuda(config, args.ptr);
  }
  Status synchronize() override { return cudaDeviceSynchronize(); }
  Status last_error() override { return cudaGetLastError(); }
  const char* error_string(Status status) override {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
  }
  void thread_exit() override { cudaDeviceReset(); }
};

}  // namespace

std::unique_ptr<Device> make_cuda_device() { return std::make_unique<CudaDevice>(); }
bool cuda_backend_built() { return true; }

}  // namespace tw::device
