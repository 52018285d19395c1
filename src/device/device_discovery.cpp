// The run's current device, the error checkpoints and device discovery at start-up.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/run_exit.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"

namespace tw::device {
namespace {
// Holds the one device that the run computes on and turns device failures into a message and a
// RunExit exception. choose_device picks the device at start-up, trying CUDA first unless the host
// was asked for, and installs it through set_current. The overloads without a device argument then
// work on whatever current() returns. The pointer is shared by all threads and has no lock here,
// so the device has to be settled before other threads use it.
std::unique_ptr<Device> g_device;
std::unique_ptr<Device> (*g_cuda_factory)() = nullptr;

// Leaves by exception, so the callers' frames unwind; the message must be written before this
// call.
[[noreturn]] void device_failure() { throw RunExit{-1, kExitDeviceFailure}; }

// The host emulation's memory is host memory: its failures are not reported as a CUDA error.
const char* error_kind(Device& dev, Status status) {
  const bool host_memory = status == kErrorMemoryAllocation && dev.is_host();
  return host_memory ? "Host memory error" : "Cuda error";
}
}  // namespace

// Without an earlier set_current, the first call creates a host device, even when it comes from
// threadExit or a checkpoint.
Device& current() {
  if (!g_device) g_device = make_host_device(default_thread_count());
  return *g_device;
}

// The previous device is destroyed here, so references obtained from current() before the call
// dangle.
void set_current(std::unique_ptr<Device> device) { g_device = std::move(device); }
bool has_current() { return static_cast<bool>(g_device); }

unsigned default_thread_count() {
  // The standard lets hardware_concurrency return 0 when the number is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void checked(Device& dev, Status status, const char* module, int line) {
  // Launches may fail after they were queued: waiting here ties such a failure to this module and
  // line. A call that was itself refused is reported without waiting.
  if (status == kSuccess) status = dev.synchronize();
  if (status == kSuccess) return;
  dev.last_error();  // the failure is reported here; clear it
  char text[1024];
  std::snprintf(text, sizeof text, "%s in file '%s' in line %i : %s.", error_kind(dev, status), module, line,
                dev.error_string(status));
  say_to_stderr(text);
  device_failure();
}

void checkCUDAError(const char* text) { checkCUDAError(current(), text); }

void checkCUDAError(Device& dev, const char* text) {
  // Reads and clears the pending error without synchronizing: on the host device, a launch still
  // queued shows its failure only after a later waiting call.
  const Status status = dev.last_error();
  if (status == kSuccess) return;
  say_to_stderr(std::string(error_kind(dev, status)) + ": " + text + ": " + dev.error_string(status) + ".");
  device_failure();
}

void set_cuda_factory(std::unique_ptr<Device> (*factory)()) { g_cuda_factory = factory; }

Device& choose_device(Choice choice, unsigned threads) {
  if (choice != Choice::Host) {
    // A registered factory replaces the built-in backend; either may return null, which counts as
    // having no backend.
    std::unique_ptr<Device> cuda = g_cuda_factory != nullptr ? g_cuda_factory() : make_cuda_device();
    if (cuda) {
      int count = 0;
      const Status s = cuda->device_count(count);
      if (s == kSuccess && count > 0) {
        set_current(std::move(cuda));
        return current();
      }
      // A CUDA runtime that fails for another reason than having no device (an old driver, say)
      // is worth a word before the run goes on without it.
      if (choice == Choice::Auto && s == kErrorInsufficientDriver) {
        std::fprintf(stderr,
                     "CUDA device unusable (its driver is older than this build's CUDA runtime, which needs the "
                     "580 series or newer); running on the host emulation.\n");
        std::fflush(stderr);
        cuda->last_error();
      } else if (choice == Choice::Auto && s != kSuccess && s != kErrorNoDevice) {
        std::fprintf(stderr, "CUDA device unusable (%s); running on the host emulation.\n", cuda->error_string(s));
        std::fflush(stderr);
        cuda->last_error();
      }
      // With Choice::Auto, control falls through to the host device below, and the rejected device
      // is destroyed at the end of this block.
      if (choice == Choice::Cuda) {
        // Moves the device out of `cuda`, so the lines below must reach it through current().
        set_current(std::move(cuda));
        if (s == kSuccess) {
          std::fprintf(stderr, "Cuda error: No device: no CUDA-capable device is detected.\n");
          std::fflush(stderr);
          device_failure();
        }
        // The count's own status: a refusal of the backend's (an old driver) leaves no error pending.
        current().last_error();
        std::fprintf(stderr, "Cuda error: No device: %s.\n", current().error_string(s));
        std::fflush(stderr);
        device_failure();
      }
    } else if (choice == Choice::Cuda) {
      std::fprintf(stderr, "Cuda error: No device: this build has no CUDA backend.\n");
      std::fflush(stderr);
      device_failure();
    }
  }
  // A thread count of 0 becomes default_thread_count() inside make_host_device.
  set_current(make_host_device(threads));
  return current();
}

int cudaDevCount() { return cudaDevCount(current()); }

int cudaDevCount(Device& dev) {
  int count = 0;
  dev.device_count(count);
  // The status of device_count is dropped above, so a failure ends the run only if the backend
  // left it pending.
  checkCUDAError(dev, "No device");
  return count;
}

std::int64_t memory_budget(std::uint64_t total_memory) {
  // For 8 GiB: 8589934592 / 1024 * 1000 - 160000000 = 8228608000 bytes. Below about 164 MB the
  // unsigned subtraction wraps, and the cast yields a negative budget.
  const std::uint64_t budget = (total_memory / 1024u) * 1000u - 160000000u;
  return static_cast<std::int64_t>(budget);
}

void initCudaParameter(Parameters& parameters) { initCudaParameter(current(), parameters); }

void initCudaParameter(Device& dev, Parameters& parameters) {
  dev.select(parameters.gpu_id);
  Properties props;
  if (parameters.gpu_id < 0 || dev.properties(parameters.gpu_id, props) != kSuccess) {
    dev.last_error();
    say("Something is wrong with the graphics card");
    end_run(kExitError);
  }
  parameters.gpu_memory = memory_budget(props.total_memory);
  parameters.multiprocessor_count = props.multiprocessor_count;
  // 4^key_length, so length 12 gives 16777216. Length 15 (1073741824) is the largest whose count
  // fits the 32-bit field.
  parameters.key_count = static_cast<std::int32_t>(std::pow(4.0, static_cast<double>(parameters.key_length)));
}

void threadExit() { current().thread_exit(); }

void getDeviceProparties() {
  Device& dev = current();
  int count = 0;
  dev.device_count(count);
  std::printf("Total Device found: %d", count);
  if (count > 0) {
    Properties props;
    const Status s = dev.properties(0, props);
    if (s != kSuccess) std::printf("\n%s", dev.error_string(s));
  }
  // The text ends without a newline, so a line-buffered stdout would hold it back.
  std::fflush(stdout);
}

}  // namespace tw::device
