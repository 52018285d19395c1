// The traceback stage: batch sizing, window cutting, row reading, task selection and the whole stage
// with recording test kernels (what each task receives) and with the per-task kernel definitions
// (positions, rows, identity and unaligned ends of real alignments).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernels/kernels.hpp"
#include "device/worker_pool.hpp"
#include "stages/stage_device.hpp"
#include "stages/traceback_stage.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"
#include "support/device_failure.hpp"
#include "support/run_context.hpp"

namespace tw {
namespace {

using traceback::append_rows;
using traceback::batch_blocks;
using traceback::cut_window;
using traceback::trace_hits;
using test::fasta;
using test::random_sequence;

// ---- fixtures -------------------------------------------------------------------------------------

Parameters settings(int mode = 1, std::uint64_t corridor = 16) {
  Parameters p;
  p.mode = static_cast<Mode>(mode);
  p.corridor = corridor;
  p.match_scores = {2};
  p.mismatch_scores = {-3};
  p.gap_read_scores = {-5};
  p.gap_ref_scores = {-5};
  p.bs_match_scores = {2};
  p.bs_convert_scores = {2};
  p.min_score = 10.0f;
  p.min_identity = 0.9f;
  p.best_hits = 3;
  p.scaffold_batch_size = 50000000;
  p.gpu_memory = 400000000;
  p.multiprocessor_count = 4;
  return p;
}

Match kept(std::int32_t pos, std::int32_t scaffold, bool forward = true, float score = 50.0f,
           bool ag_pass = false) {
  Match m;
  m.pos = pos;
  m.score = score;
  m.scaffold = scaffold;
  m.forward = forward;
  m.ag_pass = ag_pass;
  return m;
}

// A batch whose reads are padded with '#' to the longest, as the keys step leaves them.
Reads batch(const std::vector<std::string>& sequences, const std::vector<std::vector<Match>>& hits) {
  Reads r;
  for (const std::string& s : sequences) r.max_length = std::max<std::uint64_t>(r.max_length, s.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    Matches m;
    m.name = "r" + std::to_string(i);
    m.length = static_cast<std::int32_t>(sequences[i].size());
    m.matches = hits[i];
    r.hits.push_back(m);
    std::string s = sequences[i];
    r.reverse_sequences.push_back(reverse_comp(s) + std::string(r.max_length - s.size(), '#'));
    r.sequences.push_back(s + std::string(r.max_length - s.size(), '#'));
  }
  return r;
}

// ---- recording kernel ------------------------------------------------------------------------------

// What the recording kernel saw: per launch its block count, per non-empty task its read, window and
// strand flag; and whether every other slot of the launch was an empty task.
struct Recorded {
  std::vector<unsigned> launch_blocks;
  std::vector<std::string> reads, windows;
  std::vector<int> flags;
  bool empty_slots_blank = true;
};
Recorded g_seen;
// Outputs the recording kernel writes for every non-empty task.
struct FakeOutput {
  int window_offset = 0, read_offset = 0;
  std::string read_row, window_row;  // right-aligned into the rows
  float matches = 0.0f;
};
FakeOutput g_output;

void record_tasks(const device::LaunchConfig& cfg, void* const* args, bool with_flags) {
  // The bisulfite family has the strand flags before the parameter block; the rest is the same.
  const kernels::BackArgs a = kernels::unpack<kernels::BackArgs>(args);
  const kernels::BsBackArgs b = kernels::unpack<kernels::BsBackArgs>(args);
  const char* scaffold = a.scaffold.get();
  const char* reads = a.reads.get();
  char* result = a.result.get();
  int* pos = a.pos.get();
  float* matches = a.matches.get();
  const std::uint8_t* rev = with_flags ? b.rev.get() : nullptr;
  const float* param = with_flags ? b.param.get() : a.param.get();
  const std::size_t L = static_cast<std::size_t>(param[kernels::kReadLength]);
  const std::size_t W = static_cast<std::size_t>(param[kernels::kWindowLength]);
  g_seen.launch_blocks.push_back(cfg.blocks);
  for (std::size_t t = 0; t < cfg.tasks(); ++t) {
    const char* read = reads + t * L;
    const char* window = scaffold + t * W;
    char* rows = result + 2 * t * W;
    if (read[0] == ' ') {
      if (std::string(read, L) != std::string(L, ' ') || std::string(window, W) != std::string(W, ' '))
        g_seen.empty_slots_blank = false;
      if (std::string(rows, 2 * W) != std::string(2 * W, ' ') || pos[2 * t] != 0 || pos[2 * t + 1] != 0)
        g_seen.empty_slots_blank = false;
      continue;
    }
    g_seen.reads.emplace_back(read, L);
    g_seen.windows.emplace_back(window, W);
    g_seen.flags.push_back(rev != nullptr ? (rev[t] ? 1 : 0) : -1);
    const std::string& rr = g_output.read_row;
    const std::string& wr = g_output.window_row;
    std::memcpy(rows + W - rr.size(), rr.data(), rr.size());
    std::memcpy(rows + 2 * W - wr.size(), wr.data(), wr.size());
    pos[2 * t] = g_output.window_offset;
    pos[2 * t + 1] = g_output.read_offset;
    matches[t] = g_output.matches;
  }
}
void record_plain(const device::LaunchConfig& cfg, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  record_tasks(cfg, args, false);
}
void record_bisulfite(const device::LaunchConfig& cfg, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  record_tasks(cfg, args, true);
}
const device::Kernel kRecordPlain = kernels::make_kernel<kernels::BackArgs>("record_plain", record_plain, nullptr);
const device::Kernel kRecordBisulfite =
    kernels::make_kernel<kernels::BsBackArgs>("record_bisulfite", record_bisulfite, nullptr);

void reset_recording(FakeOutput output = {}) {
  g_seen = Recorded{};
  g_output = std::move(output);
}

// ---- the per-task definitions as kernels -------------------------------------------------------------

template <void (*Task)(unsigned, const char*, const char*, float*, char*, const float*, int*, float*, const float*)>
void run_definition(const device::LaunchConfig& cfg, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  const kernels::BackArgs a = kernels::unpack<kernels::BackArgs>(args);
  for (unsigned t = 0; t < cfg.tasks(); ++t)
    Task(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.result.get(), a.parameters.get(), a.pos.get(),
         a.matches.get(), a.param.get());
}
void run_bisulfite_definition(const device::LaunchConfig& cfg, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  const kernels::BsBackArgs a = kernels::unpack<kernels::BsBackArgs>(args);
  for (unsigned t = 0; t < cfg.tasks(); ++t)
    kernels::def::SW_CudaBS_Back2_task(t, a.scaffold.get(), a.reads.get(), a.matrix.get(), a.result.get(),
                                       a.parameters.get(), a.pos.get(), a.matches.get(), a.rev.get(),
                                       a.param.get());
}
const device::Kernel kLocalDefinition = kernels::make_kernel<kernels::BackArgs>(
    "SW_Cuda_Back2 definition", run_definition<kernels::def::SW_Cuda_Back2_task>, nullptr);
const device::Kernel kGlobalDefinition = kernels::make_kernel<kernels::BackArgs>(
    "Global_Cuda_Back2 definition", run_definition<kernels::def::Global_Cuda_Back2_task>, nullptr);
const device::Kernel kBisulfiteDefinition =
    kernels::make_kernel<kernels::BsBackArgs>("SW_CudaBS_Back2 definition", run_bisulfite_definition, nullptr);

const device::Kernel* definition_for_mode(Mode mode) {
  switch (mode) {
    case Mode::Bisulfite: return &kBisulfiteDefinition;
    case Mode::Local: return &kLocalDefinition;
    case Mode::Global:
    case Mode::Mixed: return &kGlobalDefinition;
    default: return nullptr;
  }
}

// ---- sizing, windows, rows ---------------------------------------------------------------------------

TEST(TracebackBlocks, SizingTable) {
  struct Case {
    std::int64_t memory;
    std::uint64_t L, B;
    int multiprocessors;
    std::uint32_t blocks;
  };
  // One block of L = 100, B = 16 needs 256 * 6860 = 1,756,160 bytes; of L = 250, B = 16 4,367,360.
  const Case cases[] = {
      {400000000, 100, 16, 16, 208},            // 227 blocks fit: 227 - 227 % 16 - 16
      {1756160LL * 1125 + 36, 100, 16, 1, 1124}, // just below the cap
      {1756160LL * 1127 + 36, 100, 16, 1, 1125}, // 1126, capped
      {1000000000000LL, 100, 16, 1, 1125},
      {4000000000LL, 250, 16, 10, 450},         // 900, halved for L > 200
      {100000000000LL, 800, 10, 4, 300},        // 1125 halved to 562, then 300 for L > 700
      {1756160LL * 20 + 36, 100, 16, 16, 16},   // 20 fit, below two rounds: one round, no reserve
      {1756160LL * 32 + 36, 100, 16, 16, 16},   // two rounds fit: one, and one as reserve
      {1756160LL * 10 + 36, 100, 16, 16, 10},   // less than one round: all that fit
      {399900000, 150, 20, 82, 82},             // 123 fit on 82 multiprocessors: one round
      {1000000, 100, 16, 16, 1},                // below one block: raised to one block
      {4367360LL * 2 + 36, 250, 16, 1, 1},      // one block halved to none: one block
      {20, 100, 16, 4, 1},                      // less than the parameter block
  };
  for (const Case& c : cases) {
    Parameters p = settings(1, c.B);
    p.gpu_memory = c.memory;
    p.multiprocessor_count = c.multiprocessors;
    EXPECT_EQ(batch_blocks(p, c.L), c.blocks) << c.memory << " " << c.L;
  }
}

TEST(TracebackWindow, CutTable) {
  const std::string seq = "ACGTACGT";
  struct Case {
    std::int64_t start;
    std::size_t W;
    std::string window;
  };
  const Case cases[] = {
      {0, 6, "ACGTAC"},  {-2, 6, "IIACGT"}, {5, 6, "CGTIII"},     {2, 4, "GTAC"},
      {10, 6, "IIIIII"}, {-10, 6, "IIIIII"}, {-1, 10, "IACGTACGTI"}, {8, 3, "III"},
      {3, 0, ""},
  };
  for (const Case& c : cases) {
    std::string out(c.W, '?');
    cut_window(out.data(), seq, c.start, c.W);
    EXPECT_EQ(out, c.window) << c.start << " " << c.W;
  }
}

TEST(TracebackRows, ReadTable) {
  struct Case {
    const char* what;
    std::string read_row, window_row;  // W characters each
    std::string read, ref;
    float read_chars, columns;
  };
  const Case cases[] = {
      {"right-aligned match", "   ACGT", "   ACGT", "ACGT", "ACGT", 4, 4},
      {"gaps on both rows", "  AC-GT", "  ACAG-", "AC-GT", "ACAG-", 4, 3},
      {"'#' ends the alignment", "ACG##", "ACGTT", "ACG", "ACG", 3, 3},
      {"'#' first: nothing", "#ACGT", "TACGT", "", "", 0, 0},
      {"all blank: nothing", "     ", "     ", "", "", 0, 0},
      {"inner blanks are skipped", " A C", " A C", "AC", "AC", 2, 2},
      {"mismatch columns count", "ACGT", "AGGA", "ACGT", "AGGA", 4, 4},
      {"empty rows", "", "", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string rows = c.read_row + c.window_row;
    std::string read = "x", ref = "y";  // appended to, not replaced
    const traceback::RowCounts n = append_rows(rows.data(), c.read_row.size(), read, ref);
    EXPECT_EQ(read, "x" + c.read) << c.what;
    EXPECT_EQ(ref, "y" + c.ref) << c.what;
    EXPECT_EQ(n.read_chars, c.read_chars) << c.what;
    EXPECT_EQ(n.columns, c.columns) << c.what;
  }
}

TEST(TracebackTaken, ThresholdIsStrictOutsideModeTwo) {
  struct Case {
    int mode;
    float score;
    bool taken;
  };
  const Case cases[] = {{1, 10.0f, false}, {1, 10.001f, true}, {0, 10.0f, false}, {4, 10.0f, false},
                        {4, 11.0f, true},  {2, 10.0f, true},   {2, -1e8f, true},  {1, NAN, false},
                        {3, 11.0f, true}};
  for (const Case& c : cases) {
    Match m = kept(0, 0, true, c.score);
    EXPECT_EQ(traceback::taken(m, settings(c.mode)), c.taken) << c.mode << " " << c.score;
  }
}

TEST(TracebackKernelChoice, ByMode) {
  EXPECT_EQ(traceback::kernel_for_mode(Mode::Bisulfite), &kernels::SW_CudaBS_Back2);
  EXPECT_EQ(traceback::kernel_for_mode(Mode::Local), &kernels::SW_Cuda_Back2);
  EXPECT_EQ(traceback::kernel_for_mode(Mode::Global), &kernels::Global_Cuda_Back2);
  EXPECT_EQ(traceback::kernel_for_mode(Mode::Mixed), &kernels::Global_Cuda_Back2);
  EXPECT_EQ(traceback::kernel_for_mode(Mode::Optimal), nullptr);
  EXPECT_EQ(traceback::kernel_for_mode(static_cast<Mode>(7)), nullptr);
}

// ---- the stage with the recording kernel ---------------------------------------------------------------

class TracebackStage : public testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(TracebackStage, WindowsAroundHitsAtScaffoldStartAndEnd) {
  const std::string s1 = random_sequence(300, 1), s2 = random_sequence(250, 2);
  const std::string ref = dir.write("ref.fa", fasta({{"one", s1}, {"two", s2}}));
  const std::string read = s1.substr(0, 10);
  // L = 10, B = 6: W = 16, half = 3.
  Reads reads = batch({read, read, read}, {{kept(1, 0)}, {kept(245, 1)}, {kept(100, 1, false)}});
  reset_recording({5, 1, "AC", "AG", 1.0f});
  trace_hits(test::Context(), {ref}, reads, settings(1, 6), &kRecordPlain);
  ASSERT_EQ(g_seen.windows.size(), 3u);
  EXPECT_EQ(g_seen.windows[0], "II" + s1.substr(0, 14));   // starts at -2: never before the scaffold
  EXPECT_EQ(g_seen.windows[1], s2.substr(242) + "IIIIIIII");  // 8 characters of s2 left
  EXPECT_EQ(g_seen.windows[2], s2.substr(97, 16));
  EXPECT_EQ(g_seen.reads[0], read);
  EXPECT_EQ(g_seen.reads[2], reverse_comp(read));  // the reverse complement for a backward hit
  EXPECT_EQ(g_seen.flags, (std::vector<int>{-1, -1, -1}));
  // pos - half + window offset; rows, identity 1/2, read offset and the read characters after.
  EXPECT_EQ(reads.hits[0].matches[0].pos, 1 - 3 + 5);
  EXPECT_EQ(reads.hits[1].matches[0].pos, 245 - 3 + 5);
  const Match& h = reads.hits[2].matches[0];
  EXPECT_EQ(h.pos, 100 - 3 + 5);
  EXPECT_EQ(h.read_row, "AC");
  EXPECT_EQ(h.ref_row, "AG");
  EXPECT_EQ(h.identity, 0.5f);
  EXPECT_EQ(h.q_start, 1);
  EXPECT_EQ(h.q_end, 10 - (1 + 2));
  EXPECT_EQ(g_seen.launch_blocks, (std::vector<unsigned>{1}));
  EXPECT_TRUE(g_seen.empty_slots_blank);
}

// A launch the device refuses ends the run; no hit is left untraced without a word.
TEST_F(TracebackStage, RefusedLaunchEndsTheRunWithTheDeviceStatus) {
  const std::string s = random_sequence(300, 1);
  const std::string ref = dir.write("ref.fa", fasta({{"one", s}}));
  Reads reads = batch({s.substr(100, 10)}, {{kept(100, 0)}});
  const device::Kernel refused = test::refused_kernel();
  test::expect_device_failure([&] { trace_hits(test::Context(1), {ref}, reads, settings(1, 6), &refused); });
}

// A scaffold longer than a reference batch is cut into pieces; a hit kept on a continued piece
// carries the piece's name index and a whole-scaffold position.
TEST_F(TracebackStage, HitOnAContinuedPieceIsCutFromThatPiece) {
  const std::string s = random_sequence(2500, 3);
  const std::string ref = dir.write("ref.fa", fasta({{"long", s}}));
  Parameters p = settings(1, 20);  // L = 100, overlap 120: pieces from 0, 879 and 1758
  p.scaffold_batch_size = 1000;
  const std::string read = s.substr(1500, 100);
  Reads reads = batch({read, read, read}, {{kept(1500, 1)}, {kept(300, 0)}, {kept(2000, 2)}});
  reset_recording({10, 0, "A", "A", 1.0f});
  trace_hits(test::Context(), {ref}, reads, p, &kRecordPlain);
  ASSERT_EQ(g_seen.windows.size(), 3u);
  EXPECT_EQ(g_seen.windows[0], s.substr(290, 120));   // first piece
  EXPECT_EQ(g_seen.windows[1], s.substr(1490, 120));  // second piece, cut at 1490 - 879
  EXPECT_EQ(g_seen.windows[2], s.substr(1990, 120));  // third piece, cut at 1990 - 1758
  EXPECT_EQ(reads.hits[0].matches[0].pos, 1500);
  EXPECT_EQ(reads.hits[1].matches[0].pos, 300);
  EXPECT_EQ(reads.hits[2].matches[0].pos, 2000);
}

TEST_F(TracebackStage, SecondReferenceFileContinuesTheNameIndices) {
  const std::string a = random_sequence(400, 4), b = random_sequence(400, 5);
  const std::string f1 = dir.write("a.fa", fasta({{"a1", a}}));
  const std::string f2 = dir.write("b.fa", fasta({{"b1", b}}));
  Reads reads = batch({a.substr(0, 20)}, {{kept(50, 1), kept(60, 0)}});
  reset_recording({8, 0, "A", "A", 1.0f});
  trace_hits(test::Context(), {f1, f2}, reads, settings(1, 16), &kRecordPlain);
  ASSERT_EQ(g_seen.windows.size(), 2u);
  EXPECT_EQ(g_seen.windows[0], a.substr(52, 36));  // tasks follow the files: a1 first
  EXPECT_EQ(g_seen.windows[1], b.substr(42, 36));
}

TEST_F(TracebackStage, OnlyTakenHitsAreTraced) {
  const std::string s = random_sequence(500, 6);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  for (int mode : {1, 2}) {
    Reads reads = batch({s.substr(100, 20)},
                        {{kept(100, 0, true, 30.0f), kept(200, 0, true, 10.0f), kept(300, 0, true, 9.0f)}});
    reset_recording({8, 0, "A", "A", 1.0f});
    trace_hits(test::Context(), {ref}, reads, settings(mode, 16), &kRecordPlain);
    const auto& m = reads.hits[0].matches;
    if (mode == 2) {
      EXPECT_EQ(g_seen.windows.size(), 3u);
      EXPECT_EQ(m[1].pos, 200);
      EXPECT_EQ(m[2].pos, 300);
      EXPECT_EQ(m[2].read_row, "A");
    } else {
      // The hit scoring exactly the threshold keeps its position and gets no alignment.
      EXPECT_EQ(g_seen.windows.size(), 1u);
      EXPECT_EQ(m[1].pos, 200);
      EXPECT_EQ(m[1].read_row, "");
      EXPECT_EQ(m[1].identity, -1.0f);
      EXPECT_EQ(m[2].pos, 300);
    }
    EXPECT_EQ(m[0].pos, 100);
  }
}

TEST_F(TracebackStage, BisulfiteTasksCarryThePassFlag) {
  const std::string s = random_sequence(500, 7);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  Reads reads = batch({s.substr(100, 20)}, {{kept(100, 0, true, 30.0f, false), kept(300, 0, false, 30.0f, true)}});
  reset_recording({8, 0, "A", "A", 1.0f});
  trace_hits(test::Context(), {ref}, reads, settings(0, 16), &kRecordBisulfite);
  EXPECT_EQ(g_seen.flags, (std::vector<int>{0, 1}));
}

// With room for one block per launch, 600 hits run as 256 + 256 + 88 tasks.
TEST_F(TracebackStage, ManyHitsRunInFullBatchesAndOnePartialBatch) {
  const std::string s = random_sequence(5000, 8);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  Parameters p = settings(1, 10);
  p.gpu_memory = 1000;  // less than one block: one block per launch
  std::vector<std::string> seqs;
  std::vector<std::vector<Match>> hits;
  for (int i = 0; i < 300; ++i) {
    seqs.push_back(s.substr(static_cast<std::size_t>(i) * 10, 30));
    hits.push_back({kept(i * 10, 0), kept(i * 10 + 2000, 0, false)});
  }
  Reads reads = batch(seqs, hits);
  reset_recording({5, 0, "A", "A", 1.0f});
  trace_hits(test::Context(), {ref}, reads, p, &kRecordPlain);
  EXPECT_EQ(g_seen.launch_blocks, (std::vector<unsigned>{1, 1, 1}));
  ASSERT_EQ(g_seen.windows.size(), 600u);
  EXPECT_TRUE(g_seen.empty_slots_blank);
  // Tasks in read order and list order; the slots of each launch hold their own tasks.
  for (std::size_t k = 0; k < 600; ++k) {
    const std::size_t i = k / 2;
    const std::int64_t start = static_cast<std::int64_t>(i) * 10 + (k % 2 ? 2000 : 0) - 5;
    std::string expected(40, 'I');
    cut_window(expected.data(), s, start, 40);
    ASSERT_EQ(g_seen.windows[k], expected) << k;
    ASSERT_EQ(g_seen.reads[k], k % 2 ? reverse_comp(seqs[i]) : seqs[i]) << k;
  }
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(reads.hits[i].matches[0].pos, static_cast<int>(i) * 10);
    EXPECT_EQ(reads.hits[i].matches[1].pos, static_cast<int>(i) * 10 + 2000);
  }
}

// Tens of thousands of reads over two reference files: the tasks of each file come in read order and
// list order for every thread count, skipping hits not taken and hits of the other file.
TEST_F(TracebackStage, TasksOfManyReadsFollowReadAndListOrder) {
  const std::string a = random_sequence(3000, 13), b = random_sequence(3000, 14);
  const std::string f1 = dir.write("a.fa", fasta({{"a1", a}}));
  const std::string f2 = dir.write("b.fa", fasta({{"b1", b}}));
  std::vector<std::string> seqs;
  std::vector<std::vector<Match>> hits;
  std::vector<std::string> expected_a, expected_b;  // windows in task order, per file
  for (int i = 0; i < 20000; ++i) {
    const int at = 100 + (i * 37) % 2800;
    seqs.push_back(a.substr(static_cast<std::size_t>(at), 20));
    std::vector<Match> h;
    if (i % 7 != 3) h.push_back(kept(at, i % 3 == 0 ? 1 : 0));
    if (i % 5 == 0) h.push_back(kept(at + 1, 0, true, 10.0f));  // not taken: below min_score
    if (i % 4 == 1) h.push_back(kept(at / 2, 1));
    for (const Match& m : h) {
      if (m.score <= 10.0f) continue;
      (m.scaffold == 0 ? expected_a : expected_b).push_back((m.scaffold == 0 ? a : b).substr(m.pos - 8, 36));
    }
    hits.push_back(h);
  }
  for (const unsigned threads : {1u, 4u}) {
    Reads reads = batch(seqs, hits);
    reset_recording({8, 0, "A", "A", 1.0f});
    trace_hits(test::Context(threads), {f1, f2}, reads, settings(1, 16), &kRecordPlain);
    ASSERT_EQ(g_seen.windows.size(), expected_a.size() + expected_b.size()) << threads;
    for (std::size_t k = 0; k < expected_a.size(); ++k) ASSERT_EQ(g_seen.windows[k], expected_a[k]) << threads << " " << k;
    for (std::size_t k = 0; k < expected_b.size(); ++k)
      ASSERT_EQ(g_seen.windows[expected_a.size() + k], expected_b[k]) << threads << " " << k;
  }
}

TEST_F(TracebackStage, WithoutAKernelHitsGetIdentityZeroAndNoRows) {
  const std::string s = random_sequence(500, 9);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  Reads reads = batch({s.substr(100, 20)}, {{kept(100, 0)}});
  trace_hits(test::Context(), {ref}, reads, settings(3, 7), nullptr);  // half of 7 rounds up to 4
  const Match& h = reads.hits[0].matches[0];
  EXPECT_EQ(h.pos, 100 - 4);
  EXPECT_EQ(h.read_row, "");
  EXPECT_EQ(h.ref_row, "");
  EXPECT_EQ(h.identity, 0.0f);
  EXPECT_EQ(h.q_start, 0);
  EXPECT_EQ(h.q_end, 20);
}

TEST_F(TracebackStage, LaterHitsOnTheFirstHitRemoveIt) {
  const std::string s = random_sequence(600, 10);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  // The recording kernel moves every hit by the same offset, so hits kept at the same place stay
  // equal; the fields compared are pos, forward, ag_pass and scaffold.
  struct Case {
    const char* what;
    std::vector<Match> hits;
    std::vector<std::int32_t> left;  // positions of the hits left after removal
  };
  const Case cases[] = {
      {"one later hit on it", {kept(100, 0), kept(100, 0), kept(300, 0)}, {100, 300}},
      {"two later hits on it", {kept(100, 0), kept(100, 0), kept(100, 0)}, {100}},
      {"other strand", {kept(100, 0), kept(100, 0, false)}, {100, 100}},
      {"other pass", {kept(100, 0), kept(100, 0, true, 50.0f, true)}, {100, 100}},
      {"other position", {kept(100, 0), kept(101, 0)}, {100, 101}},
      {"later hits equal to each other only", {kept(100, 0), kept(300, 0), kept(300, 0)}, {100, 300, 300}},
  };
  for (const Case& c : cases) {
    Reads reads = batch({s.substr(100, 20)}, {c.hits});
    reset_recording({8, 0, "A", "A", 1.0f});
    trace_hits(test::Context(), {ref}, reads, settings(1, 16), &kRecordPlain);
    std::vector<std::int32_t> left;
    for (const Match& h : reads.hits[0].matches) left.push_back(h.pos);
    EXPECT_EQ(left, c.left) << c.what;
  }
}

// Thousands of tasks: the host work runs on worker threads, and the batch size follows the
// multiprocessor count; neither may change a result.
TEST_F(TracebackStage, ResultsDoNotDependOnThreadsOrBatchSize) {
  const std::string s = random_sequence(60000, 12);
  const std::string ref = dir.write("ref.fa", fasta({{"a", s.substr(0, 30000)}, {"b", s.substr(30000)}}));
  std::vector<std::string> seqs;
  std::vector<std::vector<Match>> hits;
  for (int i = 0; i < 3000; ++i) {
    const int at = (i * 97) % 29000;
    std::string read = s.substr(static_cast<std::size_t>(at), 30);
    read[static_cast<std::size_t>(i % 28 + 1)] = 'N';  // inside: a local alignment drops an N at an end
    seqs.push_back(read);
    // The second hit lies 2 off the first: after traceback both start at the same place.
    hits.push_back({kept(at, 0), kept(at + 2, 0), kept(at, 1, false)});
  }
  auto run = [&](int multiprocessors, std::int64_t memory) {
    Reads reads = batch(seqs, hits);
    Parameters p = settings(1, 10);
    p.multiprocessor_count = multiprocessors;
    p.gpu_memory = memory;
    trace_hits(test::Context(), {ref}, reads, p, &kLocalDefinition);
    return reads.hits;
  };
  const std::vector<Matches> one = run(1, 400000000);
  for (const auto& [multiprocessors, memory] : std::vector<std::pair<int, std::int64_t>>{{8, 400000000}, {4, 4000000}}) {
    const std::vector<Matches> other = run(multiprocessors, memory);
    ASSERT_EQ(other.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(other[i].matches.size(), one[i].matches.size()) << i;
      for (std::size_t j = 0; j < one[i].matches.size(); ++j) {
        const Match& a = one[i].matches[j];
        const Match& b = other[i].matches[j];
        ASSERT_EQ(std::tie(a.pos, a.scaffold, a.forward, a.read_row, a.ref_row, a.q_start, a.q_end),
                  std::tie(b.pos, b.scaffold, b.forward, b.read_row, b.ref_row, b.q_start, b.q_end))
            << i << " " << j;
        ASSERT_EQ(a.identity, b.identity) << i << " " << j;
      }
    }
  }
  // Every read lost its first hit to the second; the hit left first is the former second.
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(one[i].matches.size(), 2u) << i;
    EXPECT_EQ(one[i].matches[0].pos, (static_cast<int>(i) * 97) % 29000) << i;
    EXPECT_EQ(one[i].matches[0].read_row, seqs[i]) << i;
  }
}

TEST_F(TracebackStage, NothingToTraceLeavesTheHitsAlone) {
  Reads reads = batch({"ACGTACGTACGT"}, {{Match{}, Match{}}});
  // The sentinel hits are not taken; the reference file is not needed.
  reset_recording();
  trace_hits(test::Context(), {dir.file("missing.fa")}, reads, settings(1, 16), &kRecordPlain);
  EXPECT_TRUE(g_seen.launch_blocks.empty());
  EXPECT_EQ(reads.hits[0].matches[0].pos, -14);
  EXPECT_EQ(reads.hits[0].matches.size(), 2u);
}

// ---- the stage with the kernel definitions -------------------------------------------------------------

struct AlignmentCase {
  const char* what;
  int mode;
  std::string read;     // as read from the file
  bool forward;         // the hit was found for the read (true) or its reverse complement
  bool ag_pass;
  std::int32_t kept_pos;
  std::string read_row, ref_row;
  std::int32_t pos;
  float identity;
  std::int32_t q_start, q_end;
};

// The scaffold of the alignment cases: random, with three distinct letters at 209..211 so that a
// deletion there has one best place.
std::string alignment_scaffold() {
  for (std::uint64_t seed = 11;; ++seed) {
    std::string s = random_sequence(600, seed);
    if (s[209] != s[210] && s[210] != s[211] && s[209] != s[211]) return s;
  }
}

std::vector<AlignmentCase> alignment_cases(const std::string& s) {
  const std::string exact = s.substr(200, 20);
  std::string mismatch = exact;
  mismatch[10] = mismatch[10] == 'A' ? 'C' : 'A';
  const std::string deletion = s.substr(200, 10) + s.substr(211, 10);
  char extra = 'A';  // a letter unlike both neighbours of the insertion: one best place
  for (const char c : std::string("ACGT"))
    if (c != s[209] && c != s[210]) {
      extra = c;
      break;
    }
  const std::string insertion = s.substr(200, 10) + extra + s.substr(210, 10);
  const std::string ns = "NNNNN" + exact + "NNNNN";
  std::string converted = exact;  // every C read as T
  for (char& c : converted)
    if (c == 'C') c = 'T';
  std::string fwd_ag = exact;  // every G read as A, on the reverse strand of the read
  for (char& c : fwd_ag)
    if (c == 'G') c = 'A';
  const std::string ag_converted = reverse_comp(fwd_ag);
  return {
      {"exact, forward", 1, exact, true, false, 200, exact, exact, 200, 1.0f, 0, 0},
      {"exact, kept 3 off", 1, exact, true, false, 197, exact, exact, 200, 1.0f, 0, 0},
      {"exact, backward", 1, reverse_comp(exact), false, false, 200, exact, exact, 200, 1.0f, 0, 0},
      {"one mismatch", 1, mismatch, true, false, 200, mismatch, exact, 200, 19.0f / 20.0f, 0, 0},
      {"deletion in the read", 1, deletion, true, false, 200, s.substr(200, 10) + "-" + s.substr(211, 10),
       s.substr(200, 21), 200, 1.0f, 0, 0},
      {"insertion in the read", 1, insertion, true, false, 200, insertion,
       s.substr(200, 10) + "-" + s.substr(210, 10), 200, 1.0f, 0, 0},
      {"unaligned ends", 1, ns, true, false, 195, exact, exact, 200, 1.0f, 5, 5},
      {"global, exact", 2, exact, true, false, 200, exact, exact, 200, 1.0f, 0, 0},
      {"global, one mismatch", 2, mismatch, true, false, 200, mismatch, exact, 200, 19.0f / 20.0f, 0, 0},
      {"mode 4 traces globally", 4, mismatch, true, false, 200, mismatch, exact, 200, 19.0f / 20.0f, 0, 0},
      {"bisulfite C to T", 0, converted, true, false, 200, converted, exact, 200, 1.0f, 0, 0},
      {"bisulfite G to A, backward", 0, ag_converted, false, true, 200, fwd_ag, exact, 200, 1.0f, 0, 0},
  };
}

void check_alignment_cases(const std::function<void(const std::string&, Reads&, const Parameters&)>& trace) {
  test::ScratchDir dir;
  const std::string s = alignment_scaffold();
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}}));
  for (const AlignmentCase& c : alignment_cases(s)) {
    // A longer second read pads this one with '#'; its own hit is not taken.
    Reads reads = batch({c.read, std::string(40, 'A')}, {{kept(c.kept_pos, 0, c.forward, 30.0f, c.ag_pass)}, {Match{}}});
    Parameters p = settings(c.mode, 16);
    trace(ref, reads, p);
    const Match& h = reads.hits[0].matches[0];
    EXPECT_EQ(h.read_row, c.read_row) << c.what;
    EXPECT_EQ(h.ref_row, c.ref_row) << c.what;
    EXPECT_EQ(h.pos, c.pos) << c.what;
    EXPECT_EQ(h.identity, c.identity) << c.what;
    EXPECT_EQ(h.q_start, c.q_start) << c.what;
    EXPECT_EQ(h.q_end, c.q_end) << c.what;
  }
}

