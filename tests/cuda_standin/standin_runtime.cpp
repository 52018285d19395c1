// The CPU stand-in of the CUDA runtime (see cuda_runtime.h).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"

namespace cuda_standin {

// A stream: the device it was made on and its number (0 is the legacy default stream).
struct CUstream_st {
  // Compared with the caller's current device before a copy or launch is queued. Synchronising or
  // destroying the stream goes to this device's queue even when another device is current.
  int device;
  unsigned id;
};

// Each host thread of a launch has its own copies, so several blocks can run at once without
// seeing one another's indices. The worker in run_kernel sets them before each kernel call.
thread_local uint3 threadIdx{0, 0, 0};
thread_local uint3 blockIdx{0, 0, 0};
thread_local dim3 blockDim{1, 1, 1};
thread_local dim3 gridDim{1, 1, 1};

namespace {

// The pages start on a page boundary, so a buffer 256 bytes in keeps 256-byte alignment. A write
// just before the buffer lands in these bytes and is noticed; one further back meets the guard
// page.
constexpr std::size_t kFront = 256;  // canary bytes before a buffer; buffers are 256-byte aligned
constexpr unsigned char kCanaryByte = 0x5A;
// Both the size reported by cudaGetDeviceProperties and the limit run_grid enforces, so the two
// cannot drift apart.
constexpr std::size_t kSharedLimit = 48 * 1024;
// The thread that drains the queue is one of them, so a launch starts at most three more.
constexpr unsigned kHostThreads = 4;
constexpr int kMaxDevices = 16;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
  return size;
}

// One allocation: [guard page][pages: front canary, buffer, back canary][guard page].
struct Buffer {
  char* map;         // start of the mapping (the front guard page)
  std::size_t span;  // bytes of the mapping
  char* pages;       // first accessible-when-open page
  // A whole number of pages, since page protection can only be changed page by page.
  std::size_t page_bytes;
  // The requested size, not the rounded one. Range checks and the start of the back canary both
  // depend on it.
  std::size_t bytes;  // the buffer's own size
  int device;         // the device current when it was allocated
};

// One queued operation of a device: it runs with the state's lock held.
struct Op {
  unsigned stream;  // 0: the legacy default stream
  // An earlier operation may have raised the sticky error after this one was queued, so each one
  // tests for it again when it runs and then does nothing.
  std::function<void()> run;
};

struct DeviceState {
  // Only cudaDeviceReset clears it.
  cudaError_t sticky = cudaSuccess;  // an illegal address: every later call of the device fails
  std::vector<Op> pending;           // in the order they were issued
  Counts counts;
  std::map<std::string, unsigned long> kernels;  // launches queued per kernel name
};

// kKinds is the number of kinds and also stands for "no kind" in State::fail_kind.
enum Kind : unsigned { kLaunch, kCopy, kFill, kAlloc, kKinds };

struct State {
  // Recursive because a launch runs with the lock held, and its check calls device_bytes_after,
  // which locks again on the same thread. The extra host threads of a launch do not own the lock:
  // a kernel body calling a function that locks it from one of them would block while the launch
  // waits to join that thread.
  std::recursive_mutex mutex;
  // Ordered by start address, so that find_any can locate the buffer around a pointer into its
  // middle.
  std::map<std::uintptr_t, Buffer> buffers;          // by device pointer
  std::map<std::uintptr_t, std::size_t> page_locked;  // cudaMallocHost allocations, by address
  std::array<DeviceState, kMaxDevices> devices;
  int device_count = 1;
  int multiprocessors = 4;
  int driver_version = 13000;
  unsigned long launches = 0;
  // Starts at 1 because 0 means the default stream.
  unsigned next_stream = 1;
  // Held by pointer so that the handles given to callers stay valid when the vector grows or loses
  // an element.
  std::vector<std::unique_ptr<CUstream_st>> streams;  // the streams made and not destroyed
  // Seeded with a fixed number unless TW_STANDIN_SEED gives another, so a single-threaded run with
  // the same calls repeats the same order.
  std::mt19937 shuffle{20270103u};
  unsigned fail_kind = kKinds;  // none
  // Ordinals start at 1, so 0 matches no operation.
  unsigned long fail_at = 0;
  std::array<unsigned long, kKinds> seen{};
  std::string report;
};

// An unset or empty variable gives the fallback; text that does not start with a number gives 0.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

// Clears the old rule and the ordinals first, so an unset variable switches injection off. With
// "copy:3" the third copy to reach the injection test fails, and the ones after it go through. A
// rule without a colon or with an unknown kind leaves fail_kind at kKinds, which no operation
// matches.
void read_failure_injection(State& s) {
  s.fail_kind = kKinds;
  s.fail_at = 0;
  s.seen = {};
  const char* v = std::getenv("TW_STANDIN_FAIL");
  if (v == nullptr) return;
  const std::string rule(v);
  const std::size_t colon = rule.find(':');
  if (colon == std::string::npos) return;
  const std::string kind = rule.substr(0, colon);
  const char* names[kKinds] = {"launch", "copy", "fill", "alloc"};
  for (unsigned k = 0; k < kKinds; ++k)
    if (kind == names[k]) s.fail_kind = k;
  s.fail_at = std::strtoul(rule.c_str() + colon + 1, nullptr, 10);
}

void write_report();

State& state() {
  // Never destroyed: the report at exit and late calls from static destructors still find it.
  static State* s = [] {
    auto* st = new State;
    // The upper bound is the size of the devices array. 0 is allowed and acts as a machine without
    // a card.
    st->device_count = static_cast<int>(std::clamp(env_number("TW_STANDIN_DEVICES", 1), 0L, long{kMaxDevices}));
    st->driver_version = static_cast<int>(env_number("TW_STANDIN_DRIVER", 13000));
    st->shuffle.seed(static_cast<unsigned>(env_number("TW_STANDIN_SEED", 20270103)));
    read_failure_injection(*st);
    if (const char* r = std::getenv("TW_STANDIN_REPORT"); r != nullptr && *r != '\0') {
      st->report = r;
      std::atexit(write_report);
    }
    return st;
  }();
  return *s;
}

thread_local int t_device = 0;                  // the calling thread's current device
thread_local cudaError_t t_last = cudaSuccess;  // reported and cleared by cudaGetLastError
// Set by check_next_launch and taken by the next run_grid of the same thread, so launches queued
// by other threads cannot pick it up.
thread_local std::function<bool()> t_next_check;
// Needed because a drain can run work of a device other than the current one, for example in
// cudaFreeHost. device_bytes_after must then judge pointers by the launch's device. It is -1
// outside a launch's check.
thread_local int t_running_device = -1;  // the device whose launch this thread is running

using Lock = std::lock_guard<std::recursive_mutex>;

cudaError_t fail(cudaError_t e) {
  t_last = e;
  return e;
}

// The caller holds the state's lock while it uses the result.
DeviceState& current(State& s) { return s.devices[static_cast<std::size_t>(t_device)]; }

// Whether the next operation of `kind` is the one TW_STANDIN_FAIL names.
bool injected(State& s, Kind kind) { return s.fail_kind == kind && ++s.seen[kind] == s.fail_at; }

// Opens do not nest: one close shuts the pages however often they were opened. This works because
// copies, fills and launches run one at a time under the lock.
void open(const Buffer& b) { ::mprotect(b.pages, b.page_bytes, PROT_READ | PROT_WRITE); }
void close(const Buffer& b) { ::mprotect(b.pages, b.page_bytes, PROT_NONE); }

bool canaries_intact(const Buffer& b) {  // the buffer's pages are open
  const auto* p = reinterpret_cast<const unsigned char*>(b.pages);
  for (std::size_t k = 0; k < kFront; ++k)
    if (p[k] != kCanaryByte) return false;
  // With 4096-byte pages and a 100-byte buffer, bytes 0 to 255 are the front canary, 256 to 355
  // the buffer and 356 to 4095 the back canary.
  for (std::size_t k = kFront + b.bytes; k < b.page_bytes; ++k)
    if (p[k] != kCanaryByte) return false;
  return true;
}

// The buffer holding device bytes [ptr, ptr + bytes) on any device; null when they are not inside one.
const Buffer* find_any(State& s, const void* ptr, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  // upper_bound gives the first buffer that starts after the address, so the one before it is the
  // only one that can hold it.
  auto it = s.buffers.upper_bound(address);
  if (it == s.buffers.begin()) return nullptr;
  --it;
  const std::size_t offset = address - it->first;
  // Written as a subtraction so that a huge `bytes` cannot wrap around. In a 100-byte buffer at
  // offset 40, 60 bytes fit and 61 do not. A pointer to the very end is accepted for 0 bytes; the
  // canaries between buffers keep it from being the start of another.
  if (offset > it->second.bytes || bytes > it->second.bytes - offset) return nullptr;
  return &it->second;
}

// The same, on the calling thread's current device only.
const Buffer* find(State& s, const void* ptr, std::size_t bytes) {
  const Buffer* b = find_any(s, ptr, bytes);
  return b != nullptr && b->device == t_device ? b : nullptr;
}

// Looks on every device, so another device's pointer is not mistaken for host memory either.
bool is_device(State& s, const void* ptr) { return find_any(s, ptr, 0) != nullptr; }

// Whether host bytes [ptr, ptr + bytes) lie in one page-locked allocation.
bool is_page_locked(State& s, const void* ptr, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  auto it = s.page_locked.upper_bound(address);
  if (it == s.page_locked.begin()) return false;
  --it;
  const std::size_t offset = address - it->first;
  // A range that starts inside an allocation but runs past its requested size counts as pageable.
  return offset <= it->second && bytes <= it->second - offset;
}

// Runs the queued operations of `d`: all of them, or (all = false) those of `stream` with what they
// depend on: the operations before the last default-stream operation that precedes its last one.
// Ready operations (first of their stream, no earlier default-stream operation waiting; a
// default-stream one only once everything before it ran) are picked in a shuffled order.
void drain(State& s, DeviceState& d, bool all, unsigned stream) {
  // Called with the lock held. Callers ask for all = false only with a numbered stream: a
  // default-stream operation waits for everything before it, so that case goes through drain_all.
  std::vector<Op>& q = d.pending;
  const std::size_t n = q.size();
  std::vector<char> needed(n, all ? 1 : 0);
  if (!all) {
    // n stands for "not found", both here and for the barrier below.
    std::size_t last = n;
    for (std::size_t i = 0; i < n; ++i)
      if (q[i].stream == stream) last = i;
    if (last == n) return;
    std::size_t barrier = n;
    for (std::size_t i = 0; i < last; ++i)
      if (q[i].stream == 0) barrier = i;
    // With queued streams 1, 0, 2, 1, 2 and a wait on stream 1, `last` is 3 and `barrier` is 1.
    // Operations 0, 1 and 3 are needed, and both of stream 2 stay queued.
    for (std::size_t i = 0; i <= last; ++i) needed[i] = (barrier != n && i <= barrier) || q[i].stream == stream;
  }
  std::vector<char> done(n, 0);
  std::vector<std::size_t> ready;
  std::vector<unsigned> waiting_streams;
  for (;;) {
    ready.clear();
    waiting_streams.clear();
    // These describe the unfinished operations before position i, including those not needed in
    // this drain, so each pass rebuilds them from the front of the queue.
    bool earlier = false, earlier_default = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      const unsigned st = q[i].stream;
      const bool stream_waits = std::find(waiting_streams.begin(), waiting_streams.end(), st) != waiting_streams.end();
      // A numbered stream's operation waits for its own stream and for earlier default-stream
      // work; a default-stream one waits for every earlier operation.
      if (needed[i] && !stream_waits && (st == 0 ? !earlier : !earlier_default)) ready.push_back(i);
      earlier = true;
      if (st == 0) earlier_default = true;
      if (!stream_waits) waiting_streams.push_back(st);
    }
    if (ready.empty()) break;
    // Only one operation runs per pass. The scan is then repeated, so whatever it released joins
    // the next draw.
    const std::size_t pick = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(s.shuffle)];
    done[pick] = 1;
    // The operation may queue nothing, but it must not see itself as pending: move it out first.
    std::function<void()> run = std::move(q[pick].run);
    run();
  }
  // What was not needed keeps its order of issue, on which the next drain's ordering rules rest.
  std::vector<Op> rest;
  for (std::size_t i = 0; i < n; ++i)
    if (!done[i]) rest.push_back(std::move(q[i]));
  q = std::move(rest);
}

