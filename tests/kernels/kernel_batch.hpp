#pragma once
// Test batches for the kernels: slot buffers laid out as the stages lay them out, and launches through
// the host emulation device so that the kernel table, the argument order and the device layer are
// exercised together.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "device/device.hpp"
#include "kernels/kernels.hpp"
#if TW_CUDA_STANDIN
#include "cuda_standin/standin_backend.hpp"
#endif

namespace tw::kernels::testing {

inline constexpr unsigned kTasksPerBlock = device::kThreadsPerBlock;

// One task: its read and window before padding; an empty task has an empty read.
struct Task {
  std::string read;
  std::string window;
  bool ag = false;  // bisulfite flag of the task (bs_gpu / rev_gpu)
};

// Host copies of the slot buffers of one launch of `blocks` blocks.
struct Batch {
  unsigned L = 0, B = 0, W = 0, blocks = 1;
  std::vector<char> reads, windows;
  std::vector<std::uint8_t> flags;

  std::size_t tasks() const { return std::size_t{blocks} * kTasksPerBlock; }

  // Reads padded with '#' to L, windows with 'N' to W; slots beyond `tasks` are empty (blank).
  static Batch make(unsigned L, unsigned B, const std::vector<Task>& list, unsigned blocks = 1) {
    Batch b;
    b.L = L;
    b.B = B;
    b.W = L + B;
    b.blocks = blocks;
    const std::size_t n = b.tasks();
    EXPECT_LE(list.size(), n);
    b.reads.assign(n * L, '#');
    b.windows.assign(n * b.W, 'N');
    b.flags.assign(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      char* read = b.reads.data() + t * L;
      if (t >= list.size() || list[t].read.empty()) {
        if (L > 0) read[0] = kEmptySlot;
        continue;
      }
      const Task& task = list[t];
      EXPECT_LE(task.read.size(), L);
      EXPECT_LE(task.window.size(), b.W);
      std::memcpy(read, task.read.data(), std::min<std::size_t>(task.read.size(), L));
      std::memcpy(b.windows.data() + t * b.W, task.window.data(), std::min<std::size_t>(task.window.size(), b.W));
      b.flags[t] = task.ag ? 1 : 0;
    }
    return b;
  }
};

// A device buffer holding a copy of a host vector.
class DeviceBuffer {
 public:
  DeviceBuffer(device::Device& dev, const void* data, std::size_t bytes) : dev_(dev), bytes_(bytes) {
    EXPECT_EQ(dev_.allocate(&ptr_, bytes), device::kSuccess);
    if (data != nullptr) {
      EXPECT_EQ(dev_.copy_to_device(ptr_, data, bytes), device::kSuccess);
    } else {
      EXPECT_EQ(dev_.fill(ptr_, 0, bytes), device::kSuccess);
    }
  }
  template <class T>
  DeviceBuffer(device::Device& dev, const std::vector<T>& v) : DeviceBuffer(dev, v.data(), v.size() * sizeof(T)) {}
  ~DeviceBuffer() { dev_.release(ptr_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  void* get() const { return ptr_; }
  template <class T>
  void read_into(std::vector<T>& v) const {
    ASSERT_EQ(v.size() * sizeof(T), bytes_);
    ASSERT_EQ(dev_.copy_to_host(v.data(), ptr_, bytes_), device::kSuccess);
  }

 private:
  device::Device& dev_;
  void* ptr_ = nullptr;
  std::size_t bytes_;
};

// The host options the kernel tests compute with (the variant under test; OptionsGuard restores them).
inline HostOptions& test_options() {
  static HostOptions options;
  return options;
}
inline void set_host_options(const HostOptions& options) { test_options() = options; }

// The host emulation device of the tests for the current options (several worker threads, so
// chunks run in parallel), in checking mode.
inline device::Device& test_device() {
  static std::map<std::tuple<Isa, bool, bool>, std::unique_ptr<device::Device>> devices;
  const HostOptions& o = test_options();
  std::unique_ptr<device::Device>& dev = devices[{o.isa, o.vector_paths, o.integer_path}];
  if (!dev) dev = device::make_host_device(4, true, o);
  return *dev;
}

// The other backends every launch also runs on, with byte-identical outputs: the CUDA backend and
// its kernels over the CPU stand-in of the runtime.
inline std::vector<std::pair<const char*, device::Device*>> other_backends() {
#if TW_CUDA_STANDIN
  static std::unique_ptr<device::Device> cuda = cuda_standin_backend::make_device();
  return {{"cuda (stand-in)", cuda.get()}};
#else
  return {};
#endif
}
// Whether the run_* helpers compare with the other backends (the equivalence tests, which run
// every launch once per host variant, leave it to the kernel tables).
inline bool& compare_backends() {
  static bool on = true;
  return on;
}

// Runs `run(device)` on the host emulation and, when enabled, on the other backends; every output
// must be byte-identical to the host emulation's. Returns the host emulation's.
template <class Run>
auto on_every_backend(Run run) {
  auto host = run(test_device());
  if (compare_backends()) {
    for (const auto& [name, dev] : other_backends()) {
      EXPECT_TRUE(run(*dev) == host) << "backend " << name;
    }
  }
  return host;
}

// Floats compared bit for bit (NaN payloads and signed zeros included).
inline std::vector<std::uint32_t> as_bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}
inline std::vector<float> bits_of(const std::vector<std::uint32_t>& v) {
  std::vector<float> out(v.size());
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

// Runs a score kernel with the float parameter block; returns results_gpu (prefilled with `fill`).
inline std::vector<float> run_score_on(device::Device& dev, const device::Kernel& kernel, const Batch& b,
                                       const std::array<float, kParamCount>& param, float fill) {
  std::vector<float> results(b.tasks(), fill);
  std::vector<float> prm(param.begin(), param.end());
  DeviceBuffer scaffold(dev, b.windows), reads(dev, b.reads), results_gpu(dev, results), param_gpu(dev, prm);
  DeviceBuffer matrix(dev, nullptr, std::max<std::size_t>(1, b.tasks() * 2 * b.B * sizeof(float)));
  DeviceBuffer flags(dev, b.flags);
  const device::LaunchConfig config{b.blocks, kScoreSharedBytes};
  device::Status s;
  if (&kernel == &SW_CudaBS_Pair)
    s = launch(dev, kernel, config,
               PairScoreArgs{.scaffold = scaffold.get(), .reads = reads.get(), .matrix = matrix.get(),
                             .results = results_gpu.get(), .param = param_gpu.get(), .bs = flags.get()});
  else
    s = launch(dev, kernel, config,
               ScoreArgs{.scaffold = scaffold.get(), .reads = reads.get(), .matrix = matrix.get(),
                         .results = results_gpu.get(), .param = param_gpu.get()});
  EXPECT_EQ(s, device::kSuccess);
  EXPECT_EQ(dev.synchronize(), device::kSuccess);
  results_gpu.read_into(results);
  return results;
}
inline std::vector<float> run_score(const device::Kernel& kernel, const Batch& b,
                                    const std::array<float, kParamCount>& param, float fill = 1234.5f) {
  return bits_of(on_every_backend([&](device::Device& dev) { return as_bits(run_score_on(dev, kernel, b, param, fill)); }));
}

// Runs Score_Calc_Double with `schemes` (4 floats each); results_gpu is prefilled with byte 255.
inline std::vector<float> run_mixed_on(device::Device& dev, const Batch& b, const std::vector<float>& schemes) {
  const unsigned K = static_cast<unsigned>(schemes.size() / 4);
  std::vector<float> results(b.tasks() * 2 * K);
  std::memset(results.data(), 0xff, results.size() * sizeof(float));
  const auto block = make_mixed_param_block(b.L, b.B, K);
  const std::vector<std::uint32_t> prm(block.begin(), block.end());
  DeviceBuffer scaffold(dev, b.windows), reads(dev, b.reads), results_gpu(dev, results), param_gpu(dev, prm),
      scores(dev, schemes);
  DeviceBuffer matrix(dev, nullptr, std::max<std::size_t>(1, b.tasks() * 2 * b.B * sizeof(float)));
  EXPECT_EQ(launch(dev, Score_Calc_Double, {b.blocks, kScoreSharedBytes},
                   MixedArgs{.scaffold = scaffold.get(), .reads = reads.get(), .matrix = matrix.get(),
                             .results = results_gpu.get(), .param = param_gpu.get(), .scores = scores.get()}),
            device::kSuccess);
  EXPECT_EQ(dev.synchronize(), device::kSuccess);
  results_gpu.read_into(results);
  return results;
}
inline std::vector<float> run_mixed(const Batch& b, const std::vector<float>& schemes) {
  return bits_of(on_every_backend([&](device::Device& dev) { return as_bits(run_mixed_on(dev, b, schemes)); }));
}

// Outputs of a traceback launch.
struct Traced {
  std::vector<char> rows;        // 2 * W per task
  std::vector<std::int32_t> pos;  // 2 per task
  std::vector<float> matches;    // 1 per task
  std::string read_row(std::size_t t, unsigned W) const { return std::string(rows.data() + 2 * t * W, W); }
  std::string window_row(std::size_t t, unsigned W) const { return std::string(rows.data() + 2 * t * W + W, W); }
  bool operator==(const Traced& o) const {
    return rows == o.rows && pos == o.pos && std::memcmp(matches.data(), o.matches.data(), matches.size() * 4) == 0 &&
           matches.size() == o.matches.size();
  }
};

inline constexpr float kUntouched = 77.25f;  // caller's fill of matches_gpu in the tests

// Runs a traceback kernel; rows start blank, positions zero, matches kUntouched.
inline Traced run_back_on(device::Device& dev, const device::Kernel& kernel, const Batch& b,
                          const std::array<float, kParamCount>& param) {
  Traced out;
  out.rows.assign(b.tasks() * 2 * b.W, ' ');
  out.pos.assign(b.tasks() * 2, 0);
  out.matches.assign(b.tasks(), kUntouched);
  std::vector<float> prm(param.begin(), param.end());
  DeviceBuffer scaffold(dev, b.windows), reads(dev, b.reads), rows(dev, out.rows), pos(dev, out.pos),
      matches(dev, out.matches), param_gpu(dev, prm), parameters(dev, prm), rev(dev, b.flags);
  DeviceBuffer matrix(dev, nullptr, std::max<std::size_t>(1, b.tasks() * b.L * b.B * sizeof(float)));
  const device::LaunchConfig config{b.blocks, kTracebackSharedBytes};
  device::Status s;
  if (&kernel == &SW_CudaBS_Back2)
    s = launch(dev, kernel, config,
               BsBackArgs{.scaffold = scaffold.get(), .reads = reads.get(), .matrix = matrix.get(),
                          .result = rows.get(), .parameters = parameters.get(), .pos = pos.get(),
                          .matches = matches.get(), .rev = rev.get(), .param = param_gpu.get()});
  else
    s = launch(dev, kernel, config,
               BackArgs{.scaffold = scaffold.get(), .reads = reads.get(), .matrix = matrix.get(), .result = rows.get(),
                        .parameters = parameters.get(), .pos = pos.get(), .matches = matches.get(),
                        .param = param_gpu.get()});
  EXPECT_EQ(s, device::kSuccess);
  EXPECT_EQ(dev.synchronize(), device::kSuccess);
  rows.read_into(out.rows);
  pos.read_into(out.pos);
  matches.read_into(out.matches);
  return out;
}
inline Traced run_back(const device::Kernel& kernel, const Batch& b, const std::array<float, kParamCount>& param) {
  return on_every_backend([&](device::Device& dev) { return run_back_on(dev, kernel, b, param); });
}

// Restores the host options when a test ends.
class OptionsGuard {
 public:
  OptionsGuard() : saved_(test_options()) {}
  ~OptionsGuard() { set_host_options(saved_); }

 private:
  HostOptions saved_;
};

inline std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace tw::kernels::testing
