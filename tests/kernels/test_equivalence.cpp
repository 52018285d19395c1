// Randomised equivalence: every fast host version of every kernel against the per-task definitions,
// bit for bit, over random launches (read lengths 1-300, corridors 0-64, letters ACGTN, '#' padding,
// empty slots, windows related to their reads and unrelated ones, several score sets).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kernel_batch.hpp"
#include "variants.hpp"

namespace tw::kernels::testing {
namespace {

// match, mismatch, gap_read, gap_ref, bs_match, bs_convert
const ScoreSet kScoreSets[] = {
    {1, -1, -2, -2, 2, 1},                            // integers
    {2, -3, -5, -3, 3, 1},                            // integers, unequal gaps
    {1.5f, -0.75f, -1.25f, -2.5f, 0.5f, 1.25f},       // binary fractions
    {0.1f, -0.3f, -0.7f, -0.2f, 0.2f, 0.05f},         // decimals that round
    {1, -2, 1, 0.5f, 2, 1},                           // positive gap scores, fractional
    {2, -1, 1, 1, 2, 1},                              // positive gap scores, integers
    {1, 1, -1, -1, 1, 1},                             // equal match and mismatch
    {10, -10, -1, -1, 5, 3},                          // two gaps cheaper than a mismatch
    {100, -100, -150, -150, 120, 80},                 // integers too large for 16-bit lanes on long reads
    {1, -0.0f, -1, -0.0f, 0.0f, 1},                   // signed zeros
};

// A small fast generator (splitmix64): the batches are large and the tests also run unoptimised.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  unsigned uniform(unsigned lo, unsigned hi) {
    return lo + static_cast<unsigned>((next() >> 32) * (std::uint64_t{hi - lo} + 1) >> 32);
  }
  bool chance(double p) { return static_cast<double>(next() >> 11) < p * 9007199254740992.0; }

  // Read lengths spread evenly on a log scale over 1-300, so that short reads are common but every
  // length occurs.
  unsigned read_length() {
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    const double x = std::exp(u * std::log(301.0));
    return std::min(300u, std::max(1u, static_cast<unsigned>(x)));
  }

  char base(double n_rate = 0.03) { return chance(n_rate) ? 'N' : "ACGT"[uniform(0, 3)]; }

  // A batch of random tasks; `bisulfite` converts some window letters the way a bisulfite read
  // differs from its reference.
  Batch batch(unsigned L, unsigned B, unsigned blocks, bool bisulfite) {
    std::vector<Task> tasks(std::size_t{blocks} * kTasksPerBlock);
    const unsigned W = L + B;
    for (Task& task : tasks) {
      if (chance(0.08)) continue;  // empty slot
      const unsigned len = chance(0.6) ? L : uniform(1, L);
      for (unsigned i = 0; i < len; ++i) task.read.push_back(base());
      task.ag = chance(0.5);
      if (chance(0.5)) {
        for (unsigned p = 0; p < W; ++p) task.window.push_back(base(0.02));
      } else {
        // The read, mutated and placed at a random band offset.
        const unsigned offset = uniform(0, B);
        for (unsigned p = 0; p < offset; ++p) task.window.push_back(base(0.02));
        for (char c : task.read) {
          if (chance(0.02)) continue;                          // deletion
          if (chance(0.02)) task.window.push_back(base(0.02));  // insertion
          char w = chance(0.08) ? base(0.02) : c;
          if (bisulfite) {
            const char x = task.ag ? 'A' : 'T', y = task.ag ? 'G' : 'C';
            if (w == x && chance(0.5)) w = y;
          }
          task.window.push_back(w);
        }
        while (task.window.size() < W) task.window.push_back(base(0.02));
        task.window.resize(W);
      }
    }
    Batch b = Batch::make(L, B, tasks, blocks);
    // Some reads are padded with '#' before their end already; make a few windows hold '#' too.
    for (std::size_t t = 0; t < b.tasks(); ++t)
      if (chance(0.02)) b.windows[t * W + uniform(0, W - 1)] = '#';
    return b;
  }

  const ScoreSet& scores() { return kScoreSets[uniform(0, std::size(kScoreSets) - 1)]; }

 private:
  std::uint64_t state_;
};

