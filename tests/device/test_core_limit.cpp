// The run's core limit (-t N): threads that compute hold one of N cores, threads that wait give
// theirs back, and the worker pools take cores from the same limit, so that no more than N
// threads compute at once, whatever threads the run has, and nothing waits for ever.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/core_budget.hpp"
#include "device/worker_pool.hpp"

namespace tw {
namespace {

// Counts the threads inside a section at the same moment and keeps the most seen.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void section() {
    const int now = inside.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough that threads not held back would meet here.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    inside.fetch_sub(1);
  }
};

// Sets the limit for one test and lifts it afterwards (it is the process's).
class CoreLimit : public ::testing::Test {
 protected:
  void TearDown() override { set_core_limit(0); }
};

struct HoldCase {
  unsigned limit, threads;
};

TEST_F(CoreLimit, HoldsNeverExceedTheLimit) {
  for (const HoldCase c : {HoldCase{1, 6}, HoldCase{2, 8}, HoldCase{3, 3}, HoldCase{5, 12}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", threads " + std::to_string(c.threads));
    set_core_limit(c.limit);
    Overlap overlap;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < c.threads; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          const CoreHold core;
          const CoreHold nested;  // holds nest: one core
          overlap.section();
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_LE(overlap.most.load(), static_cast<int>(c.limit));
    EXPECT_GE(overlap.most.load(), 1);
  }
}

TEST_F(CoreLimit, NoLimitHoldsNothingBack) {
  set_core_limit(0);
  const CoreHold a;
  std::thread other([] { const CoreHold b; });  // would wait for ever under a limit of 1
  other.join();
  EXPECT_EQ(core_limit(), 0u);
}

// A thread that waits for another gives its core back: at a limit of one, the other thread
// can then take it and do what the first waits for.
TEST_F(CoreLimit, WaitsGiveTheCoreBack) {
  set_core_limit(1);
  const CoreHold core;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread helper([&] {
    const CoreHold helper_core;
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    wait_without_core(cv, lock, [&] { return done; });
    EXPECT_TRUE(done);
  }
  std::thread joined([] { const CoreHold c; });
  join_without_core(joined);
  join_without_core(helper);
  // The core is this thread's again: another thread that wants one waits until it is given back.
  std::atomic<bool> taken{false};
  std::thread late([&] {
    const CoreHold c;
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(taken.load());
  {
    const CorePause pause;
    late.join();
  }
  EXPECT_TRUE(taken.load());
}

struct PoolCase {
  unsigned limit, pool_threads, callers;
  bool callers_hold;  // the callers hold a core already (a lane, the writer)
  bool nested;        // each range calls parallel_for again on the same pool
};

TEST_F(CoreLimit, WorkerPoolsShareTheLimit) {
  const PoolCase cases[] = {
      {1, 4, 1, true, false},  {1, 4, 1, false, false}, {1, 4, 2, true, true},  {2, 8, 1, false, false},
      {3, 8, 3, true, false},  {3, 8, 2, false, true},  {4, 4, 4, true, false}, {6, 16, 2, true, true},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", pool threads " + std::to_string(c.pool_threads) +
                 ", callers " + std::to_string(c.callers) + (c.callers_hold ? ", holding" : "") +
                 (c.nested ? ", nested" : ""));
    set_core_limit(c.limit);
    // Two pools, as a run has (the host threads and the host emulation's own): one limit.
    device::WorkerPool first(c.pool_threads), second(c.pool_threads);
    Overlap overlap;
    constexpr std::size_t kRanges = 60;
    std::vector<std::atomic<int>> covered(c.callers * kRanges);
    std::vector<std::thread> callers;
    for (unsigned k = 0; k < c.callers; ++k)
      callers.emplace_back([&, k] {
        std::optional<CoreHold> core;
        if (c.callers_hold) core.emplace();
        device::WorkerPool& pool = k % 2 == 0 ? first : second;
        pool.parallel_for(kRanges, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            if (c.nested) {
              std::atomic<int> inner{0};
              pool.parallel_for(4, 1, [&](std::size_t, std::size_t) { inner.fetch_add(1); });
              EXPECT_EQ(inner.load(), 4);
            }
            overlap.section();
            covered[k * kRanges + i].fetch_add(1);
          }
        });
      });
    for (auto& t : callers) t.join();
    EXPECT_LE(overlap.most.load(), static_cast<int>(c.limit));
    for (const auto& n : covered) EXPECT_EQ(n.load(), 1);
  }
}