// A local task without a positive cell writes nothing, so its matches element still holds what the
// task of an earlier batch in the same slot left there; the hit gets identity 0 all the same.
TEST(TracebackAlignments, NoPositiveCellGivesIdentityZero) {
  test::ScratchDir dir;
  const std::string s = random_sequence(2000, 13);
  const std::string ref = dir.write("ref.fa", fasta({{"s", s}, {"c", std::string(400, 'C')}}));
  std::vector<std::string> seqs(256, s.substr(500, 20));
  std::vector<std::vector<Match>> hits(256, {kept(500, 0)});
  seqs.push_back(std::string(20, 'A'));
  hits.push_back({kept(100, 1)});
  Reads reads = batch(seqs, hits);
  Parameters p = settings(1, 16);
  p.gpu_memory = 1000;  // one block: the last hit runs alone in a second batch, in slot 0
  CalcOutput3(test::Context(), {ref}, reads, p);
  EXPECT_EQ(reads.hits[0].matches[0].identity, 1.0f);
  const Match& h = reads.hits[256].matches[0];
  EXPECT_EQ(h.pos, 100 - 8);
  EXPECT_EQ(h.read_row, "");
  EXPECT_EQ(h.ref_row, "");
  EXPECT_EQ(h.identity, 0.0f);
  EXPECT_EQ(h.q_start, 0);
  EXPECT_EQ(h.q_end, 20);
}

