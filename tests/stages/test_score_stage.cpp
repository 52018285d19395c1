// The score stage: block sizing, kernel choice, the two-slot pipeline (launches, post-processing,
// the "where calculated" line), thread-count independence and a run with the real kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "kernels/kernels.hpp"
#include "stages/score_stage.hpp"
#include "stages/stage_device.hpp"
#include "support/run_context.hpp"
#include "support/settings.hpp"
#if TW_CUDA_STANDIN
#include "cuda_standin/standin_backend.hpp"
#endif

namespace tw {
namespace {

TEST(ScoreBlocks, FollowsMemoryAndReadLength) {
  // Device bytes of one block of 256 tasks.
  auto per_block = [](std::int64_t L, std::int64_t B) { return 256 * (L + 8 * B + L + B + 4); };
  // Memory for exactly `blocks` blocks plus one block per multiprocessor.
  auto room = [&](std::int64_t blocks, std::int64_t L, std::int64_t B, std::int64_t mp) {
    return 36 + per_block(L, B) * (blocks + mp);
  };
  struct Case {
    const char* name;
    std::int64_t memory;
    std::uint64_t L, B;
    std::int32_t mp;
    std::uint32_t blocks;
  } cases[] = {
      {"room for 1000", room(1000, 100, 16, 8), 100, 16, 8, 1000},
      {"one byte short of 1000", room(1000, 100, 16, 8) - 1, 100, 16, 8, 999},
      {"capped at 2250", room(5000, 100, 16, 8), 100, 16, 8, 2250},
      {"L 250 halves", room(1000, 250, 20, 4), 250, 20, 4, 500},
      {"L 200 does not halve", room(1000, 200, 20, 4), 200, 20, 4, 1000},
      {"L 250 halves the cap", room(5000, 250, 20, 4), 250, 20, 4, 1125},
      {"L 800 at most 300", room(1000, 800, 20, 4), 800, 20, 4, 300},
      {"L 800 below 300 stays", room(500, 800, 20, 4), 800, 20, 4, 250},
      {"L 701 at most 300", room(2000, 701, 0, 0), 701, 0, 0, 300},
      {"L 700 only halves", room(2000, 700, 0, 0), 700, 0, 0, 1000},
      {"exactly one block per multiprocessor", room(0, 100, 16, 8), 100, 16, 8, 1},
      {"below one block per multiprocessor", room(3, 100, 16, 8) - per_block(100, 16) * 6, 100, 16, 8, 1},
      {"negative budget", -160000000, 100, 16, 8, 1},
      {"one block halved", room(1, 250, 16, 0), 250, 16, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(score::score_blocks(c.memory, c.L, c.B, c.mp), c.blocks) << c.name;
}

// The pipeline's order of work over `candidates` candidates in batches of 4: each launched batch is
// post-processed once; with overlap a batch is launched as soon as it is filled, before the batch
// ahead of it is post-processed, and batches are pre-filtered and post-processed in the same order
// as without it.
TEST(ScorePipeline, OverlapLaunchesEarlyAndKeepsTheOrderOfBatches) {
  using Event = std::pair<char, int>;  // 'P' pre-filter, 'L' launch, 'O' post-processing; the batch
  struct Run {
    std::vector<Event> events;
    std::uint64_t total = 0;
  };
  auto run = [](int candidates, bool overlap) {
    constexpr int kCapacity = 4;
    ReadCursor cursor;
    cursor.read_count = 1;
    std::vector<BatchSlot> a(kCapacity + 1), b(kCapacity + 1);
    int left = candidates, batches = 0;
    int in_set[2] = {-1, -1};  // batch held by each slot set
    Run r;
    auto pre = [&](std::vector<BatchSlot>& slots, unsigned set) {
      EXPECT_EQ(&slots, set == 0 ? &a : &b);
      const int n = std::min(left, kCapacity);
      left -= n;
      if (left == 0) cursor.read_index = cursor.read_count;
      in_set[set] = batches++;
      r.events.emplace_back('P', in_set[set]);
      return n;
    };
    auto post = [&](int& fill, const std::vector<BatchSlot>&, unsigned set) {
      r.events.emplace_back('O', in_set[set]);
      fill = 0;
    };
    auto launch = [&](int filled, unsigned set) {
      EXPECT_GT(filled, 0);
      r.events.emplace_back('L', in_set[set]);
    };
    r.total = score::two_slot_pipeline(cursor, kCapacity, a, b, pre, post, launch, overlap);
    return r;
  };
  auto without_launches = [](const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.first != 'L') out.push_back(e);
    return out;
  };
  for (const int candidates : {1, 4, 5, 8, 9, 13, 16, 21}) {
    const Run plain = run(candidates, false);
    const Run early = run(candidates, true);
    EXPECT_EQ(plain.total, static_cast<std::uint64_t>(candidates)) << candidates;
    EXPECT_EQ(early.total, plain.total) << candidates;
    EXPECT_EQ(without_launches(early.events), without_launches(plain.events)) << candidates;
    const std::vector<Event>& e = early.events;
    const auto at = [&](char what, int batch) {
      return std::find(e.begin(), e.end(), Event{what, batch}) - e.begin();
    };
    const int batches = (candidates + 3) / 4;
    for (int k = 0; k < batches; ++k) {
      ASSERT_LT(at('P', k), static_cast<long>(e.size())) << candidates << " batch " << k;
      EXPECT_EQ(std::count(e.begin(), e.end(), Event{'L', k}), 1) << candidates << " batch " << k;
      EXPECT_EQ(std::count(e.begin(), e.end(), Event{'O', k}), 1) << candidates << " batch " << k;
      EXPECT_EQ(at('L', k), at('P', k) + 1) << candidates << " batch " << k;  // launched as soon as filled
      if (k > 0) {
        EXPECT_LT(at('L', k), at('O', k - 1)) << candidates << " batch " << k;
      }
    }
  }
}

TEST(ScoreKernel, ChosenByModeAndPass) {
  EXPECT_EQ(score::kernel_for(Mode::Local, false), &kernels::SW_Cuda2);
  EXPECT_EQ(score::kernel_for(Mode::Local, true), &kernels::SW_Cuda2);
  EXPECT_EQ(score::kernel_for(Mode::Global, false), &kernels::Global_Cuda2);
  EXPECT_EQ(score::kernel_for(Mode::Bisulfite, false), &kernels::SW_CudaBS_TC);
  EXPECT_EQ(score::kernel_for(Mode::Bisulfite, true), &kernels::SW_CudaBS_AG);
  EXPECT_EQ(score::kernel_for(Mode::Optimal, false), nullptr);
  EXPECT_EQ(score::kernel_for(Mode::Mixed, false), nullptr);
}

// A stand-in kernel: the score of a task is the number of read characters equal to the window
// character where the read is expected (window offset B/2, rounded); -1 for an empty task. It
// counts launches and the tasks it scored, and records the blocks of every launch.
std::atomic<int> g_launches{0};
std::atomic<long> g_tasks{0};
std::vector<unsigned> g_blocks;

void count_matches(const device::LaunchConfig& config, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  const kernels::ScoreArgs a = kernels::unpack<kernels::ScoreArgs>(args);
  const char* windows = a.scaffold.get();
  const char* reads = a.reads.get();
  float* results = a.results.get();
  const float* param = a.param.get();
  const std::size_t L = static_cast<std::size_t>(param[0]);
  const std::size_t W = static_cast<std::size_t>(param[1]);
  const std::size_t offset = static_cast<std::size_t>(std::lround(param[5] * 0.5f));
  ++g_launches;
  g_blocks.push_back(config.blocks);
  for (std::size_t t = 0; t < config.tasks(); ++t) {
    const char* read = reads + t * L;
    if (read[0] == ' ') {
      results[t] = -1.0f;
      continue;
    }
    ++g_tasks;
    float s = 0.0f;
    for (std::size_t i = 0; i < L; ++i)
      if (read[i] == windows[t * W + offset + i]) s += 1.0f;
    results[t] = s;
  }
}
const device::Kernel kCountMatches = kernels::make_kernel<kernels::ScoreArgs>("count_matches", &count_matches, nullptr);

struct StageRun {
  std::string out;
  int launches = 0;
  long tasks = 0;
};

StageRun run_stage(const RunContext& context, const Reference& ref, Reads& reads, const Parameters& p,
                   const device::Kernel* kernel = &kCountMatches,
                   const BisulfiteLookup& lookup = BisulfiteLookup()) {
  g_launches = 0;
  g_tasks = 0;
  g_blocks.clear();
  testing::internal::CaptureStdout();
  score::run(context, ref, reads, p, false, lookup, kernel);
  return {testing::internal::GetCapturedStdout(), g_launches.load(), g_tasks.load()};
}
StageRun run_stage(const Reference& ref, Reads& reads, const Parameters& p, unsigned threads,
                   const device::Kernel* kernel = &kCountMatches,
                   const BisulfiteLookup& lookup = BisulfiteLookup()) {
  return run_stage(test::Context(threads), ref, reads, p, kernel, lookup);
}

// Settings whose memory budget gives `blocks` blocks of 256 slots for reads of length L.
Parameters stage_parameters(std::uint64_t L, std::int64_t blocks) {
  Parameters p = test::settings("local", {"key_length=8", "key_step=1", "corridor=10", "max_n=0", "min_score=0",
                                          "scaffold_batch_size=0", "reads_per_batch=0", "min_identity=0",
                                          "min_key_hits=1", "scoring_approach=0", "forward_only=1"});
  p.multiprocessor_count = 2;
  const std::int64_t l = static_cast<std::int64_t>(L);
  p.gpu_memory = 36 + 256 * (l + 80 + l + 10 + 4) * (blocks + 2);
  return p;
}

std::string random_dna(std::mt19937& rng, std::size_t n) {
  static const char kLetters[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = kLetters[rng() % 4];
  return s;
}

// `count` reads of length 30 cut from a random scaffold at distinct places, each with one
// candidate: 22 keys, and min_key_hits high enough to drop chance hits of shared short words.
struct Fixture {
  Parameters p;
  Reference ref;
  Reads reads;
  std::vector<std::int32_t> starts;
  Fixture(int count, std::int64_t blocks, unsigned seed = 5) : p(stage_parameters(30, blocks)) {
    p.min_key_hits = 15;
    std::mt19937 rng(seed);
    ref.sequences = {random_dna(rng, static_cast<std::size_t>(count) * 40 + 100)};
    ref.names = {"chr"};
    ref.key_count = p.key_count;
    build_key_table(ref, p);
    for (int i = 0; i < count; ++i) {
      starts.push_back(20 + 40 * i);
      store_read(reads, sentinel_list(p.best_hits), std::to_string(i),
                 ref.sequences[0].substr(static_cast<std::size_t>(starts.back()), 30));
    }
    reads.fit_size(true);
    reads.map_keys(true, p);
  }
};

TEST(ScoreStage, EmptyReadBatchLaunchesNothing) {
  Parameters p = stage_parameters(30, 1);
  Reference ref;
  ref.sequences = {"ACGTACGTACGT"};
  Reads reads;
  const StageRun r = run_stage(ref, reads, p, 1);
  EXPECT_EQ(r.out, "\t\t\t0 where calculated\n");
  EXPECT_EQ(r.launches, 0);
}

TEST(ScoreStage, PipelineScoresEveryCandidateOnce) {
  struct Case {
    const char* name;
    int reads;
    std::int64_t blocks;  // capacity 256 per block
    int launches;
    std::vector<unsigned> launch_blocks;  // a partial batch runs only the blocks that hold its slots
  } cases[] = {
      {"fits one batch", 100, 1, 1, {1}},
      {"exactly one full batch", 256, 1, 1, {1}},
      {"exactly two full batches", 512, 1, 2, {1, 1}},
      {"three batches, last partial", 600, 1, 3, {1, 1, 1}},
      {"exactly three full batches", 768, 1, 3, {1, 1, 1}},
      {"two blocks per batch", 600, 2, 2, {2, 1}},
      {"partial batch of four blocks", 300, 4, 1, {2}},
      {"full and partial batches of three blocks", 1000, 3, 2, {3, 1}},
  };
  for (const Case& c : cases) {
    Fixture f(c.reads, c.blocks);
    const StageRun r = run_stage(f.ref, f.reads, f.p, 1);
    EXPECT_EQ(r.out, "\t\t\t" + std::to_string(c.reads) + " where calculated\n") << c.name;
    EXPECT_EQ(r.launches, c.launches) << c.name;
    EXPECT_EQ(g_blocks, c.launch_blocks) << c.name;
    EXPECT_EQ(r.tasks, c.reads) << c.name;
    for (int i = 0; i < c.reads; ++i) {
      const Match& m = f.reads.hits[static_cast<std::size_t>(i)].matches[0];
      ASSERT_EQ(m.pos, f.starts[static_cast<std::size_t>(i)]) << c.name << " read " << i;
      EXPECT_EQ(m.score, 30.0f) << c.name << " read " << i;
      EXPECT_EQ(m.scaffold, 0);
      EXPECT_TRUE(m.forward);
    }
  }
}

TEST(ScoreStage, ReadsSplitOverBatchesGetEveryCandidate) {
  // Every read occurs at three places: 300 candidates over batches of 256 split read 85.
  Parameters p = stage_parameters(30, 1);
  p.min_key_hits = 15;
  p.best_hits = 3;
  std::mt19937 rng(9);
  Reference ref;
  std::string unit = random_dna(rng, 4000);
  ref.sequences = {unit + unit + unit};
  ref.names = {"chr"};
  ref.key_count = p.key_count;
  build_key_table(ref, p);
  Reads reads;
  for (int i = 0; i < 100; ++i)
    store_read(reads, sentinel_list(p.best_hits), "r", unit.substr(static_cast<std::size_t>(20 + 39 * i), 30));
  reads.fit_size(true);
  reads.map_keys(true, p);
  const StageRun r = run_stage(ref, reads, p, 1);
  EXPECT_EQ(r.out, "\t\t\t300 where calculated\n");
  EXPECT_EQ(r.launches, 2);
  for (int i = 0; i < 100; ++i) {
    const std::vector<Match>& m = reads.hits[static_cast<std::size_t>(i)].matches;
    ASSERT_EQ(m.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(m[static_cast<std::size_t>(k)].pos, 20 + 39 * i + 4000 * k) << i;
      EXPECT_EQ(m[static_cast<std::size_t>(k)].score, 30.0f) << i;
    }
  }
}

// A read that already holds a perfect hit is scored on: the runner-up needs every candidate.
TEST(ScoreStage, ReadsWithPerfectHitsAreScoredToo) {
  Fixture f(10, 1);
  for (int i = 0; i < 10; i += 2) f.reads.hits[static_cast<std::size_t>(i)].matches[0].score = 60.0f;
  const StageRun r = run_stage(f.ref, f.reads, f.p, 1);
  EXPECT_EQ(r.out, "\t\t\t10 where calculated\n");
  EXPECT_EQ(f.reads.hits[0].seen.best_places, 1);
  EXPECT_EQ(f.reads.hits[0].matches[0].pos, -14);  // its better kept hit stays
  EXPECT_EQ(f.reads.hits[0].seen.best_place.pos, f.starts[0]);
  EXPECT_EQ(f.reads.hits[1].matches[0].pos, f.starts[1]);
}

TEST(ScoreStage, ThreadCountChangesNoHit) {
  // Enough candidates for the post-processing to be shared out too.
  Fixture one(8000, 100, 21);
  Fixture many(8000, 100, 21);
  one.p.max_equal_hits = 3;
  many.p.max_equal_hits = 3;
  one.p.min_key_hits = many.p.min_key_hits = 1;  // chance hits too: ties decide by order
  const StageRun a = run_stage(one.ref, one.reads, one.p, 1);
  const StageRun b = run_stage(many.ref, many.reads, many.p, 6);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.launches, b.launches);
  for (std::size_t i = 0; i < one.reads.hits.size(); ++i) {
    const auto& x = one.reads.hits[i].matches;
    const auto& y = many.reads.hits[i].matches;
    ASSERT_EQ(x.size(), y.size()) << i;
    for (std::size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].pos, y[k].pos) << i;
      EXPECT_EQ(x[k].score, y[k].score) << i;
    }
  }
}

// Calls of one run share its buffers: a call needing no more than an earlier one allocates
// nothing, a call with longer reads grows them, and no call sees what an earlier one left there.
TEST(ScoreStage, CallsReuseTheRunBuffers) {
  const test::Context context(1);
  struct Step {
    const char* name;
    int reads;
    std::size_t length;
    bool allocates;
    const device::Kernel* kernel;
  } steps[] = {
      {"first call", 600, 30, true, &kCountMatches},
      {"same batch again", 600, 30, false, &kCountMatches},
      {"fewer reads", 100, 30, false, &kCountMatches},
      {"longer reads grow the buffers", 600, 40, true, &kCountMatches},
      {"no kernel: the last call's scores are not offered", 600, 30, false, nullptr},
      {"shorter reads again", 600, 30, false, &kCountMatches},
  };
  for (const Step& step : steps) {
    Parameters p = stage_parameters(40, 2);
    p.min_key_hits = 15;
    std::mt19937 rng(5);
    Reference ref;
    ref.sequences = {random_dna(rng, static_cast<std::size_t>(step.reads) * 50 + 100)};
    ref.names = {"chr"};
    ref.key_count = p.key_count;
    build_key_table(ref, p);
    Reads reads;
    for (int i = 0; i < step.reads; ++i)
      store_read(reads, sentinel_list(1), "r", ref.sequences[0].substr(static_cast<std::size_t>(20 + 50 * i), step.length));
    reads.fit_size(true);
    reads.map_keys(true, p);
    const std::size_t before = context.buffers().allocations();
    const StageRun r = run_stage(context, ref, reads, p, step.kernel);
    EXPECT_EQ(context.buffers().allocations() > before, step.allocates) << step.name;
    EXPECT_EQ(r.out, "\t\t\t" + std::to_string(step.reads) + " where calculated\n") << step.name;
    if (step.kernel == nullptr) {
      for (const Matches& h : reads.hits) ASSERT_EQ(h.matches[0].scaffold, -1) << step.name;
      continue;
    }
    EXPECT_EQ(r.tasks, step.reads) << step.name;
    for (int i = 0; i < step.reads; ++i) {
      const Match& m = reads.hits[static_cast<std::size_t>(i)].matches[0];
      ASSERT_EQ(m.pos, 20 + 50 * i) << step.name << " read " << i;
      ASSERT_EQ(m.score, static_cast<float>(step.length)) << step.name << " read " << i;
    }
  }
}

TEST(ScoreStage, WithoutAKernelScoresAreIgnored) {
  Fixture f(10, 1);
  const StageRun r = run_stage(f.ref, f.reads, f.p, 1, nullptr);
  EXPECT_EQ(r.out, "\t\t\t10 where calculated\n");
  for (const Matches& h : f.reads.hits) EXPECT_EQ(h.matches[0].scaffold, -1);
}

TEST(ScoreStage, RefusedLaunchEndsTheRunWithTheDeviceStatus) {
  Fixture f(10, 1);
  const device::Kernel no_image = kernels::make_kernel<kernels::ScoreArgs>("no_image", nullptr, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    score::run(test::Context(1), f.ref, f.reads, f.p, false, BisulfiteLookup(), &no_image);
    ADD_FAILURE() << "the run went on";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, kExitDeviceFailure);
  }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Cuda error in file 'tarnwick/cuda_sw/cuda_sw' in line ", 0), 0u) << err;
  device::current().last_error();
}

