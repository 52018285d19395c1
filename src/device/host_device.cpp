// Host emulation backend: one device whose memory is host memory. Every host thread that uses the
// device has a launch queue of its own (a per-thread default stream): its launches run in order on
// the worker pool, taken by a few runner threads, while the queues of other threads run beside
// them. A thread's copies, fills, allocations, releases and synchronize wait only for its own
// queue, so the driver's mapping lanes never wait for each other's kernels here.
//
// Errors are per thread as well: a refused operation and a failed launch are reported to the
// thread that issued them (its next waiting operation returns the failure, its last_error reads
// it); other threads see nothing of them. In checking mode the canaries are the device's: a kernel
// that wrote past its buffers is reported to every queue whose launch or release finds them broken.
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/core_budget.hpp"
#include "config/usable_memory.hpp"
#include "device/checked_memory.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"

namespace tw::device {
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kLargeBlock = 2u << 20;  // blocks from this size on are page-aligned and kept

std::size_t rounded_size(std::size_t bytes) {
  const std::size_t step = bytes >= kLargeBlock ? kLargeBlock : kAlignment;
  const std::size_t n = std::max<std::size_t>(bytes, 1);
  return n > SIZE_MAX - step ? 0 : (n + step - 1) / step * step;
}

// The host emulation's device memory is the memory this process may use.
std::uint64_t physical_memory() {
  const std::uint64_t usable = usable_memory();
  return usable == ~std::uint64_t{0} ? 0 : usable;
}

class HostDevice final : public Device {
 public:
  HostDevice(unsigned threads, bool checked, const HostOptions& options)
      : pool_(threads, "tw-kernel"), options_(options), checked_(checked ? std::make_unique<CheckedMemory>() : nullptr) {}

  // Runs every queued launch of every thread first.
  ~HostDevice() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    queued_.notify_all();
    for (auto& runner : runners_) runner.join();
    for (auto& [address, size] : allocations_) std::free(reinterpret_cast<void*>(address));
    for (auto& [size, p] : cache_) std::free(p);
  }

  const char* backend_name() const override { return "host"; }
  bool is_host() const override { return true; }
  bool needs_lock() const override { return false; }
  // 32 blocks (8,192 tasks) per worker thread, at most 256 (65,536 tasks): a launch keeps every
  // worker busy while one thread needs no more slots than a few launches of its own.
  unsigned max_launch_blocks() const override { return host_launch_blocks(pool_.thread_count()); }

  Status device_count(int& count) override {
    count = 1;
    return kSuccess;
  }

  Status properties(int device, Properties& out) override {
    if (device != 0) return record(kErrorInvalidDevice);
    out.name = "host emulation";
    out.total_memory = physical_memory();
    out.multiprocessor_count = static_cast<int>(pool_.thread_count());
    out.driver = std::to_string(pool_.thread_count()) + " worker threads";
    return kSuccess;
  }

  Status select(int device) override { return device == 0 ? kSuccess : record(kErrorInvalidDevice); }

  Status allocate(void** ptr, std::size_t bytes) override {
    if (ptr == nullptr) return record(kErrorInvalidValue);
    *ptr = nullptr;
    if (Status s = drain(); s != kSuccess) return s;
    if (checked_) {
      *ptr = checked_->allocate(bytes);
      return *ptr != nullptr ? kSuccess : record(kErrorMemoryAllocation);
    }
    const std::size_t rounded = rounded_size(bytes);
    if (rounded == 0) return record(kErrorMemoryAllocation);
    std::lock_guard<std::mutex> lock(alloc_mutex_);
    void* p = nullptr;
    // Stages allocate the same buffer sizes call after call: a kept block of the same size is
    // handed out again, already mapped, instead of faulting in fresh pages.
    if (auto it = cache_.find(rounded); it != cache_.end()) {
      p = it->second;
      cache_.erase(it);
      cached_bytes_ -= rounded;
    } else {
      p = std::aligned_alloc(rounded >= kLargeBlock ? kLargeBlock : kAlignment, rounded);
      if (p == nullptr) return record(kErrorMemoryAllocation);
    }
    allocations_[reinterpret_cast<std::uintptr_t>(p)] = bytes;
    *ptr = p;
    return kSuccess;
  }