// Jobs of an urgent thread (the reader) do not wait behind a long job of another thread: the
// workers inside it leave it after their range to help, then go back to it.
TEST_F(CoreLimit, WorkersLeaveOtherJobsForAnUrgentOne) {
  for (const unsigned limit : {0u, 3u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    set_core_limit(limit);
    const CoreHold reader_core;  // as the reading thread holds one
    device::WorkerPool pool(4);
    std::atomic<bool> urgent_done{false};
    std::atomic<std::size_t> long_ranges{0};
    std::thread long_job([&] {
      // Far more ranges than the urgent job needs time for, unless the workers help it.
      pool.parallel_for(1000000, 1, [&](std::size_t, std::size_t) {
        long_ranges.fetch_add(1);
        if (!urgent_done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    });
    while (long_ranges.load() < 8) std::this_thread::yield();  // the workers are inside it
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> helped{0};
    device::WorkerPool::set_urgent_thread(true);
    pool.parallel_for(64, 1, [&](std::size_t, std::size_t) {
      if (std::this_thread::get_id() != caller) helped.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    device::WorkerPool::set_urgent_thread(false);
    urgent_done = true;
    long_job.join();
    EXPECT_GT(helped.load(), 0);
    EXPECT_EQ(long_ranges.load(), 1000000u);  // the long job was finished all the same
  }
}

// A thread that waits for a core (a lane back from a wait) does not wait for the end of the
// workers' jobs: a worker gives its core back after its range.
TEST_F(CoreLimit, WorkersGiveTheirCoresToAThreadThatWaits) {
  set_core_limit(2);
  device::WorkerPool pool(4);
  std::atomic<bool> taken{false};
  std::atomic<std::size_t> ranges{0};
  std::thread long_job([&] {
    pool.parallel_for(1000000, 1, [&](std::size_t, std::size_t) {
      ranges.fetch_add(1);
      if (!taken.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  });
  while (ranges.load() < 8) std::this_thread::yield();  // both cores are inside the job
  std::size_t ranges_then = 0;
  {
    const CoreHold core;
    ranges_then = ranges.load();
    taken = true;
  }
  long_job.join();
  EXPECT_LT(ranges_then, 1000000u);
  EXPECT_EQ(ranges.load(), 1000000u);
}

// Profiles and `top -H` tell the pools apart by their workers' names.
TEST_F(CoreLimit, WorkersCarryThePoolsName) {
  auto this_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  const std::string caller = this_name();
  device::WorkerPool pool(4, "tw-test-pool");
  std::mutex m;
  std::condition_variable seen;
  std::vector<std::string> names;
  bool worker_ran = false;
  pool.parallel_for(64, 1, [&](std::size_t, std::size_t) {
    const std::string name = this_name();
    std::unique_lock<std::mutex> lock(m);
    names.push_back(name);
    if (name != caller) {
      worker_ran = true;
      seen.notify_all();
    } else {
      // The caller's ranges wait for a worker's (bounded, so that a fault fails instead of hanging).
      seen.wait_for(lock, std::chrono::seconds(10), [&] { return worker_ran; });
    }
  });
  std::size_t named = 0;
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "tw-test-pool" || n == caller) << n;
    named += n == "tw-test-pool";
  }
  EXPECT_GT(named, 0u);
}

}  // namespace
}  // namespace tw
