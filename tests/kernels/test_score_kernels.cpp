// Score kernels on hand-computed cases. Every case runs under every way the host can compute it (the
// per-task definitions, each instruction set, float and 16-bit integer lanes) and in several lane
// positions of a launch, with the other slots empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel_batch.hpp"
#include "variants.hpp"

namespace tw::kernels::testing {
namespace {

struct ScoreCase {
  const char* name;
  const device::Kernel* kernel;
  unsigned L, B;
  ScoreSet scores;
  const char* read;
  const char* window;
  bool ag;
  float expected;
};

// match, mismatch, gap_read (read character against a gap), gap_ref (gap in the read), bs_match, bs_convert
constexpr ScoreSet kUnit{1, -1, -2, -2, 3, 2};
constexpr ScoreSet kBs{1, -1, -5, -5, 3, 2};

const ScoreCase kCases[] = {
    // Local alignment.
    {"local_exact_match", &SW_Cuda2, 4, 4, kUnit, "ACGT", "GGACGTGG", false, 4},
    {"local_no_common_character", &SW_Cuda2, 4, 4, kUnit, "AAAA", "CCCCCCCC", false, 0},
    {"local_no_band", &SW_Cuda2, 3, 0, kUnit, "ACG", "ACG", false, -2},
    {"local_single_character", &SW_Cuda2, 1, 2, kUnit, "A", "CAG", false, 1},
    {"local_n_on_n_matches", &SW_Cuda2, 3, 1, kUnit, "ANA", "ANAC", false, 3},
    {"local_read_n_neutral", &SW_Cuda2, 3, 1, kUnit, "ANA", "AGAC", false, 2},
    {"local_read_hash_neutral", &SW_Cuda2, 3, 1, kUnit, "A#A", "AGAC", false, 2},
    {"local_hash_on_hash_matches", &SW_Cuda2, 3, 1, kUnit, "A#A", "A#AC", false, 3},
    {"local_window_n_mismatches", &SW_Cuda2, 3, 1, kUnit, "AAA", "ANAC", false, 1},
    {"local_positive_gap_in_first_row", &SW_Cuda2, 1, 3, {1, -1, 2, -5, 0, 0}, "A", "CCCC", false, 2},
    {"local_gap_in_read", &SW_Cuda2, 4, 3, {2, -3, -1, -1, 0, 0}, "AACC", "AAGCCNN", false, 7},
    {"local_best_inside_read", &SW_Cuda2, 4, 3, kUnit, "ACGT", "ACGAAAA", false, 3},
    {"local_equal_match_and_mismatch", &SW_Cuda2, 4, 4, {1, 1, -1, -1, 0, 0}, "AAAA", "CCCCCCCC", false, 4},
    {"local_fractional_scores", &SW_Cuda2, 4, 3, {0.5f, -0.25f, -0.75f, -0.75f, 0, 0}, "ACGT", "ACTTGGG", false,
     1.25f},
    // Global alignment of the whole read.
    {"global_exact_match", &Global_Cuda2, 4, 4, kUnit, "ACGT", "GGACGTGG", false, 4},
    {"global_no_common_character", &Global_Cuda2, 4, 4, kUnit, "AAAA", "CCCCCCCC", false, -4},
    {"global_no_band", &Global_Cuda2, 3, 0, kUnit, "ACG", "ACG", false, -999999},
    {"global_whole_read", &Global_Cuda2, 4, 3, kUnit, "ACGT", "ACGAAAA", false, 2},
    {"global_single_character", &Global_Cuda2, 1, 3, kUnit, "A", "CAGT", false, 1},
    {"global_single_character_positive_gap", &Global_Cuda2, 1, 3, {1, -3, -1, 2, 0, 0}, "A", "ACCC", false, 5},
    {"global_n_on_n_matches", &Global_Cuda2, 1, 1, kUnit, "N", "NA", false, 1},
    {"global_fractional_scores", &Global_Cuda2, 4, 3, {0.5f, -0.25f, -0.75f, -0.75f, 0, 0}, "ACGT", "ACTTGGG",
     false, 1.25f},
    // Bisulfite, T/C rule, best over the band.
    {"tc_t_on_t_converted_match", &SW_CudaBS_TC, 1, 1, kBs, "T", "TA", false, 3},
    {"tc_t_on_c_converts", &SW_CudaBS_TC, 1, 1, kBs, "T", "CA", false, 2},
    {"tc_c_on_t_mismatches", &SW_CudaBS_TC, 3, 1, kBs, "ACA", "ATAG", false, 1},
    {"tc_a_on_a_matches", &SW_CudaBS_TC, 1, 1, kBs, "A", "AC", false, 1},
    {"tc_a_on_g_mismatches", &SW_CudaBS_TC, 3, 1, kBs, "AAA", "AGAC", false, 1},
    {"tc_n_on_n_matches", &SW_CudaBS_TC, 1, 1, kBs, "N", "NA", false, 1},
    {"tc_read_n_neutral", &SW_CudaBS_TC, 3, 1, kBs, "ANA", "AGAC", false, 2},
    {"tc_best_before_last_row", &SW_CudaBS_TC, 10, 1, kBs, "CCCCTTTTTT", "CCCCGGGGGGN", false, 4},
    {"tc_no_band", &SW_CudaBS_TC, 2, 0, kBs, "AC", "AC", false, -5},
    // Bisulfite, A/G rule, best of the last row.
    {"ag_a_on_a_converted_match", &SW_CudaBS_AG, 1, 1, kBs, "A", "AC", false, 3},
    {"ag_a_on_g_converts", &SW_CudaBS_AG, 1, 1, kBs, "A", "GC", false, 2},
    {"ag_t_on_c_mismatches", &SW_CudaBS_AG, 3, 1, kBs, "ATA", "ACAG", false, 5},
    {"ag_last_row_only", &SW_CudaBS_AG, 5, 1, kBs, "CCCCT", "CCCCGG", false, 3},
    {"ag_last_row_zero", &SW_CudaBS_AG, 10, 1, kBs, "CCCCTTTTTT", "CCCCGGGGGGN", false, 0},
    {"ag_no_band", &SW_CudaBS_AG, 2, 0, kBs, "AC", "AC", false, -2.5f},
    // Bisulfite with the rule chosen per task, best of the last row.
    {"pair_tc_t_on_c", &SW_CudaBS_Pair, 1, 1, kBs, "T", "CA", false, 2},
    {"pair_ag_t_on_c", &SW_CudaBS_Pair, 1, 1, kBs, "T", "CA", true, 0},
    {"pair_ag_a_on_g", &SW_CudaBS_Pair, 1, 1, kBs, "A", "GA", true, 2},
    {"pair_tc_a_on_g", &SW_CudaBS_Pair, 1, 1, kBs, "A", "GA", false, 0},
    {"pair_tc_last_row_only", &SW_CudaBS_Pair, 10, 1, kBs, "CCCCTTTTTT", "CCCCGGGGGGN", false, 0},
    {"pair_no_band", &SW_CudaBS_Pair, 2, 0, kBs, "AC", "AC", true, -2.5f},
    // SW_CudaBS: A and T converted matches, T on C converts, gap scores exchanged.
    {"both_a_on_a", &SW_CudaBS, 1, 1, kBs, "A", "AC", false, 3},
    {"both_t_on_t", &SW_CudaBS, 1, 1, kBs, "T", "TC", false, 3},
    {"both_t_on_c", &SW_CudaBS, 1, 1, kBs, "T", "CA", false, 2},
    {"both_c_on_c", &SW_CudaBS, 1, 1, kBs, "C", "CA", false, 1},
    {"both_a_on_g_mismatches", &SW_CudaBS, 3, 1, kBs, "CAC", "CGCA", false, 1},
    {"both_gap_scores_exchanged", &SW_CudaBS, 1, 3, {1, -1, 2, -5, 0, 0}, "A", "CCCC", false, 6},
    {"both_no_band", &SW_CudaBS, 2, 0, kBs, "AC", "AC", false, -5},
};

// Lane positions that cover the first, last and neighbouring lanes of every vector width.
constexpr unsigned kPositions[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 255};

class ScoreCases : public ::testing::TestWithParam<Variant> {
 protected:
  OptionsGuard guard_;
  void SetUp() override { set_host_options(GetParam().options); }
};

TEST_P(ScoreCases, HandComputedScores) {
  for (const ScoreCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Task> tasks(kTasksPerBlock);
    for (unsigned p : kPositions) tasks[p] = Task{c.read, c.window, c.ag};
    const Batch b = Batch::make(c.L, c.B, tasks);
    const std::vector<float> got = run_score(*c.kernel, b, make_param_block(c.L, c.B, c.scores));
    for (unsigned t = 0; t < kTasksPerBlock; ++t) {
      const bool filled = std::find(std::begin(kPositions), std::end(kPositions), t) != std::end(kPositions);
      EXPECT_EQ(bits(got[t]), bits(filled ? c.expected : kEmptyScore)) << "task " << t << " got " << got[t];
    }
  }
}

// Pair kernel: both letter rules side by side in one vector.
TEST_P(ScoreCases, PairRuleChosenPerTask) {
  std::vector<Task> tasks;
  for (unsigned t = 0; t < 40; ++t) tasks.push_back(Task{t % 2 ? "A" : "T", t % 2 ? "GA" : "CA", t % 3 == 0});
  const Batch b = Batch::make(1, 1, tasks);
  const std::vector<float> got = run_score(SW_CudaBS_Pair, b, make_param_block(1, 1, kBs));
  for (unsigned t = 0; t < 40; ++t) {
    // T on C converts only under the T/C rule, A on G only under the A/G rule.
    const bool ag = t % 3 == 0;
    const bool converts = (t % 2 == 1) == ag;
    EXPECT_EQ(got[t], converts ? 2.0f : 0.0f) << "task " << t;
  }
}

// Filled tasks counts around the vector widths; the remaining slots come back empty.
TEST_P(ScoreCases, FilledCountsAroundLaneWidths) {
  for (unsigned n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 255u, 256u, 257u}) {
    SCOPED_TRACE(n);
    const Batch b = Batch::make(4, 4, std::vector<Task>(n, Task{"ACGT", "GGACGTGG"}), 2);
    const std::vector<float> got = run_score(SW_Cuda2, b, make_param_block(4, 4, kUnit));
    for (unsigned t = 0; t < b.tasks(); ++t) EXPECT_EQ(got[t], t < n ? 4.0f : -1.0f) << "task " << t;
  }
}

// Mixed mode: three schemes, local then global per scheme.
TEST_P(ScoreCases, MixedSchemes) {
  const std::vector<float> schemes{1, -1, -2, -2, 2, -1, -2, -2, 1, -3, -1, -1};
  std::vector<Task> tasks(kTasksPerBlock);
  for (unsigned p : kPositions) tasks[p] = Task{"ACGT", "ACGAAAA"};
  const Batch b = Batch::make(4, 3, tasks);
  const std::vector<float> got = run_mixed(b, schemes);
  const float expected[6] = {3, 2, 6, 5, 3, 1};
  for (unsigned t = 0; t < kTasksPerBlock; ++t) {
    const bool filled = std::find(std::begin(kPositions), std::end(kPositions), t) != std::end(kPositions);
    for (unsigned k = 0; k < 6; ++k) {
      const float v = got[6 * t + k];
      if (filled) {
        EXPECT_EQ(v, expected[k]) << "task " << t << " element " << k;
      } else if (k < 2) {
        EXPECT_EQ(v, -1.0f) << "task " << t << " element " << k;  // scheme 0 only
      } else {
        EXPECT_EQ(bits(v), 0xffffffffu) << "task " << t << " element " << k;  // caller's fill stays
      }
    }
  }
}

TEST_P(ScoreCases, MixedNoBand) {
  const Batch b = Batch::make(3, 0, {Task{"ACG", "ACG"}});
  const std::vector<float> got = run_mixed(b, {1, -1, -2, -2, 2, -3, -1, -1});
  EXPECT_EQ(got[0], -2.0f);
  EXPECT_EQ(got[1], -999999.0f);
  EXPECT_EQ(got[2], -2.0f);
  EXPECT_EQ(got[3], -999999.0f);
}

// With one scheme equal to the parameter block, the mixed kernel gives the local and global kernels'
// scores of the same tasks.
TEST_P(ScoreCases, MixedOneSchemeEqualsLocalAndGlobal) {
  const ScoreSet s{2, -3, -2, -4, 0, 0};
  std::vector<Task> tasks;
  const char* reads[] = {"ACGTTGCA", "AAAACCCC", "ACGNTG#", "GGGGGGGG", "TGCATGCA"};
  const char* windows[] = {"TTACGTTGCATTT", "AACCCCAACC", "ACGGTGCCAAAA", "CCCCCCCCCCCC", "TGCTGCATGCAG"};
  for (unsigned t = 0; t < 70; ++t) tasks.push_back(Task{reads[t % 5], windows[(t / 5) % 5]});
  const Batch b = Batch::make(8, 5, tasks);
  const std::vector<float> mixed = run_mixed(b, {s.match, s.mismatch, s.gap_read, s.gap_ref});
  const std::vector<float> local = run_score(SW_Cuda2, b, make_param_block(8, 5, s));
  const std::vector<float> global = run_score(Global_Cuda2, b, make_param_block(8, 5, s));
  for (unsigned t = 0; t < 70; ++t) {
    EXPECT_EQ(bits(mixed[2 * t]), bits(local[t])) << "task " << t;
    EXPECT_EQ(bits(mixed[2 * t + 1]), bits(global[t])) << "task " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ScoreCases, ::testing::ValuesIn(all_variants()), variant_name);

// The kernel table: names, and a CUDA launcher exactly when the CUDA backend is built.
TEST(KernelTable, NamesAndBackends) {
  const device::Kernel* all[] = {&SW_Cuda2,       &Global_Cuda2,      &SW_CudaBS_TC,    &SW_CudaBS_AG,
                                 &SW_CudaBS_Pair, &SW_CudaBS,         &SW_Cuda_Back2,   &Global_Cuda_Back2,
                                 &SW_CudaBS_Back2, &Score_Calc_Double};
  const char* names[] = {"SW_Cuda2",  "Global_Cuda2",  "SW_CudaBS_TC",      "SW_CudaBS_AG",    "SW_CudaBS_Pair",
                         "SW_CudaBS", "SW_Cuda_Back2", "Global_Cuda_Back2", "SW_CudaBS_Back2", "Score_Calc_Double"};
  for (int k = 0; k < 10; ++k) {
    EXPECT_STREQ(all[k]->name, names[k]);
    EXPECT_NE(all[k]->host, nullptr);
    EXPECT_EQ(all[k]->cuda != nullptr, device::cuda_backend_built()) << names[k];
  }
}

TEST(KernelTable, ParameterBlock) {
  const auto p = make_param_block(100, 20, ScoreSet{1, -2, -3, -4, 5, 6});
  const float expected[kParamCount] = {100, 120, 1, -2, -3, 20, -4, 5, 6};
  for (unsigned k = 0; k < kParamCount; ++k) EXPECT_EQ(p[k], expected[k]) << k;
  EXPECT_EQ(score_task_bytes(100, 20), 100u + 120u + 160u + 4u);
  const auto m = make_mixed_param_block(100, 20, 3);
  EXPECT_EQ(m[kMixedReadLength], 100u);
  EXPECT_EQ(m[kMixedWindowLength], 120u);
  EXPECT_EQ(m[kMixedCorridor], 20u);
  EXPECT_EQ(m[kMixedSchemes], 3u);
}

TEST(KernelTable, BestInstructionSetIsSupported) {
  EXPECT_TRUE(isa_supported(best_isa()));
  EXPECT_TRUE(isa_supported(Isa::Portable));
  EXPECT_EQ(isa_in_use(HostOptions{}), best_isa());
}

}  // namespace
}  // namespace tw::kernels::testing

