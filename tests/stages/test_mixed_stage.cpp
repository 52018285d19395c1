// The mixed-mode stage: the agreement test of the hit table, combining the table into the reads'
// hit lists, the post-processing of 2K scores per slot, block sizing, the device blocks, the
// pipeline with a stand-in kernel, and the real kernel against the local and global score stages.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "kernels/kernels.hpp"
#include "stages/mixed_stage.hpp"
#include "stages/score_stage.hpp"
#include "support/sequences.hpp"
#include "support/device_failure.hpp"
#include "support/run_context.hpp"

namespace tw {
namespace {

// The defaults describe a forward hit of the first pass on scaffold 0 with score 10, so a test
// spells out only the fields it varies. The braces fill MixedHit in its declared order, so
// reordering its fields would silently change the meaning of these calls.
MixedHit hit_at(std::int32_t pos, float score = 10.0f, std::int32_t scaffold = 0, bool forward = true,
                bool ag_pass = false) {
  return MixedHit{pos, score, scaffold, forward, ag_pass};
}

// A list holding these hits in order.
MixedHitList list_of(std::vector<MixedHit> hits) {
  // A list keeps its first hit apart from the others: `first` always exists and `more` holds the
  // ties after it. `hits` must therefore not be empty, since front() of an empty vector is
  // undefined.
  MixedHitList l;
  l.first = hits.front();
  l.more.assign(hits.begin() + 1, hits.end());
  return l;
}

// Outer index is the list, inner index the tie within it: {{5, 20}, {5}} gives list 0 with hits at
// 5 and 20 and list 1 with one hit at 5. Each inner vector needs at least one position, as list_of
// requires.
std::vector<MixedHitList> lists_at(std::vector<std::vector<std::int32_t>> positions) {
  std::vector<MixedHitList> lists;
  for (const auto& ps : positions) {
    std::vector<MixedHit> hits;
    for (std::int32_t p : ps) hits.push_back(hit_at(p));
    lists.push_back(list_of(hits));
  }
  return lists;
}

// The index picks one tie, and only that tie is compared across the lists. {5, 20} against {5, 21}
// therefore agrees at index 0 and not at 1. A list too short for the index counts as disagreement,
// while further hits beyond the index do no harm.
TEST(CheckPosition, AllListsMustHoldTheFirstListsPosition) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int32_t>> positions;
    std::size_t index;
    bool agree;
  } cases[] = {
      {"a single list", {{5}}, 0, true},
      {"a single list, second tie", {{5, 9}}, 1, true},
      {"two lists agree", {{5}, {5}}, 0, true},
      {"two lists differ", {{5}, {6}}, 0, false},
      {"four lists, the last differs", {{7}, {7}, {7}, {8}}, 0, false},
      {"four lists, the second differs", {{7}, {1}, {7}, {7}}, 0, false},
      {"four lists agree", {{7}, {7}, {7}, {7}}, 0, true},
      {"ties agree at index 1", {{5, 20}, {5, 20}}, 1, true},
      {"ties differ at index 1", {{5, 20}, {5, 21}}, 1, false},
      {"ties differ at index 1, agree at 0", {{5, 20}, {5, 21}}, 0, true},
      {"second list has no hit at index 1", {{5, 20}, {5}}, 1, false},
      {"second list longer", {{5}, {5, 20}}, 0, true},
  };
  for (const Case& c : cases) {
    const std::vector<MixedHitList> lists = lists_at(c.positions);
    EXPECT_EQ(check_position(lists, c.index), c.agree) << c.name;
  }
}

// The two hits differ in score, scaffold, strand and pass, yet they agree because both lie at 40.
// A stricter comparison in check_position would fail here.
TEST(CheckPosition, ComparesPositionsOnly) {
  const std::vector<MixedHitList> lists = {list_of({hit_at(40, 10.0f, 0, true, false)}),
                                           list_of({hit_at(40, -3.0f, 2, false, true)})};
  EXPECT_TRUE(check_position(lists, 0));
}

TEST(MixedTable, StartsWithOneInitialHitPerList) {
  Reads reads;
  for (int i = 0; i < 3; ++i) store_read(reads, sentinel_list(1), "r", "ACGTACGTAC");
  Parameters p;
  // The number of match scores sets the number of schemes K, and each scheme has a local and a
  // global list: three values give 2 * 3 = 6 lists per read.
  p.match_scores = {2.0f, 1.0f, 3.0f};
  const MixedHitTable table = make_mixed_table(reads, p);
  EXPECT_EQ(table.read_count(), 3u);
  EXPECT_EQ(table.lists_per_read(), 6u);
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_EQ(table.lists(r).size(), 6u);
    for (const MixedHitList& l : table.lists(r)) {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l.first.pos, 0);
      // The initial score lies far below real scores, so the first candidate offered replaces it.
      // The value is exactly representable as a float, which is why the test can compare with ==.
      EXPECT_EQ(l.first.score, -100000000.0f);
    }
  }
  // Asking for the read just past the last one gives an empty range, and post_proc_Double is
  // tested further down with such reads.
  EXPECT_TRUE(table.lists(3).empty());
}

