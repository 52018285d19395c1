// The host emulation backend: memory, ordering of launches against copies, error reporting,
// the error checkpoints and the start-up values derived from a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "config/run_exit.hpp"
#include "device/buffer_pool.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"
#include "kernels/kernel_args.hpp"

namespace tw::device {
namespace {

// Test kernels. Arguments: int buffer of one value per task.
std::promise<void>* g_gate = nullptr;

void gated_write(const LaunchConfig& cfg, void* const* args, HostExecutor& ex, const HostOptions&) {
  // Waits for the test to open the gate, then writes task index + 1 into every task's element.
  if (g_gate != nullptr) g_gate->get_future().wait();
  int* out = static_cast<int*>(args[0]);
  ex.parallel_for(cfg.tasks(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) out[t] = static_cast<int>(t) + 1;
  });
}
void doubles(const LaunchConfig& cfg, void* const* args, HostExecutor& ex, const HostOptions&) {
  int* v = static_cast<int*>(args[0]);
  ex.parallel_for(cfg.tasks(), 7, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) v[t] *= 2;
  });
}
void throws(const LaunchConfig&, void* const*, HostExecutor&, const HostOptions&) { throw std::runtime_error("boom"); }

const Kernel kGatedWrite{"gated_write", 0, gated_write, nullptr, nullptr};
const Kernel kDoubles{"doubles", 0, doubles, nullptr, nullptr};
const Kernel kThrows{"throws", 0, throws, nullptr, nullptr};
const Kernel kNoHost{"no_host", 0, nullptr, nullptr, nullptr};

// The argument list of the test kernels: one buffer.
LaunchArgs one(void* buffer) {
  LaunchArgs a;
  a.ptr[0] = buffer;
  a.count = 1;
  return a;
}

TEST(HostDevice, ReportsOneDeviceWithMachineMemoryAndThreads) {
  auto dev = make_host_device(3);
  int count = -1;
  EXPECT_EQ(dev->device_count(count), kSuccess);
  EXPECT_EQ(count, 1);
  Properties p;
  ASSERT_EQ(dev->properties(0, p), kSuccess);
  EXPECT_EQ(p.multiprocessor_count, 3);
  EXPECT_GT(p.total_memory, 0u);
  EXPECT_EQ(dev->properties(1, p), kErrorInvalidDevice);
  EXPECT_EQ(dev->select(1), kErrorInvalidDevice);
  EXPECT_FALSE(dev->needs_lock());
  EXPECT_EQ(dev->max_launch_blocks(), 96u);
}

// A launch holds 32 blocks a worker thread, from one thread's 32 to 256 from eight threads on.
TEST(HostDevice, LaunchBlocksFollowTheWorkerThreads) {
  const struct {
    unsigned threads, blocks;
  } cases[] = {{1, 32}, {2, 64}, {7, 224}, {8, 256}, {15, 256}, {64, 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(host_launch_blocks(c.threads), c.blocks) << c.threads;
    EXPECT_EQ(make_host_device(c.threads)->max_launch_blocks(), c.blocks) << c.threads;
  }
}

TEST(HostDevice, LaunchIsAsynchronousAndCopiesWaitForQueuedLaunches) {
  auto dev = make_host_device(4);
  const LaunchConfig cfg{3, 0};
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, cfg.tasks() * sizeof(int)), kSuccess);
  ASSERT_EQ(dev->fill(buf, 0, cfg.tasks() * sizeof(int)), kSuccess);

  std::promise<void> gate;
  g_gate = &gate;
  std::promise<void> launched;
  std::vector<int> host(cfg.tasks(), -1);
  // Launches and copy on one thread (a copy waits for the launches of its own thread).
  auto copy = std::async(std::launch::async, [&] {
    // The launches return while the kernel still waits at the gate: queued, not run inline.
    if (dev->launch(kGatedWrite, cfg, one(buf)) != kSuccess || dev->launch(kDoubles, cfg, one(buf)) != kSuccess)
      return kErrorInvalidValue;
    launched.set_value();
    return dev->copy_to_host(host.data(), buf, host.size() * sizeof(int));
  });
  auto launches = launched.get_future();
  ASSERT_EQ(launches.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The copy cannot finish before the launches queued ahead of it have run.
  EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(copy.get(), kSuccess);
  g_gate = nullptr;
  for (std::size_t t = 0; t < host.size(); ++t) ASSERT_EQ(host[t], 2 * (static_cast<int>(t) + 1)) << t;
  EXPECT_EQ(dev->release(buf), kSuccess);
}

