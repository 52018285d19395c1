#pragma once
// A fixed pool of worker threads running parallel_for ranges; the calling thread takes part.
// Several threads may submit at once (the driver's mapping lanes, the batch writer): their jobs
// are open side by side and the workers take ranges of the oldest job that has ranges left.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device/device.hpp"

namespace tw::device {

class WorkerPool final : public HostExecutor {
 public:
  // `name`: what the workers are called in profiles.
  explicit WorkerPool(unsigned threads, const char* name = "tw-pool");
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned thread_count() const override { return threads_; }
  void parallel_for(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& fn) override;

 private:
  struct Job {
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    unsigned active = 0;  // workers inside the job (guarded by mutex_)
    std::mutex error_mutex;
    std::exception_ptr error;
    bool open() const { return next.load(std::memory_order_relaxed) < n; }
  };
  void worker_loop();
  static void run_ranges(Job& job);
  Job* open_job() const;  // with mutex_ held

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job*> jobs_;  // submitted and not yet returned, oldest first
  bool stop_ = false;
};

}  // namespace tw::device