// Combining looks at each tie index on its own: a hit on which all lists agree is written to the
// read's matches with list 0's values, any other is dropped and counted. The four reads cover full
// agreement, none, partial agreement and untouched initial hits.
TEST(CombineMixedHits, KeepsAgreedHitsAndCountsTheRest) {
  Reads reads;
  for (int i = 0; i < 4; ++i) store_read(reads, sentinel_list(1), "r" + std::to_string(i), "ACGTACGTAC");
  MixedHitTable table(4, 1);  // lists 0 (local) and 1 (global)
  // Read 0: both lists at 100 (list 0's values are the ones carried over).
  table.lists(0)[0] = list_of({hit_at(100, 55.0f, 2, false, true)});
  table.lists(0)[1] = list_of({hit_at(100, 40.0f, 2, false, true)});
  // Read 1: the global list prefers another place.
  table.lists(1)[0] = list_of({hit_at(100)});
  table.lists(1)[1] = list_of({hit_at(300)});
  // Read 2: two ties, the second one disagrees.
  table.lists(2)[0] = list_of({hit_at(10, 20.0f), hit_at(50, 20.0f)});
  table.lists(2)[1] = list_of({hit_at(10, 18.0f), hit_at(60, 18.0f)});
  // Read 3 keeps its initial hits: they agree (position 0).
  reads.hits[0].matches[0].ref_row = "stale";

  // One dropped hit comes from read 1 (100 against 300) and one from read 2 (50 against 60 at
  // index 1).
  EXPECT_EQ(combine_mixed_hits(reads, table), 2u);

  ASSERT_EQ(reads.hits[0].matches.size(), 1u);
  const Match& m = reads.hits[0].matches[0];
  EXPECT_EQ(m.pos, 100);
  EXPECT_EQ(m.score, 55.0f);
  EXPECT_EQ(m.scaffold, 2);
  EXPECT_FALSE(m.forward);
  EXPECT_TRUE(m.ag_pass);
  // The old match is replaced as a whole: the "stale" row set above must not survive beside the
  // new position, and the identity returns to its unset value of -1.
  EXPECT_TRUE(m.ref_row.empty());
  EXPECT_TRUE(m.read_row.empty());
  EXPECT_EQ(m.identity, -1.0f);
  // A read whose lists never agree ends with no match at all; the sentinel it was stored with is
  // gone too.
  EXPECT_TRUE(reads.hits[1].matches.empty());
  ASSERT_EQ(reads.hits[2].matches.size(), 1u);
  EXPECT_EQ(reads.hits[2].matches[0].pos, 10);
  ASSERT_EQ(reads.hits[3].matches.size(), 1u);
  EXPECT_EQ(reads.hits[3].matches[0].pos, 0);
  EXPECT_EQ(reads.hits[3].matches[0].score, -100000000.0f);
  // Read 3 shows that initial hits count as agreement and are carried over. Scaffold -1 and the
  // very low score are what still mark such a match as no real hit.
  EXPECT_EQ(reads.hits[3].matches[0].scaffold, -1);
}

TEST(CombineMixedHits, OneSchemeListAloneAlwaysAgrees) {
  Reads reads;
  store_read(reads, sentinel_list(1), "r", "ACGTACGTAC");
  // One scheme still means two lists, local and global. They hold the same two positions here, so
  // neither tie is dropped and the order 10, 30 is kept.
  MixedHitTable table(1, 1);
  table.lists(0)[0] = list_of({hit_at(10), hit_at(30)});
  table.lists(0)[1] = list_of({hit_at(10), hit_at(30)});
  EXPECT_EQ(combine_mixed_hits(reads, table), 0u);
  ASSERT_EQ(reads.hits[0].matches.size(), 2u);
  EXPECT_EQ(reads.hits[0].matches[1].pos, 30);
}

// ---- post_proc_Double ----------------------------------------------------------------------------

Parameters post_parameters(std::size_t schemes) {
  // best_hits must be 1 for post_proc_Double to finish; the test of other values below shows that
  // it ends the run otherwise. The tolerance is half the corridor, so 10 lets positions up to 5
  // apart count as the same hit.
  Parameters p;
  p.match_scores.assign(schemes, 2.0f);
  p.corridor = 10;  // tolerance 5
  p.best_hits = 1;
  return p;
}