  Status release(void* ptr) override {
    if (Status s = drain(); s != kSuccess) return s;
    if (ptr == nullptr) return kSuccess;
    if (checked_) {
      if (!checked_->canaries_intact()) return record(kErrorIllegalAddress);
      std::size_t size = 0;
      if (const char* p = checked_->host(ptr, 0, &size); p != nullptr && !apart_from_other_queues("release", p, size))
        return record(kErrorInvalidValue);
      return checked_->release(ptr) ? kSuccess : record(kErrorInvalidDevicePointer);
    }
    std::lock_guard<std::mutex> lock(alloc_mutex_);
    auto it = allocations_.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == allocations_.end()) return record(kErrorInvalidDevicePointer);
    const std::size_t rounded = rounded_size(it->second);
    allocations_.erase(it);
    if (rounded >= kLargeBlock && cached_bytes_ + rounded <= cache_limit_) {
      cache_.emplace(rounded, ptr);
      cached_bytes_ += rounded;
    } else {
      std::free(ptr);
    }
    return kSuccess;
  }

  // Large host buffers are aligned to 2 MB, so that they can be backed by huge pages.
  Status allocate_host(void** ptr, std::size_t bytes) override {
    if (ptr == nullptr) return record(kErrorInvalidValue);
    const std::size_t rounded = rounded_size(bytes);
    *ptr = rounded == 0 ? nullptr : std::aligned_alloc(rounded >= kLargeBlock ? kLargeBlock : kAlignment, rounded);
    return *ptr != nullptr ? kSuccess : record(kErrorMemoryAllocation);
  }
  Status release_host(void* ptr) override {
    std::free(ptr);
    return kSuccess;
  }

  Status fill(void* ptr, int value, std::size_t bytes) override {
    if (Status s = drain(); s != kSuccess) return s;
    char* p = device_bytes(ptr, bytes);
    if (p == nullptr && !(ptr == nullptr && bytes == 0)) return record(kErrorInvalidValue);
    if (!apart_from_other_queues("fill", p, bytes)) return record(kErrorInvalidValue);
    if (bytes != 0) std::memset(p, value, bytes);
    return kSuccess;
  }

  Status copy_to_device(void* dst, const void* src, std::size_t bytes) override {
    if (Status s = drain(); s != kSuccess) return s;
    char* d = device_bytes(dst, bytes);
    if ((d == nullptr && !(dst == nullptr && bytes == 0)) || (src == nullptr && bytes != 0))
      return record(kErrorInvalidValue);
    if (!apart_from_other_queues("copy to the device", d, bytes)) return record(kErrorInvalidValue);
    if (bytes != 0) std::memcpy(d, src, bytes);
    return kSuccess;
  }

  void* host_view(void* ptr, std::size_t bytes) override {
    if (checked_ || ptr == nullptr || !in_device_memory(ptr, bytes)) return nullptr;
    return ptr;
  }

  Status copy_to_host(void* dst, const void* src, std::size_t bytes) override {
    if (Status s = drain(); s != kSuccess) return s;
    const char* s = device_bytes(src, bytes);
    if ((s == nullptr && !(src == nullptr && bytes == 0)) || (dst == nullptr && bytes != 0))
      return record(kErrorInvalidValue);
    if (!apart_from_other_queues("copy to the host", s, bytes)) return record(kErrorInvalidValue);
    if (bytes != 0) std::memcpy(dst, s, bytes);
    return kSuccess;
  }

  Status launch(const Kernel& kernel, const LaunchConfig& config, const LaunchArgs& args) override {
    if (kernel.host == nullptr) return record(kErrorNoKernelImage);
    if (config.blocks == 0 || args.family != kernel.family || args.count > kMaxKernelArgs)
      return record(kErrorInvalidValue);
    Pending job{&kernel, config, args, {}};
    if (checked_ && !translate(kernel, config, job.args, job.extent)) return record(kErrorInvalidValue);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::thread::id id = std::this_thread::get_id();
      Queue& q = queues_[id];
      q.jobs.push_back(job);
      if (!q.running && q.jobs.size() == 1) {
        ready_.push_back(id);
        // A queue with work waits for no other queue while runners can still be added.
        if (ready_.size() > idle_runners_ && runners_.size() < kMaxRunners)
          runners_.emplace_back([this] {
            name_this_thread("tw-launch");
            run_queues();
          });
      }
    }
    queued_.notify_one();
    return kSuccess;
  }

  Status synchronize() override { return drain(); }
  // One queue per thread: every stream of a thread is its default one, in order.
  unsigned streams() const override { return 0; }
  Status copy_to_device_async(void* dst, const void* src, std::size_t bytes, unsigned) override {
    return copy_to_device(dst, src, bytes);
  }
  Status copy_to_host_async(void* dst, const void* src, std::size_t bytes, unsigned) override {
    return copy_to_host(dst, src, bytes);
  }
  Status stream_synchronize(unsigned) override { return drain(); }

  Status last_error() override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(std::this_thread::get_id());
    if (it == queues_.end()) return kSuccess;
    const Status s = it->second.pending_error;
    it->second.pending_error = kSuccess;
    forget_if_unused(it);
    return s;
  }

  const char* error_string(Status status) override {
    switch (status) {
      case kSuccess: return "no error";
      case kErrorInvalidValue: return "invalid argument";
      case kErrorMemoryAllocation: return "out of host memory";
      case kErrorInvalidDevicePointer: return "invalid device pointer";
      case kErrorNoDevice: return "no CUDA-capable device is detected";
      case kErrorInvalidDevice: return "invalid device ordinal";
      case kErrorNoKernelImage: return "no kernel image is available for execution on the device";
      case kErrorLaunchFailure: return "unspecified launch failure";
      case kErrorIllegalAddress: return "an illegal memory access was encountered";
      default: return "unrecognized error code";
    }
  }

  void thread_exit() override { drain(); }

 private:
  struct Pending {
    const Kernel* kernel;
    LaunchConfig config;
    LaunchArgs args;
    std::size_t extent[kMaxKernelArgs];  // checking mode: bytes from each argument to its allocation's end
  };

  // The launch queue and error state of one host thread. It exists while it holds something: a
  // thread that has drained its queue and read its errors leaves no trace.
  struct Queue {
    std::deque<Pending> jobs;        // launched, not yet started
    bool running = false;            // a runner computes `current`, its launch taken last
    Pending current{};
    Status failure = kSuccess;       // the first failed launch since the thread last waited
    Status pending_error = kSuccess;  // what last_error reports to the thread
    bool idle() const { return jobs.empty() && !running; }
  };
  using Queues = std::unordered_map<std::thread::id, Queue>;

  // Runner threads at most: one per queue with work, up to the lanes and helpers a run has.
  static constexpr std::size_t kMaxRunners = 8;

  Status record(Status s) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[std::this_thread::get_id()].pending_error = s;
    return s;
  }

  // With mutex_ held.
  void forget_if_unused(Queues::iterator it) {
    const Queue& q = it->second;
    if (q.idle() && q.failure == kSuccess && q.pending_error == kSuccess) queues_.erase(it);
  }

  // Waits until every launch of the calling thread has run; returns (and keeps pending) the first
  // of them that failed.
  Status drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id id = std::this_thread::get_id();
    // Looked up again on every wake-up: a runner forgets a queue that it leaves idle and clean.
    wait_without_core(idle_, lock, [&] {
      auto it = queues_.find(id);
      return it == queues_.end() || it->second.idle();
    });
    auto it = queues_.find(id);
    if (it == queues_.end()) return kSuccess;
    Queue& q = it->second;
    if (q.failure != kSuccess) {
      const Status s = q.failure;
      q.failure = kSuccess;
      q.pending_error = s;
      return s;
    }
    forget_if_unused(it);
    return kSuccess;
  }

  // Host address of device bytes [ptr, ptr + bytes) inside one allocation; null otherwise.
  char* device_bytes(const void* ptr, std::size_t bytes) {
    if (checked_) return checked_->host(ptr, bytes);
    return in_device_memory(ptr, bytes) ? static_cast<char*>(const_cast<void*>(ptr)) : nullptr;
  }

  // Checking mode: replaces the handles of a launch by the host addresses of their contents, and
  // refuses a launch whose arguments are not device memory or whose allocations are too short for
  // what its tasks touch.
  bool translate(const Kernel& kernel, const LaunchConfig& config, LaunchArgs& args,
                 std::size_t (&available)[kMaxKernelArgs]) {
    for (unsigned i = 0; i < args.count; ++i) {
      if (args.ptr[i] == nullptr) continue;
      args.ptr[i] = checked_->host(args.ptr[i], 0, &available[i]);
      if (args.ptr[i] == nullptr) {
        std::fprintf(stderr, "checked device: argument %u of %s is not device memory\n", i, kernel.name);
        return false;
      }
    }
    if (kernel.extents != nullptr && !kernel.extents(config, args.ptr, available)) {
      std::fprintf(stderr, "checked device: the allocations behind the arguments of %s (%u blocks) are too short\n",
                   kernel.name, config.blocks);
      return false;
    }
    return true;
  }

  // Checking mode: whether the device bytes [p, p + bytes) at host address p lie outside every
  // allocation that a launch of another thread, queued or running, was given from its argument on.
  // A thread waits only for its own launches, so memory another thread's kernel still uses must
  // not be copied, filled or released; this catches a stage that hands a launch's results to
  // another thread before waiting for them.
  bool apart_from_other_queues(const char* what, const char* p, std::size_t bytes) {
    if (!checked_ || p == nullptr) return true;
    const std::size_t n = std::max<std::size_t>(bytes, 1);
    const std::thread::id self = std::this_thread::get_id();
    auto overlaps = [&](const Pending& job) {
      for (unsigned i = 0; i < job.args.count; ++i) {
        const char* a = static_cast<const char*>(job.args.ptr[i]);
        if (a != nullptr && p < a + job.extent[i] && a < p + n) return true;
      }
      return false;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, q] : queues_) {
      if (id == self) continue;
      bool used = q.running && overlaps(q.current);
      for (const Pending& job : q.jobs) used = used || overlaps(job);
      if (used) {
        std::fprintf(stderr, "checked device: %s of device memory that a launch of another thread still uses\n", what);
        return false;
      }
    }
    return true;
  }

  bool in_device_memory(const void* ptr, std::size_t bytes) {
    if (ptr == nullptr) return bytes == 0;
    const auto address = reinterpret_cast<std::uintptr_t>(ptr);
    std::lock_guard<std::mutex> lock(alloc_mutex_);
    auto it = allocations_.upper_bound(address);
    if (it == allocations_.begin()) return false;
    --it;
    const std::uintptr_t base = it->first;
    const std::size_t size = it->second;
    return address - base <= size && bytes <= size - (address - base);
  }

  // A runner: takes the next launch of the queue that has waited longest and computes it on the
  // worker pool. A queue is taken by one runner at a time, so its launches run in order; after a
  // launch it goes to the back, behind the other queues with work.
  void run_queues() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_runners_;
      queued_.wait(lock, [&] { return stop_ || !ready_.empty(); });
      --idle_runners_;
      if (ready_.empty()) return;  // stopping with nothing left
      const std::thread::id id = ready_.front();
      ready_.pop_front();
      // A queue with work or a runner on it is never forgotten: the reference stays valid.
      Queue& q = queues_.find(id)->second;
      Pending job = q.jobs.front();
      q.jobs.pop_front();
      q.running = true;
      q.current = job;
      lock.unlock();
      Status result = kSuccess;
      try {
        const CoreHold core;
        job.kernel->host(job.config, job.args.ptr, pool_, options_);
      } catch (...) {
        result = kErrorLaunchFailure;
      }
      // A kernel that wrote past one of its buffers.
      if (result == kSuccess && checked_ && !checked_->canaries_intact()) result = kErrorIllegalAddress;
      lock.lock();
      q.running = false;
      if (result != kSuccess && q.failure == kSuccess) q.failure = result;
      if (!q.jobs.empty()) {
        ready_.push_back(id);
      } else {
        forget_if_unused(queues_.find(id));
        idle_.notify_all();
      }
    }
  }

  WorkerPool pool_;
  HostOptions options_;  // how the launches are computed
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  Queues queues_;
  std::deque<std::thread::id> ready_;  // queues with launches waiting and no runner, oldest first
  std::vector<std::thread> runners_;
  std::size_t idle_runners_ = 0;
  bool stop_ = false;
  std::mutex alloc_mutex_;
  std::map<std::uintptr_t, std::size_t> allocations_;
  std::multimap<std::size_t, void*> cache_;  // released large blocks by rounded size
  std::size_t cached_bytes_ = 0;
  std::size_t cache_limit_ = std::min<std::uint64_t>(physical_memory() / 4, 4ull << 30);
  std::unique_ptr<CheckedMemory> checked_;  // checking mode: handles instead of host addresses
};

}  // namespace

std::unique_ptr<Device> make_host_device(unsigned threads, bool checked, const HostOptions& options) {
  return std::make_unique<HostDevice>(threads == 0 ? default_thread_count() : threads, checked, options);
}

std::unique_ptr<Device> make_host_device(unsigned threads) {
  const char* env = std::getenv("TW_DEVICE_CHECKS");
  return make_host_device(threads, env != nullptr && std::strcmp(env, "1") == 0);
}

}  // namespace tw::device
