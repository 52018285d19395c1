#pragma once
// CPU stand-in of the part of the CUDA runtime that the CUDA backend and its kernels use, so that
// src/kernels/cuda_kernels.cu and src/device/cuda_device.cpp compile as C++ and run in the tests.
// It is stricter than a real card wherever a fault of the caller would only show now and then on one:
//
// - Streams are deferred: copies, fills and launches are queued and run only at the next call that
//   waits for them (a synchronous copy, cudaFree, a stream or device synchronisation), in a shuffled
//   order across streams (the order within a stream, and the legacy default stream's ordering with
//   every other stream, are kept). A wait on one stream runs only that stream's work and what it
//   depends on. Copies from or to page-locked memory (cudaMallocHost) read and write the host bytes
//   when they run; copies from pageable memory take the host bytes at the call, as the runtime does.
// - Fresh device and page-locked memory is filled with a pattern (kFreshByte), never zeros (its first
//   8 MB: larger buffers keep untouched pages beyond, which read as zeros).
// - Kernels run block by block on a few host threads, each thread of a block in turn, with
//   thread-local threadIdx / blockIdx / blockDim / gridDim. A launch is checked as the runtime
//   checks it (grid and block limits, dynamic shared memory); the CUDA backend's launchers of the
//   tests also check that every pointer argument lies in device memory of the current device when
//   queued, and that the allocations cover what the launch's tasks touch when it runs (check_next_launch).
// - Device memory sits between inaccessible guard pages and is itself inaccessible outside copies,
//   fills and launches, so a host dereference of a device pointer faults. Canaries fill the rest of
//   its pages; a kernel writing past a buffer is reported as an illegal address (a sticky error).
// - Several devices (TW_STANDIN_DEVICES, set_device_count), a current device per host thread, and
//   per-device operation counts. Memory and streams belong to the device current when they were
//   made; using them while another device is current is refused (invalid argument / invalid handle).
//   The last error is per host thread, a sticky error per device.
// - Failure injection: TW_STANDIN_FAIL="<kind>:<n>" (kinds launch, copy, fill, alloc; n from 1)
//   makes the n-th operation of that kind in the process fail when it is called.
// - TW_STANDIN_DRIVER sets the driver version the driver query reports (default 13000);
//   TW_STANDIN_REPORT names a file that receives the per-device operation counts at exit, and the
//   launches per kernel name ("kernels <device>: <name> <count> ...").
// Everything lives in namespace cuda_standin, so the stand-in links next to the real runtime.
#include <cstddef>
#include <functional>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

struct uint3 {
  unsigned x, y, z;
};
struct dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

namespace cuda_standin {

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
};
enum cudaMemcpyKind { cudaMemcpyHostToHost = 0, cudaMemcpyHostToDevice = 1, cudaMemcpyDeviceToHost = 2 };

struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct cudaDeviceProp {
  char name[256];
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int multiProcessorCount;
  int major, minor;
};

extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaMalloc(void** ptr, std::size_t bytes);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMallocHost(void** ptr, std::size_t bytes);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

// Queues one launch: checks its configuration, then (when it runs) calls `thread()` once per
// thread of the grid.
void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream, std::function<void()> thread);

// What `kernel<<<grid, block, shared, stream>>>(args...)` becomes: launch(kernel, grid, block,
// shared, stream)(args...). The arguments are copied into the queued launch.
template <class... P>
auto launch(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream) {
  return [=](const P&... args) {
    run_grid(grid, block, shared_bytes, stream, [kernel, args...] { kernel(args...); });
  };
}

// Byte every fresh allocation (device or page-locked) is filled with.
inline constexpr unsigned char kFreshByte = 0xCD;

// Test hooks.
// The check that the next launch of the calling thread runs first when it executes, with the
// device's memory open; false makes the launch an illegal address (sticky) and skips it.
void check_next_launch(std::function<bool()> check);
// Counts a launch of the kernel `name` on the current device (the report's "kernels" line).
void note_kernel(const char* name);
// Bytes from `ptr` to the end of its allocation on the current device; false when `ptr` is not
// inside one (freed, host memory, another device's).
bool device_bytes_after(const void* ptr, std::size_t* bytes);
// Per device: operations issued while it was current.
struct Counts {
  unsigned long allocations = 0, releases = 0, copies = 0, fills = 0, launches = 0, synchronizations = 0,
                streams = 0;
  unsigned long total() const { return allocations + releases + copies + fills + launches + synchronizations + streams; }
};
Counts counts(int device);
unsigned long launches_run();  // launches run so far, on every device
void set_device_count(int count);
void set_multiprocessor_count(int count);
void set_driver_version(int version);
// Re-reads TW_STANDIN_FAIL and restarts the operation ordinals it counts.
void reset_failure_injection();

}  // namespace cuda_standin

using namespace cuda_standin;  // NOLINT: the runtime's names are global in the real header
