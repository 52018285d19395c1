// Traceback kernels on hand-computed cases, under every way the host can compute them and in
// several lane positions of a launch; the other slots are empty and must stay untouched.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel_batch.hpp"
#include "variants.hpp"

namespace tw::kernels::testing {
namespace {

struct BackCase {
  const char* name;
  const device::Kernel* kernel;
  unsigned L, B;
  ScoreSet scores;
  const char* read;
  const char* window;
  bool ag;
  bool written;             // false: the task leaves every output as the caller filled it
  const char* read_row;     // W characters
  const char* window_row;   // W characters
  int window_offset, read_offset;
  float matches;
};

// match, mismatch, gap_read (read character against a gap), gap_ref (gap in the read), bs_match, bs_convert
constexpr ScoreSet kUnit{1, -1, -2, -2, 0, 0};
constexpr ScoreSet kBs{2, -1, -5, -5, 3, 1};

const BackCase kCases[] = {
    // Local traceback.
    {"local_exact_match", &SW_Cuda_Back2, 4, 4, kUnit, "ACGT", "GGACGTGG", false, true, "    ACGT", "    ACGT", 2, 0, 4},
    {"local_no_positive_cell", &SW_Cuda_Back2, 4, 4, kUnit, "AAAA", "CCCCCCCC", false, false, "", "", 0, 0, 0},
    {"local_tie_takes_first_cell", &SW_Cuda_Back2, 2, 2, kUnit, "AA", "AAAA", false, true, "  AA", "  AA", 0, 0, 2},
    // A cell equal to above + gap_read and to diag + match leaves by a read character against a gap.
    {"local_gap_before_match", &SW_Cuda_Back2, 3, 2, {3, -1, 0, -5, 0, 0}, "CCT", "GCTAA", false, true, "  CCT",
     "  C-T", 1, 0, 2},
    // A positive cell equal to above + gap_read and to diag + mismatch leaves diagonally.
    {"local_mismatch_before_gap", &SW_Cuda_Back2, 3, 2, {3, -1, -1, -5, 0, 0}, "ACG", "AAGTT", false, true,
     "  ACG", "  AAG", 0, 0, 2},
    {"local_n_not_identical", &SW_Cuda_Back2, 3, 1, kUnit, "ANA", "ANAC", false, true, " ANA", " ANA", 0, 0, 2},
    {"local_ends_at_zero_cell", &SW_Cuda_Back2, 4, 2, kUnit, "TTAC", "GGACGG", false, true, "    AC", "    AC", 2, 2,
     2},
    {"local_empty_slot", &SW_Cuda_Back2, 4, 4, kUnit, "", "GGACGTGG", false, false, "", "", 0, 0, 0},
    // Global traceback.
    {"global_exact_match", &Global_Cuda_Back2, 4, 4, kUnit, "ACGT", "GGACGTGG", false, true, "    ACGT", "    ACGT", 2,
     0, 4},
    {"global_n_identical", &Global_Cuda_Back2, 3, 1, kUnit, "ANA", "ANAC", false, true, " ANA", " ANA", 0, 0, 3},
    {"global_single_character", &Global_Cuda_Back2, 1, 3, kUnit, "A", "CAAG", false, true, "   A", "   A", 1, 0, 1},
    // Two gap steps cost less than a mismatch: the path zigzags and is cut once column 0 is written.
    {"global_walk_stops_at_column_zero", &Global_Cuda_Back2, 6, 2, {1, -10, -1, -1, 0, 0}, "AAAAAA", "CCCCCCCC",
     false, true, "-A-A-A-A", "C-C-C-C-", 2, 2, 0},
    {"global_empty_slot", &Global_Cuda_Back2, 4, 4, kUnit, "", "GGACGTGG", false, false, "", "", 0, 0, 0},
    // Bisulfite traceback.
    {"bs_tc_t_on_c_identical", &SW_CudaBS_Back2, 3, 1, kBs, "ATA", "ACAG", false, true, " ATA", " ACA", 0, 0, 3},
    {"bs_ag_t_on_c_mismatch", &SW_CudaBS_Back2, 3, 1, kBs, "ATA", "ACAG", true, true, " ATA", " ACA", 0, 0, 2},
    {"bs_tc_c_on_t_mismatch", &SW_CudaBS_Back2, 3, 1, kBs, "ACA", "ATAG", false, true, " ACA", " ATA", 0, 0, 2},
    {"bs_ag_conversions_only", &SW_CudaBS_Back2, 4, 1, kBs, "AAGA", "GAGGC", true, true, " AAGA", " GAGG", 0, 0, 4},
    {"bs_best_over_band", &SW_CudaBS_Back2, 10, 1, kBs, "CCCCTTTTTT", "CCCCGGGGGGN", false, true, "       CCCC",
     "       CCCC", 0, 0, 4},
    {"bs_empty_slot", &SW_CudaBS_Back2, 3, 1, kBs, "", "ACAG", true, false, "", "", 0, 0, 0},
};

constexpr unsigned kPositions[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 127, 128, 255};

class BackCases : public ::testing::TestWithParam<Variant> {
 protected:
  OptionsGuard guard_;
  void SetUp() override { set_host_options(GetParam().options); }
};

TEST_P(BackCases, HandComputedAlignments) {
  for (const BackCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const unsigned W = c.L + c.B;
    std::vector<Task> tasks(kTasksPerBlock);
    for (unsigned p : kPositions) tasks[p] = Task{c.read, c.window, c.ag};
    // An empty-slot case still carries its window and flag, which the kernel must ignore.
    if (std::string(c.read).empty())
      for (unsigned p : kPositions) tasks[p] = Task{std::string(c.L, 'A'), c.window, c.ag};
    Batch b = Batch::make(c.L, c.B, tasks);
    if (std::string(c.read).empty())
      for (unsigned p : kPositions) b.reads[p * c.L] = kEmptySlot;
    const Traced got = run_back(*c.kernel, b, make_param_block(c.L, c.B, c.scores));
    const std::string blank(W, ' ');
    for (unsigned t = 0; t < kTasksPerBlock; ++t) {
      SCOPED_TRACE(t);
      const bool filled = std::find(std::begin(kPositions), std::end(kPositions), t) != std::end(kPositions);
      if (filled && c.written) {
        EXPECT_EQ(got.read_row(t, W), c.read_row);
        EXPECT_EQ(got.window_row(t, W), c.window_row);
        EXPECT_EQ(got.pos[2 * t], c.window_offset);
        EXPECT_EQ(got.pos[2 * t + 1], c.read_offset);
        EXPECT_EQ(got.matches[t], c.matches);
      } else {
        EXPECT_EQ(got.read_row(t, W), blank);
        EXPECT_EQ(got.window_row(t, W), blank);
        EXPECT_EQ(got.pos[2 * t], 0);
        EXPECT_EQ(got.pos[2 * t + 1], 0);
        EXPECT_EQ(bits(got.matches[t]), bits(kUntouched));
      }
    }
  }
}

// Local walk with cheap gaps and positive gap scores: its path is longer than the rows, and it must
// stop at column 0 without touching the rows of the task before it.
TEST_P(BackCases, LocalWalkStopsAtColumnZero) {
  const unsigned L = 12, B = 3, W = L + B;
  const ScoreSet s{4, -20, 1, 1, 0, 0};
  std::vector<Task> tasks(kTasksPerBlock);
  for (unsigned t = 1; t < 40; t += 2) tasks[t] = Task{"GGGGTTTTTTTT", "GGGGAAAAAAAAAAA"};
  const Batch b = Batch::make(L, B, tasks);
  const Traced got = run_back(SW_Cuda_Back2, b, make_param_block(L, B, s));
  const std::string blank(W, ' ');
  for (unsigned t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    if (t % 2 == 0) {
      EXPECT_EQ(got.read_row(t, W), blank);
      EXPECT_EQ(got.window_row(t, W), blank);
      continue;
    }
    // Every column written, gaps included.
    const std::string rr = got.read_row(t, W), wr = got.window_row(t, W);
    EXPECT_EQ(rr.find(' '), std::string::npos) << rr;
    EXPECT_EQ(wr.find(' '), std::string::npos) << wr;
    EXPECT_NE(rr.find('-'), std::string::npos) << rr;
    EXPECT_NE(wr.find('-'), std::string::npos) << wr;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BackCases, ::testing::ValuesIn(all_variants()), variant_name);

}  // namespace
}  // namespace tw::kernels::testing
