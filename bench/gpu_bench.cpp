// Kernel throughput on a device of the device layer, copies counted or not:
//
//   bench/gpu_bench [--device cuda|host] [--threads N] [--seconds S] [--L 100] [--B 20]
//
// Prints the card (name, driver, runtime, multiprocessors, memory), then per kernel the band cells
// per second of the launch alone (kernel) and of the launch with its copies (reads and windows to
// the device, scores or traceback rows back; copies), over launches of the size the score stage
// takes for a full batch. A score task has L x B cells, a Score_Calc_Double task 2 x L x B (one
// scheme), a traceback task L x B. SW_Cuda2+Fill_Slots is the score stage's launch on a device with
// memory of its own: the slots cut on the device from the reads and reference kept there, its copies
// the slot records and the scores. --device host measures the host emulation the same way, as the
// yardstick of the throughput model in docs/performance.md.
#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "kernels/kernels.hpp"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string device = "cuda";
  unsigned threads = 0;
  double seconds = 2.0;
  unsigned L = 100, B = 20;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gpu_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(device::Device& dev, device::Status s, const char* what) {
  if (s == device::kSuccess) s = dev.synchronize();
  if (s != device::kSuccess) fail(std::string(what) + ": " + dev.error_string(s));
}

// Random reads; each window holds its read with 5% substitutions at the middle band offset.
void fill_slots(unsigned L, unsigned B, std::size_t tasks, std::vector<char>& reads, std::vector<char>& windows) {
  const unsigned W = L + B;
  reads.resize(tasks * L);
  windows.resize(tasks * W);
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (std::size_t t = 0; t < tasks; ++t) {
    char* read = reads.data() + t * L;
    char* window = windows.data() + t * W;
    for (unsigned i = 0; i < L; ++i) read[i] = "ACGT"[next() & 3];
    for (unsigned p = 0; p < W; ++p) window[p] = "ACGT"[next() & 3];
    for (unsigned i = 0; i < L; ++i) window[(B + 1) / 2 + i] = next() % 20 == 0 ? "ACGT"[next() & 3] : read[i];
  }
}

struct Buffer {
  device::Device& dev;
  void* ptr = nullptr;
  Buffer(device::Device& d, std::size_t bytes) : dev(d) { check(dev, dev.allocate(&ptr, bytes), "allocate"); }
  ~Buffer() { dev.release(ptr); }
};

// Processor seconds of this process so far (all threads).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double per_second;      // cells per wall second
  double per_cpu_second;  // cells per processor second (the host emulation's cost on a busy machine)
};