// Adds task index + 1 to every task's element.
void add_index(const LaunchConfig& cfg, void* const* args, HostExecutor& ex, const HostOptions&) {
  int* v = static_cast<int*>(args[0]);
  ex.parallel_for(cfg.tasks(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) v[t] += static_cast<int>(t) + 1;
  });
}
const Kernel kAddIndex{"add_index", 0, add_index, nullptr, nullptr};

// Each thread has a launch queue of its own: its copies see its own launches, all of them and in
// order, and do not wait for another thread's kernel.
TEST(HostDevice, ThreadsWaitOnlyForTheirOwnLaunches) {
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "plain");
    auto dev = make_host_device(4, checked);
    const LaunchConfig cfg{2, 0};
    const std::size_t bytes = cfg.tasks() * sizeof(int);
    void* held = nullptr;
    ASSERT_EQ(dev->allocate(&held, bytes), kSuccess);
    std::promise<void> gate;
    g_gate = &gate;
    // The main thread's kernel waits at the gate while the other threads map their rounds.
    ASSERT_EQ(dev->launch(kGatedWrite, cfg, one(held)), kSuccess);

    // Round r on thread k: fill k, add the index r + 1 times, double: ((k + (r+1)(t+1)) * 2).
    auto rounds = [&](int k) {
      void* buf = nullptr;
      if (dev->allocate(&buf, bytes) != kSuccess) return std::string("allocate");
      std::vector<int> host(cfg.tasks());
      for (int r = 0; r < 40; ++r) {
        std::fill(host.begin(), host.end(), k);
        if (dev->copy_to_device(buf, host.data(), bytes) != kSuccess) return std::string("copy in");
        for (int a = 0; a <= r; ++a)
          if (dev->launch(kAddIndex, cfg, one(buf)) != kSuccess) return std::string("launch");
        if (dev->launch(kDoubles, cfg, one(buf)) != kSuccess) return std::string("launch");
        if (dev->copy_to_host(host.data(), buf, bytes) != kSuccess) return std::string("copy out");
        for (std::size_t t = 0; t < host.size(); ++t)
          if (host[t] != 2 * (k + (r + 1) * (static_cast<int>(t) + 1)))
            return "thread " + std::to_string(k) + " round " + std::to_string(r) + " task " + std::to_string(t);
      }
      return dev->release(buf) == kSuccess ? std::string() : std::string("release");
    };
    auto first = std::async(std::launch::async, rounds, 1);
    auto second = std::async(std::launch::async, rounds, 2);
    const bool done = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                      second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate.set_value();  // before any assertion can leave the test
    EXPECT_TRUE(done) << "a thread waited for the main thread's kernel";
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(second.get(), "");
    std::vector<int> host(cfg.tasks(), -1);
    ASSERT_EQ(dev->copy_to_host(host.data(), held, bytes), kSuccess);
    g_gate = nullptr;
    for (std::size_t t = 0; t < host.size(); ++t) ASSERT_EQ(host[t], static_cast<int>(t) + 1) << t;
    EXPECT_EQ(dev->release(held), kSuccess);
  }
}

