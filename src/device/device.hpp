#pragma once
// The device layer: the only way the stages reach an accelerator. Two backends implement it:
// the host emulation (device memory is host memory, launches run on a worker pool) and, when
// built, the CUDA runtime. Every operation returns a status, 0 on success.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/host_executor.hpp"
#include "config/parameters.hpp"

namespace tw::device {

using Status = int;

// Status codes of the host emulation (the CUDA backend returns the runtime's own codes).
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorInvalidValue = 1;
inline constexpr Status kErrorMemoryAllocation = 2;
inline constexpr Status kErrorInsufficientDriver = 35;  // the driver is older than the CUDA runtime
inline constexpr Status kErrorInvalidDevicePointer = 17;
inline constexpr Status kErrorNoDevice = 100;
inline constexpr Status kErrorInvalidDevice = 101;
inline constexpr Status kErrorNoKernelImage = 209;
inline constexpr Status kErrorIllegalAddress = 700;
inline constexpr Status kErrorLaunchFailure = 719;

struct Properties {
  std::string name;
  std::uint64_t total_memory = 0;  // bytes
  int multiprocessor_count = 0;
  std::string driver;  // driver and runtime versions (CUDA), or what runs the launches (host emulation)
};

// Launch geometry: a one-dimensional grid of `blocks` blocks of 256 threads; task t of the launch is
// 256 * block + thread, so a launch covers blocks * 256 tasks.
inline constexpr unsigned kThreadsPerBlock = 256;
struct LaunchConfig {
  unsigned blocks = 0;
  unsigned shared_bytes = 0;  // dynamic shared memory per block
  unsigned stream = 0;        // the queue it runs on (Device::streams); 0: the default one
  std::size_t tasks() const { return static_cast<std::size_t>(blocks) * kThreadsPerBlock; }
};

// Runs the work of one host launch on the worker threads.
using HostExecutor = tw::HostExecutor;

// The arguments of one launch: device pointers in the kernel's order, tagged with the kernel family
// whose argument struct they were packed from (kernels/kernel_args.hpp packs them; 0 for kernels
// outside that table, such as the tests' own).
inline constexpr unsigned kMaxKernelArgs = 10;
struct LaunchArgs {
  void* ptr[kMaxKernelArgs] = {};
  unsigned count = 0;
  unsigned family = 0;
};

// How the host emulation computes a launch: the instruction set of the kernels' fast versions and
// which of their paths it may take. A host device keeps its options for its lifetime and hands
// them to every launch (the kernels layer gives them their meaning: kernels/kernels.hpp).
enum class Isa { Portable, Avx2, Avx512 };
struct HostOptions {
  Isa isa = Isa::Avx512;      // the widest instruction set to use; a processor without it uses the next narrower one
  bool vector_paths = true;   // false: every task runs its per-task definition
  bool integer_path = true;   // 16-bit integer lanes where every reachable value is an exact integer
};

// Computes every task of a launch on the host (host emulation backend).
using HostKernelFn = void (*)(const LaunchConfig& config, void* const* args, HostExecutor& executor,
                              const HostOptions& options);
// Enqueues the launch on the CUDA backend, on the runtime stream `stream` (null: the default
// stream), and returns the launch status.
using CudaKernelFn = Status (*)(const LaunchConfig& config, void* const* args, void* stream);
// Whether the allocations behind a launch's arguments hold what its tasks touch: `args` are host
// views of the arguments, `available[i]` the bytes from argument i to the end of its allocation.
using ExtentsFn = bool (*)(const LaunchConfig& config, void* const* args, const std::size_t* available);

// One kernel as the device layer sees it.
struct Kernel {
  const char* name;
  unsigned family;    // the argument family it takes; a launch with arguments of another one is refused
  HostKernelFn host;  // null: no host implementation
  CudaKernelFn cuda;  // null when the kernel has no CUDA implementation or the backend is not built
  ExtentsFn extents;  // null: only the pointers themselves are checked
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const char* backend_name() const = 0;  // "host" or "cuda"
  // The host emulation: device memory is host memory, launches run on the host's threads.
  virtual bool is_host() const = 0;
  virtual bool needs_lock() const = 0;           // whether a run claims the device exclusively
  // Blocks a stage puts into one launch at most. The host emulation keeps launches at
  // host_launch_blocks of its worker threads: its lanes gain nothing from larger ones, and the slots
  // of a whole budget cost memory (and fresh pages) that more launches do not. Results never depend
  // on it.
  virtual unsigned max_launch_blocks() const = 0;
  virtual Status device_count(int& count) = 0;
  virtual Status properties(int device, Properties& out) = 0;
  virtual Status select(int device) = 0;
  virtual Status allocate(void** ptr, std::size_t bytes) = 0;
  virtual Status release(void* ptr) = 0;
  // Host memory for data moved to and from the device: page-locked on the CUDA backend (copies at
  // full bus speed, and the precondition of copies that overlap kernels), plain on the host.
  virtual Status allocate_host(void** ptr, std::size_t bytes) = 0;
  virtual Status release_host(void* ptr) = 0;
  virtual Status fill(void* ptr, int value, std::size_t bytes) = 0;
  virtual Status copy_to_device(void* dst, const void* src, std::size_t bytes) = 0;
  // Where the host may write and read the device bytes [ptr, ptr + bytes) of one allocation itself,
  // so that a stage fills a buffer in place instead of writing it to host memory and copying it:
  // the host emulation hands out its device memory; checking mode (whose handles the host cannot
  // dereference) and a device with memory of its own return null, and the stage keeps its host
  // buffer and the copy. The view is the device memory itself, with no copy to order it behind the
  // launches: the calling thread may write it only once the launches that read it have finished,
  // and read it only once those that write it have (a copy, fill or synchronize of its own waits
  // for them; a launch of another thread is never waited for).
  virtual void* host_view(void* ptr, std::size_t bytes) {
    (void)ptr;
    (void)bytes;
    return nullptr;
  }
  virtual Status copy_to_host(void* dst, const void* src, std::size_t bytes) = 0;
  // Queues a launch and returns at once. Copies, fills, releases and synchronize wait for every
  // launch queued before them; a failure of the launch itself is reported by the next of them.
  // On the host emulation each host thread has a queue of its own: these wait only for the
  // calling thread's launches, and its failures are reported to it alone.
  // A launch whose arguments are not of the kernel's family is refused (invalid argument).
  virtual Status launch(const Kernel& kernel, const LaunchConfig& config, const LaunchArgs& args) = 0;
  virtual Status synchronize() = 0;
  // Queues of their own besides the default one: streams 1 .. streams(). Copies and launches on one
  // stream run in order; those on different streams may overlap (a copy for one batch while the
  // kernel of another runs). The async copies return at once (host memory from allocate_host);
  // stream_synchronize waits for everything queued on its stream and reports its failures. A
  // backend without streams (0) runs them on its one queue, in order.
  virtual unsigned streams() const = 0;
  // Whether device memory is apart from host memory, so that every byte a stage sends crosses a bus
  // (CUDA): the stages then keep the read and reference batches on the device and cut the slots
  // there. The host emulation shares the host's memory and cuts them where the pre-filter does.
  virtual bool separate_memory() const { return false; }
  virtual Status copy_to_device_async(void* dst, const void* src, std::size_t bytes, unsigned stream) = 0;
  virtual Status copy_to_host_async(void* dst, const void* src, std::size_t bytes, unsigned stream) = 0;
  virtual Status stream_synchronize(unsigned stream) = 0;
  virtual Status last_error() = 0;  // the pending error (0 when none); reading it clears it
  virtual const char* error_string(Status status) = 0;
  virtual void thread_exit() = 0;
};

// Which backend a run uses.
enum class Choice { Auto, Host, Cuda };

// The host emulation. In checking mode (used by the tests) device memory is handed out as handles
// the host cannot dereference, every launch's arguments are checked against the allocations, and
// canaries around every allocation catch a kernel writing past its buffers. The one-argument form
// takes checking mode when the environment sets TW_DEVICE_CHECKS=1.
std::unique_ptr<Device> make_host_device(unsigned threads, bool checked, const HostOptions& options = {});
// Blocks of one host launch with `threads` worker threads: 32 a thread, 32 to 256.
constexpr unsigned host_launch_blocks(unsigned threads) {
  return threads >= 8 ? 256u : threads <= 1 ? 32u : 32u * threads;
}
std::unique_ptr<Device> make_host_device(unsigned threads);
std::unique_ptr<Device> make_cuda_device();  // null when the CUDA backend is not built
// Replaces the CUDA backend that choose_device takes (the tests' CPU stand-in of the runtime).
void set_cuda_factory(std::unique_ptr<Device> (*factory)());
bool cuda_backend_built();

// The device of the entry points whose forms carry none: checkCUDAError(text), cudaDevCount(),
// initCudaParameter(parameters), threadExit() and getDeviceProparties(). choose_device registers
// the run's device here; the mapper itself takes the device from the run context and does not read
// this. Until a device is registered it is a host emulation (what the unit tests run on).
Device& current();
void set_current(std::unique_ptr<Device> device);
bool has_current();

// Worker threads of the host emulation and of the run's host work when -t is not given: all
// hardware threads.
unsigned default_thread_count();

// ---- error checkpoints -------------------------------------------------------------------------

// Checks the status of a stage's device operation and synchronises; a failure prints
// "Cuda error in file '<module>' in line <line> : <text>." on standard error and ends the run with
// exit status 1. Memory the host emulation cannot allocate is reported as "Host memory error" with
// the text "out of host memory".
void checked(Device& dev, Status status, const char* module, int line);

// Named checkpoint on `dev`: nothing when no error is pending, otherwise prints
// "Cuda error: <text>: <runtime text>." on standard error and ends the run with exit status 1.
void checkCUDAError(Device& dev, const char* text);
void checkCUDAError(const char* text);  // on current()

// Module names used in the device error line.
inline constexpr const char* kStageModule = "tarnwick/cuda_sw/cuda_sw";
inline constexpr const char* kProcessingModule = "tarnwick/cuda_sw/cuda_sw_processing";

// ---- discovery ---------------------------------------------------------------------------------

// Picks the backend for `choice`, registers it as current() and returns it: Auto takes a CUDA
// device if one is present, else the host emulation (of `threads` workers, 0: all hardware
// threads); Cuda without a usable CUDA device ends the run through checkCUDAError.
Device& choose_device(Choice choice, unsigned threads);
// The device count of `dev`, checked at "No device"; the no-argument form asks current().
int cudaDevCount(Device& dev);
int cudaDevCount();
// Selects device gpu_id of `dev` and fills key_count, multiprocessor_count and gpu_memory; the
// one-argument form prepares current().
void initCudaParameter(Device& dev, Parameters& parameters);
void initCudaParameter(Parameters& parameters);
void threadExit();
void getDeviceProparties();

// Memory budget from a device's total memory: (total / 1024) * 1000 - 160,000,000.
std::int64_t memory_budget(std::uint64_t total_memory);

}  // namespace tw::device

// Wraps one device operation of a stage: TW_DEVICE(dev, kStageModule, dev.allocate(&p, n));
#define TW_DEVICE(dev, module, call) ::tw::device::checked((dev), (call), (module), __LINE__)