// Runs post_proc_Double over `slots` whose scores (2K per slot) lie in a device buffer.
void post(MixedHitTable& table, const std::vector<float>& values, const std::vector<BatchSlot>& slots,
          const Parameters& p, const Reference& ref = Reference{}, bool forward = true, bool ag_pass = false,
          int fill = -1) {
  // The scores take the same way as in a run: they are placed in device memory and
  // post_proc_Double copies them back into `scores` before offering them to the table.
  device::Device& dev = device::current();
  void* results = nullptr;
  ASSERT_EQ(dev.allocate(&results, values.size() * sizeof(float) + 4), device::kSuccess);
  ASSERT_EQ(dev.copy_to_device(results, values.data(), values.size() * sizeof(float)), device::kSuccess);
  std::vector<float> scores(values.size(), 0.0f);
  // A negative `fill` means that all slots are filled; the partial batch test passes its own
  // count. post_proc_Double takes the count by reference and resets it to 0, which leaves the
  // batch ready to be filled again.
  int fill_count = fill < 0 ? static_cast<int>(slots.size()) : fill;
  post_proc_Double(dev, scores.data(), ref, static_cast<const float*>(results), p, fill_count,
                   static_cast<long>(values.size()), slots, ag_pass, table, forward);
  EXPECT_EQ(fill_count, 0);
  // The whole buffer came back, bit for bit.
  EXPECT_EQ(std::memcmp(scores.data(), values.data(), values.size() * sizeof(float)), 0);
  ASSERT_EQ(dev.release(results), device::kSuccess);
}

TEST(PostProcDouble, SlotScoresGoToTheirListsInOrder) {
  // K = 2: slot k's four scores go to local 0, global 0, local 1, global 1.
  MixedHitTable table(2, 2);
  // A slot is {read, position, scaffold}. The slots name the reads in reverse, so scores must be
  // found by slot number and lists by the slot's read: values 4 to 7 (20 to 23) belong to slot 1
  // and go to read 0.
  const std::vector<BatchSlot> slots = {{1, 70, 0}, {0, 30, 0}};
  post(table, {10, 11, 12, 13, 20, 21, 22, 23}, slots, post_parameters(2));
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(table.lists(1)[j].first.score, 10.0f + static_cast<float>(j));
    EXPECT_EQ(table.lists(1)[j].first.pos, 70);
    EXPECT_EQ(table.lists(0)[j].first.score, 20.0f + static_cast<float>(j));
    EXPECT_EQ(table.lists(0)[j].first.pos, 30);
    EXPECT_EQ(table.lists(0)[j].size(), 1u);
  }
}

TEST(PostProcDouble, BetterScoreReplacesTheListByOneHit) {
  MixedHitTable table(1, 1);
  // Three ties at 8 are kept when a 9 arrives. A strictly better score discards all of them,
  // including those in `more`, and the new hit takes its position, scaffold, strand and pass from
  // the slot and the call.
  table.lists(0)[0] = list_of({hit_at(100, 8.0f), hit_at(200, 8.0f), hit_at(300, 8.0f)});
  post(table, {9.0f, -5.0f}, {{0, 400, 3}}, post_parameters(1), Reference{}, false, true);
  const MixedHitList& l = table.lists(0)[0];
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.first.pos, 400);
  EXPECT_EQ(l.first.score, 9.0f);
  EXPECT_EQ(l.first.scaffold, 3);
  EXPECT_FALSE(l.first.forward);
  EXPECT_TRUE(l.first.ag_pass);
  // The global list started from its initial hit: any score beats it.
  EXPECT_EQ(table.lists(0)[1].first.score, -5.0f);
}

// An equal score is a repeat only if scaffold, strand and pass match and the distance is within
// the tolerance, limit included: 105 and 95 are 5 away from 100 and add nothing, 106 joins. NaN is
// neither greater than nor equal to the kept score, so it changes nothing.
TEST(PostProcDouble, EqualScoresJoinUnlessTheyRepeatAKeptHit) {
  // A kept hit at 100 on scaffold 0, forward, first pass; corridor 10 gives tolerance 5.
  struct Case {
    const char* name;
    BatchSlot slot;
    bool forward, ag_pass;
    float score;
    std::size_t size;  // of list 0 afterwards
  } cases[] = {
      {"5 away repeats", {0, 105, 0}, true, false, 8.0f, 1},
      {"5 before repeats", {0, 95, 0}, true, false, 8.0f, 1},
      {"6 away joins", {0, 106, 0}, true, false, 8.0f, 2},
      {"other strand joins", {0, 100, 0}, false, false, 8.0f, 2},
      {"other pass joins", {0, 100, 0}, true, true, 8.0f, 2},
      {"other scaffold joins", {0, 100, 1}, true, false, 8.0f, 2},
      {"lower score is ignored", {0, 500, 0}, true, false, 7.0f, 1},
      {"NaN is ignored", {0, 500, 0}, true, false, std::numeric_limits<float>::quiet_NaN(), 1},
  };
  for (const Case& c : cases) {
    MixedHitTable table(1, 1);
    table.lists(0)[0] = list_of({hit_at(100, 8.0f, 0, true, false)});
    table.lists(0)[1] = list_of({hit_at(100, 8.0f, 0, true, false)});
    // The global score of -1e9 is below the kept 8, so list 1 must keep its single hit whatever
    // happens to list 0: the two lists of a scheme are updated independently.
    post(table, {c.score, -1e9f}, {c.slot}, post_parameters(1), Reference{}, c.forward, c.ag_pass);
    const MixedHitList& l = table.lists(0)[0];
    ASSERT_EQ(l.size(), c.size) << c.name;
    EXPECT_EQ(l.first.pos, 100) << c.name;
    if (c.size == 2) {
      EXPECT_EQ(l[1].pos, c.slot.pos) << c.name;
      EXPECT_EQ(l[1].scaffold, c.slot.scaffold) << c.name;
      EXPECT_EQ(l[1].forward, c.forward) << c.name;
      EXPECT_EQ(l[1].ag_pass, c.ag_pass) << c.name;
    }
    EXPECT_EQ(table.lists(0)[1].size(), 1u) << c.name;  // the lower global score changed nothing
  }
}

