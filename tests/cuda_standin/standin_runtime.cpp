// The CPU stand-in of the CUDA runtime (see cuda_runtime.h).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cuda_runtime.h"

namespace cuda_standin {

// Emulates device memory and launches in host memory, with all bookkeeping in one State behind one
// mutex. A copy or fill looks up the buffer by address, opens its pages, does the work and closes
// them again; a launch opens all buffers, runs the blocks and checks the canaries before closing.
// The mutex is held for the whole operation, so work is complete when a call returns, and a kernel
// must not call back into the runtime. Damaged canaries set the sticky error, which stays until
// cudaDeviceReset.
thread_local uint3 threadIdx{0, 0, 0};
thread_local uint3 blockIdx{0, 0, 0};
thread_local dim3 blockDim{1, 1, 1};
thread_local dim3 gridDim{1, 1, 1};

namespace {

constexpr std::size_t kFront = 256;  // canary bytes before a buffer; buffers are 256-byte aligned
constexpr unsigned char kCanaryByte = 0x5A;
constexpr std::size_t kSharedLimit = 48 * 1024;
constexpr unsigned kHostThreads = 4;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
  return size;
}

// One allocation: [guard page][pages: front canary, buffer, back canary][guard page].
struct Buffer {
  char* map;         // start of the mapping (the front guard page)
  std::size_t span;  // bytes of the mapping
  char* pages;       // first accessible-when-open page
  std::size_t page_bytes;
  std::size_t bytes;  // the buffer's own size
};

struct State {
  std::mutex mutex;
  std::map<std::uintptr_t, Buffer> buffers;  // by device pointer
  cudaError_t last = cudaSuccess;            // reported and cleared by cudaGetLastError
  cudaError_t sticky = cudaSuccess;          // an illegal address: every later call fails
  int device_count = 1;
  int multiprocessors = 4;
  unsigned long launches = 0;
};
State& state() {
  static State s;
  return s;
}

// Records the error and returns it, so a caller can leave with it in one statement. It takes no
// lock: the caller already holds s.mutex.
cudaError_t fail(State& s, cudaError_t e) {
  s.last = e;
  return e;
}

void open(const Buffer& b) { ::mprotect(b.pages, b.page_bytes, PROT_READ | PROT_WRITE); }
void close(const Buffer& b) { ::mprotect(b.pages, b.page_bytes, PROT_NONE); }

bool canaries_intact(const Buffer& b) {  // the buffer's pages are open
  const auto* p = reinterpret_cast<const unsigned char*>(b.pages);
  for (std::size_t k = 0; k < kFront; ++k)
    if (p[k] != kCanaryByte) return false;
  // The back canary runs to the end of the last page: with 4096-byte pages, a 100-byte buffer is
  // followed by canaries at 356 to 4095.
  for (std::size_t k = kFront + b.bytes; k < b.page_bytes; ++k)
    if (p[k] != kCanaryByte) return false;
  return true;
}

// The buffer holding device bytes [ptr, ptr + bytes); null when they are not inside one.
const Buffer* find(State& s, const void* ptr, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  // upper_bound gives the first buffer that starts after the address, so the one before it is the
  // only one that can hold it.
  auto it = s.buffers.upper_bound(address);
  if (it == s.buffers.begin()) return nullptr;
  --it;
  const std::size_t offset = address - it->first;
  // Comparing with the bytes left avoids a sum that could wrap. In a 100-byte buffer at offset 60,
  // 40 bytes fit and 41 do not. Offset 100 passes for zero bytes, so is_device also accepts the
  // end pointer.
  if (offset > it->second.bytes || bytes > it->second.bytes - offset) return nullptr;
  return &it->second;
}

bool is_device(State& s, const void* ptr) { return find(s, ptr, 0) != nullptr; }

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *count = s.device_count;
  return s.device_count > 0 ? cudaSuccess : fail(s, cudaErrorNoDevice);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (device < 0 || device >= s.device_count) return fail(s, cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof *prop);
  std::strcpy(prop->name, "CUDA stand-in on the CPU");
  prop->totalGlobalMem = std::size_t{512} << 20;
  prop->sharedMemPerBlock = kSharedLimit;
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = prop->maxGridSize[2] = 65535;
  prop->multiProcessorCount = s.multiprocessors;
  prop->major = 8;
  prop->minor = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return device >= 0 && device < s.device_count ? cudaSuccess : fail(s, cudaErrorInvalidDevice);
}