// Runs `run` under the definitions and under every fast variant and compares the outputs.
template <class Run, class Compare>
void against_definition(Run run, Compare compare) {
  OptionsGuard guard;
  compare_backends() = false;
  set_host_options(HostOptions{Isa::Portable, false, false});
  const auto reference = run();
  for (const Variant& v : fast_variants()) {
    SCOPED_TRACE(v.name);
    set_host_options(v.options);
    compare(reference, run());
  }
}

void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got) {
  ASSERT_EQ(want.size(), got.size());
  int reported = 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (bits(want[k]) == bits(got[k])) continue;
    ADD_FAILURE() << "element " << k << ": definition " << want[k] << ", fast " << got[k];
    if (++reported == 5) return;
  }
}

struct ScoreKernelCase {
  const char* name;
  const device::Kernel* kernel;
  bool bisulfite;
};

void PrintTo(const ScoreKernelCase& c, std::ostream* os) { *os << c.name; }

class ScoreEquivalence : public ::testing::TestWithParam<ScoreKernelCase> {};

constexpr std::size_t kScoreTasks = 100000;
constexpr std::size_t kBackTasks = 20000;

TEST_P(ScoreEquivalence, RandomLaunches) {
  const ScoreKernelCase& c = GetParam();
  Generator gen(0x5eed0000u + std::hash<std::string>{}(c.name) % 1000);
  std::size_t tasks = 0;
  for (int launch = 0; tasks < kScoreTasks; ++launch) {
    const unsigned L = gen.read_length(), B = gen.uniform(0, 64);
    const ScoreSet& s = gen.scores();
    SCOPED_TRACE(::testing::Message() << "launch " << launch << " L " << L << " B " << B << " scores " << s.match
                                      << "," << s.mismatch << "," << s.gap_read << "," << s.gap_ref << ","
                                      << s.bs_match << "," << s.bs_convert);
    const Batch b = gen.batch(L, B, 1, c.bisulfite);
    tasks += b.tasks();
    against_definition([&] { return run_score(*c.kernel, b, make_param_block(L, B, s)); }, expect_same_bits);
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ScoreEquivalence,
                         ::testing::Values(ScoreKernelCase{"SW_Cuda2", &SW_Cuda2, false},
                                           ScoreKernelCase{"Global_Cuda2", &Global_Cuda2, false},
                                           ScoreKernelCase{"SW_CudaBS_TC", &SW_CudaBS_TC, true},
                                           ScoreKernelCase{"SW_CudaBS_AG", &SW_CudaBS_AG, true},
                                           ScoreKernelCase{"SW_CudaBS_Pair", &SW_CudaBS_Pair, true},
                                           ScoreKernelCase{"SW_CudaBS", &SW_CudaBS, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MixedEquivalence, RandomLaunches) {
  Generator gen(0x5eed1000u);
  std::size_t tasks = 0;
  for (int launch = 0; tasks < kScoreTasks; ++launch) {
    const unsigned L = gen.read_length(), B = gen.uniform(0, 64), K = gen.uniform(1, 3);
    std::vector<float> schemes;
    for (unsigned k = 0; k < K; ++k) {
      const ScoreSet& s = gen.scores();
      schemes.insert(schemes.end(), {s.match, s.mismatch, s.gap_read, s.gap_ref});
    }
    SCOPED_TRACE(::testing::Message() << "launch " << launch << " L " << L << " B " << B << " K " << K);
    const Batch b = gen.batch(L, B, 1, false);
    tasks += b.tasks();
    against_definition([&] { return run_mixed(b, schemes); }, expect_same_bits);
    if (::testing::Test::HasFailure()) return;
  }
}

#if TW_CUDA_STANDIN
// The CUDA score kernels keep the band row in registers when the band has 1 to 32 columns and every
// cell lies inside the window, and run the definitions otherwise. A table of band shapes on both
// sides of each condition, run on the definitions and on the CUDA stand-in, compared bit for bit
// (the kernel helpers compare the backends); each shape also runs under scores that make NaN and
// infinite cells.
struct BandShapeCase {
  const char* name;
  unsigned L, B;      // slot sizes of the batch
  float param_L, param_W, param_B;  // the parameter block's counts (0: those of the batch)
};

const BandShapeCase kBandShapes[] = {
    {"one_column", 20, 1, 0, 0, 0},
    {"two_columns", 7, 2, 0, 0, 0},
    {"eight_columns_one_row", 1, 8, 0, 0, 0},
    {"fifteen_columns", 33, 15, 0, 0, 0},
    {"sixteen_columns", 100, 16, 0, 0, 0},
    {"seventeen_columns", 64, 17, 0, 0, 0},
    {"twenty_columns", 150, 20, 0, 0, 0},
    {"thirty_one_columns", 40, 31, 0, 0, 0},
    {"widest_register_band", 100, 32, 0, 0, 0},
    {"one_past_the_register_band", 50, 33, 0, 0, 0},
    {"wide_band", 30, 48, 0, 0, 0},
    {"window_one_short_all_cells_inside", 40, 16, 0, 55, 0},
    {"window_two_short_cells_outside", 40, 16, 0, 54, 0},
    {"window_far_too_short", 40, 16, 0, 20, 0},
    {"fractional_band", 30, 17, 0, 0, 16.5f},
    {"band_below_one", 30, 1, 0, 0, 0.5f},
    {"fractional_read_length", 30, 8, 29.5f, 0, 0},
};

const ScoreSet kShapeScores[] = {
    {2, -3, -5, -3, 3, 1},
    {1, -0.0f, 1, -0.0f, 0.0f, 1},                           // signed zeros, positive gap
    {INFINITY, -1, -INFINITY, -INFINITY, INFINITY, -INFINITY},  // inf - inf cells
    {1, -1, NAN, -1, 2, NAN},                                // NaN gap and convert scores
};

TEST(CudaScoreShapes, RegisterRowsMatchTheDefinitions) {
  OptionsGuard guard;
  set_host_options(HostOptions{Isa::Portable, false, false});
  compare_backends() = true;
  const device::Kernel* kernels[] = {&SW_Cuda2, &Global_Cuda2, &SW_CudaBS_TC, &SW_CudaBS_AG, &SW_CudaBS_Pair};
  Generator gen(0x5eed3000u);
  for (const BandShapeCase& c : kBandShapes) {
    SCOPED_TRACE(c.name);
    const Batch b = gen.batch(c.L, c.B, 1, true);
    for (const ScoreSet& s : kShapeScores) {
      auto param = make_param_block(c.L, c.B, s);
      if (c.param_L != 0) param[kReadLength] = c.param_L;
      if (c.param_W != 0) param[kWindowLength] = c.param_W;
      if (c.param_B != 0) param[kCorridor] = c.param_B;
      for (const device::Kernel* k : kernels) {
        SCOPED_TRACE(k->name);
        run_score(*k, b, param);
      }
      if (c.param_L == 0 && c.param_W == 0 && c.param_B == 0)
        run_mixed(b, {s.match, s.mismatch, s.gap_read, s.gap_ref, 1, -1, -2, -2});
    }
  }
}
#endif

struct BackKernelCase {
  const char* name;
  const device::Kernel* kernel;
  bool bisulfite;
};

void PrintTo(const BackKernelCase& c, std::ostream* os) { *os << c.name; }

class BackEquivalence : public ::testing::TestWithParam<BackKernelCase> {};

TEST_P(BackEquivalence, RandomLaunches) {
  const BackKernelCase& c = GetParam();
  Generator gen(0x5eed2000u + std::hash<std::string>{}(c.name) % 1000);
  std::size_t tasks = 0;
  for (int launch = 0; tasks < kBackTasks; ++launch) {
    const unsigned L = gen.read_length(), B = gen.uniform(0, 64);
    const ScoreSet& s = gen.scores();
    SCOPED_TRACE(::testing::Message() << "launch " << launch << " L " << L << " B " << B << " scores " << s.match
                                      << "," << s.mismatch << "," << s.gap_read << "," << s.gap_ref << ","
                                      << s.bs_match << "," << s.bs_convert);
    const Batch b = gen.batch(L, B, 1, c.bisulfite);
    tasks += b.tasks();
    against_definition([&] { return run_back(*c.kernel, b, make_param_block(L, B, s)); },
                       [&](const Traced& want, const Traced& got) {
                         EXPECT_EQ(want.rows, got.rows);
                         EXPECT_EQ(want.pos, got.pos);
                         expect_same_bits(want.matches, got.matches);
                       });
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BackEquivalence,
                         ::testing::Values(BackKernelCase{"SW_Cuda_Back2", &SW_Cuda_Back2, false},
                                           BackKernelCase{"Global_Cuda_Back2", &Global_Cuda_Back2, false},
                                           BackKernelCase{"SW_CudaBS_Back2", &SW_CudaBS_Back2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::kernels::testing