// The real kernels through Sw: exact reads score match * L at their start, on both strands.
TEST(ScoreStage, SwMapsExactReadsWithTheModeKernel) {
  for (const Mode mode : {Mode::Local, Mode::Global, Mode::Bisulfite}) {
    Fixture f(20, 1, 33);
    f.p.mode = mode;
    f.p.multiprocessor_count = 1;
    const BisulfiteLookup lookup = mode == Mode::Bisulfite ? parseLookup(f.p, false) : BisulfiteLookup();
    testing::internal::CaptureStdout();
    Sw(test::Context(), f.ref, f.reads, f.p, false, lookup);
    const std::string line = testing::internal::GetCapturedStdout();
    // Related keys may add candidates in bisulfite mode.
    if (mode != Mode::Bisulfite) {
      EXPECT_EQ(line, "\t\t\t20 where calculated\n") << mode;
    }
    for (std::size_t i = 0; i < 20; ++i) {
      const Match& m = f.reads.hits[i].matches[0];
      EXPECT_EQ(m.pos, f.starts[i]) << mode << " " << i;
      EXPECT_EQ(m.score, 60.0f) << mode << " " << i;
    }
    // The reverse complements score against nothing better: the hits stay.
    f.reads.forward = false;
    f.reads.map_keys(false, f.p);
    testing::internal::CaptureStdout();
    Sw(test::Context(), f.ref, f.reads, f.p, false, lookup);
    testing::internal::GetCapturedStdout();
    for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(f.reads.hits[i].matches[0].forward) << mode;
  }
}

