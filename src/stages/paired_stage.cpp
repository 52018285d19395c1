#include "stages/paired_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "config/run_exit.hpp"
#include "device/worker_pool.hpp"
#include "kernels/kernels.hpp"
#include "stages/score_stage.hpp"

namespace tw {
namespace paired {
namespace {

constexpr std::size_t kParamBytes = kernels::kParamCount * sizeof(float);  // 36
constexpr char kBlank = ' ';
// Searches whose candidates are collected together (on the worker threads) before they are
// placed in order, and searches per worker range.
constexpr std::size_t kSearchesPerRound = 8192;
constexpr std::size_t kSearchesPerRange = 64;

#define TW_STAGE(call) TW_DEVICE(::tw::device::kStageModule, (call))

float first_or_zero(const std::vector<float>& values) { return values.empty() ? 0.0f : values.front(); }

struct DeviceBuffer {
  void* ptr = nullptr;
  void allocate(device::Device& dev, std::size_t bytes) { TW_STAGE(dev.allocate(&ptr, bytes)); }
  void release(device::Device& dev) {
    TW_STAGE(dev.release(ptr));
    ptr = nullptr;
  }
};

// One search of a chunk: the mate of hit `hit` of read `read`, on piece `piece`.
struct Search {
  std::uint32_t read;
  std::uint32_t hit;
  std::int32_t piece;
};

}  // namespace

const device::Kernel* kernel_for(Mode mode) {
  switch (mode) {
    case Mode::Local: return &kernels::SW_Cuda2;
    case Mode::Global: return &kernels::Global_Cuda2;
    default: return nullptr;
  }
}

void run(const std::vector<std::string>& references, Reads& mates, const Parameters& parameters,
         const Reads& first, const device::Kernel* kernel, unsigned threads,
         const BisulfiteLookup* tc_lookup, const BisulfiteLookup* ag_lookup) {
  const Parameters& p = parameters;
  device::Device& dev = device::current();
  const bool bisulfite = tc_lookup != nullptr && ag_lookup != nullptr;
  const std::size_t L = first.max_length;
  const std::size_t B = p.corridor;
  const std::size_t W = L + B;
  // The score stage's sizing; a budget below one block per multiprocessor still gets one block.
  const std::uint32_t blocks =
      score::device_blocks(score::score_blocks(p.gpu_memory, L, B, p.multiprocessor_count));
  const std::size_t m = static_cast<std::size_t>(blocks) * device::kThreadsPerBlock;

  // Host buffers. Slots are written by the placement before they are sent.
  auto read_slots = std::make_unique_for_overwrite<char[]>(m * L);
  auto windows = std::make_unique_for_overwrite<char[]>(m * W);
  std::vector<float> scores(m);
  std::memset(scores.data(), 0xFF, m * sizeof(float));
  std::vector<std::uint8_t> strand_flags(bisulfite ? m : 0);
  const kernels::ScoreSet set{first_or_zero(p.match_scores),    first_or_zero(p.mismatch_scores),
                              first_or_zero(p.gap_read_scores), first_or_zero(p.gap_ref_scores),
                              first_or_zero(p.bs_match_scores), first_or_zero(p.bs_convert_scores)};
  const auto block = kernels::make_param_block(static_cast<unsigned>(L), static_cast<unsigned>(B), set);

  DeviceBuffer param, scaffold_gpu, reads_gpu, results_gpu, matrix_gpu, bs_gpu;
  param.allocate(dev, kParamBytes);
  TW_STAGE(dev.copy_to_device(param.ptr, block.data(), kParamBytes));
  scaffold_gpu.allocate(dev, W * m);
  reads_gpu.allocate(dev, L * m);
  results_gpu.allocate(dev, sizeof(float) * m);
  matrix_gpu.allocate(dev, 8 * B * m);
  if (bisulfite) bs_gpu.allocate(dev, m);
  device::checkCUDAError("after mallocs");
  TW_STAGE(dev.fill(matrix_gpu.ptr, 0, 8 * B * m));
  TW_STAGE(dev.fill(results_gpu.ptr, 0xFF, sizeof(float) * m));
  device::checkCUDAError("after memcpy");

  // Candidates are collected on the run's shared host workers, or on a pool of their own when the
  // caller asks for another thread count (1: on this thread alone).
  std::unique_ptr<device::WorkerPool> own_pool;
  if (threads > 1 && threads != device::host_threads()) own_pool = std::make_unique<device::WorkerPool>(threads);
  device::HostExecutor* pool = own_pool ? own_pool.get() : threads > 1 ? &device::host_executor() : nullptr;

  Reference ref;
  ref.overlap = static_cast<std::int64_t>(L + B);
  ref.key_count = p.key_count;

  // Fields of every search.
  MateSearch search;
  search.near_distance = static_cast<std::uint32_t>(std::lround(static_cast<double>(B) / 3.0));
  search.window_offset = static_cast<std::int32_t>(std::lround(static_cast<double>(B) * 0.5));
  search.capacity = static_cast<std::int64_t>(m);
  search.read_length = L;  // the slot length; the driver gives both batches the same max_length
  search.window_length = W;

  std::vector<MateSlot> slots(m + 1, MateSlot{0, 0, 0, false, false});
  long counter = 0;
  std::uint64_t computed = 0;

  // Runs the first `count` slots (whole blocks covering them; their other read slots blank).
  auto run_batch = [&](std::size_t count) {
    const std::uint32_t launch_blocks =
        static_cast<std::uint32_t>((count + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock);
    const std::size_t tasks = static_cast<std::size_t>(launch_blocks) * device::kThreadsPerBlock;
    std::memset(read_slots.get() + count * L, kBlank, (tasks - count) * L);
    if (bisulfite) std::memset(strand_flags.data() + count, 0, tasks - count);
    TW_STAGE(dev.copy_to_device(scaffold_gpu.ptr, windows.get(), tasks * W));
    TW_STAGE(dev.copy_to_device(reads_gpu.ptr, read_slots.get(), tasks * L));
    if (bisulfite) TW_STAGE(dev.copy_to_device(bs_gpu.ptr, strand_flags.data(), tasks));
    if (kernel != nullptr) {
      const device::LaunchConfig config{launch_blocks, kernels::kScoreSharedBytes};
      const device::Status status =
          bisulfite
              ? kernels::launch(dev, *kernel, config,
                                kernels::PairScoreArgs{.scaffold = scaffold_gpu.ptr, .reads = reads_gpu.ptr,
                                                       .matrix = matrix_gpu.ptr, .results = results_gpu.ptr,
                                                       .param = param.ptr, .bs = bs_gpu.ptr})
              : kernels::launch(dev, *kernel, config,
                                kernels::ScoreArgs{.scaffold = scaffold_gpu.ptr, .reads = reads_gpu.ptr,
                                                   .matrix = matrix_gpu.ptr, .results = results_gpu.ptr,
                                                   .param = param.ptr});
      // A launch that cannot be configured is skipped; its scores stay as the device holds them.
      if (status != device::kSuccess) dev.last_error();
    }
    post_proc_pair(slots, mates, counter, scores.data(), static_cast<const float*>(results_gpu.ptr),
                   static_cast<long>(tasks), B);
  };

  std::vector<Search> searches;
  std::vector<std::int32_t> pieces_by_name;
  std::vector<PairCandidates> round_candidates(kSearchesPerRound);
  const std::string no_name;

  // The search record of search `s` (everything but its keys).
  auto describe = [&](const Search& s) {
    MateSearch it = search;
    const Match& h = first.hits[s.read].matches[s.hit];
    it.first_hit = &h;
    it.read_index = s.read;
    const std::string& mate = h.forward ? mates.reverse_sequences[s.read] : mates.sequences[s.read];
    it.sequence = mate;
    it.forward = !h.forward;
    it.ag_pass = h.ag_pass;
    it.scaffold = s.piece;
    return it;
  };
  auto lookup_of = [&](const Match& h) { return !bisulfite ? nullptr : h.ag_pass ? ag_lookup : tc_lookup; };

  for (const std::string& file : references) {
    ref.file_name = file;
    ref.cut_again = true;
    ref.first_offset = 0;
    ref.next_position = 0;
    for (;;) {
      getNextScaff(ref, p);
      if (ref.sequences.empty() || ref.sequences.front().empty()) break;
      build_key_table(ref, p);

      // The chunk's pieces, ordered by name (then index) to find a hit's pieces quickly.
      const std::int32_t first_piece = ref.first_scaffold;
      const std::int32_t end_piece = static_cast<std::int32_t>(std::min<std::size_t>(
          ref.names.size(), static_cast<std::size_t>(first_piece) + ref.sequences.size()));
      pieces_by_name.clear();
      for (std::int32_t j = first_piece; j < end_piece; ++j) pieces_by_name.push_back(j);
      std::sort(pieces_by_name.begin(), pieces_by_name.end(), [&](std::int32_t a, std::int32_t b) {
        const int c = ref.names[static_cast<std::size_t>(a)].compare(ref.names[static_cast<std::size_t>(b)]);
        return c != 0 ? c < 0 : a < b;
      });

      // Every search of the chunk, in read order, hit order and piece order.
      searches.clear();
      const std::size_t mate_count =
          std::min({mates.hits.size(), mates.sequences.size(), mates.reverse_sequences.size()});
      for (std::size_t i = 0; i < first.hits.size() && i < mate_count; ++i) {
        const std::vector<Match>& list = first.hits[i].matches;
        for (std::size_t k = 0; k < list.size(); ++k) {
          const Match& h = list[k];
          if (!(h.identity > p.min_identity && h.score > p.min_score)) continue;
          const std::string& name = h.scaffold >= 0 && static_cast<std::size_t>(h.scaffold) < ref.names.size()
                                        ? ref.names[static_cast<std::size_t>(h.scaffold)]
                                        : no_name;
          const auto lo = std::lower_bound(pieces_by_name.begin(), pieces_by_name.end(), name,
                                           [&](std::int32_t a, const std::string& v) {
                                             return ref.names[static_cast<std::size_t>(a)] < v;
                                           });
          const auto hi = std::upper_bound(lo, pieces_by_name.end(), name,
                                           [&](const std::string& v, std::int32_t b) {
                                             return v < ref.names[static_cast<std::size_t>(b)];
                                           });
          for (auto j = lo; j != hi; ++j)
            if (h.forward ? *j >= h.scaffold : *j <= h.scaffold)
              searches.push_back(Search{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k), *j});
        }
      }

      // Rounds: collect the candidates of many searches at once, then place them in order.
      for (std::size_t round = 0; round < searches.size(); round += kSearchesPerRound) {
        const std::size_t n = std::min(kSearchesPerRound, searches.size() - round);
        auto collect = [&](std::size_t begin, std::size_t end) {
          std::vector<HashKey> keys;
          for (std::size_t q = begin; q < end; ++q) {
            const Search& s = searches[round + q];
            MateSearch it = describe(s);
            hash_read_into(keys, it.sequence, p);
            it.keys_begin = keys.data();
            it.keys_end = keys.data() + keys.size();
            collect_pair_candidates(round_candidates[q], it, ref, lookup_of(*it.first_hit));
          }
        };
        if (pool && n > kSearchesPerRange)
          pool->parallel_for(n, kSearchesPerRange, collect);
        else
          collect(0, n);
        for (std::size_t q = 0; q < n; ++q) {
          const MateSearch it = describe(searches[round + q]);
          PairCandidates& list = round_candidates[q];
          if (counter >= search.capacity) {  // cannot happen: a full batch runs at once
            say("ERROR t1 == proc ?? " + std::to_string(it.read_index));
            end_run(kExitOk);
          }
          std::uint8_t* flags = bisulfite ? strand_flags.data() : nullptr;
          // The first placement fills outside positions with 'I', the continuation with 'N'.
          bool full = place_pair_candidates(counter, list, it, slots, read_slots.get(), windows.get(), ref, p,
                                            'I', flags);
          while (full) {
            computed += m;
            run_batch(m);
            full = place_pair_candidates(counter, list, it, slots, read_slots.get(), windows.get(), ref, p,
                                         'N', flags);
          }
        }
      }
      ref.clear_scaff_keys();
    }
  }
  if (counter > 0) {
    const std::size_t filled = static_cast<std::size_t>(counter);
    if (!bisulfite) device::checkCUDAError("end2 1");
    run_batch(filled);
    if (bisulfite) device::checkCUDAError("end2 1");
    computed += filled;
  }
  say("\t\t\t" + std::to_string(computed) + " where calculated");

  own_pool.reset();
  read_slots.reset();
  windows.reset();
  std::vector<float>().swap(scores);
  std::vector<std::uint8_t>().swap(strand_flags);
  matrix_gpu.release(dev);
  results_gpu.release(dev);
  reads_gpu.release(dev);
  scaffold_gpu.release(dev);
  param.release(dev);
  if (bisulfite) bs_gpu.release(dev);
  device::checkCUDAError("after delete");
}

}  // namespace paired

void CalcPairs(const std::vector<std::string>& references, Reads& mates, const Parameters& parameters,
               const Reads& first) {
  paired::run(references, mates, parameters, first, paired::kernel_for(parameters.mode),
              score::host_threads(parameters), nullptr, nullptr);
}

void CalcPairs_BS(const std::vector<std::string>& references, Reads& mates, const Parameters& parameters,
                  const Reads& first) {
  say("BS_pair");
  const BisulfiteLookup tc = parseLookup(parameters, false);
  const BisulfiteLookup ag = parseLookup(parameters, true);
  paired::run(references, mates, parameters, first, &kernels::SW_CudaBS_Pair, score::host_threads(parameters),
              &tc, &ag);
}

}  // namespace tw
