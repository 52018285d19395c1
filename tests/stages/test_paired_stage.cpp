// The paired stage: which first hits start a search, which pieces are searched, full batches
// inside the reference pass and the last partial batch, the report line, thread independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "stages/paired_stage.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/device_failure.hpp"
#include "support/run_context.hpp"
#include "support/settings.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;

Parameters stage_parameters() {
  // min_key_hits 8: chance repeats of 10-mers stay below it.
  Parameters p = test::settings("local", {"key_length=10", "key_step=1", "corridor=10", "max_n=0", "min_key_hits=8",
                                          "min_identity=0.9", "reads_per_batch=0", "scoring_approach=0",
                                          "forward_only=1"});
  p.gpu_memory = 1000;  // less than one block: one block (256 tasks) per launch
  return p;
}

// A first-read hit as the traceback leaves it.
Match first_hit(std::int32_t pos, std::int32_t scaffold, bool forward, float identity = 1.0f, float score = 100.0f) {
  Match h;
  h.pos = pos;
  h.scaffold = scaffold;
  h.forward = forward;
  h.identity = identity;
  h.score = score;
  return h;
}

struct Batches {
  Reads first, mates;
  void add(std::vector<Match> hits, const std::string& mate, std::size_t length) {
    Matches list;
    list.matches = std::move(hits);
    first.hits.push_back(list);
    first.sequences.push_back(std::string(length, 'A'));
    store_read(mates, Matches{}, std::string("m").append(std::to_string(mates.hits.size())), mate);
  }
  void finish(std::size_t length) {
    first.max_length = length;
    mates.max_length = length;
    mates.fit_size(true);
  }
};

// Runs the stage and returns its report count.
long run_stage(const RunContext& context, const std::vector<std::string>& refs, Batches& b, const Parameters& p,
               const device::Kernel* kernel = &kernels::SW_Cuda2) {
  testing::internal::CaptureStdout();
  paired::run(context, refs, b.mates, p, b.first, kernel, nullptr, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 3), "\t\t\t") << out;
  EXPECT_EQ(out.substr(out.size() - 18), " where calculated\n") << out;
  return std::stol(out.substr(3));
}

long run_stage(const std::vector<std::string>& refs, Batches& b, const Parameters& p, unsigned threads = 1) {
  return run_stage(test::Context(threads), refs, b, p);
}

TEST(PairedStage, FullBatchesRunInsideThePassAndTheLastPartialOneAfterIt) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(20000, 1);
  const std::vector<std::string> refs{dir.write("ref.fa", ">chr\n" + chr + "\n")};
  struct Case {
    std::size_t pairs;
    long report;
  } cases[] = {{255, 255}, {256, 256}, {257, 257}, {600, 600}};
  for (const Case& c : cases) {
    Batches b;
    // Pair i: a forward first hit at 30 i, its mate's reverse complement 200 further on (exactly one
    // place on the chromosome, so one candidate per search).
    for (std::size_t i = 0; i < c.pairs; ++i) {
      const std::int32_t at = static_cast<std::int32_t>(30 * i);
      b.add({first_hit(at, 0, true)}, revcomp(chr.substr(static_cast<std::size_t>(at) + 200, 40)), 40);
    }
    b.finish(40);
    EXPECT_EQ(run_stage(refs, b, stage_parameters()), c.report) << c.pairs;
    for (std::size_t i = 0; i < c.pairs; ++i) {
      ASSERT_EQ(b.mates.hits[i].matches.size(), 1u) << c.pairs << " pair " << i;
      const Match& m = b.mates.hits[i].matches[0];
      EXPECT_EQ(m.pos, static_cast<std::int32_t>(30 * i + 200)) << i;
      EXPECT_EQ(m.score, 80.0f) << i;
      EXPECT_FALSE(m.forward);
      EXPECT_EQ(m.scaffold, 0);
    }
  }
}

