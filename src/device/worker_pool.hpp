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
  // Jobs the calling thread submits from now on (`on`) are urgent: idle workers take them first,
  // and workers inside other jobs leave them after their current range to help. For the step that
  // sets the pace of the run (the reader, whom every lane waits for in turn).
  static void set_urgent_thread(bool on);
  void parallel_for(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& fn) override;

 private:
  struct Job {
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    bool urgent = false;
    std::atomic<bool> exhausted{false};  // every range handed out (urgent jobs count it once)
    unsigned active = 0;  // workers inside the job (guarded by mutex_)
    std::mutex error_mutex;
    std::exception_ptr error;
    bool open() const { return next.load(std::memory_order_relaxed) < n; }
  };
  void worker_loop();
  // `worker`: a worker of the pool (which leaves a job that is not urgent for an urgent one).
  void run_ranges(Job& job, bool worker);
  Job* open_job() const;  // with mutex_ held

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job*> jobs_;  // submitted and not yet returned, oldest first
  bool stop_ = false;
  std::atomic<int> urgent_open_{0};  // urgent jobs with ranges not yet handed out
};

}  // namespace tw::device
