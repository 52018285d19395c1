// The host emulation backend: memory, ordering of launches against copies, error reporting,
// the error checkpoints and the start-up values derived from a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <stdexcept>

#include "config/run_exit.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"

namespace tw::device {
namespace {

// Test kernels. Arguments: int buffer of one value per task.
std::promise<void>* g_gate = nullptr;

void gated_write(const LaunchConfig& cfg, void* const* args, HostExecutor& ex) {
  // Waits for the test to open the gate, then writes task index + 1 into every task's element.
  if (g_gate != nullptr) g_gate->get_future().wait();
  int* out = static_cast<int*>(args[0]);
  ex.parallel_for(cfg.tasks(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) out[t] = static_cast<int>(t) + 1;
  });
}
void doubles(const LaunchConfig& cfg, void* const* args, HostExecutor& ex) {
  int* v = static_cast<int*>(args[0]);
  ex.parallel_for(cfg.tasks(), 7, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) v[t] *= 2;
  });
}
void throws(const LaunchConfig&, void* const*, HostExecutor&) { throw std::runtime_error("boom"); }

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
}

TEST(HostDevice, LaunchIsAsynchronousAndCopiesWaitForQueuedLaunches) {
  auto dev = make_host_device(4);
  const LaunchConfig cfg{3, 0};
  void* buf = nullptr;
  ASSERT_EQ(dev->allocate(&buf, cfg.tasks() * sizeof(int)), kSuccess);
  ASSERT_EQ(dev->fill(buf, 0, cfg.tasks() * sizeof(int)), kSuccess);

  std::promise<void> gate;
  g_gate = &gate;
  // The launch returns while its kernel still waits at the gate: it is queued, not run inline.
  ASSERT_EQ(dev->launch(kGatedWrite, cfg, one(buf)), kSuccess);
  ASSERT_EQ(dev->launch(kDoubles, cfg, one(buf)), kSuccess);
  std::vector<int> host(cfg.tasks(), -1);
  auto copy = std::async(std::launch::async, [&] { return dev->copy_to_host(host.data(), buf, host.size() * sizeof(int)); });
  // The copy cannot finish before the launches queued ahead of it have run.
  EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(copy.get(), kSuccess);
  g_gate = nullptr;
  for (std::size_t t = 0; t < host.size(); ++t) ASSERT_EQ(host[t], 2 * (static_cast<int>(t) + 1)) << t;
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

TEST(Checkpoints, FailedOperationPrintsTheDeviceLineAndEndsWithStatusOne) {
  set_current(make_host_device(1));
  testing::internal::CaptureStderr();
  checked(kSuccess, kStageModule, 10);
  checkCUDAError("nothing pending");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  void* buf = nullptr;
  ASSERT_EQ(current().allocate(&buf, 8), kSuccess);
  char host[16];
  testing::internal::CaptureStderr();
  try {
    TW_DEVICE(kStageModule, current().copy_to_host(host, buf, 16));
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

}  // namespace
}  // namespace tw::device