// Checking mode refuses to copy, fill or release memory that a launch of another thread still
// uses: that thread's copies would not wait for it.
TEST(CheckedHostDevice, MemoryOfAnotherThreadsPendingLaunchIsRefused) {
  auto dev = make_host_device(3, true);
  const LaunchConfig cfg{1, 0};
  const std::size_t bytes = cfg.tasks() * sizeof(int);
  void* used = nullptr;
  void* apart = nullptr;
  ASSERT_EQ(dev->allocate(&used, bytes), kSuccess);
  ASSERT_EQ(dev->allocate(&apart, bytes), kSuccess);
  std::promise<void> gate;
  g_gate = &gate;
  std::promise<void> launched;
  auto other = std::async(std::launch::async, [&] {
    const Status s = dev->launch(kGatedWrite, cfg, one(used));
    launched.set_value();
    return s == kSuccess ? dev->synchronize() : s;
  });
  launched.get_future().wait();
  std::vector<int> host(cfg.tasks(), 7);
  const int* at = static_cast<int*>(used) + 10;  // inside the allocation, past nothing
  const Status refused[] = {dev->copy_to_host(host.data(), at, sizeof(int)),
                            dev->copy_to_device(used, host.data(), bytes), dev->fill(used, 0, 4),
                            dev->release(used)};
  const Status unrelated = dev->copy_to_device(apart, host.data(), bytes);
  gate.set_value();
  EXPECT_EQ(other.get(), kSuccess);
  g_gate = nullptr;
  for (Status s : refused) EXPECT_EQ(s, kErrorInvalidValue);
  EXPECT_EQ(unrelated, kSuccess);
  ASSERT_EQ(dev->copy_to_host(host.data(), used, bytes), kSuccess);  // its launch is done
  for (std::size_t t = 0; t < host.size(); ++t) ASSERT_EQ(host[t], static_cast<int>(t) + 1) << t;
  EXPECT_EQ(dev->release(used), kSuccess);
  EXPECT_EQ(dev->release(apart), kSuccess);
}

// Counts its runs (its argument is unused); waits first while a gate is set.
std::atomic<int> g_runs{0};
std::shared_future<void>* g_run_gate = nullptr;
void count_run(const LaunchConfig&, void* const*, HostExecutor&, const HostOptions&) {
  if (g_run_gate != nullptr) g_run_gate->wait();
  ++g_runs;
}
const Kernel kCountRun{"count_run", 0, count_run, nullptr, nullptr};

// Launches left queued still run: thread_exit waits for the calling thread's, destroying the
// device for everyone's.
TEST(HostDevice, ThreadExitAndDestructionRunQueuedLaunches) {
  g_runs = 0;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  g_run_gate = &opened;
  auto dev = make_host_device(2);
  auto launches = [&](int n, bool exit) {
    for (int i = 0; i < n; ++i)
      if (dev->launch(kCountRun, {1, 0}, one(nullptr)) != kSuccess) return -1;
    if (exit) dev->thread_exit();
    return 0;
  };
  auto exiting = std::async(std::launch::async, launches, 20, true);
  EXPECT_EQ(exiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(exiting.get(), 0);
  EXPECT_EQ(g_runs.load(), 20);
  // Two threads end with their launches queued behind a closed gate; the device goes meanwhile.
  std::promise<void> second_gate;
  opened = second_gate.get_future().share();
  EXPECT_EQ(std::async(std::launch::async, launches, 30, false).get(), 0);
  EXPECT_EQ(std::async(std::launch::async, launches, 30, false).get(), 0);
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second_gate.set_value();
  });
  dev.reset();
  opener.get();
  g_run_gate = nullptr;
  EXPECT_EQ(g_runs.load(), 80);
}

// A failed launch is reported to the thread that launched it, once; another thread waiting at
// the same time sees nothing of it.
TEST(HostDevice, LaunchFailureReachesOnlyItsOwnThread) {
  auto dev = make_host_device(3);
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, 256 * sizeof(int)), kSuccess);
  ASSERT_EQ(dev->fill(buf, 0, 256 * sizeof(int)), kSuccess);
  std::promise<void> failed_launch;
  std::promise<void> other_done;
  auto failing = std::async(std::launch::async, [&] {
    std::vector<Status> seen;
    seen.push_back(dev->launch(kThrows, {1, 0}, one(nullptr)));
    failed_launch.set_value();
    other_done.get_future().wait();
    seen.push_back(dev->synchronize());
    seen.push_back(dev->last_error());
    seen.push_back(dev->synchronize());
    seen.push_back(dev->last_error());
    return seen;
  });
  failed_launch.get_future().wait();
  // The failure is queued (or already recorded) on the other thread while this one works.
  ASSERT_EQ(dev->launch(kAddIndex, {1, 0}, one(buf)), kSuccess);
  EXPECT_EQ(dev->synchronize(), kSuccess);
  int first = -1;
  EXPECT_EQ(dev->copy_to_host(&first, buf, sizeof(int)), kSuccess);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dev->last_error(), kSuccess);
  other_done.set_value();
  EXPECT_EQ(failing.get(), (std::vector<Status>{kSuccess, kErrorLaunchFailure, kErrorLaunchFailure, kSuccess, kSuccess}));
  EXPECT_EQ(dev->synchronize(), kSuccess);
  EXPECT_EQ(dev->release(buf), kSuccess);
}

