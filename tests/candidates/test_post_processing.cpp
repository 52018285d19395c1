// Score post-processing: which hit-list operation receives a score, the copy back from the
// device, and slot order kept when reads are offered on worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "candidate_fixtures.hpp"
#include "device/worker_pool.hpp"

namespace tw {
namespace {

// Device memory holding `scores`, released at the end of the scope.
class DeviceScores {
 public:
  explicit DeviceScores(const std::vector<float>& scores) : bytes_(scores.size() * sizeof(float)) {
    device::Device& dev = device::current();
    // Reserves at least 4 bytes even for no scores. A failure is only recorded here, since a
    // constructor cannot use the ASSERT macros.
    EXPECT_EQ(dev.allocate(&ptr_, std::max<std::size_t>(bytes_, 4)), device::kSuccess);
    EXPECT_EQ(dev.copy_to_device(ptr_, scores.data(), bytes_), device::kSuccess);
  }
  ~DeviceScores() { device::current().release(ptr_); }
  const float* get() const { return static_cast<const float*>(ptr_); }

 private:
  void* ptr_ = nullptr;
  std::size_t bytes_;
};

// The two arrays run in parallel: scores[k] is the score of slots[k], so both must have the same
// length.
struct Offer {
  std::vector<float> scores;  // slot k: read 0, position 1000 * (k + 1), scaffold 0
  std::vector<BatchSlot> slots;
};

// Positions 1000 apart lie far outside the corridor of 10, so the score alone decides what is
// kept.
Offer one_read(const std::vector<float>& scores) {
  Offer o{scores, {}};
  for (std::size_t k = 0; k < scores.size(); ++k)
    o.slots.push_back({0, static_cast<std::int32_t>(1000 * (k + 1)), 0});
  return o;
}

// Offers a completely filled batch and expects the fill count to be back at zero, ready for the
// next batch.
void run(Reads& reads, const Reference& ref, const Parameters& p, const Offer& o, bool ag_pass,
         device::HostExecutor* executor = nullptr) {
  DeviceScores gpu(o.scores);
  std::vector<float> host(o.scores.size(), 0.0f);
  int fill = static_cast<int>(o.scores.size());
  post_proc_SW(device::current(), host.data(), reads, ref, gpu.get(), p, fill, static_cast<long>(o.scores.size()),
               o.slots, ag_pass, executor);
  EXPECT_EQ(fill, 0);
}

TEST(PostProcSW, EmptyBatchCopiesScoresAndChangesNoHit) {
  Parameters p = test::candidate_parameters();
  Reads reads = test::make_reads({"ACGTACGT"}, p);
  const Reference ref = test::make_reference({"ACGT"});
  const std::vector<float> scores = {5.0f, -1.0f, 7.5f};
  DeviceScores gpu(scores);
  std::vector<float> host(3, 0.0f);
  // No slot is filled, yet three scores exist. The copy follows the task count and the hit lists
  // follow the fill count, so the valid-looking slots below must be ignored.
  int fill = 0;
  const std::vector<BatchSlot> slots = {{0, 10, 0}, {0, 20, 0}, {0, 30, 0}};
  post_proc_SW(device::current(), host.data(), reads, ref, gpu.get(), p, fill, 3, slots, false);
  EXPECT_EQ(host, scores);
  EXPECT_EQ(fill, 0);
  ASSERT_EQ(reads.hits[0].matches.size(), 1u);
  // The one entry is the placeholder that the list started with, marked by scaffold -1.
  EXPECT_EQ(reads.hits[0].matches[0].scaffold, -1);
}

TEST(PostProcSW, ChoosesTheHitListOperationByScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // With best_hits 1 the list holds equal best scores up to max_equal_hits. Larger values keep a
    // ranked list of that length.
    std::int32_t best_hits, max_equal_hits;
    std::vector<float> scores;
    std::vector<float> kept;        // scores of the list afterwards
    std::vector<std::int32_t> pos;  // positions of the kept hits that are not sentinels
  } cases[] = {
      {"equal hit without room", 1, 1, {40, 40}, {40}, {1000}},
      {"equal hits up to the limit", 1, 3, {40, 40, 40, 40}, {40, 40, 40}, {1000, 2000, 3000}},
      {"a better hit replaces equal ones", 1, 3, {40, 40, 45}, {45}, {3000}},
      {"negative limit keeps every equal hit", 1, -1, {40, 40, 40, 40, 40}, {40, 40, 40, 40, 40},
       {1000, 2000, 3000, 4000, 5000}},
      {"a worse hit is dropped", 1, 3, {40, 30}, {40}, {1000}},
      {"ranked list", 3, 1, {50, 70, 60, 60}, {70, 60, 60}, {2000, 3000, 4000}},
      {"equal to the last kept is not offered", 3, 1, {50, 70, 60, 50}, {70, 60, 50}, {2000, 3000, 1000}},
      {"not a number is ignored", 1, 3, {nan}, {-140000000.0f}, {}},
      {"not a number is ignored by rank", 2, 1, {nan, 5}, {5, -140000000.0f}, {2000}},
  };
  // In the ranked case 50, 70, 60, 60 the second 60 beats the last kept score, 50, and pushes it
  // out. In 50, 70, 60, 50 the final 50 only equals it, so the earlier hit at 1000 stays.
  for (const Case& c : cases) {
    Parameters p = test::candidate_parameters(4, 10);
    p.best_hits = c.best_hits;
    p.max_equal_hits = c.max_equal_hits;
    Reads reads = test::make_reads({"ACGTACGT"}, p);
    const Reference ref = test::make_reference({std::string(100, 'A')});
    run(reads, ref, p, one_read(c.scores), false);
    const std::vector<Match>& m = reads.hits[0].matches;
    ASSERT_EQ(m.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].score, c.kept[i]) << c.name << " " << i;
      // Unused ranks keep their low sentinel score and have no expected position, so `pos` may be
      // shorter than the list.
      if (i < c.pos.size()) {
        EXPECT_EQ(m[i].pos, c.pos[i]) << c.name << " " << i;
      }
    }
  }
}

