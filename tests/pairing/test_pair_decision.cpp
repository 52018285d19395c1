// Pair decision: the insert size estimate, and decisions that do not depend on how the pairs are
// shared out over threads.
#include <gtest/gtest.h>

#include <random>

#include "device/worker_pool.hpp"
#include "driver/paired_driving.hpp"

namespace tw {
namespace {

// The expected spread is 1.4826 times the median absolute deviation from the median, and never
// below 1. An even count takes the mean of the middle two: 100 to 400 gives median 250, deviations
// 150, 50, 50, 150, so 100 again by the same rule.
TEST(InsertSize, MedianAndSpreadOfTheInserts) {
  struct Case {
    std::vector<std::int64_t> inserts;
    double median, spread;
  } cases[] = {
      {{300}, 300.0, 1.0},                      // no deviation: the spread is at least 1
      {{290, 300, 310}, 300.0, 1.4826 * 10.0},  // deviations 10, 0, 10: median 10
      {{100, 200, 300, 400}, 250.0, 1.4826 * 100.0},
  };
  for (Case& c : cases) {
    const InsertSize s = estimate_insert_size(c.inserts);
    EXPECT_TRUE(s.known);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_NEAR(s.spread, c.spread, 1e-9);
  }
  // With no inserts there is nothing to estimate, which shows only in known being false.
  std::vector<std::int64_t> none;
  EXPECT_FALSE(estimate_insert_size(none).known);
}

// Identity is fixed at 1, above the 0.5 minimum set below, so hits differ only in place, strand
// and score.
Match hit(std::int32_t scaffold, std::int32_t pos, bool forward, float score) {
  Match h;
  h.scaffold = scaffold;
  h.pos = pos;
  h.forward = forward;
  h.score = score;
  h.identity = 1.0f;
  return h;
}

TEST(DecidePairs, ThreadsGiveTheDecisionsOfOne) {
  // Many pairs with a few hits per end on two scaffolds, scores from a few values: proper, far and
  // inconsistent combinations and ties all occur.
  std::mt19937 rng(9);
  const std::vector<std::string> names{"chrA", "chrB"};
  Parameters p;
  p.min_score = 10;
  p.min_identity = 0.5;
  Reads reads, mates;
  for (std::size_t i = 0; i < 6000; ++i) {
    Matches r, m;
    r.name = std::string("p").append(std::to_string(i)).append("/1");
    m.name = std::string("p").append(std::to_string(i)).append("/2");
    r.length = m.length = 50;
    // n is drawn once, giving 1 to 3 hits. The compiler chooses the order in which hit's arguments
    // draw from rng, so no check may rely on particular hits.
    for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k)
      r.matches.push_back(hit(static_cast<std::int32_t>(rng() % 2), static_cast<std::int32_t>(rng() % 2000),
                              rng() % 2 == 0, static_cast<float>(90 + 5 * (rng() % 3))));
    for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k)
      m.matches.push_back(hit(static_cast<std::int32_t>(rng() % 2), static_cast<std::int32_t>(rng() % 2000),
                              rng() % 2 == 0, static_cast<float>(90 + 5 * (rng() % 3))));
    // Index i must mean the same pair in reads and mates, and in hits and sequences.
    reads.hits.push_back(std::move(r));
    mates.hits.push_back(std::move(m));
    reads.sequences.push_back(std::string(50, 'A'));
    mates.sequences.push_back(std::string(50, 'C'));
  }
  const InsertSize insert{true, 300.0, 30.0};
  // Copy before the first call: decide_pairs writes its decisions into the reads it is given.
  Reads reads_one = reads, mates_one = mates;
  decide_pairs(reads_one, mates_one, names, p, insert);
  device::WorkerPool pool(4);
  decide_pairs(reads, mates, names, p, insert, &pool);
  std::size_t proper = 0;
  for (std::size_t i = 0; i < reads.hits.size(); ++i) {
    for (const auto& [a, b] : {std::pair{&reads.hits[i], &reads_one.hits[i]}, {&mates.hits[i], &mates_one.hits[i]}}) {
      ASSERT_TRUE(a->pair.decided) << i;
      EXPECT_EQ(a->pair.proper, b->pair.proper) << i;
      EXPECT_EQ(a->pair.score, b->pair.score) << i;
      EXPECT_EQ(a->pair.runner_up, b->pair.runner_up) << i;
      // Stops the test on a size mismatch, since the loop below indexes both lists by k.
      ASSERT_EQ(a->matches.size(), b->matches.size()) << i;
      for (std::size_t k = 0; k < a->matches.size(); ++k) EXPECT_EQ(a->matches[k].pos, b->matches[k].pos) << i;
    }
    proper += reads.hits[i].pair.proper;
  }
  // Both outcomes must occur, or equal proper flags would prove little.
  EXPECT_GT(proper, 0u);
  EXPECT_LT(proper, reads.hits.size());
}

}  // namespace
}  // namespace tw