TEST(HostDevice, OutOfRangeAndUnknownPointersAreErrors) {
  auto dev = make_host_device(2);
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, 100), kSuccess);
  char host[200] = {};
  char* p = static_cast<char*>(buf);
  EXPECT_EQ(dev->copy_to_device(buf, host, 100), kSuccess);
  EXPECT_EQ(dev->copy_to_device(p + 50, host, 50), kSuccess);
  EXPECT_EQ(dev->copy_to_device(p + 50, host, 51), kErrorInvalidValue);
  EXPECT_EQ(dev->last_error(), kErrorInvalidValue);
  EXPECT_EQ(dev->last_error(), kSuccess);  // reading clears it
  EXPECT_EQ(dev->copy_to_host(host, p, 101), kErrorInvalidValue);
  EXPECT_EQ(dev->copy_to_host(host, host, 1), kErrorInvalidValue);  // not device memory
  EXPECT_EQ(dev->fill(p + 99, 0, 2), kErrorInvalidValue);
  EXPECT_EQ(dev->release(host), kErrorInvalidDevicePointer);
  EXPECT_EQ(dev->release(p + 1), kErrorInvalidDevicePointer);
  EXPECT_EQ(dev->release(buf), kSuccess);
  EXPECT_EQ(dev->copy_to_device(buf, host, 1), kErrorInvalidValue);  // freed
  EXPECT_STREQ(dev->error_string(kErrorInvalidValue), "invalid argument");
}

// The host emulation lends its device memory to the host, so that stages fill buffers in place:
// a view covers the bytes of one allocation only, what the host writes there is what a launch
// reads, and what a launch wrote is there once the thread has waited for it. Checking mode and
// the CUDA backend lend none (their stages keep the copies).
TEST(HostDevice, HostViewsAreTheDeviceMemoryOfOneAllocation) {
  auto dev = make_host_device(2, false);
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, 256 * sizeof(int)), kSuccess);
  char* p = static_cast<char*>(buf);
  char host[16] = {};
  struct Case {
    void* ptr;
    std::size_t bytes;
    bool lent;
  };
  for (const Case& c : {Case{p, 256 * sizeof(int), true}, Case{p + 100, 256 * sizeof(int) - 100, true},
                        Case{p + 100, 256 * sizeof(int) - 99, false}, Case{host, 1, false},
                        Case{nullptr, 0, false}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(dev->host_view(c.ptr, c.bytes), c.lent ? c.ptr : nullptr);
  }
  int* view = static_cast<int*>(dev->host_view(buf, 256 * sizeof(int)));
  ASSERT_NE(view, nullptr);
  std::iota(view, view + 256, 0);
  ASSERT_EQ(dev->launch(kDoubles, {1, 0}, one(buf)), kSuccess);
  ASSERT_EQ(dev->synchronize(), kSuccess);
  for (int t = 0; t < 256; ++t) ASSERT_EQ(view[t], 2 * t);
  EXPECT_EQ(dev->release(buf), kSuccess);
  EXPECT_EQ(dev->host_view(buf, 1), nullptr);  // released

  auto checked = make_host_device(2, true);
  ASSERT_EQ(checked->allocate(&buf, 64), kSuccess);
  EXPECT_EQ(checked->host_view(buf, 64), nullptr);
  EXPECT_EQ(checked->release(buf), kSuccess);
}

