#include "device/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "config/core_budget.hpp"

namespace tw::device {
namespace {
thread_local bool t_urgent = false;
}  // namespace

void WorkerPool::set_urgent_thread(bool on) { t_urgent = on; }

WorkerPool::WorkerPool(unsigned threads, const char* name) : threads_(std::max(1u, threads)) {
  for (unsigned i = 1; i < threads_; ++i)
    workers_.emplace_back([this, name] {
      name_this_thread(name);
      worker_loop();
    });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::run_ranges(Job& job, bool worker) {
  for (;;) {
    // A worker leaves the job for an urgent one, and gives its core to a thread that waits for one.
    if (worker && ((!job.urgent && urgent_open_.load(std::memory_order_relaxed) > 0) || cores_wanted())) return;
    const std::size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
    if (begin >= job.n) {
      if (job.urgent && !job.exhausted.exchange(true)) urgent_open_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    try {
      (*job.fn)(begin, std::min(job.n, begin + job.grain));
    } catch (...) {
      // Keep the first failure for the caller and stop handing out ranges.
      std::lock_guard<std::mutex> lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
      job.next.store(job.n, std::memory_order_relaxed);
    }
  }
}

WorkerPool::Job* WorkerPool::open_job() const {
  Job* oldest = nullptr;
  for (Job* job : jobs_) {
    if (!job->open()) continue;
    if (job->urgent) return job;
    if (oldest == nullptr) oldest = job;
  }
  return oldest;
}

void WorkerPool::worker_loop() {
  // A worker holds a core of the run while it finds open jobs, and gives it back to sleep.
  std::optional<CoreHold> core;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      job = open_job();
      if (job == nullptr && !stop_) {
        core.reset();
        wake_.wait(lock, [&] { return stop_ || open_job() != nullptr; });
      }
      if (stop_) return;
      if (!core) {
        // Waiting for a core holds no lock; the job may be done by the time one is free.
        lock.unlock();
        core.emplace(CoreHold::Holder::kPoolWorker);
        lock.lock();
      }
      // Ranges are handed out without the lock: the job found open is the one joined.
      job = open_job();
      if (job == nullptr) continue;
      ++job->active;
    }
    run_ranges(*job, true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--job->active == 0) done_.notify_all();
    }
    if (cores_wanted()) core.reset();  // taken again, after the threads waiting for one
  }
}

void WorkerPool::parallel_for(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n == 0) return;
  CoreHold core;  // the calling thread computes ranges too
  grain = std::max<std::size_t>(1, grain);
  if (workers_.empty() || n <= grain) {
    for (std::size_t b = 0; b < n; b += grain) fn(b, std::min(n, b + grain));
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.grain = grain;
  job.urgent = t_urgent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job.urgent) urgent_open_.fetch_add(1, std::memory_order_relaxed);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  run_ranges(job, false);
  std::unique_lock<std::mutex> lock(mutex_);
  // Every range is handed out: no worker joins the job any more; wait for those inside it.
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  wait_without_core(done_, lock, [&] { return job.active == 0; });
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tw::device