// A new tie is compared with every kept hit, not just the first: 203 is 103 away from the hit at
// 100 but only 3 from the one at 200, so it is dropped, while 300 is clear of both.
TEST(PostProcDouble, EqualScoreRepeatingALaterTieAddsNothing) {
  MixedHitTable table(1, 1);
  table.lists(0)[0] = list_of({hit_at(100, 8.0f), hit_at(200, 8.0f)});
  post(table, {8.0f, 8.0f, 8.0f, 8.0f}, {{0, 203, 0}, {0, 300, 0}}, post_parameters(1));
  const MixedHitList& l = table.lists(0)[0];
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].pos, 300);
  // The global list took the first slot as a new best and the second as a tie.
  ASSERT_EQ(table.lists(0)[1].size(), 2u);
  EXPECT_EQ(table.lists(0)[1][0].pos, 203);
  EXPECT_EQ(table.lists(0)[1][1].pos, 300);
}

// A reference batch may begin inside a scaffold. Slots on first_scaffold get first_offset added,
// 100 + 879 = 979, while the slot on scaffold 2, which starts within the batch, keeps 100.
TEST(PostProcDouble, PositionsOfTheFirstSequenceAreShiftedToTheScaffold) {
  Reference ref;
  ref.first_scaffold = 1;
  ref.first_offset = 879;
  MixedHitTable table(2, 1);
  post(table, {5, 5, 5, 5}, {{0, 100, 1}, {1, 100, 2}}, post_parameters(1), ref);
  EXPECT_EQ(table.lists(0)[0].first.pos, 979);
  EXPECT_EQ(table.lists(0)[1].first.pos, 979);
  EXPECT_EQ(table.lists(1)[0].first.pos, 100);
}

// Two slots carry scores but the fill count is 1. The score buffer is still copied back whole, yet
// the second slot is not offered, so read 1 keeps its initial hit instead of taking 7.
TEST(PostProcDouble, OnlyTheFilledSlotsAreOffered) {
  MixedHitTable table(2, 1);
  post(table, {5, 5, 7, 7}, {{0, 10, 0}, {1, 20, 0}}, post_parameters(1), Reference{}, true, false, 1);
  EXPECT_EQ(table.lists(0)[0].first.score, 5.0f);
  EXPECT_EQ(table.lists(1)[0].first.score, -100000000.0f);
}