TEST(PairedStage, OnlyHitsAboveBothThresholdsStartASearch) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(3000, 2);
  const std::vector<std::string> refs{dir.write("ref.fa", ">chr\n" + chr + "\n")};
  const std::string mate = revcomp(chr.substr(1200, 40));
  struct Case {
    const char* name;
    float identity, score;
    long report;
  } cases[] = {
      {"above both", 0.95f, 61.0f, 1},
      {"identity equal to min_identity", 0.9f, 100.0f, 0},
      {"score equal to min_score", 1.0f, 60.0f, 0},
      {"a sentinel hit", -1.0f, -140000000.0f, 0},
  };
  for (const Case& c : cases) {
    Batches b;
    b.add({first_hit(1000, 0, true, c.identity, c.score)}, mate, 40);
    b.finish(40);
    EXPECT_EQ(run_stage(refs, b, stage_parameters()), c.report) << c.name;
    EXPECT_EQ(b.mates.hits[0].matches.size(), static_cast<std::size_t>(c.report)) << c.name;
  }
}

// A launch the device refuses ends the run; no mate is left unscored without a word.
TEST(PairedStage, RefusedLaunchEndsTheRunWithTheDeviceStatus) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(3000, 2);
  const std::vector<std::string> refs{dir.write("ref.fa", ">chr\n" + chr + "\n")};
  Batches b;
  b.add({first_hit(1000, 0, true)}, revcomp(chr.substr(1200, 40)), 40);
  b.finish(40);
  const device::Kernel refused = test::refused_kernel();
  test::expect_device_failure([&] {
    paired::run(test::Context(1), refs, b.mates, stage_parameters(), b.first, &refused, nullptr, nullptr);
  });
}

TEST(PairedStage, ScaffoldsOfTheSameNameAreSearchedOnThePairsSideOfTheHitsIndex) {
  test::ScratchDir dir;
  const std::string one = random_sequence(1000, 3), two = random_sequence(1000, 4);
  const std::vector<std::string> refs{dir.write("ref.fa", ">dup\n" + one + "\n>dup\n" + two + "\n")};
  struct Case {
    const char* name;
    Match hit;
    std::string mate;
    std::int32_t mate_scaffold;  // -1: no mate hit
  } cases[] = {
      // Forward hit on the second 'dup': the first one (lower index) is not searched.
      {"forward on the higher index", first_hit(10, 1, true), revcomp(one.substr(500, 40)), -1},
      {"forward on the lower index", first_hit(10, 0, true), revcomp(two.substr(500, 40)), 1},
      // Reverse hit on the second 'dup': the first one is searched.
      {"reverse on the higher index", first_hit(900, 1, false), one.substr(500, 40), 0},
      {"reverse on the lower index", first_hit(900, 0, false), two.substr(500, 40), -1},
  };
  for (const Case& c : cases) {
    Batches b;
    b.add({c.hit}, c.mate, 40);
    b.finish(40);
    run_stage(refs, b, stage_parameters());
    const std::vector<Match>& m = b.mates.hits[0].matches;
    if (c.mate_scaffold < 0) {
      EXPECT_TRUE(m.empty()) << c.name;
    } else {
      ASSERT_EQ(m.size(), 1u) << c.name;
      EXPECT_EQ(m[0].scaffold, c.mate_scaffold) << c.name;
      EXPECT_EQ(m[0].pos, 500) << c.name;
      EXPECT_EQ(m[0].forward, !c.hit.forward) << c.name;
    }
  }
}

TEST(PairedStage, ReadsWithoutAMateEntryAreSkipped) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(2000, 5);
  const std::vector<std::string> refs{dir.write("ref.fa", ">chr\n" + chr + "\n")};
  Batches b;
  b.add({first_hit(100, 0, true)}, revcomp(chr.substr(600, 40)), 40);
  Matches extra;  // a first read beyond the mate batch
  extra.matches = {first_hit(100, 0, true)};
  b.first.hits.push_back(extra);
  b.finish(40);
  EXPECT_EQ(run_stage(refs, b, stage_parameters()), 1);
  EXPECT_EQ(b.mates.hits.size(), 1u);
}