// Runs `launch` (and `copies` around it when counting them) for about `seconds`.
template <class Launch, class Copies>
Rate rate(double seconds, double cells_per_launch, Launch launch, Copies copies, bool with_copies) {
  launch();  // warm-up
  std::size_t n = 0;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  double elapsed = 0.0;
  do {
    if (with_copies) copies();
    launch();
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  const double cells = cells_per_launch * static_cast<double>(n);
  return Rate{cells / elapsed, cells / std::max(cpu_seconds() - cpu_start, 1e-9)};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--device") o.device = v;
    else if (a == "--threads") o.threads = static_cast<unsigned>(std::stoul(v));
    else if (a == "--seconds") o.seconds = std::stod(v);
    else if (a == "--L") o.L = static_cast<unsigned>(std::stoul(v));
    else if (a == "--B") o.B = static_cast<unsigned>(std::stoul(v));
    else fail("unknown option " + a);
  }
  std::unique_ptr<device::Device> dev =
      o.device == "host" ? device::make_host_device(o.threads, false) : device::make_cuda_device();
  if (!dev) fail("this build has no CUDA backend");
  int count = 0;
  if (dev->device_count(count) != device::kSuccess || count == 0) fail("no device");
  device::Properties props;
  check(*dev, dev->properties(0, props), "properties");
  check(*dev, dev->select(0), "select");
  std::printf("device: %s (%s), %d multiprocessors, %.1f GiB\n", props.name.c_str(), props.driver.c_str(),
              props.multiprocessor_count, static_cast<double>(props.total_memory) / (1u << 30));

  const unsigned L = o.L, B = o.B, W = L + B;
  // A full score batch: 2,250 blocks; traceback batches are a quarter of it.
  const unsigned score_blocks = 2250, back_blocks = 560;
  const std::size_t tasks = std::size_t{score_blocks} * device::kThreadsPerBlock;
  const std::size_t back_tasks = std::size_t{back_blocks} * device::kThreadsPerBlock;
  std::vector<char> reads, windows;
  fill_slots(L, B, tasks, reads, windows);
  std::vector<float> results(2 * tasks);
  std::vector<char> rows(2 * back_tasks * W);
  std::vector<std::int32_t> pos(2 * back_tasks);
  const auto param = kernels::make_param_block(L, B, kernels::ScoreSet{1, -1, -2, -2, 2, 1});
  const auto mixed_param = kernels::make_mixed_param_block(L, B, 1);
  const float scheme[4] = {1, -1, -2, -2};

  Buffer scaffold(*dev, tasks * W), read_slots(*dev, tasks * L), matrix(*dev, tasks * 8 * B),
      scores(*dev, 2 * tasks * sizeof(float)), param_gpu(*dev, sizeof param), mixed_gpu(*dev, sizeof mixed_param),
      scheme_gpu(*dev, sizeof scheme), flags(*dev, tasks), band(*dev, back_tasks * L * B * sizeof(float)),
      rows_gpu(*dev, rows.size()), pos_gpu(*dev, pos.size() * sizeof(std::int32_t)),
      matches(*dev, back_tasks * sizeof(float));
  check(*dev, dev->copy_to_device(param_gpu.ptr, param.data(), sizeof param), "copy");
  check(*dev, dev->copy_to_device(mixed_gpu.ptr, mixed_param.data(), sizeof mixed_param), "copy");
  check(*dev, dev->copy_to_device(scheme_gpu.ptr, scheme, sizeof scheme), "copy");
  check(*dev, dev->copy_to_device(scaffold.ptr, windows.data(), tasks * W), "copy");
  check(*dev, dev->copy_to_device(read_slots.ptr, reads.data(), tasks * L), "copy");
  check(*dev, dev->fill(flags.ptr, 0, tasks), "fill");

  std::printf("L %u, B %u; band cells per second (10^9), and per processor second of this process\n"
              "%-20s %10s %10s %12s %12s\n",
              L, B, "kernel", "kernel", "copies", "kernel/cpu", "copies/cpu");
  auto report = [&](const char* name, double cells, auto launch, auto copies) {
    const Rate alone = rate(o.seconds, cells, launch, copies, false);
    const Rate with = rate(o.seconds, cells, launch, copies, true);
    std::printf("%-20s %10.2f %10.2f %12.2f %12.2f\n", name, alone.per_second / 1e9, with.per_second / 1e9,
                alone.per_cpu_second / 1e9, with.per_cpu_second / 1e9);
    std::fflush(stdout);
  };
  const device::LaunchConfig score_config{score_blocks, kernels::kScoreSharedBytes};
  auto score_copies = [&](std::size_t results_per_task) {
    return [&, results_per_task] {
      check(*dev, dev->copy_to_device(scaffold.ptr, windows.data(), tasks * W), "copy");
      check(*dev, dev->copy_to_device(read_slots.ptr, reads.data(), tasks * L), "copy");
      check(*dev, dev->copy_to_host(results.data(), scores.ptr, results_per_task * tasks * sizeof(float)), "copy");
    };
  };
  const kernels::ScoreArgs score_args{.scaffold = scaffold.ptr, .reads = read_slots.ptr, .matrix = matrix.ptr,
                                      .results = scores.ptr, .param = param_gpu.ptr};
  for (const device::Kernel* k : {&kernels::SW_Cuda2, &kernels::Global_Cuda2, &kernels::SW_CudaBS_TC,
                                  &kernels::SW_CudaBS_AG, &kernels::SW_CudaBS}) {
    report(k->name, static_cast<double>(tasks) * L * B,
           [&] { check(*dev, kernels::launch(*dev, *k, score_config, score_args), k->name); }, score_copies(1));
  }
  {
    // SW_Cuda2 as the score stage runs it on a device with memory of its own: the reads and the
    // reference batch stay on the device (here one read and one scaffold of W letters per task),
    // each launch sends its slot records and cuts its slots there (Fill_Slots) before the kernel.
    std::vector<std::uint64_t> read_offsets(tasks + 1), reference_offsets(tasks + 1);
    std::vector<std::int32_t> records(kernels::kFillParamCount + kernels::kRecordWords * tasks);
    for (std::size_t t = 0; t <= tasks; ++t) {
      read_offsets[t] = t * L;
      reference_offsets[t] = t * W;
    }
    const std::int32_t fill_block[kernels::kFillParamCount] = {
        static_cast<std::int32_t>(L), static_cast<std::int32_t>(W), 0, 0, static_cast<std::int32_t>(tasks),
        static_cast<std::int32_t>(tasks), static_cast<std::int32_t>(tasks)};
    std::copy(std::begin(fill_block), std::end(fill_block), records.begin());
    for (std::size_t t = 0; t < tasks; ++t) {
      std::int32_t* r = records.data() + kernels::kFillParamCount + kernels::kRecordWords * t;
      r[kernels::kRecordRead] = static_cast<std::int32_t>(t);
      r[kernels::kRecordPos] = 0;
      r[kernels::kRecordScaffold] = static_cast<std::int32_t>(t);
    }
    Buffer kept_reads(*dev, tasks * L), kept_reference(*dev, tasks * W),
        kept_read_offsets(*dev, read_offsets.size() * sizeof(std::uint64_t)),
        kept_reference_offsets(*dev, reference_offsets.size() * sizeof(std::uint64_t)),
        records_gpu(*dev, records.size() * sizeof(std::int32_t));
    check(*dev, dev->copy_to_device(kept_reads.ptr, reads.data(), tasks * L), "copy");
    check(*dev, dev->copy_to_device(kept_reference.ptr, windows.data(), tasks * W), "copy");
    check(*dev, dev->copy_to_device(kept_read_offsets.ptr, read_offsets.data(), read_offsets.size() * 8), "copy");
    check(*dev, dev->copy_to_device(kept_reference_offsets.ptr, reference_offsets.data(), reference_offsets.size() * 8),
          "copy");
    const kernels::SlotFillArgs fill_args{
        .read_bytes = kept_reads.ptr, .read_offsets = kept_read_offsets.ptr, .reference_bytes = kept_reference.ptr,
        .reference_offsets = kept_reference_offsets.ptr,
        .records = static_cast<std::int32_t*>(records_gpu.ptr) + kernels::kFillParamCount, .reads = read_slots.ptr,
        .windows = scaffold.ptr, .param = records_gpu.ptr};
    const device::LaunchConfig fill_config{score_blocks * kernels::kFillLanes, 0};
    report("SW_Cuda2+Fill_Slots", static_cast<double>(tasks) * L * B, [&] {
      check(*dev, kernels::launch(*dev, kernels::Fill_Slots, fill_config, fill_args), "Fill_Slots");
      check(*dev, kernels::launch(*dev, kernels::SW_Cuda2, score_config, score_args), "SW_Cuda2");
    }, [&] {
      check(*dev, dev->copy_to_device(records_gpu.ptr, records.data(), records.size() * sizeof(std::int32_t)), "copy");
      check(*dev, dev->copy_to_host(results.data(), scores.ptr, tasks * sizeof(float)), "copy");
    });
  }
  report("SW_CudaBS_Pair", static_cast<double>(tasks) * L * B, [&] {
    check(*dev, kernels::launch(*dev, kernels::SW_CudaBS_Pair, score_config,
                                kernels::PairScoreArgs{.scaffold = scaffold.ptr, .reads = read_slots.ptr,
                                                       .matrix = matrix.ptr, .results = scores.ptr,
                                                       .param = param_gpu.ptr, .bs = flags.ptr}),
          "SW_CudaBS_Pair");
  }, score_copies(1));
  report("Score_Calc_Double", 2.0 * static_cast<double>(tasks) * L * B, [&] {
    check(*dev, kernels::launch(*dev, kernels::Score_Calc_Double, score_config,
                                kernels::MixedArgs{.scaffold = scaffold.ptr, .reads = read_slots.ptr,
                                                   .matrix = matrix.ptr, .results = scores.ptr,
                                                   .param = mixed_gpu.ptr, .scores = scheme_gpu.ptr}),
          "Score_Calc_Double");
  }, score_copies(2));

  const device::LaunchConfig back_config{back_blocks, kernels::kTracebackSharedBytes};
  auto back_copies = [&] {
    check(*dev, dev->copy_to_device(scaffold.ptr, windows.data(), back_tasks * W), "copy");
    check(*dev, dev->copy_to_device(read_slots.ptr, reads.data(), back_tasks * L), "copy");
    check(*dev, dev->fill(rows_gpu.ptr, ' ', rows.size()), "fill");
    check(*dev, dev->copy_to_host(rows.data(), rows_gpu.ptr, rows.size()), "copy");
    check(*dev, dev->copy_to_host(pos.data(), pos_gpu.ptr, pos.size() * sizeof(std::int32_t)), "copy");
  };
  const kernels::BackArgs back_args{.scaffold = scaffold.ptr, .reads = read_slots.ptr, .matrix = band.ptr,
                                    .result = rows_gpu.ptr, .parameters = param_gpu.ptr, .pos = pos_gpu.ptr,
                                    .matches = matches.ptr, .param = param_gpu.ptr};
  for (const device::Kernel* k : {&kernels::SW_Cuda_Back2, &kernels::Global_Cuda_Back2}) {
    report(k->name, static_cast<double>(back_tasks) * L * B,
           [&] { check(*dev, kernels::launch(*dev, *k, back_config, back_args), k->name); }, back_copies);
  }
  report("SW_CudaBS_Back2", static_cast<double>(back_tasks) * L * B, [&] {
    check(*dev, kernels::launch(*dev, kernels::SW_CudaBS_Back2, back_config,
                                kernels::BsBackArgs{.scaffold = scaffold.ptr, .reads = read_slots.ptr,
                                                    .matrix = band.ptr, .result = rows_gpu.ptr,
                                                    .parameters = param_gpu.ptr, .pos = pos_gpu.ptr,
                                                    .matches = matches.ptr, .rev = flags.ptr, .param = param_gpu.ptr}),
          "SW_CudaBS_Back2");
  }, back_copies);
  return 0;
}