// With best_hits 3 a read that has lists would end the run. These slots point to reads with no
// lists, first in a table without schemes and then past the end of the table, and are passed over
// before that check, so nothing is printed or thrown.
TEST(PostProcDouble, ReadsWithoutListsAreSkippedWhateverBestHits) {
  Parameters p = post_parameters(1);
  p.best_hits = 3;
  MixedHitTable table(2, 0);  // no lists at all
  testing::internal::CaptureStdout();
  post(table, {5, 5}, {{0, 10, 0}}, p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  MixedHitTable small(1, 1);  // read 4 has no entry
  testing::internal::CaptureStdout();
  post(small, {5, 5}, {{4, 10, 0}}, p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Any value other than 1 stops the run with an error as soon as a read with lists is met, 0
// included. The check comes before the list is touched, so the initial score must still be there
// afterwards.
TEST(PostProcDouble, MoreThanOneBestHitEndsTheRun) {
  for (const std::int32_t best_hits : {0, 2, 5}) {
    Parameters p = post_parameters(1);
    p.best_hits = best_hits;
    MixedHitTable table(1, 1);
    testing::internal::CaptureStdout();
    try {
      post(table, {5, 5}, {{0, 10, 0}}, p);
      ADD_FAILURE() << "the run went on with best_hits " << best_hits;
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status, kExitError);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "curr not available \n");
    EXPECT_EQ(table.lists(0)[0].first.score, -100000000.0f);
  }
}

// ---- sizes and device blocks --------------------------------------------------------------------

TEST(MixedBlocks, SetsTheSchemeTableAside) {
  // Bytes for one block of 256 tasks, for reads of L characters and a corridor of B; L + B is the
  // window length. For L = 100 and B = 16 this is 256 * (100 + 128 + 116 + 4) = 89,088.
  auto per_block = [](std::int64_t L, std::int64_t B) { return 256 * (L + 8 * B + L + B + 4); };
  struct Case {
    const char* name;
    std::size_t K;
    std::int64_t extra;  // bytes beyond room for 1000 blocks + 4 multiprocessors
    std::uint32_t blocks;
  } cases[] = {
      {"K 1 exact room", 1, 0, 1000},
      {"K 1 one byte short", 1, -1, 999},
      {"K 3 exact room", 3, 0, 1000},
      {"K 3 one byte short", 3, -1, 999},
  };
  for (const Case& c : cases) {
    Parameters p;
    p.match_scores.assign(c.K, 1.0f);
    p.corridor = 16;
    p.multiprocessor_count = 4;
    // 16 bytes go to the integer block and 16 per scheme to its four floats. For K = 1 and exact
    // room the budget is 32 + 89,088 * 1004 = 89,444,384 bytes. One byte less leaves 1003 whole
    // blocks, and taking off the 4 multiprocessors gives 999.
    p.gpu_memory = 16 + 16 * static_cast<std::int64_t>(c.K) + per_block(100, 16) * 1004 + c.extra;
    EXPECT_EQ(mixed::mixed_blocks(p, 100), c.blocks) << c.name;
  }
  // Above 200 characters the count is halved as in the score stage.
  Parameters p;
  p.match_scores = {1.0f, 2.0f};
  p.corridor = 20;
  p.multiprocessor_count = 0;
  // Room for exactly 1000 blocks with no multiprocessors to subtract, so the expected 500 comes
  // from the halving alone.
  p.gpu_memory = 16 + 32 + per_block(250, 20) * 1000;
  EXPECT_EQ(mixed::mixed_blocks(p, 250), 500u);
}

TEST(MixedBlocks, IntegerBlockAndSchemeTable) {
  // The block holds the read length, the window length (30 + 10 = 40), the corridor and K, in the
  // order in which the kernel reads them back.
  EXPECT_EQ(kernels::make_mixed_param_block(30, 10, 2), (std::array<std::uint32_t, 4>{30, 40, 10, 2}));
  Parameters p;
  p.match_scores = {2.0f, 1.0f};
  p.mismatch_scores = {-3.0f, -1.0f};
  p.gap_read_scores = {-5.0f, -8.0f};
  // K follows from the match scores alone, here 2, so the third value is ignored. The table lies
  // scheme by scheme, each with match, mismatch, read gap and reference gap, not score kind by
  // score kind.
  p.gap_ref_scores = {-6.0f, -9.0f, -100.0f};  // values beyond K are not used
  EXPECT_EQ(mixed::scheme_count(p), 2u);
  EXPECT_EQ(mixed::scheme_table(p), (std::vector<float>{2, -3, -5, -6, 1, -1, -8, -9}));
}

// ---- the stage ----------------------------------------------------------------------------------

// A stand-in kernel: list j of a task scores the number of read characters equal to the window
// where the read is expected (window offset B/2) plus j; -1 for both lists of scheme 0 of an empty
// task. It records the blocks it was given.
std::atomic<int> g_launches{0};
// Counts filled tasks over all launches of a run. The two vectors below are overwritten by each
// launch without a lock, so they show the last one, and the tests that use this kernel run the
// stage with one thread.
std::atomic<long> g_tasks{0};
std::vector<std::uint32_t> g_int_block;
std::vector<float> g_schemes;

// Results are laid out as 2K consecutive floats per task, the layout that post_proc_Double
// expects: local and global of scheme 0, then of scheme 1, and so on.
void count_matches_per_list(const device::LaunchConfig& config, void* const* args, device::HostExecutor&, const device::HostOptions&) {
  const kernels::MixedArgs a = kernels::unpack<kernels::MixedArgs>(args);
  const char* windows = a.scaffold.get();
  const char* reads = a.reads.get();
  float* results = a.results.get();
  const std::uint32_t* block = a.param.get();
  const float* schemes = a.scores.get();
  const std::size_t L = block[0], W = block[1], B = block[2], K = block[3];
  g_int_block.assign(block, block + 4);
  g_schemes.assign(schemes, schemes + 4 * K);
  ++g_launches;
  // The window starts half a corridor before the place where the read is expected. With B = 10 the
  // read is compared from window character 5.
  const std::size_t offset = (B + 1) / 2;
  for (std::size_t t = 0; t < config.tasks(); ++t) {
    const char* read = reads + t * L;
    // A leading blank marks an empty task that only pads the launch. It is left out of g_tasks, so
    // the count can be compared with the "where calculated" line.
    if (read[0] == ' ') {
      results[2 * K * t] = results[2 * K * t + 1] = -1.0f;
      continue;
    }
    ++g_tasks;
    float s = 0.0f;
    for (std::size_t i = 0; i < L; ++i)
      if (read[i] == windows[t * W + offset + i]) s += 1.0f;
    // Adding j makes each list's score different: an exact 30-character read with K = 2 gives 30,
    // 31, 32 and 33, so a score that reaches the wrong list shows up.
    for (std::size_t j = 0; j < 2 * K; ++j) results[2 * K * t + j] = s + static_cast<float>(j);
  }
}
const device::Kernel kCountPerList =
    kernels::make_kernel<kernels::MixedArgs>("count_matches_per_list", &count_matches_per_list, nullptr);

// `count` reads of length 30 cut from a random scaffold 40 apart; with a budget of `blocks` blocks.
struct Fixture {
  Parameters p;
  Reference ref;
  Reads reads;
  std::vector<std::int32_t> starts;
  // Builds matching reference, key table and reads. The parameters must be set first, since the
  // key table and the mapping of the reads' keys both depend on them, and the reads are cut only
  // once the reference exists.
  Fixture(int count, std::int64_t blocks, std::size_t K, unsigned seed = 5) {
    p.key_length = 8;
    p.key_step = 1;
    // 1 << 16 is 4 to the power 8, one entry for each key of 8 bases.
    p.key_count = 1 << 16;
    p.match_scores.assign(K, 2.0f);
    p.mismatch_scores.assign(K, -3.0f);
    p.gap_read_scores.assign(K, -5.0f);
    p.gap_ref_scores.assign(K, -5.0f);
    // Overrides the equal values set above with 2, 3, 4 and so on, so that the schemes can be told
    // apart in the table the kernel receives.
    for (std::size_t s = 0; s < K; ++s) p.match_scores[s] = 2.0f + static_cast<float>(s);
    p.corridor = 10;
    p.best_hits = 1;
    p.max_equal_hits = 1;
    // A 30-character read has 30 - 8 + 1 = 23 overlapping keys. Its own place can clear 15, while
    // chance places hardly can, which gives one candidate per read.
    p.min_key_hits = 15;
    p.mode = Mode::Mixed;
    p.multiprocessor_count = 2;
    // The same sum as in the MixedBlocks tests for L = 30 and B = 10: 8 * 10 = 80 and a window of
    // 40. The 2 added to `blocks` makes up for the two multiprocessors, so a batch holds blocks *
    // 256 tasks.
    p.gpu_memory = 16 + 16 * static_cast<std::int64_t>(K) + 256 * (30 + 80 + 40 + 4) * (blocks + 2);
    // The last read starts at 20 + 40 * (count - 1) and ends before 40 * count + 10, so the 100
    // extra characters keep it and its window inside the sequence.
    ref.sequences = {test::random_sequence(static_cast<std::size_t>(count) * 40 + 100, seed)};
    ref.names = {"chr"};
    ref.key_count = p.key_count;
    build_key_table(ref, p);
    for (int i = 0; i < count; ++i) {
      starts.push_back(20 + 40 * i);
      store_read(reads, sentinel_list(1), std::to_string(i),
                 ref.sequences[0].substr(static_cast<std::size_t>(starts.back()), 30));
    }
    reads.fit_size(true);
    reads.map_keys(true, p);
  }
};

struct StageRun {
  std::string out;
  int launches = 0;
  long tasks = 0;
};

// The counters are global and are cleared here, so the returned numbers belong to this call alone.
// The default kernel counts equal characters; tests that need real alignment scores pass
// Score_Calc_Double.
StageRun run_stage(Fixture& f, MixedHitTable& table, unsigned threads,
                   const device::Kernel* kernel = &kCountPerList) {
  g_launches = 0;
  g_tasks = 0;
  testing::internal::CaptureStdout();
  mixed::run(test::Context(threads), f.ref, f.reads, f.p, false, table, kernel);
  return {testing::internal::GetCapturedStdout(), g_launches.load(), g_tasks.load()};
}

// One block is 256 tasks and each read yields one candidate, so 512 reads need exactly two
// launches with no empty third one, and 600 need three (256 + 256 + 88).
TEST(MixedStage, PipelineOffersEveryCandidateToEveryList) {
  struct Case {
    const char* name;
    int reads;
    std::int64_t blocks;
    std::size_t K;
    int launches;
  } cases[] = {
      {"one scheme, one batch", 100, 1, 1, 1},
      {"two schemes, exactly two full batches", 512, 1, 2, 2},
      {"three schemes, last batch partial", 600, 1, 3, 3},
  };
  for (const Case& c : cases) {
    Fixture f(c.reads, c.blocks, c.K);
    MixedHitTable table = make_mixed_table(f.reads, f.p);
    const StageRun r = run_stage(f, table, 1);
    EXPECT_EQ(r.out, "\t\t\t" + std::to_string(c.reads) + " where calculated\n") << c.name;
    EXPECT_EQ(r.launches, c.launches) << c.name;
    EXPECT_EQ(r.tasks, c.reads) << c.name;
    // The kernel saw the integer block and the scheme table.
    EXPECT_EQ(g_int_block, (std::vector<std::uint32_t>{30, 40, 10, static_cast<std::uint32_t>(c.K)})) << c.name;
    ASSERT_EQ(g_schemes.size(), 4 * c.K) << c.name;
    for (std::size_t s = 0; s < c.K; ++s) {
      EXPECT_EQ(g_schemes[4 * s], 2.0f + static_cast<float>(s)) << c.name;
      EXPECT_EQ(g_schemes[4 * s + 1], -3.0f) << c.name;
    }
    for (int i = 0; i < c.reads; ++i) {
      const auto lists = table.lists(static_cast<std::size_t>(i));
      ASSERT_EQ(lists.size(), 2 * c.K);
      for (std::size_t j = 0; j < lists.size(); ++j) {
        ASSERT_EQ(lists[j].size(), 1u) << c.name << " read " << i;
        EXPECT_EQ(lists[j].first.pos, f.starts[static_cast<std::size_t>(i)]) << c.name << " read " << i;
        // All 30 characters match at the read's own place, and the kernel adds the list number, so
        // list j must hold exactly 30 + j.
        EXPECT_EQ(lists[j].first.score, 30.0f + static_cast<float>(j)) << c.name << " read " << i;
        EXPECT_TRUE(lists[j].first.forward);
      }
    }
    // The reads' own hit lists are left alone.
    EXPECT_EQ(f.reads.hits[0].matches[0].pos, -14) << c.name;
  }
}

// A launch the device refuses ends the run; no read is left unscored without a word.
TEST(MixedStage, RefusedLaunchEndsTheRunWithTheDeviceStatus) {
  Fixture f(10, 1, 2);
  MixedHitTable table = make_mixed_table(f.reads, f.p);
  const device::Kernel refused = test::refused_kernel();
  test::expect_device_failure([&] { mixed::run(test::Context(1), f.ref, f.reads, f.p, false, table, &refused); });
}

TEST(MixedStage, WarnsOncePerCallWithoutAKeyHitThreshold) {
  for (const std::int32_t min_key_hits : {0, -3, 1}) {
    Fixture f(10, 1, 1);
    f.p.min_key_hits = min_key_hits;
    MixedHitTable table = make_mixed_table(f.reads, f.p);
    const StageRun r = run_stage(f, table, 1);
    // Built from the counted tasks instead of the 10 reads: with the threshold at or below 1,
    // chance places become candidates too, so their number is not fixed by the fixture.
    const std::string line = "\t\t\t" + std::to_string(r.tasks) + " where calculated\n";
    // The warning belongs to thresholds below 1, so 1 is the first value without it. It is printed
    // once, ahead of the count, and the run goes on to find the right places.
    EXPECT_EQ(r.out, (min_key_hits < 1 ? "DO NOT USE JET!!\n" : "") + line) << min_key_hits;
    EXPECT_EQ(table.lists(9)[0].first.pos, f.starts[9]) << min_key_hits;
  }
}

TEST(MixedStage, ReverseStrandHitsCarryTheirFlag) {
  Fixture f(5, 1, 1);
  f.reads.forward = false;
  // Reverse complements of reverse complements: the reverse sequences hold the reads themselves.
  f.reads.reverse_sequences = f.reads.sequences;
  // The constructor mapped the keys of the forward strand; the search for the reverse strand needs
  // them mapped again from reverse_sequences. As those equal the forward reads, the expected
  // positions stay the same and only the flag changes.
  f.reads.map_keys(false, f.p);
  MixedHitTable table = make_mixed_table(f.reads, f.p);
  run_stage(f, table, 1);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(table.lists(i)[0].first.pos, f.starts[i]);
    EXPECT_FALSE(table.lists(i)[0].first.forward);
  }
}

// Both fixtures use the same seed and so hold identical data. Ties are kept in the order in which
// candidates are offered, and a near repeat is dropped in favour of the earlier hit, so the
// results of six threads must reach the table in the order of one thread.
TEST(MixedStage, ThreadCountChangesNoList) {
  Fixture one(6000, 60, 2, 21);
  Fixture many(6000, 60, 2, 21);
  one.p.min_key_hits = many.p.min_key_hits = 1;  // chance hits too: ties decide by order
  MixedHitTable a = make_mixed_table(one.reads, one.p);
  MixedHitTable b = make_mixed_table(many.reads, many.p);
  const StageRun ra = run_stage(one, a, 1, &kernels::Score_Calc_Double);
  const StageRun rb = run_stage(many, b, 6, &kernels::Score_Calc_Double);
  EXPECT_EQ(ra.out, rb.out);
  std::size_t ties = 0;
  for (std::size_t i = 0; i < a.read_count(); ++i) {
    for (std::size_t j = 0; j < a.lists_per_read(); ++j) {
      const MixedHitList& x = a.lists(i)[j];
      const MixedHitList& y = b.lists(i)[j];
      // Must stop the test on a mismatch, because the loop below indexes y up to the size of x.
      ASSERT_EQ(x.size(), y.size()) << i;
      ties += x.size() - 1;
      for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(x[k].pos, y[k].pos) << i;
        EXPECT_EQ(x[k].score, y[k].score) << i;
      }
    }
  }
  EXPECT_GT(ties, 0u);  // the comparison covered lists with several hits
}