TEST(TracebackAlignments, WithKernelDefinitions) {
  check_alignment_cases([](const std::string& ref, Reads& reads, const Parameters& p) {
    trace_hits(test::Context(), {ref}, reads, p, definition_for_mode(p.mode));
  });
}

TEST(TracebackAlignments, CalcOutput3WithTheModesKernels) {
  check_alignment_cases(
      [](const std::string& ref, Reads& reads, const Parameters& p) { CalcOutput3(test::Context(), {ref}, reads, p); });
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Large copies and fills of the stages' slot buffers go in parts on the host threads: every byte
// must come out as one whole operation would leave it, whatever the size, thread count and mode.
TEST(StageCopies, PartsLeaveTheBytesOfOneOperation) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t bytes;
    unsigned threads;  // 0: no pool
    bool checked;
  };
  const Case cases[] = {{0, 4, false},           {1000, 4, true},          {4 * kMiB, 4, false},
                        {4 * kMiB + 1, 4, true}, {9 * kMiB + 12345, 4, false}, {9 * kMiB + 12345, 3, true},
                        {9 * kMiB + 7, 1, true}, {6 * kMiB + 5, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, " << c.threads << " threads, checked " << c.checked);
    std::unique_ptr<device::Device> dev = device::make_host_device(2, c.checked);
    std::unique_ptr<device::WorkerPool> pool = c.threads ? std::make_unique<device::WorkerPool>(c.threads) : nullptr;
    // Room before and after the range, which must keep the fill.
    const std::size_t room = 3 * kMiB + 11;
    void* buffer = nullptr;
    ASSERT_EQ(dev->allocate(&buffer, c.bytes + 2 * room), device::kSuccess);
    char* const range = static_cast<char*>(buffer) + room;
    ASSERT_EQ(stage::fill(*dev, pool.get(), buffer, 0x5A, c.bytes + 2 * room), device::kSuccess);
    std::vector<char> in(c.bytes);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_EQ(stage::copy_to_device(*dev, pool.get(), range, in.data(), c.bytes), device::kSuccess);
    std::vector<char> out(c.bytes + 2 * room, 0);
    ASSERT_EQ(stage::copy_to_host(*dev, pool.get(), out.data(), buffer, out.size()), device::kSuccess);
    std::vector<char> want(c.bytes + 2 * room, 0x5A);
    std::copy(in.begin(), in.end(), want.begin() + static_cast<std::ptrdiff_t>(room));
    EXPECT_TRUE(out == want);
    // A range running past the allocation fails in the checked mode, in parts as whole.
    if (c.checked) {
      EXPECT_NE(stage::copy_to_host(*dev, pool.get(), out.data(), range, c.bytes + room + 1), device::kSuccess);
    }
    ASSERT_EQ(dev->release(buffer), device::kSuccess);
  }
}