TEST(HostDevice, LaunchFailuresReachTheNextOperation) {
  auto dev = make_host_device(2);
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, 256 * sizeof(int)), kSuccess);
  EXPECT_EQ(dev->launch(kNoHost, {1, 0}, one(buf)), kErrorNoKernelImage);
  EXPECT_EQ(dev->launch(kDoubles, {0, 0}, one(buf)), kErrorInvalidValue);
  // Arguments packed for another kernel family are refused.
  LaunchArgs other = one(buf);
  other.family = 3;
  EXPECT_EQ(dev->launch(kDoubles, {1, 0}, other), kErrorInvalidValue);
  dev->last_error();
  ASSERT_EQ(dev->launch(kThrows, {1, 0}, one(buf)), kSuccess);
  EXPECT_EQ(dev->synchronize(), kErrorLaunchFailure);
  EXPECT_EQ(dev->last_error(), kErrorLaunchFailure);
  EXPECT_EQ(dev->synchronize(), kSuccess);
}

// A test kernel of the score family: every task's result becomes 1.
void write_results(const LaunchConfig& cfg, void* const* args, HostExecutor&, const HostOptions&) {
  float* out = static_cast<float*>(args[3]);
  for (std::size_t t = 0; t < cfg.tasks(); ++t) out[t] = 1.0f;
}
// Writes one float past the results of the launch.
void write_past_results(const LaunchConfig& cfg, void* const* args, HostExecutor&, const HostOptions&) {
  static_cast<float*>(args[3])[cfg.tasks()] = 1.0f;
}

TEST(CheckedHostDevice, DevicePointersAreHandlesTheHostCannotDereference) {
  auto dev = make_host_device(2, true);
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, 64), kSuccess);
  std::vector<char> host(64, 'x');
  ASSERT_EQ(dev->copy_to_device(buf, host.data(), 64), kSuccess);
  // The contents travel through copies only; reading the handle itself faults.
  EXPECT_DEATH({ std::printf("%d", *static_cast<volatile char*>(buf)); }, "");
  std::vector<char> back(64, 0);
  ASSERT_EQ(dev->copy_to_host(back.data(), buf, 64), kSuccess);
  EXPECT_EQ(back, host);
  EXPECT_EQ(dev->copy_to_host(back.data(), static_cast<char*>(buf) + 1, 64), kErrorInvalidValue);
  EXPECT_EQ(dev->release(buf), kSuccess);
}

TEST(CheckedHostDevice, LaunchArgumentsAreCheckedAgainstTheAllocations) {
  auto dev = make_host_device(2, true);
  // Score family: L = 4, B = 2, W = 6; one block of 256 tasks.
  const float param[9] = {4, 6, 1, -1, -1, 2, -1, 0, 0};
  const std::size_t tasks = kThreadsPerBlock;
  const Kernel kernel = kernels::make_kernel<kernels::ScoreArgs>("write_results", write_results, nullptr);
  std::vector<void*> bufs(5, nullptr);
  const std::size_t sizes[5] = {tasks * 6, tasks * 4, tasks * 16, tasks * 4, sizeof param};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dev->allocate(&bufs[i], sizes[i]), kSuccess);
  ASSERT_EQ(dev->copy_to_device(bufs[4], param, sizeof param), kSuccess);
  auto args = [&](std::vector<void*> v) {
    LaunchArgs a;
    a.family = kernels::ScoreArgs::kFamily;
    a.count = static_cast<unsigned>(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) a.ptr[i] = v[i];
    return a;
  };
  char host_memory[16];
  struct Row {
    const char* name;
    std::vector<void*> args;
    unsigned blocks;
    Status expected;
  };
  const std::vector<Row> rows{
      {"in order", bufs, 1, kSuccess},
      {"reads and windows swapped", {bufs[1], bufs[0], bufs[2], bufs[3], bufs[4]}, 1, kErrorInvalidValue},
      {"scratch and results swapped", {bufs[0], bufs[1], bufs[3], bufs[2], bufs[4]}, 1, kErrorInvalidValue},
      {"more blocks than the buffers hold", bufs, 2, kErrorInvalidValue},
      {"a host address", {bufs[0], host_memory, bufs[2], bufs[3], bufs[4]}, 1, kErrorInvalidValue},
  };
  testing::internal::CaptureStderr();
  for (const Row& r : rows) {
    EXPECT_EQ(dev->launch(kernel, {r.blocks, 0}, args(r.args)), r.expected) << r.name;
    dev->last_error();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dev->synchronize(), kSuccess);
  float first = 0.0f;
  ASSERT_EQ(dev->copy_to_host(&first, bufs[3], sizeof first), kSuccess);
  EXPECT_EQ(first, 1.0f);  // the host kernel saw the contents behind the handles
  // A kernel writing past its results hits the canary: the next operation reports an illegal address.
  const Kernel past = kernels::make_kernel<kernels::ScoreArgs>("write_past_results", write_past_results, nullptr);
  ASSERT_EQ(dev->launch(past, {1, 0}, args(bufs)), kSuccess);
  EXPECT_EQ(dev->synchronize(), kErrorIllegalAddress);
  for (void* b : bufs) dev->release(b);
}