void drain_all(State& s, DeviceState& d) { drain(s, d, true, 0); }

// Fills fresh host or device bytes with the pattern: the first kFreshPatternBytes of them, so that the
// stages' budget-sized buffers (hundreds of megabytes of which a test touches a few) keep untouched
// zero pages beyond; a fault reading what it never wrote shows in the first tasks of a buffer.
constexpr std::size_t kFreshPatternBytes = std::size_t{8} << 20;
void fill_fresh(void* p, std::size_t bytes) { std::memset(p, kFreshByte, std::min(bytes, kFreshPatternBytes)); }

// Queues a copy of `bytes` between host and device memory of the current device.
cudaError_t queue_copy(State& s, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, unsigned stream,
                       bool wait) {
  // Checks the range, queues the copy, and drains only when the call has to return with the copy
  // done. The caller has already handled zero sizes and injected failures.
  DeviceState& d = current(s);
  if (d.sticky != cudaSuccess) return fail(d.sticky);
  const Buffer* b = nullptr;
  const void* host = nullptr;
  switch (kind) {
    case cudaMemcpyHostToDevice:
      // The host side must not be device memory, whose pages are closed to ordinary access.
      if (src == nullptr || is_device(s, src)) return fail(cudaErrorInvalidValue);
      b = find(s, dst, bytes);
      host = src;
      break;
    case cudaMemcpyDeviceToHost:
      if (dst == nullptr || is_device(s, dst)) return fail(cudaErrorInvalidValue);
      b = find(s, src, bytes);
      host = dst;
      break;
    default: return fail(cudaErrorInvalidValue);
  }
  if (b == nullptr) return fail(cudaErrorInvalidValue);
  ++d.counts.copies;
  // Captured by value, so the queued operation holds no pointer into the buffer map.
  const Buffer buffer = *b;
  DeviceState* dev = &d;
  // A waiting copy needs no staging, because it runs before the call returns and the source cannot
  // have been reused by then.
  if (kind == cudaMemcpyHostToDevice && !wait && !is_page_locked(s, host, bytes)) {
    // Pageable memory: the runtime stages the bytes before the call returns.
    auto staged = std::make_shared<std::vector<char>>(static_cast<const char*>(src), static_cast<const char*>(src) + bytes);
    d.pending.push_back(Op{stream, [dev, buffer, dst, staged] {
                             if (dev->sticky != cudaSuccess) return;
                             open(buffer);
                             std::memcpy(dst, staged->data(), staged->size());
                             close(buffer);
                           }});
  } else {
    d.pending.push_back(Op{stream, [dev, buffer, dst, src, bytes] {
                             if (dev->sticky != cudaSuccess) return;
                             open(buffer);
                             std::memcpy(dst, src, bytes);
                             close(buffer);
                           }});
  }
  // Synchronous copies, and copies into pageable memory, return once done.
  if (wait || (kind == cudaMemcpyDeviceToHost && !is_page_locked(s, host, bytes))) {
    // A default-stream copy comes after everything queued on the device, so all of it has to run.
    if (stream == 0) drain_all(s, d);
    else drain(s, d, false, stream);
    // The error may come from an earlier launch that ran only now; the copy itself was then
    // skipped.
    if (d.sticky != cudaSuccess) return fail(d.sticky);
  }
  return cudaSuccess;
}