// A launch of this thread that is still running when a copy is split: its parts run on other
// threads, so the copy must wait for the launch first.
constexpr std::size_t kSlowBytesPerTask = 32 * 1024;
void slow_fill(const device::LaunchConfig& cfg, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  const kernels::BackArgs a = kernels::unpack<kernels::BackArgs>(args);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::memset(a.result.get(), 'K', cfg.tasks() * kSlowBytesPerTask);
}
const device::Kernel kSlowFill = kernels::make_kernel<kernels::BackArgs>("slow_fill", slow_fill, nullptr);

TEST(StageCopies, SplitCopyWaitsForTheLaunchBeforeIt) {
  std::unique_ptr<device::Device> dev = device::make_host_device(2, false);
  device::WorkerPool pool(4);
  const std::size_t bytes = device::kThreadsPerBlock * kSlowBytesPerTask;
  void* rows = nullptr;
  ASSERT_EQ(dev->allocate(&rows, bytes), device::kSuccess);
  ASSERT_EQ(dev->fill(rows, 0, bytes), device::kSuccess);
  ASSERT_EQ(kernels::launch(*dev, kSlowFill, device::LaunchConfig{1, 0},
                            kernels::BackArgs{.scaffold = nullptr, .reads = nullptr, .matrix = nullptr,
                                              .result = static_cast<char*>(rows), .parameters = nullptr,
                                              .pos = nullptr, .matches = nullptr, .param = nullptr}),
            device::kSuccess);
  std::vector<char> out(bytes, 0);
  ASSERT_EQ(stage::copy_to_host(*dev, &pool, out.data(), rows, bytes), device::kSuccess);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'K'), static_cast<std::ptrdiff_t>(bytes));
  ASSERT_EQ(dev->release(rows), device::kSuccess);
}

}  // namespace
}  // namespace tw