// The second bisulfite pass scores with the A/G kernel and marks its hits.
TEST(ScoreStage, SecondBisulfitePassMarksItsHits) {
  Fixture f(20, 1, 34);
  f.p.mode = Mode::Bisulfite;
  f.p.multiprocessor_count = 1;
  // Reads with every G read as A, as the A/G pass expects them.
  for (std::string& s : f.reads.sequences) std::replace(s.begin(), s.end(), 'G', 'A');
  f.reads.map_keys(true, f.p);
  testing::internal::CaptureStdout();
  Sw(test::Context(), f.ref, f.reads, f.p, true, parseLookup(f.p, true));
  testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < 20; ++i) {
    const Match& m = f.reads.hits[i].matches[0];
    // Starts implied through converted letters may precede the true one within the merge
    // distance (corridor 10: 3); the run keeps its first start.
    EXPECT_LE(std::abs(m.pos - f.starts[i]), 3) << i;
    EXPECT_TRUE(m.ag_pass) << i;
    EXPECT_EQ(m.score, 60.0f) << i;  // bisulfite match and convert scores are 2, as the match
  }
}

#if TW_CUDA_STANDIN
// The read and reference batches go to the device only where its memory is its own (the CUDA
// backend, here over the stand-in) and only within the budget; what arrives is each list's bytes one
// after the other with the offsets of its entries.
TEST(ResidentBatches, KeptOnADeviceWithItsOwnMemoryWithinTheBudget) {
  const std::vector<std::string> reads{"ACGT", "", "GGCCA"};
  const std::vector<std::string> sequences{"TTTTACGT", "CA"};
  const std::size_t need = stage::resident_bytes(reads, sequences);
  EXPECT_EQ(need, 9u + 10u + 8u * 7u);
  std::unique_ptr<device::Device> cuda = cuda_standin_backend::make_device();
  std::unique_ptr<device::Device> host = device::make_host_device(2, true);
  struct Row {
    const char* name;
    device::Device* dev;
    std::int64_t budget;
    bool kept;
  };
  const Row rows[] = {
      {"own_memory_within_budget", cuda.get(), static_cast<std::int64_t>(need), true},
      {"own_memory_one_byte_short", cuda.get(), static_cast<std::int64_t>(need) - 1, false},
      {"own_memory_no_budget", cuda.get(), 0, false},
      {"host_memory", host.get(), std::int64_t{1} << 30, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device::BufferPool pool(*row.dev);
    const RunContext context{.device = *row.dev, .buffers = &pool};
    stage::StageBuffers buffers(context);
    const stage::ResidentBatches kept = stage::keep_batches(*row.dev, buffers, reads, sequences, row.budget);
    EXPECT_EQ(kept.kept, row.kept);
    if (!kept.kept) continue;
    EXPECT_EQ(kept.bytes, need);
    EXPECT_EQ(kept.read_count, 3);
    EXPECT_EQ(kept.scaffold_count, 2);
    auto back = [&](const char* bytes, const std::uint64_t* offsets, std::size_t n, std::size_t entries) {
      std::string joined(n, '?');
      std::vector<std::uint64_t> at(entries + 1);
      EXPECT_EQ(row.dev->copy_to_host(joined.data(), bytes, n), device::kSuccess);
      EXPECT_EQ(row.dev->copy_to_host(at.data(), offsets, at.size() * sizeof(std::uint64_t)), device::kSuccess);
      return std::make_pair(joined, at);
    };
    EXPECT_EQ(back(kept.read_bytes, kept.read_offsets, 9, 3),
              std::make_pair(std::string("ACGTGGCCA"), std::vector<std::uint64_t>{0, 4, 4, 9}));
    EXPECT_EQ(back(kept.reference_bytes, kept.reference_offsets, 10, 2),
              std::make_pair(std::string("TTTTACGTCA"), std::vector<std::uint64_t>{0, 8, 10}));
  }
}
#endif

}  // namespace
}  // namespace tw