TEST(PairedStage, MateHitsAreTheSameForEveryThreadCount) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(30000, 6);
  const std::vector<std::string> refs{dir.write("ref.fa", ">a\n" + chr.substr(0, 15000) + "\n>b\n" + chr.substr(15000) + "\n")};
  // Where each mate of a forward first hit lies (downstream, on the pair's side); the mates of
  // reverse first hits lie on the wrong side and find nothing.
  std::vector<std::int32_t> true_start(9000, -1);
  auto make = [&] {
    Batches b;
    std::mt19937 rng(9);
    for (int i = 0; i < 9000; ++i) {  // more reads than one range of the search gathering
      const std::size_t at = rng() % 14000;
      const bool forward = i % 3 != 0;
      const std::size_t mate_at = at + 200 + rng() % 400;
      if (forward) true_start[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(mate_at);
      std::string mate = chr.substr(mate_at, 50);
      mate[rng() % 50] = 'N';
      b.add({first_hit(static_cast<std::int32_t>(at), 0, forward)}, forward ? revcomp(mate) : mate, 50);
    }
    b.finish(50);
    return b;
  };
  Batches one = make(), many = make();
  const long a = run_stage(refs, one, stage_parameters(), 1);
  const long b = run_stage(refs, many, stage_parameters(), 6);
  EXPECT_EQ(a, b);
  EXPECT_GT(a, 3000);
  // Every search's candidates reach its own mate: each found mate lies at its own start.
  std::size_t found = 0;
  for (std::size_t i = 0; i < one.mates.hits.size(); ++i) {
    const auto& x = one.mates.hits[i].matches;
    if (true_start[i] < 0) {
      EXPECT_TRUE(x.empty() || x.front().scaffold < 0) << i;
      continue;
    }
    ASSERT_FALSE(x.empty()) << i;
    EXPECT_EQ(x.front().pos, true_start[i]) << i;
    EXPECT_EQ(x.front().scaffold, 0) << i;
    ++found;
  }
  EXPECT_EQ(found, 6000u);
  for (std::size_t i = 0; i < one.mates.hits.size(); ++i) {
    const auto& x = one.mates.hits[i].matches;
    const auto& y = many.mates.hits[i].matches;
    ASSERT_EQ(x.size(), y.size()) << i;
    for (std::size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].pos, y[k].pos);
      EXPECT_EQ(x[k].score, y[k].score);
      EXPECT_EQ(x[k].scaffold, y[k].scaffold);
    }
  }
}

// Calls of one run share its slot buffers: only the first allocates, and no call sees what an
// earlier one left there (a call without a kernel finds no mate, the next finds every mate again).
TEST(PairedStage, CallsReuseTheRunBuffers) {
  test::ScratchDir dir;
  const std::string chr = random_sequence(20000, 8);
  const std::vector<std::string> refs{dir.write("ref.fa", ">a\n" + chr + "\n")};
  auto make = [&] {
    Batches b;
    for (int i = 0; i < 600; ++i) {
      const std::size_t at = static_cast<std::size_t>(30 * i);
      b.add({first_hit(static_cast<std::int32_t>(at), 0, true)}, revcomp(chr.substr(at + 250, 50)), 50);
    }
    b.finish(50);
    return b;
  };
  const test::Context context(2);
  struct Step {
    const char* name;
    const device::Kernel* kernel;
    bool allocates;
  } steps[] = {
      {"first call", &kernels::SW_Cuda2, true},
      {"same batch again", &kernels::SW_Cuda2, false},
      {"no kernel: the last call's scores are not offered", nullptr, false},
      {"a kernel again", &kernels::SW_Cuda2, false},
  };
  for (const Step& step : steps) {
    Batches b = make();
    const std::size_t before = context.buffers().allocations();
    EXPECT_GE(run_stage(context, refs, b, stage_parameters(), step.kernel), 600) << step.name;
    EXPECT_EQ(context.buffers().allocations() > before, step.allocates) << step.name;
    for (std::size_t i = 0; i < b.mates.hits.size(); ++i) {
      const std::vector<Match>& hits = b.mates.hits[i].matches;
      if (step.kernel == nullptr) {
        EXPECT_TRUE(hits.empty() || hits.front().scaffold < 0) << step.name << " mate " << i;
        continue;
      }
      ASSERT_FALSE(hits.empty()) << step.name << " mate " << i;
      EXPECT_EQ(hits.front().pos, static_cast<std::int32_t>(30 * i + 250)) << step.name << " mate " << i;
      EXPECT_FALSE(hits.front().forward) << step.name << " mate " << i;
    }
  }
}

}  // namespace
}  // namespace tw