// The stream number of `stream` for the current device; false when it belongs to another device.
bool stream_number(cudaStream_t stream, unsigned& id) {
  id = 0;
  if (stream == nullptr) return true;
  if (stream->device != t_device) return false;
  id = stream->id;
  return true;
}

// Runs on the thread that drains the queue, with the lock held throughout.
void run_kernel(State& s, int device, dim3 grid, dim3 block, const std::function<bool()>& check,
                const std::function<void()>& thread) {
  DeviceState& d = s.devices[static_cast<std::size_t>(device)];
  if (d.sticky != cudaSuccess) return;
  // Counts launches that reach this point, including one its check then refuses, but not those
  // skipped for a sticky error.
  ++s.launches;
  // Opens all buffers of the device, not only the launch's arguments. Those of other devices stay
  // closed, so touching one faults.
  for (const auto& [ptr, b] : s.buffers)
    if (b.device == device) open(b);
  t_running_device = device;
  const bool covered = !check || check();
  t_running_device = -1;
  if (!covered) {
    std::fprintf(stderr, "CUDA stand-in: a launch reads or writes past the allocations of its arguments\n");
    d.sticky = cudaErrorIllegalAddress;
  } else {
    const unsigned long blocks = static_cast<unsigned long>(grid.x) * grid.y * grid.z;
    std::atomic<unsigned long> next{0};
    auto worker = [&] {
      blockDim = block;
      gridDim = grid;
      // Each host thread claims the next block number, so every block runs exactly once, in no
      // fixed order between threads.
      for (unsigned long k; (k = next++) < blocks;) {
        // Turns the block number into coordinates with x running fastest. In a 3 x 2 x 2 grid,
        // block 7 gives x = 1, y = 0, z = 1.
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
    // A launch of two blocks starts one extra thread, and a single block runs on the calling
    // thread alone.
    for (unsigned k = 1; k < kHostThreads && k < blocks; ++k) pool.emplace_back(worker);
    worker();
    // Must come before the canaries are read and the pages closed; the workers also use this
    // function's locals by reference.
    for (std::thread& t : pool) t.join();
  }
  bool intact = true;
  for (const auto& [ptr, b] : s.buffers) {
    if (b.device != device) continue;
    // A broken canary does not end the loop, because every buffer of the device still has to be
    // closed.
    intact = intact && canaries_intact(b);
    close(b);
  }
  if (!intact) d.sticky = cudaErrorIllegalAddress;
}

void write_report() {
  State& s = state();
  Lock lock(s.mutex);
  std::FILE* f = std::fopen(s.report.c_str(), "w");
  if (f == nullptr) return;
  for (int k = 0; k < s.device_count; ++k) {
    const Counts& c = s.devices[static_cast<std::size_t>(k)].counts;
    std::fprintf(f, "device %d: allocations %lu releases %lu copies %lu fills %lu launches %lu synchronizations %lu streams %lu\n",
                 k, c.allocations, c.releases, c.copies, c.fills, c.launches, c.synchronizations, c.streams);
    std::fprintf(f, "kernels %d:", k);
    for (const auto& [name, n] : s.devices[static_cast<std::size_t>(k)].kernels) std::fprintf(f, " %s %lu", name.c_str(), n);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  State& s = state();
  Lock lock(s.mutex);
  *count = s.device_count;
  // With no devices the caller gets both a count of 0 and an error.
  return s.device_count > 0 ? cudaSuccess : fail(cudaErrorNoDevice);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  State& s = state();
  Lock lock(s.mutex);
  if (device < 0 || device >= s.device_count) return fail(cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof *prop);
  std::strcpy(prop->name, "CUDA stand-in on the CPU");
  prop->totalGlobalMem = std::size_t{512} << 20;
  prop->sharedMemPerBlock = kSharedLimit;
  // This and the thread and grid limits below are written out again in run_grid; change both
  // together.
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
  Lock lock(s.mutex);
  if (device < 0 || device >= s.device_count) return fail(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  State& s = state();
  Lock lock(s.mutex);
  *version = s.driver_version;
  return cudaSuccess;
}
cudaError_t cudaRuntimeGetVersion(int* version) {
  *version = 13000;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
  State& s = state();
  Lock lock(s.mutex);
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  DeviceState& d = current(s);
  if (d.sticky != cudaSuccess) return fail(d.sticky);
  // An injected failure comes before the count, so it does not appear as an allocation in the
  // report.
  if (injected(s, kAlloc)) return fail(cudaErrorMemoryAllocation);
  ++d.counts.allocations;
  const std::size_t page = page_size();
  // The extra 1 guarantees at least one canary byte behind the buffer. With 4096-byte pages, 3840
  // bytes plus the 256 in front fill a page exactly, so a second page is added.
  const std::size_t page_bytes = (kFront + bytes + 1 + page - 1) / page * page;
  const std::size_t span = page_bytes + 2 * page;
  // The whole span starts inaccessible, and only the middle pages are ever opened, which leaves
  // the first and last page as guards.
  void* map = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
  Buffer b{static_cast<char*>(map), span, static_cast<char*>(map) + page, page_bytes, bytes, t_device};
  open(b);
  std::memset(b.pages, kCanaryByte, kFront);
  fill_fresh(b.pages + kFront, bytes);
  std::memset(b.pages + kFront + bytes, kCanaryByte, page_bytes - kFront - bytes);
  close(b);
  char* device = b.pages + kFront;
  s.buffers.emplace(reinterpret_cast<std::uintptr_t>(device), b);
  *ptr = device;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  State& s = state();
  Lock lock(s.mutex);
  if (ptr == nullptr) return cudaSuccess;
  DeviceState& d = current(s);
  // Only the exact pointer cudaMalloc returned is accepted, not one into the buffer.
  auto it = s.buffers.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.buffers.end() || it->second.device != t_device) return fail(cudaErrorInvalidValue);
  ++d.counts.releases;
  // Must precede the unmapping, since queued operations still hold the address.
  drain_all(s, d);  // cudaFree waits for the device's work
  const Buffer b = it->second;
  open(b);
  const bool intact = canaries_intact(b);
  ::munmap(b.map, b.span);
  s.buffers.erase(it);
  if (!intact) d.sticky = cudaErrorIllegalAddress;
  // The memory is gone even when an error is returned, so the caller must not free it again.
  return d.sticky != cudaSuccess ? fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, std::size_t bytes) {
  State& s = state();
  Lock lock(s.mutex);
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  // Shares the "alloc" ordinal with cudaMalloc.
  if (injected(s, kAlloc)) return fail(cudaErrorMemoryAllocation);
  ++current(s).counts.allocations;
  // aligned_alloc takes a multiple of the alignment, and one more page follows the rounded size:
  // 5000 bytes become 8192 + 4096 = 12288.
  const std::size_t rounded = (bytes + 4095) / 4096 * 4096 + 4096;
  *ptr = std::aligned_alloc(4096, rounded);
  if (*ptr == nullptr) return fail(cudaErrorMemoryAllocation);
  fill_fresh(*ptr, rounded);
  // Records the requested size, not the rounded one, so is_page_locked does not accept the
  // padding.
  s.page_locked.emplace(reinterpret_cast<std::uintptr_t>(*ptr), bytes);
  return cudaSuccess;
}
cudaError_t cudaFreeHost(void* ptr) {
  State& s = state();
  Lock lock(s.mutex);
  if (ptr == nullptr) return cudaSuccess;
  auto it = s.page_locked.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.page_locked.end()) return fail(cudaErrorInvalidValue);
  // Like cudaFree, it waits for the device's work (a queued copy may still read or write the bytes).
  for (int k = 0; k < s.device_count; ++k) drain_all(s, s.devices[static_cast<std::size_t>(k)]);
  s.page_locked.erase(it);
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes) {
  State& s = state();
  Lock lock(s.mutex);
  DeviceState& d = current(s);
  if (d.sticky != cudaSuccess) return fail(d.sticky);
  const Buffer* b = find(s, ptr, bytes);
  if (b == nullptr) return fail(cudaErrorInvalidValue);
  // Comes after the checks, so a refused fill does not use up an ordinal.
  if (injected(s, kFill)) return fail(cudaErrorInvalidValue);
  ++d.counts.fills;
  // Asynchronous on the legacy default stream, as the runtime's.
  const Buffer buffer = *b;
  DeviceState* dev = &d;
  d.pending.push_back(Op{0, [dev, buffer, ptr, value, bytes] {
                           if (dev->sticky != cudaSuccess) return;
                           open(buffer);
                           std::memset(ptr, value, bytes);
                           close(buffer);
                         }});
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  State& s = state();
  Lock lock(s.mutex);
  if (current(s).sticky != cudaSuccess) return fail(current(s).sticky);
  if (bytes == 0) return cudaSuccess;
  // Comes before the pointers are checked, so an invalid copy does use up an ordinal, while a copy
  // of 0 bytes does not.
  if (injected(s, kCopy)) return fail(cudaErrorInvalidValue);
  return queue_copy(s, dst, src, bytes, kind, 0, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
  State& s = state();
  Lock lock(s.mutex);
  if (current(s).sticky != cudaSuccess) return fail(current(s).sticky);
  unsigned id = 0;
  if (!stream_number(stream, id)) return fail(cudaErrorInvalidResourceHandle);
  if (bytes == 0) return cudaSuccess;
  if (injected(s, kCopy)) return fail(cudaErrorInvalidValue);
  return queue_copy(s, dst, src, bytes, kind, id, false);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  State& s = state();
  Lock lock(s.mutex);
  if (stream == nullptr) return fail(cudaErrorInvalidValue);
  ++current(s).counts.streams;
  s.streams.push_back(std::make_unique<CUstream_st>(CUstream_st{t_device, s.next_stream++}));
  *stream = s.streams.back().get();
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  State& s = state();
  Lock lock(s.mutex);
  if (stream == nullptr) return fail(cudaErrorInvalidResourceHandle);
  // Work queued on it still runs.
  auto it = std::find_if(s.streams.begin(), s.streams.end(), [&](const auto& p) { return p.get() == stream; });
  if (it == s.streams.end()) return fail(cudaErrorInvalidResourceHandle);
  // Uses the stream's own device, which need not be the current one. Afterwards no queued
  // operation carries this stream's number.
  drain(s, s.devices[static_cast<std::size_t>(stream->device)], false, stream->id);
  s.streams.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  State& s = state();
  Lock lock(s.mutex);
  // A null stream means the default stream of the calling thread's current device.
  DeviceState& d = stream == nullptr ? current(s) : s.devices[static_cast<std::size_t>(stream->device)];
  ++d.counts.synchronizations;
  if (stream == nullptr) drain_all(s, d);
  else drain(s, d, false, stream->id);
  return d.sticky != cudaSuccess ? fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  State& s = state();
  Lock lock(s.mutex);
  DeviceState& d = current(s);
  ++d.counts.synchronizations;
  drain_all(s, d);
  return d.sticky != cudaSuccess ? fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaDeviceReset() {
  State& s = state();
  Lock lock(s.mutex);
  DeviceState& d = current(s);
  // Dropped without running, and before the unmapping, because these operations point into the
  // memory released below. Streams and page-locked memory survive the reset.
  d.pending.clear();  // the reset ends the device's work with everything else
  for (auto it = s.buffers.begin(); it != s.buffers.end();) {
    if (it->second.device == t_device) {
      ::munmap(it->second.map, it->second.span);
      it = s.buffers.erase(it);
    } else {
      ++it;
    }
  }
  d.sticky = cudaSuccess;
  t_last = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  State& s = state();
  Lock lock(s.mutex);
  // The thread's own error comes first. The sticky error is not cleared by reading, so it comes
  // back on every later call until the device is reset.
  const cudaError_t e = t_last != cudaSuccess ? t_last : current(s).sticky;
  t_last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  State& s = state();
  Lock lock(s.mutex);
  return t_last != cudaSuccess ? t_last : current(s).sticky;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream, std::function<void()> thread) {
  State& s = state();
  Lock lock(s.mutex);
  // Taken before any test, so that a refused launch does not leave its check behind for the next
  // one.
  std::function<bool()> check = std::move(t_next_check);
  // A moved-from std::function has no specified content, hence the explicit clearing.
  t_next_check = nullptr;
  DeviceState& d = current(s);
  if (d.sticky != cudaSuccess) {
    // The function returns nothing, so each refusal is left in t_last for the caller to fetch with
    // cudaGetLastError.
    t_last = d.sticky;
    return;
  }
  unsigned id = 0;
  if (!stream_number(stream, id)) {
    t_last = cudaErrorInvalidResourceHandle;
    return;
  }
  // The product has a limit of its own: a block of 64 x 32 keeps within each dimension but has
  // 2048 threads and is refused.
  const unsigned long threads = static_cast<unsigned long>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535 ||
      threads == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64) {
    t_last = cudaErrorInvalidConfiguration;
    return;
  }
  if (shared_bytes > kSharedLimit) {
    t_last = cudaErrorInvalidValue;
    return;
  }
  // Only launches that passed the checks above advance the "launch" ordinal.
  if (injected(s, kLaunch)) {
    t_last = cudaErrorLaunchOutOfResources;
    return;
  }
  ++d.counts.launches;
  State* st = &s;
  // Stored with the operation, because the thread that later drains the queue may have another
  // device current.
  const int device = t_device;
  d.pending.push_back(Op{id, [st, device, grid, block, check = std::move(check), thread = std::move(thread)] {
                           run_kernel(*st, device, grid, block, check, thread);
                         }});
}

// Needs no lock, since the check belongs to the calling thread. Passing nullptr removes one that
// was not used.
void check_next_launch(std::function<bool()> check) { t_next_check = std::move(check); }

void note_kernel(const char* name) {
  State& s = state();
  Lock lock(s.mutex);
  // Counted on the call itself, so a launch refused afterwards is still in this number.
  ++current(s).kernels[name];
}

bool device_bytes_after(const void* ptr, std::size_t* bytes) {
  State& s = state();
  Lock lock(s.mutex);
  const Buffer* b = find_any(s, ptr, 0);
  // While a launch's check runs, the launch's device counts, not the current device of the thread
  // that happens to drain.
  if (b == nullptr || b->device != (t_running_device >= 0 ? t_running_device : t_device)) return false;
  *bytes = b->bytes - (reinterpret_cast<std::uintptr_t>(ptr) - reinterpret_cast<std::uintptr_t>(b->pages + kFront));
  return true;
}

Counts counts(int device) {
  State& s = state();
  Lock lock(s.mutex);
  return device >= 0 && device < kMaxDevices ? s.devices[static_cast<std::size_t>(device)].counts : Counts{};
}

unsigned long launches_run() {
  State& s = state();
  Lock lock(s.mutex);
  // Launches still waiting in a queue are not included; synchronise first to count them.
  return s.launches;
}
void set_device_count(int count) {
  State& s = state();
  Lock lock(s.mutex);
  // Kept within the devices array. Devices beyond a lowered count keep their state but can no
  // longer be selected.
  s.device_count = std::clamp(count, 0, kMaxDevices);
}
void set_multiprocessor_count(int count) {
  State& s = state();
  Lock lock(s.mutex);
  s.multiprocessors = count;
}
void set_driver_version(int version) {
  State& s = state();
  Lock lock(s.mutex);
  s.driver_version = version;
}
void reset_failure_injection() {
  State& s = state();
  Lock lock(s.mutex);
  // Lets a test change the variable within the process and count again from 1.
  read_failure_injection(s);
}

}  // namespace cuda_standin
