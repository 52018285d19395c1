#include "config/core_budget.hpp"

#include <pthread.h>

#include <atomic>

namespace tw {
namespace {

// The free cores and the threads waiting for one. Taking a free core is one exchange of an
// atomic; the mutex is only for threads that wait. Pool workers are interchangeable, the other
// threads (a lane's serial steps, the reader) are on the path of their batch: a free core goes to
// those first, and workers give theirs back after their range while one of those waits.
struct Budget {
  unsigned limit = 0;
  std::atomic<int> free{0};
  std::atomic<int> serial_waiting{0};
  std::atomic<int> worker_waiting{0};
  std::mutex mutex;
  std::condition_variable serial_freed, worker_freed;

  bool try_take() {
    int n = free.load(std::memory_order_relaxed);
    while (n > 0)
      if (free.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }
  void take(bool worker) {
    if ((!worker || serial_waiting.load() == 0) && try_take()) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (worker) {
      worker_waiting.fetch_add(1);
      worker_freed.wait(lock, [&] { return serial_waiting.load() == 0 && try_take(); });
      worker_waiting.fetch_sub(1);
      return;
    }
    serial_waiting.fetch_add(1);
    serial_freed.wait(lock, [&] { return try_take(); });
    serial_waiting.fetch_sub(1);
    // A core left over goes on to a waiting worker.
    if (serial_waiting.load() == 0 && free.load() > 0 && worker_waiting.load() > 0) worker_freed.notify_one();
  }
  void give() {
    free.fetch_add(1);
    const bool serial = serial_waiting.load() > 0;
    if (serial || worker_waiting.load() > 0) {
      // Taken and released so that a waiter between its check and its wait sees the core.
      { std::lock_guard<std::mutex> lock(mutex); }
      if (serial)
        serial_freed.notify_one();
      else
        worker_freed.notify_one();
    }
  }
};

Budget g_budget;
thread_local unsigned t_depth = 0;   // CoreHold objects alive on this thread
thread_local bool t_holds = false;   // this thread holds a core now

}  // namespace

void name_this_thread(const char* name) {
  char kept[16] = {};
  for (std::size_t i = 0; i < sizeof kept - 1 && name[i] != '\0'; ++i) kept[i] = name[i];
  pthread_setname_np(pthread_self(), kept);
}

void set_core_limit(unsigned cores) {
  g_budget.limit = cores;
  g_budget.free.store(static_cast<int>(cores));
}

unsigned core_limit() { return g_budget.limit; }

bool cores_wanted() { return g_budget.serial_waiting.load(std::memory_order_relaxed) > 0; }

CoreHold::CoreHold(Holder holder) {
  if (t_depth++ == 0 && g_budget.limit != 0) {
    g_budget.take(holder == Holder::kPoolWorker);
    t_holds = true;
  }
}

CoreHold::~CoreHold() {
  if (--t_depth == 0 && t_holds) {
    t_holds = false;
    g_budget.give();
  }
}

CorePause::CorePause() {
  if (t_holds) {
    t_holds = false;
    paused_ = true;
    g_budget.give();
  }
}

void CorePause::resume() {
  if (!paused_) return;
  paused_ = false;
  g_budget.take(false);
  t_holds = true;
}

}  // namespace tw