// With one scheme equal to the first score values, list 0 holds what the local score stage keeps
// and list 1 what the global one keeps.
TEST(MixedStage, OneSchemeMatchesTheLocalAndGlobalStages) {
  Fixture f(40, 1, 1, 77);
  std::mt19937 rng(3);
  // Mismatches near the read ends make the local and global scores differ.
  for (std::string& s : f.reads.sequences) {
    // Near the left end the match of character 0 earns 2 but the mismatch costs 3, so a local
    // alignment gains 1 by starting behind it. At 27 the two matches that follow earn 4 against 3,
    // so the right end alone need not be cut.
    s[1] = s[1] == 'A' ? 'C' : 'A';
    s[27] = s[27] == 'G' ? 'T' : 'G';
    s[rng() % 30] = 'N';
  }
  // The changes break keys: the one at 1 spoils 2 of the 23, the one at 27 spoils 3 and the N at
  // most 8. At least 10 stay intact, which might miss the fixture's threshold of 15 but clears 5.
  // The keys are mapped again because the sequences changed after construction.
  f.p.min_key_hits = 5;
  f.reads.map_keys(true, f.p);
  MixedHitTable table = make_mixed_table(f.reads, f.p);
  run_stage(f, table, 1, &kernels::Score_Calc_Double);

  for (const Mode mode : {Mode::Local, Mode::Global}) {
    // The score stage writes its matches into the reads it is given, so each mode works on its own
    // copy and starts from the same initial hits.
    Reads reads = f.reads;
    Parameters p = f.p;
    p.mode = mode;
    testing::internal::CaptureStdout();
    score::run(test::Context(1), f.ref, reads, p, false, BisulfiteLookup(), score::kernel_for(mode, false));
    testing::internal::GetCapturedStdout();
    for (std::size_t i = 0; i < 40; ++i) {
      const MixedHit& h = table.lists(i)[mode == Mode::Local ? 0 : 1].first;
      const Match& m = reads.hits[i].matches[0];
      EXPECT_EQ(h.pos, m.pos) << mode << " read " << i;
      EXPECT_EQ(h.score, m.score) << mode << " read " << i;
    }
  }
  // The two kinds differ on these reads: a local alignment drops the outer mismatch, a global one
  // pays for it.
  EXPECT_GT(table.lists(0)[0].first.score, table.lists(0)[1].first.score);
}

TEST(MixedStage, SwDoubleScoresExactReadsUnderEveryScheme) {
  Fixture f(20, 1, 2, 33);  // match scores 2 and 3
  // The budget was sized for 1 + 2 blocks, so with one multiprocessor two blocks remain and the 20
  // reads fit into a single batch.
  f.p.multiprocessor_count = 1;
  MixedHitTable table = make_mixed_table(f.reads, f.p);
  testing::internal::CaptureStdout();
  // Enters through the public call, which takes no kernel, so this also covers its own choice of
  // kernel.
  Sw_double(test::Context(), f.ref, f.reads, f.p, false, table);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\t\t\t20 where calculated\n");
  for (std::size_t i = 0; i < 20; ++i) {
    const auto lists = table.lists(i);
    // 30 matches: 60 under scheme 0, 90 under scheme 1, local and global alike.
    const float expect[4] = {60, 60, 90, 90};
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(lists[j].first.pos, f.starts[i]) << i;
      EXPECT_EQ(lists[j].first.score, expect[j]) << i;
    }
  }
}

}  // namespace
}  // namespace tw