TEST(WorkerPool, ParallelForCoversEveryIndexOnce) {
  for (unsigned threads : {1u, 2u, 5u}) {
    WorkerPool pool(threads);
    for (std::size_t n : {0u, 1u, 63u, 64u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.parallel_for(n, 16, [&](std::size_t b, std::size_t e) {
        ASSERT_LE(e - b, 16u);
        for (std::size_t i = b; i < e; ++i) hits[i]++;
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n << " " << i;
    }
    EXPECT_THROW(pool.parallel_for(100, 1, [](std::size_t b, std::size_t) {
      if (b == 57) throw std::runtime_error("x");
    }),
                 std::runtime_error);
  }
}

// Two threads submit at once: both jobs run side by side on the workers (a range of the first
// waits for the second to start), every index of each is covered once, and a failure reaches
// only the submitter of its job.
TEST(WorkerPool, JobsOfTwoSubmittersRunSideBySide) {
  WorkerPool pool(4);
  for (int round = 0; round < 20; ++round) {
    std::mutex m;
    std::condition_variable cv;
    bool second_started = false;
    bool waited_out = false;
    std::vector<std::atomic<int>> first_hits(500), second_hits(700);
    auto first = std::async(std::launch::async, [&] {
      pool.parallel_for(first_hits.size(), 10, [&](std::size_t b, std::size_t e) {
        if (b == 0) {
          std::unique_lock<std::mutex> lock(m);
          // A pool that ran one job at a time would never start the second one now.
          if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_started; })) waited_out = true;
        }
        for (std::size_t i = b; i < e; ++i) first_hits[i]++;
      });
    });
    auto second = std::async(std::launch::async, [&] {
      pool.parallel_for(second_hits.size(), 7, [&](std::size_t b, std::size_t e) {
        {
          std::lock_guard<std::mutex> lock(m);
          second_started = true;
        }
        cv.notify_all();
        for (std::size_t i = b; i < e; ++i) second_hits[i]++;
      });
    });
    auto failing = std::async(std::launch::async, [&] {
      pool.parallel_for(300, 3, [&](std::size_t b, std::size_t) {
        if (b == 150) throw std::runtime_error("range 150");
      });
    });
    first.get();
    second.get();
    EXPECT_THROW(failing.get(), std::runtime_error);
    ASSERT_FALSE(waited_out) << "round " << round;
    for (auto& h : first_hits) ASSERT_EQ(h.load(), 1);
    for (auto& h : second_hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(Checkpoints, FailedOperationPrintsTheDeviceLineAndEndsWithStatusOne) {
  set_current(make_host_device(1));
  testing::internal::CaptureStderr();
  checked(current(), kSuccess, kStageModule, 10);
  checkCUDAError("nothing pending");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  void* buf = nullptr;
  ASSERT_EQ(current().allocate(&buf, 8), kSuccess);
  char host[16];
  testing::internal::CaptureStderr();
  try {
    TW_DEVICE(current(), kStageModule, current().copy_to_host(host, buf, 16));
    ADD_FAILURE() << "no failure raised";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, kExitDeviceFailure);
  }
  const std::string line = std::string("Cuda error in file 'tarnwick/cuda_sw/cuda_sw' in line ") +
                           std::to_string(__LINE__ - 6) + " : invalid argument.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);

  current().copy_to_host(host, buf, 16);  // leaves the error pending
  testing::internal::CaptureStderr();
  EXPECT_THROW(checkCUDAError("copy back"), RunExit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cuda error: copy back: invalid argument.\n");

  // Memory the host emulation cannot give is host memory, not a CUDA failure; still status 1.
  testing::internal::CaptureStderr();
  try {
    TW_DEVICE(current(), kStageModule, current().allocate(&buf, SIZE_MAX));
    ADD_FAILURE() << "no failure raised";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, kExitDeviceFailure);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Host memory error in file 'tarnwick/cuda_sw/cuda_sw' in line ") +
                std::to_string(__LINE__ - 7) + " : out of host memory.\n");
  set_current(nullptr);
}

TEST(StartUpValues, MemoryBudgetAndKeyCount) {
  EXPECT_EQ(memory_budget(4294967296ull), 4034304000ll);
  EXPECT_EQ(memory_budget(268435456ull), 102144000ll);
  EXPECT_LT(memory_budget(100ull * 1024 * 1024), 0);  // below ~164 MB the budget goes negative

  set_current(make_host_device(2));
  for (auto [k, count] : std::vector<std::pair<int, int>>{{0, 1}, {11, 4194304}, {13, 67108864}}) {
    Parameters p;
    p.key_length = static_cast<std::uint64_t>(k);
    initCudaParameter(p);
    EXPECT_EQ(p.key_count, count);
    EXPECT_EQ(p.multiprocessor_count, 2);
    EXPECT_GT(p.gpu_memory, 0);
  }
  Parameters bad;
  bad.gpu_id = -1;
  testing::internal::CaptureStdout();
  EXPECT_THROW(initCudaParameter(bad), RunExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Something is wrong with the graphics card\n");
  set_current(nullptr);
}


// A pool buffer grows when a request needs more and is kept otherwise; keys and the device and
// host sides are independent; a kept buffer keeps its contents.
TEST(BufferPool, GrowsNeverShrinksAndKeepsBuffersPerKey) {
  for (const bool checking : {false, true}) {
    auto dev = make_host_device(2, checking);
    BufferPool pool(*dev);
    struct Step {
      const char* name;
      bool host;
      unsigned key;
      std::size_t bytes;
      bool fresh;
    } steps[] = {
        {"first device buffer", false, 0, 1000, true},
        {"smaller request keeps it", false, 0, 10, false},
        {"same size keeps it", false, 0, 1000, false},
        {"larger request replaces it", false, 0, 5000, true},
        {"another key", false, 3, 100, true},
        {"key 0 unchanged by key 3", false, 0, 5000, false},
        {"host side of key 0 is its own", true, 0, 100, true},
        {"host buffer kept", true, 0, 50, false},
        {"host buffer grows", true, 0, 3u << 20, true},
    };
    std::size_t allocations = 0;
    void* last_device = nullptr;
    for (const Step& st : steps) {
      void* p = nullptr;
      bool fresh = !st.fresh;
      const Status s = st.host ? pool.host_buffer(st.key, st.bytes, &p, &fresh)
                               : pool.device_buffer(st.key, st.bytes, &p, &fresh);
      ASSERT_EQ(s, kSuccess) << st.name;
      ASSERT_NE(p, nullptr) << st.name;
      EXPECT_EQ(fresh, st.fresh) << st.name;
      allocations += st.fresh ? 1 : 0;
      EXPECT_EQ(pool.allocations(), allocations) << st.name;
      if (st.host) {
        static_cast<char*>(p)[st.bytes - 1] = 'x';  // host buffers are host memory
      } else if (st.key == 0) {
        if (!st.fresh) {
          EXPECT_EQ(p, last_device) << st.name;
        }
        last_device = p;
      }
    }
    EXPECT_EQ(pool.device_bytes(), 5000u + 100u) << checking;
    EXPECT_EQ(pool.host_bytes(), std::size_t{3} << 20) << checking;
    // Contents survive a reuse.
    void* p = nullptr;
    ASSERT_EQ(pool.device_buffer(3, 100, &p), kSuccess);
    const char text[] = "kept";
    ASSERT_EQ(dev->copy_to_device(p, text, sizeof text), kSuccess);
    void* again = nullptr;
    ASSERT_EQ(pool.device_buffer(3, 4, &again), kSuccess);
    char back[sizeof text] = {};
    ASSERT_EQ(dev->copy_to_host(back, again, sizeof text), kSuccess);
    EXPECT_STREQ(back, text) << checking;
  }
}

}  // namespace
}  // namespace tw::device