TEST(PostProcSW, RecordsPieceOffsetStrandAndPass) {
  Parameters p = test::candidate_parameters(4, 10);
  // Two ranks let the hits with scores 30 and 20 both survive, one on each piece.
  p.best_hits = 2;
  Reads reads = test::make_reads({"ACGTACGT"}, p);
  // The strand comes from the batch of reads and the pass from the call. The slots carry neither.
  reads.forward = false;
  Reference ref = test::make_reference({std::string(500, 'A'), std::string(500, 'C')}, 2);
  // The offset applies to scaffold 2 alone: its slot at 100 is recorded as 979, while the same
  // position on scaffold 3 stays 100.
  ref.first_offset = 879;
  Offer o{{30, 20}, {{0, 100, 2}, {0, 100, 3}}};
  run(reads, ref, p, o, true);
  const std::vector<Match>& m = reads.hits[0].matches;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].pos, 979);  // in the batch's first sequence, a continuation piece
  EXPECT_EQ(m[0].scaffold, 2);
  EXPECT_EQ(m[1].pos, 100);
  EXPECT_EQ(m[1].scaffold, 3);
  for (const Match& h : m) {
    EXPECT_FALSE(h.forward);
    EXPECT_TRUE(h.ag_pass);
  }
}

// Hit lists as comparable values.
std::vector<std::tuple<int, float, int, bool>> flatten(const Reads& reads) {
  std::vector<std::tuple<int, float, int, bool>> out;
  for (const Matches& h : reads.hits)
    for (const Match& m : h.matches) out.emplace_back(m.pos, m.score, m.scaffold, m.forward);
  return out;
}

TEST(PostProcSW, WorkerThreadsKeepEachReadsSlotOrder) {
  device::WorkerPool pool(5);
  for (const bool sorted_reads : {true, false}) {
    std::mt19937 rng(3);
    Parameters p = test::candidate_parameters(4, 10);
    p.best_hits = 1;
    p.max_equal_hits = 4;
    std::vector<std::string> seqs(3000, "ACGTACGT");
    Offer o;
    // Each read gets 1 to 30 slots, 15.5 on average, so about 46500 in all. The uneven counts keep
    // the reads from lining up with equal shares of the batch.
    for (int r = 0; r < 3000; ++r)
      for (int k = 0, n = 1 + static_cast<int>(rng() % 30); k < n; ++k) {
        // Few distinct scores and nearby positions: ties and duplicates decide by order.
        o.slots.push_back({r, static_cast<std::int32_t>(rng() % 60), 0});
        o.scores.push_back(static_cast<float>(rng() % 3));
      }
    // Only the slots are shuffled, which scatters each read over the batch and pairs slots with
    // other scores. Both runs get the same offer, so the comparison still holds.
    if (!sorted_reads) std::shuffle(o.slots.begin(), o.slots.end(), rng);
    ASSERT_GT(o.slots.size(), 40000u);
    Reads a = test::make_reads(seqs, p);
    // Copied before either run, so both start from the same placeholder lists.
    Reads b = a;
    const Reference ref = test::make_reference({std::string(100, 'A')});
    run(a, ref, p, o, false);
    run(b, ref, p, o, false, &pool);
    // The lists are compared in order, so a tie settled differently by the workers shows up even
    // if the scores agree.
    EXPECT_EQ(flatten(a), flatten(b)) << sorted_reads;
  }
}

}  // namespace
}  // namespace tw