namespace tw::kernels::testing {
namespace {

// Fill_Slots cuts each slot as the pre-filter does on the host: the read padded with '#', the window
// from the implied read start minus the window offset with 'N' outside the scaffold; slots past the
// filled ones, and records naming a read or scaffold that is not there, become empty tasks.
struct FillCase {
  const char* name;
  std::int32_t read, pos, scaffold;  // the slot record (scaffold numbers start at kFirst)
  const char* read_slot;             // expected L bytes
  const char* window;                // expected W bytes; null: left as it was
};

constexpr std::int32_t kFirst = 5, kOffset = 2;
constexpr unsigned kL = 6, kW = 9;

const FillCase kFillCases[] = {
    {"inside_the_scaffold", 0, 4, 5, "ACGT##", "GTACGTACN"},
    {"before_the_start", 1, 0, 5, "AC####", "NNACGTACG"},
    {"past_the_end", 3, 3, 6, "GGGGGG", "TTTNNNNNN"},
    {"read_of_full_length", 3, 9, 5, "GGGGGG", "TACNNNNNN"},
    {"empty_read", 2, 2, 5, "######", "ACGTACGTA"},
    {"scaffold_not_in_the_batch", 0, 2, 7, "      ", nullptr},
    {"scaffold_before_the_batch", 0, 2, 4, "      ", nullptr},
    {"read_not_in_the_batch", 4, 2, 5, "      ", nullptr},
};

TEST(FillSlots, CutsSlotsAsThePreFilterDoes) {
  const std::vector<std::string> reads{"ACGT", "AC", "", "GGGGGG"};
  const std::vector<std::string> sequences{"ACGTACGTAC", "TTTT"};
  auto joined = [](const std::vector<std::string>& list, std::vector<char>& bytes, std::vector<std::uint64_t>& offsets) {
    for (const std::string& s : list) {
      offsets.push_back(bytes.size());
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    offsets.push_back(bytes.size());
  };
  std::vector<char> read_bytes, reference_bytes;
  std::vector<std::uint64_t> read_offsets, reference_offsets;
  joined(reads, read_bytes, read_offsets);
  joined(sequences, reference_bytes, reference_offsets);
  const unsigned filled = std::size(kFillCases);
  const unsigned slots = kFillSlotsPerBlock * 2;  // two blocks: the second holds unfilled slots only
  // The score stage fills windows with 'N' outside the scaffold, the traceback with 'I'.
  for (const char filler : {'N', 'I'}) {
  SCOPED_TRACE(filler);
  std::vector<std::int32_t> param{kL, kW, kOffset, kFirst, static_cast<std::int32_t>(filled),
                                  static_cast<std::int32_t>(reads.size()), static_cast<std::int32_t>(sequences.size()),
                                  filler};
  std::vector<std::int32_t> records;
  for (const FillCase& c : kFillCases) records.insert(records.end(), {c.read, c.pos, c.scaffold});
  const auto got = on_every_backend([&](device::Device& dev) {
    std::pair<std::vector<char>, std::vector<char>> out{std::vector<char>(slots * kL, 'x'),
                                                        std::vector<char>(filled * kW, 'x')};
    DeviceBuffer rb(dev, read_bytes), ro(dev, read_offsets), fb(dev, reference_bytes), fo(dev, reference_offsets),
        rec(dev, records), prm(dev, param), slot_reads(dev, out.first), windows(dev, out.second);
    EXPECT_EQ(launch(dev, Fill_Slots, {2, 0},
                     SlotFillArgs{.read_bytes = rb.get(), .read_offsets = ro.get(), .reference_bytes = fb.get(),
                                  .reference_offsets = fo.get(), .records = rec.get(), .reads = slot_reads.get(),
                                  .windows = windows.get(), .param = prm.get()}),
              device::kSuccess);
    EXPECT_EQ(dev.synchronize(), device::kSuccess);
    slot_reads.read_into(out.first);
    windows.read_into(out.second);
    return out;
  });
  for (unsigned t = 0; t < slots; ++t) {
    const std::string read_slot(got.first.data() + t * kL, kL);
    if (t >= filled) {
      EXPECT_EQ(read_slot, std::string(kL, ' ')) << "slot " << t;
      continue;
    }
    const FillCase& c = kFillCases[t];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_slot, c.read_slot);
    std::string window = c.window ? c.window : std::string(kW, 'x');
    std::replace(window.begin(), window.end(), 'N', filler);
    EXPECT_EQ(std::string(got.second.data() + t * kW, kW), window);
  }
  }
}

}  // namespace
}  // namespace tw::kernels::testing
