// CUDA backend: the device layer over the CUDA runtime. The tests compile this file a second time
// against a CPU stand-in of the runtime (tests/cuda_standin), in another namespace.
#include <cuda_runtime.h>

#include <array>
#include <atomic>
#include <limits>

#include "device/device.hpp"

#ifndef TW_CUDA_BACKEND
#define TW_CUDA_BACKEND cuda
#endif

namespace tw::device::TW_CUDA_BACKEND {
namespace {

// The launcher of a kernel on this runtime; null when it has none.
using LauncherOf = CudaKernelFn (*)(const Kernel& kernel);

// The device this backend last made current on the calling host thread (-1: none yet). The
// runtime's current device belongs to each host thread, and the run issues device work from
// several (each read batch is mapped on a thread of its own), so every operation first makes the
// selected device current on its thread; this spares the runtime call on the threads that are.
thread_local int t_bound_device = -1;

// CUDA 13 runtimes need a driver for CUDA 13 (the 580 series or newer): the driver reports the
// newest CUDA version it supports as 1000 x major + 10 x minor.
bool driver_too_old(int driver, int runtime) { return driver / 1000 < runtime / 1000; }

class CudaDevice final : public Device {
 public:
  CudaDevice(LauncherOf launcher_of, bool exclusive) : launcher_of_(launcher_of), exclusive_(exclusive) {}
  ~CudaDevice() override {
    for (cudaStream_t s : streams_)
      if (s != nullptr) cudaStreamDestroy(s);
  }
  const char* backend_name() const override { return "cuda"; }
  bool is_host() const override { return false; }
  bool needs_lock() const override { return exclusive_; }
  unsigned max_launch_blocks() const override { return std::numeric_limits<unsigned>::max(); }
  Status device_count(int& count) override {
    count = 0;
    int driver = 0, runtime = 0;
    // A driver older than the runtime cannot run its kernels: the run is better off without the device.
    if (cudaDriverGetVersion(&driver) == cudaSuccess && cudaRuntimeGetVersion(&runtime) == cudaSuccess &&
        driver_too_old(driver, runtime))
      return cudaErrorInsufficientDriver;
    return cudaGetDeviceCount(&count);
  }
  Status properties(int device, Properties& out) override {
    cudaDeviceProp prop{};
    const cudaError_t s = cudaGetDeviceProperties(&prop, device);
    if (s != cudaSuccess) return s;
    out.name = prop.name;
    out.total_memory = prop.totalGlobalMem;
    out.multiprocessor_count = prop.multiProcessorCount;
    int driver = 0, runtime = 0;
    cudaDriverGetVersion(&driver);
    cudaRuntimeGetVersion(&runtime);
    out.driver = "compute capability " + std::to_string(prop.major) + "." + std::to_string(prop.minor) +
                 ", driver " + std::to_string(driver / 1000) + "." + std::to_string(driver % 1000 / 10) +
                 ", runtime " + std::to_string(runtime / 1000) + "." + std::to_string(runtime % 1000 / 10);
    return cudaSuccess;
  }
  Status select(int device) override {
    if (device != selected_.load()) {
      // Streams belong to the device that was current when they were made.
      for (cudaStream_t& s : streams_)
        if (s != nullptr) {
          cudaStreamDestroy(s);
          s = nullptr;
        }
    }
    selected_.store(device);
    t_bound_device = -1;
    return bind();
  }
  Status allocate(void** ptr, std::size_t bytes) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaMalloc(ptr, bytes);
  }
  Status release(void* ptr) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaFree(ptr);
  }
  Status allocate_host(void** ptr, std::size_t bytes) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaMallocHost(ptr, bytes);
  }
  Status release_host(void* ptr) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaFreeHost(ptr);
  }
  Status fill(void* ptr, int value, std::size_t bytes) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaMemset(ptr, value, bytes);
  }
  Status copy_to_device(void* dst, const void* src, std::size_t bytes) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice);
  }
  Status copy_to_host(void* dst, const void* src, std::size_t bytes) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost);
  }
  Status launch(const Kernel& kernel, const LaunchConfig& config, const LaunchArgs& args) override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    const CudaKernelFn launcher = launcher_of_(kernel);
    if (launcher == nullptr) return cudaErrorInvalidDeviceFunction;
    if (args.family != kernel.family || args.count > kMaxKernelArgs) return cudaErrorInvalidValue;
    cudaStream_t s = nullptr;
    if (const Status e = stream_of(config.stream, s); e != cudaSuccess) return e;
    return launcher(config, args.ptr, s);
  }
  Status synchronize() override {
    if (const Status e = bind(); e != cudaSuccess) return e;
    return cudaDeviceSynchronize();
  }
  unsigned streams() const override { return kStreams; }
  bool separate_memory() const override { return true; }
  Status copy_to_device_async(void* dst, const void* src, std::size_t bytes, unsigned stream) override {
    cudaStream_t s = nullptr;
    if (const Status e = stream_of(stream, s); e != cudaSuccess) return e;
    return cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, s);
  }
  Status copy_to_host_async(void* dst, const void* src, std::size_t bytes, unsigned stream) override {
    cudaStream_t s = nullptr;
    if (const Status e = stream_of(stream, s); e != cudaSuccess) return e;
    return cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, s);
  }
  Status stream_synchronize(unsigned stream) override {
    cudaStream_t s = nullptr;
    if (const Status e = stream_of(stream, s); e != cudaSuccess) return e;
    return cudaStreamSynchronize(s);
  }
  Status last_error() override { return cudaGetLastError(); }
  const char* error_string(Status status) override {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
  }
  void thread_exit() override {
    // The reset ends the streams with everything else.
    streams_.fill(nullptr);
    if (bind() == cudaSuccess) cudaDeviceReset();
  }

 private:
  // Makes the selected device current on the calling thread.
  Status bind() {
    const int device = selected_.load();
    if (t_bound_device == device) return cudaSuccess;
    const cudaError_t e = cudaSetDevice(device);
    if (e == cudaSuccess) t_bound_device = device;
    return e;
  }
  static constexpr unsigned kStreams = 2;
  // The runtime stream of stream number n, created at its first use; 0 is the default stream.
  Status stream_of(unsigned n, cudaStream_t& out) {
    out = nullptr;
    if (const Status e = bind(); e != cudaSuccess) return e;
    if (n == 0) return cudaSuccess;
    if (n > kStreams) return cudaErrorInvalidValue;
    cudaStream_t& s = streams_[n - 1];
    if (s == nullptr) {
      if (const cudaError_t e = cudaStreamCreate(&s); e != cudaSuccess) {
        s = nullptr;
        return e;
      }
    }
    out = s;
    return cudaSuccess;
  }
  std::array<cudaStream_t, kStreams> streams_{};
  std::atomic<int> selected_{0};  // the device of the run (select), current on every thread that uses it
  LauncherOf launcher_of_;
  bool exclusive_;
};

}  // namespace

// `exclusive`: whether a run claims the device's lock file.
std::unique_ptr<Device> make_device(LauncherOf launcher_of, bool exclusive) {
  return std::make_unique<CudaDevice>(launcher_of, exclusive);
}

}  // namespace tw::device::TW_CUDA_BACKEND

#if !defined(TW_CUDA_STANDIN)
namespace tw::device {
std::unique_ptr<Device> make_cuda_device() {
  // Each kernel carries its own CUDA entry, which may be null; launch turns that into a status.
  // The lambda captures nothing, as it must to convert to the plain function pointer LauncherOf.
  return cuda::make_device([](const Kernel& kernel) { return kernel.cuda; }, true);
}
bool cuda_backend_built() { return true; }
}  // namespace tw::device
#endif
