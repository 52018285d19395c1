// Throughput of the alignment kernels in the host emulation, launched through the device layer as
// the stages launch them. Score kernels report band GCUPS (10^9 band cells per second; a task has
// L x B cells, Score_Calc_Double 2 x K x L x B), traceback kernels tasks per second and per thread.
// Reads are random, windows hold the read with 5% substitutions at the middle band offset.
//
//   bench/kernel_bench [--threads=1,4,15] [--isa=avx512|avx2|portable] [--benchmark_filter=REGEX]
//
// --threads lists the worker-thread counts to run (default: 1 and all hardware threads); --isa pins
// the instruction set (default: the widest one the processor has).
// Arguments of each case: L, B, worker threads, lanes (0: 16-bit integer lanes where exact, 1: float
// lanes only). The instruction set in use is printed in the context block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "kernels/kernels.hpp"

namespace {

using namespace tw;

// Host-side inputs of one launch, stored flat by task: task t has its read at t * L in reads, its
// window of W letters at t * W in windows, and its flag at index t. W must stay L + B, since both
// make_batch and the buffer sizes rely on it.
struct HostBatch {
  unsigned L, B, W, blocks;
  std::vector<char> reads, windows;
  std::vector<std::uint8_t> flags;
  std::size_t tasks() const { return std::size_t{blocks} * device::kThreadsPerBlock; }
};

// Fills a batch from a xorshift generator with a fixed seed, so equal L, B and blocks give
// identical data and runs can be compared. The seed must not be zero, because xorshift would then
// return zero forever.
HostBatch make_batch(unsigned L, unsigned B, unsigned blocks) {
  HostBatch b{L, B, L + B, blocks, {}, {}, {}};
  const std::size_t n = b.tasks();
  b.reads.resize(n * L);
  b.windows.resize(n * b.W);
  b.flags.resize(n);
  std::uint64_t s = 0x1234567u;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // The draws come in a fixed order (read, window, substitutions, flag), so adding or moving a
  // draw changes all data after it.
  for (std::size_t t = 0; t < n; ++t) {
    char* read = b.reads.data() + t * L;
    char* window = b.windows.data() + t * b.W;
    for (unsigned i = 0; i < L; ++i) read[i] = "ACGT"[next() & 3];
    for (unsigned p = 0; p < b.W; ++p) window[p] = "ACGT"[next() & 3];
    // With L = 100 and B = 20 the offset is 10, so the read covers window letters 10 to 109 of 120
    // and random flanks of 10 letters remain on both sides.
    const unsigned offset = (B + 1) / 2;
    // One position in 20 on average is drawn again from all four letters, so the new letter can
    // equal the one in the read.
    for (unsigned i = 0; i < L; ++i) window[offset + i] = next() % 20 == 0 ? "ACGT"[next() & 3] : read[i];
    b.flags[t] = static_cast<std::uint8_t>(next() & 1);
  }
  return b;
}

// Owns one device buffer for the length of a benchmark case. It keeps a reference to the device,
// so it must be declared after the device and is then destroyed before it. Do not copy it, as both
// copies would release the same pointer.
struct DeviceAlloc {
  device::Device& dev;
  void* ptr = nullptr;
  // With data, at least `bytes` bytes must be readable there; a null pointer asks for a
  // zero-filled buffer instead, as used for work space and outputs.
  DeviceAlloc(device::Device& d, const void* data, std::size_t bytes) : dev(d) {
    dev.allocate(&ptr, bytes);
    if (data != nullptr) dev.copy_to_device(ptr, data, bytes);
    else dev.fill(ptr, 0, bytes);
  }
  ~DeviceAlloc() { dev.release(ptr); }
};

// Shared by all cases: make_param_block takes the whole set, while Score_Calc_Double gets four of
// its fields through the separate scheme array.
constexpr kernels::ScoreSet kScores{1, -1, -2, -2, 2, 1};

// Must be filled before register_all runs, because score_args and back_args turn each entry into
// benchmark cases at registration.
std::vector<long> g_threads;                     // worker-thread counts to run
// Read by lanes_of when a case runs, so --isa applies to every case alike.
kernels::Isa g_isa = kernels::best_isa();        // instruction set to run

// The host options of one benchmark: the chosen instruction set, 16-bit lanes unless argument 3 is 1.
kernels::HostOptions lanes_of(benchmark::State& state) {
  return kernels::HostOptions{g_isa, true, state.range(3) == 0};
}

// Blocks per launch: about 8,000 tasks per worker thread.
unsigned blocks_for(unsigned threads) { return 32 * threads; }

// Runs one score kernel of any kind. Batch, device and buffers are set up once before the timed
// loop, so the rates cover launches only and no copies. The kernel's address decides which
// argument struct is passed.
void score_kernel(benchmark::State& state, const device::Kernel* kernel) {
  const unsigned L = static_cast<unsigned>(state.range(0)), B = static_cast<unsigned>(state.range(1));
  const unsigned threads = static_cast<unsigned>(state.range(2));
  const kernels::HostOptions options = lanes_of(state);
  auto dev = device::make_host_device(threads, false, options);
  const HostBatch b = make_batch(L, B, blocks_for(threads));
  // Selects three things that must agree: the parameter layout, the argument struct and the factor
  // 2 in the cell count.
  const bool mixed = kernel == &kernels::Score_Calc_Double;
  const auto block = kernels::make_param_block(L, B, kScores);
  const std::vector<std::uint32_t> mixed_param{L, L + B, B, 1};
  const float scheme[4] = {kScores.match, kScores.mismatch, kScores.gap_read, kScores.gap_ref};
  DeviceAlloc scaffold(*dev, b.windows.data(), b.windows.size()), reads(*dev, b.reads.data(), b.reads.size());
  // Two rows of B floats per task, 160 bytes for B = 20, against the full L x B matrix that
  // back_kernel allocates.
  DeviceAlloc matrix(*dev, nullptr, b.tasks() * 2 * B * sizeof(float));
  // Two floats per task, enough for Score_Calc_Double, whose results take two per task; one size
  // then serves all score kernels.
  DeviceAlloc results(*dev, nullptr, b.tasks() * 2 * sizeof(float));
  // The two parameter blocks have different element types, so one pointer is cast to const void*
  // to give the conditional a common type. The size must follow the same choice.
  DeviceAlloc param(*dev, mixed ? static_cast<const void*>(mixed_param.data()) : block.data(),
                    mixed ? 4 * sizeof(std::uint32_t) : sizeof(float) * block.size());
  DeviceAlloc scores(*dev, scheme, sizeof scheme);
  DeviceAlloc flags(*dev, b.flags.data(), b.flags.size());
  const device::LaunchConfig config{b.blocks, kernels::kScoreSharedBytes};
  for (auto _ : state) {
    if (mixed)
      kernels::launch(*dev, *kernel, config,
                      kernels::MixedArgs{.scaffold = scaffold.ptr, .reads = reads.ptr, .matrix = matrix.ptr,
                                         .results = results.ptr, .param = param.ptr, .scores = scores.ptr});
    else if (kernel == &kernels::SW_CudaBS_Pair)
      kernels::launch(*dev, *kernel, config,
                      kernels::PairScoreArgs{.scaffold = scaffold.ptr, .reads = reads.ptr, .matrix = matrix.ptr,
                                             .results = results.ptr, .param = param.ptr, .bs = flags.ptr});
    else
      kernels::launch(*dev, *kernel, config,
                      kernels::ScoreArgs{.scaffold = scaffold.ptr, .reads = reads.ptr, .matrix = matrix.ptr,
                                         .results = results.ptr, .param = param.ptr});
    // Waiting inside the loop makes the iteration include the completion of the work, whether or
    // not launch itself waits.
    if (dev->synchronize() != device::kSuccess) state.SkipWithError("launch failed");
  }
  // For L = 100 and B = 20 a task counts 2,000 cells, or 4,000 for Score_Calc_Double, which here
  // runs with a single scheme (2 x K with K = 1).
  const double cells = static_cast<double>(b.tasks()) * L * B * (mixed ? 2.0 : 1.0);
  // kIsRate divides the total over all iterations by the elapsed time, which is wall time because
  // score_args sets UseRealTime.
  state.counters["GCUPS"] =
      benchmark::Counter(cells * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["GCUPS_per_thread"] = benchmark::Counter(
      cells * static_cast<double>(state.iterations()) / 1e9 / threads, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(kernels::isa_name(kernels::isa_in_use(options))) +
                 (options.integer_path ? " int16-where-exact" : " float"));
}

// Traceback counterpart of score_kernel, with the same setup outside the timed loop. The extra
// outputs are the rows, positions and matches.
void back_kernel(benchmark::State& state, const device::Kernel* kernel) {
  const unsigned L = static_cast<unsigned>(state.range(0)), B = static_cast<unsigned>(state.range(1));
  const unsigned threads = static_cast<unsigned>(state.range(2));
  const kernels::HostOptions options = lanes_of(state);
  auto dev = device::make_host_device(threads, false, options);
  // An eighth of the blocks of a score case, 16 instead of 128 for 4 threads. Each task needs L /
  // 2 times the matrix memory, 8,000 bytes instead of 160 for L = 100 and B = 20.
  const HostBatch b = make_batch(L, B, 4 * threads);
  const auto block = kernels::make_param_block(L, B, kScores);
  DeviceAlloc scaffold(*dev, b.windows.data(), b.windows.size()), reads(*dev, b.reads.data(), b.reads.size());
  DeviceAlloc matrix(*dev, nullptr, b.tasks() * L * B * sizeof(float));
  // Two rows of W bytes per task, 240 bytes for L = 100 and B = 20.
  DeviceAlloc rows(*dev, nullptr, b.tasks() * 2 * b.W);
  DeviceAlloc pos(*dev, nullptr, b.tasks() * 2 * sizeof(std::int32_t));
  DeviceAlloc matches(*dev, nullptr, b.tasks() * sizeof(float));
  DeviceAlloc param(*dev, block.data(), sizeof(float) * block.size());
  DeviceAlloc parameters(*dev, block.data(), sizeof(float) * block.size());
  DeviceAlloc flags(*dev, b.flags.data(), b.flags.size());
  const device::LaunchConfig config{b.blocks, kernels::kTracebackSharedBytes};
  for (auto _ : state) {
    if (kernel == &kernels::SW_CudaBS_Back2)
      kernels::launch(*dev, *kernel, config,
                      kernels::BsBackArgs{.scaffold = scaffold.ptr, .reads = reads.ptr, .matrix = matrix.ptr,
                                          .result = rows.ptr, .parameters = parameters.ptr, .pos = pos.ptr,
                                          .matches = matches.ptr, .rev = flags.ptr, .param = param.ptr});
    else
      kernels::launch(*dev, *kernel, config,
                      kernels::BackArgs{.scaffold = scaffold.ptr, .reads = reads.ptr, .matrix = matrix.ptr,
                                        .result = rows.ptr, .parameters = parameters.ptr, .pos = pos.ptr,
                                        .matches = matches.ptr, .param = param.ptr});
    if (dev->synchronize() != device::kSuccess) state.SkipWithError("launch failed");
  }
  const double tasks = static_cast<double>(b.tasks()) * static_cast<double>(state.iterations());
  state.counters["tasks_per_s"] = benchmark::Counter(tasks, benchmark::Counter::kIsRate);
  state.counters["tasks_per_s_per_thread"] = benchmark::Counter(tasks / threads, benchmark::Counter::kIsRate);
  // One million tasks per second at L = 100 and B = 20 give 2 GCUPS.
  state.counters["GCUPS"] =
      benchmark::Counter(tasks * L * B / 1e9, benchmark::Counter::kIsRate);
  // The lane kind is left out of the label because back_args registers float lanes only.
  state.SetLabel(kernels::isa_name(kernels::isa_in_use(options)));
}

// The order L, B, threads, lanes must match the range(0) to range(3) calls in score_kernel and
// lanes_of. Two thread counts give 2 x 2 x 2 = 8 cases per kernel.
void score_args(benchmark::internal::Benchmark* b) {
  for (long lanes : {0L, 1L})
    for (auto [L, B] : {std::pair{100L, 20L}, std::pair{150L, 30L}})
      for (long threads : g_threads) b->Args({L, B, threads, lanes});
  // Worker threads do the computing, so the processor time of the calling thread alone would give
  // misleading rates.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void back_args(benchmark::internal::Benchmark* b) {
  for (auto [L, B] : {std::pair{100L, 20L}, std::pair{150L, 30L}})
    for (long threads : g_threads) b->Args({L, B, threads, 1});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Names take the form score_kernel/SW_Cuda2, which is what --benchmark_filter matches. The kernel
// pointer is handed through to the benchmark function as its second argument.
void register_all() {
  const std::pair<const char*, const device::Kernel*> score[] = {
      {"SW_Cuda2", &kernels::SW_Cuda2},         {"Global_Cuda2", &kernels::Global_Cuda2},
      {"SW_CudaBS_TC", &kernels::SW_CudaBS_TC}, {"SW_CudaBS_AG", &kernels::SW_CudaBS_AG},
      {"SW_CudaBS_Pair", &kernels::SW_CudaBS_Pair}, {"SW_CudaBS", &kernels::SW_CudaBS},
      {"Score_Calc_Double", &kernels::Score_Calc_Double}};
  for (auto [name, k] : score)
    benchmark::RegisterBenchmark((std::string("score_kernel/") + name).c_str(), score_kernel, k)->Apply(score_args);
  const std::pair<const char*, const device::Kernel*> back[] = {{"SW_Cuda_Back2", &kernels::SW_Cuda_Back2},
                                                                {"Global_Cuda_Back2", &kernels::Global_Cuda_Back2},
                                                                {"SW_CudaBS_Back2", &kernels::SW_CudaBS_Back2}};
  for (auto [name, k] : back)
    benchmark::RegisterBenchmark((std::string("back_kernel/") + name).c_str(), back_kernel, k)->Apply(back_args);
}

}  // namespace

// The order matters: own options are taken out first, then the thread list is completed, the cases
// are registered from it, and only then does the library parse what is left.
int main(int argc, char** argv) {
  // --threads=a,b,... (removed before the benchmark library sees the arguments)
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a.rfind("--threads=", 0) == 0) {
      // Starts after the 10 characters of "--threads=". For "1,4,15" the commas are at 11 and 13,
      // so the pieces start at 10, 12 and 14, and the last one runs to the end and stops the loop.
      std::size_t at = 10;
      while (at < a.size()) {
        const std::size_t end = a.find(',', at);
        g_threads.push_back(std::stol(a.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        at = end == std::string::npos ? a.size() : end + 1;
      }
    } else if (a.rfind("--isa=", 0) == 0) {
      const std::string name = a.substr(6);
      bool known = false;
      // A name counts only if this processor also supports the set; otherwise the program exits
      // with 1 before any case runs.
      for (auto isa : {tw::kernels::Isa::Avx512, tw::kernels::Isa::Avx2, tw::kernels::Isa::Portable})
        if (name == tw::kernels::isa_name(isa) && tw::kernels::isa_supported(isa)) {
          g_isa = isa;
          known = true;
        }
      if (!known) {
        std::fprintf(stderr, "unknown or unsupported instruction set: %s\n", name.c_str());
        return 1;
      }
    } else {
      // Moves kept arguments down over the removed ones. kept never exceeds k, so no argument is
      // overwritten before it has been read.
      argv[kept++] = argv[k];
    }
  }
  argc = kept;
  // Also applies when --threads= is given with an empty list, since the loop above then adds
  // nothing.
  if (g_threads.empty()) g_threads = {1L, static_cast<long>(tw::device::default_thread_count())};
  register_all();
  benchmark::AddCustomContext("instruction_set", tw::kernels::isa_name(g_isa));
  const tw::kernels::HostOptions o{g_isa};
  benchmark::AddCustomContext("float_lanes", std::to_string(tw::kernels::host_score_lanes(o, false)));
  benchmark::AddCustomContext("int16_lanes", std::to_string(tw::kernels::host_score_lanes(o, true)));
  benchmark::AddCustomContext("worker_threads", std::to_string(tw::device::default_thread_count()));
  benchmark::Initialize(&argc, argv);
  // Anything the library did not consume ends the program here, so an own option left in argv
  // would be rejected as a typing error is.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
