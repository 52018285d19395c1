#pragma once
// CPU stand-in of the part of the CUDA runtime that the CUDA backend and its kernels use, so that
// src/kernels/cuda_kernels.cu and src/device/cuda_device.cpp compile as C++ and run in the tests.
//
// - Kernels run on the calling thread's launch, block by block on a few host threads, each thread
//   of a block in turn, with thread-local threadIdx / blockIdx / blockDim / gridDim.
// - A launch is checked as the runtime checks it: grid and block limits, dynamic shared memory.
// - Device memory sits between inaccessible guard pages and is itself inaccessible outside copies,
//   fills and launches, so a host dereference of a device pointer faults. Canaries fill the rest of
//   its pages; a kernel writing past a buffer is reported as an illegal address (a sticky error).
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
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorIllegalAddress = 700,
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

// Runs one launch: checks its configuration, then calls `thread(...)` once per thread of the grid.
void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream, const std::function<void()>& thread);

// What `kernel<<<grid, block, shared, stream>>>(args...)` becomes: launch(kernel, grid, block,
// shared, stream)(args...).
template <class... P>
auto launch(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream) {
  return [=](const P&... args) { run_grid(grid, block, shared_bytes, stream, [&] { kernel(args...); }); };
}

// Test hooks: the number of launches run so far, and the properties the device reports.
unsigned long launches_run();
void set_device_count(int count);
void set_multiprocessor_count(int count);

}  // namespace cuda_standin

using namespace cuda_standin;  // NOLINT: the runtime's names are global in the real header