cudaError_t cudaDriverGetVersion(int* version) {
  *version = 13000;
  return cudaSuccess;
}
cudaError_t cudaRuntimeGetVersion(int* version) {
  *version = 13000;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (ptr == nullptr) return fail(s, cudaErrorInvalidValue);
  *ptr = nullptr;
  if (s.sticky != cudaSuccess) return fail(s, s.sticky);
  const std::size_t page = page_size();
  // The extra 1 keeps at least one canary byte behind the buffer. With 4096-byte pages, 3839 bytes
  // fit in one page with one canary left, while 3840 bytes take two pages.
  const std::size_t page_bytes = (kFront + bytes + 1 + page - 1) / page * page;
  const std::size_t span = page_bytes + 2 * page;
  // The whole span starts inaccessible. open() changes only the pages between the first and the
  // last, so those two stay guards.
  void* map = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return fail(s, cudaErrorMemoryAllocation);
  Buffer b{static_cast<char*>(map), span, static_cast<char*>(map) + page, page_bytes, bytes};
  open(b);
  std::memset(b.pages, kCanaryByte, kFront);
  std::memset(b.pages + kFront + bytes, kCanaryByte, page_bytes - kFront - bytes);
  close(b);
  char* device = b.pages + kFront;
  s.buffers.emplace(reinterpret_cast<std::uintptr_t>(device), b);
  *ptr = device;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (ptr == nullptr) return cudaSuccess;
  // Only the exact start of a buffer can be freed; a pointer into its middle is an invalid value.
  auto it = s.buffers.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.buffers.end()) return fail(s, cudaErrorInvalidValue);
  const Buffer b = it->second;
  open(b);
  // This is the last chance to see a damaged canary, since the pages are unmapped next. The memory
  // is released even when the call reports an error.
  const bool intact = canaries_intact(b);
  ::munmap(b.map, b.span);
  s.buffers.erase(it);
  if (!intact) s.sticky = cudaErrorIllegalAddress;
  return s.sticky != cudaSuccess ? fail(s, s.sticky) : cudaSuccess;
}

// Failures here are only returned, not recorded for cudaGetLastError. The size is rounded up to
// whole 4096-byte units, as aligned_alloc expects, plus one more, so a request for 0 bytes still
// gets 4096.
cudaError_t cudaMallocHost(void** ptr, std::size_t bytes) {
  if (ptr == nullptr) return cudaErrorInvalidValue;
  *ptr = std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096 + 4096);
  return *ptr != nullptr ? cudaSuccess : cudaErrorMemoryAllocation;
}
cudaError_t cudaFreeHost(void* ptr) {
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return fail(s, s.sticky);
  // A fill of zero bytes still needs a device pointer, unlike a copy of zero bytes, which succeeds
  // before its pointers are looked at.
  const Buffer* b = find(s, ptr, bytes);
  if (b == nullptr) return fail(s, cudaErrorInvalidValue);
  open(*b);
  std::memset(ptr, value, bytes);
  close(*b);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return fail(s, s.sticky);
  if (bytes == 0) return cudaSuccess;
  const Buffer* b = nullptr;
  switch (kind) {
    case cudaMemcpyHostToDevice:
      // The host side must not be a device pointer: its pages are closed, so memcpy would fault
      // instead of returning an error.
      if (is_device(s, src) || src == nullptr) return fail(s, cudaErrorInvalidValue);
      b = find(s, dst, bytes);
      break;
    case cudaMemcpyDeviceToHost:
      if (is_device(s, dst) || dst == nullptr) return fail(s, cudaErrorInvalidValue);
      b = find(s, src, bytes);
      break;
    default: return fail(s, cudaErrorInvalidValue);
  }
  if (b == nullptr) return fail(s, cudaErrorInvalidValue);
  open(*b);
  std::memcpy(dst, src, bytes);
  close(*b);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy(dst, src, bytes, kind);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  static char streams[64];
  // Handles are non-null addresses in a static array and repeat after 64 creations. Nothing here
  // reads through them.
  static std::atomic<unsigned> next{1};
  *stream = reinterpret_cast<cudaStream_t>(&streams[next++ % 64]);
  return cudaSuccess;
}
cudaError_t cudaStreamDestroy(cudaStream_t) { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }

cudaError_t cudaDeviceSynchronize() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sticky != cudaSuccess ? fail(s, s.sticky) : cudaSuccess;
}

cudaError_t cudaDeviceReset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Device pointers handed out earlier are dead after this. The launch count and the configured
  // device properties are kept.
  for (auto& [device, b] : s.buffers) ::munmap(b.map, b.span);
  s.buffers.clear();
  s.sticky = s.last = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A recorded error comes first, then the sticky one. Only the recorded error is cleared, so an
  // illegal address is returned again on each later call.
  const cudaError_t e = s.last != cudaSuccess ? s.last : s.sticky;
  s.last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last != cudaSuccess ? s.last : s.sticky;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

// Returns nothing: a refused launch leaves its error for cudaGetLastError and is not counted.
// Within a block, each thread runs to its end before the next starts.
void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t, const std::function<void()>& thread) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) {
    s.last = s.sticky;
    return;
  }
  // Widened before multiplying so the product does not wrap in 32 bits. The product has its own
  // limit: a block of 1024 x 1 x 2 respects each dimension but has 2048 threads and is refused.
  const unsigned long threads = static_cast<unsigned long>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535 ||
      threads == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64) {
    s.last = cudaErrorInvalidConfiguration;
    return;
  }
  if (shared_bytes > kSharedLimit) {
    s.last = cudaErrorInvalidValue;
    return;
  }
  ++s.launches;
  // The kernel's arguments are hidden inside the closure, so every buffer is opened, not just
  // those it uses.
  for (const auto& [device, b] : s.buffers) open(b);
  const unsigned long blocks = static_cast<unsigned long>(grid.x) * grid.y * grid.z;
  std::atomic<unsigned long> next{0};
  auto worker = [&] {
    // These variables are thread-local, so each worker must set its own copy.
    blockDim = block;
    gridDim = grid;
    // The atomic increment gives each block to exactly one worker, in no fixed order across
    // workers.
    for (unsigned long k; (k = next++) < blocks;) {
      // x varies fastest: in a 3 x 2 x 1 grid, block 4 is x = 4 % 3 = 1, y = 4 / 3 % 2 = 1, z = 0.
      blockIdx = uint3{static_cast<unsigned>(k % grid.x), static_cast<unsigned>(k / grid.x % grid.y),
                       static_cast<unsigned>(k / grid.x / grid.y)};
      for (unsigned z = 0; z < block.z; ++z)
        for (unsigned y = 0; y < block.y; ++y)
          for (unsigned x = 0; x < block.x; ++x) {
            threadIdx = uint3{x, y, z};
            thread();
          }
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: one block starts no extra thread,
  // two blocks start one.
  for (unsigned k = 1; k < kHostThreads && k < blocks; ++k) pool.emplace_back(worker);
  worker();
  // All workers must finish before the pages are checked and closed; they also use this function's
  // local variables.
  for (std::thread& t : pool) t.join();
  bool intact = true;
  for (const auto& [device, b] : s.buffers) {
    // After the first damaged buffer the remaining canaries are not read, but each buffer is still
    // closed.
    intact = intact && canaries_intact(b);
    close(b);
  }
  // The launch that did the damage reports it too, as cudaGetLastError falls back to the sticky
  // error.
  if (!intact) s.sticky = cudaErrorIllegalAddress;
}

unsigned long launches_run() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.launches;
}
void set_device_count(int count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // With 0, cudaGetDeviceCount returns cudaErrorNoDevice and every device index is invalid.
  s.device_count = count;
}
void set_multiprocessor_count(int count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.multiprocessors = count;
}

}  // namespace cuda_standin
