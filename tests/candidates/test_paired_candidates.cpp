// Paired candidates: the side of the first hit, merging, the key-hit threshold, slots of a full
// batch and its continuation, piece offsets, window fillers, bisulfite related keys and the mate
// hits made from scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "candidate_fixtures.hpp"
#include "device/worker_pool.hpp"

namespace tw {
namespace {

// Runs the paired candidate search on small hand-made references, then the step that turns slot
// scores into mate hits. Key occurrences become a list of (start, key hits) sorted by start, near
// starts merge, and candidates with enough key hits are written as mate, window and record into
// the batch slots from a running counter. What does not fit stays in the list for the continuation
// call, which needs the counter reset once the batch has run. The PostProcPair tests start from
// finished slot records instead and pass their scores through device memory.
constexpr std::size_t kKeys = 256;  // key_length 4

// A search setting: one piece of `piece_length` random letters, keys placed by hand.
struct PairFixture {
  Parameters p = test::candidate_parameters(4, 15);
  Reference ref;
  Match first_hit;
  std::vector<HashKey> keys;
  std::string mate = "ACGTACGTAC";
  MateSearch search;
  // One record more than the largest capacity used with this fixture, which is 8.
  std::vector<MateSlot> slots = std::vector<MateSlot>(9);
  std::vector<char> reads, windows;
  PairCandidates list;
  long counter = 0;

  // The search keeps the address of this object's own first_hit, so a copied fixture would still
  // point into the original. Tests therefore build each fixture in place and change first_hit
  // directly.
  PairFixture(std::int64_t capacity, std::vector<std::string> pieces, std::int32_t first_scaffold = 0) {
    ref = test::make_reference(pieces, first_scaffold);
    search.read_length = mate.size();
    // Ten mate letters plus the corridor of 15 give windows of 25 letters.
    search.window_length = mate.size() + p.corridor;
    // With distance 0, starts one apart such as 999 and 1000 stay separate candidates. Tests of
    // merging raise it.
    search.near_distance = 0;
    // A window begins 8 letters before its candidate's start.
    search.window_offset = 8;
    search.capacity = capacity;
    search.sequence = mate;
    search.first_hit = &first_hit;
    search.scaffold = first_scaffold;
    search.read_index = 7;
    search.forward = false;
    // The '?' filler is not a letter the search writes, so a slot that still holds it was never
    // touched.
    reads.assign(static_cast<std::size_t>(capacity) * search.read_length, '?');
    windows.assign(static_cast<std::size_t>(capacity) * search.window_length, '?');
  }
  void table(const std::vector<test::Occurrence>& occurrences) { ref.keys = test::make_table(kKeys, occurrences); }
  // The search sees the keys through raw pointers. Call this again after assigning `keys`, because
  // the assignment may move the buffer.
  void use_keys() {
    search.keys_begin = keys.data();
    search.keys_end = keys.data() + keys.size();
  }
  // Stops after collection, so neither the key-hit threshold nor the capacity affects the result.
  // The list is rebuilt by each call: a second call with another lookup returns only its own
  // starts.
  std::vector<std::int32_t> starts(const BisulfiteLookup* lookup = nullptr) {
    use_keys();
    collect_pair_candidates(list, search, ref, lookup);
    std::vector<std::int32_t> s;
    for (const auto& c : list) s.push_back(c.first);
    return s;
  }
  std::string window(long k) const {
    return std::string(windows.data() + k * static_cast<long>(search.window_length), search.window_length);
  }
  std::string read(long k) const {
    return std::string(reads.data() + k * static_cast<long>(search.read_length), search.read_length);
  }
};

// The generator is local, so a piece depends on its length and seed and not on which tests ran
// before.
std::string random_piece(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  return test::random_dna(rng, n);
}

TEST(PairCandidates, OnlyTheSideOfTheFirstHitThatThePairRequires) {
  struct Case {
    const char* name;
    bool forward;
    std::int32_t first_pos;
    std::vector<std::int32_t> implied;  // implied starts offered (key at offset 3)
    std::vector<std::int32_t> taken;
    // Zero sets no limit: with the first hit at 10, a start at 2900 is still taken.
    std::int64_t max_distance = 0;
  } cases[] = {
      {"forward: the first hit's own start is not taken, one after is", true, 1000, {999, 1000, 1001}, {1001}},
      {"reverse: one before is taken, its own start is not", false, 1000, {999, 1000, 1001}, {999}},
      {"forward: far downstream on the piece", true, 10, {5, 2900}, {2900}},
      {"reverse: far upstream", false, 2900, {5, 2900}, {5}},
      {"forward within 100: 1100 is taken, 1101 is not", true, 1000, {1001, 1100, 1101}, {1001, 1100}, 100},
      {"reverse within 100: 900 is taken, 899 is not", false, 1000, {899, 900, 999}, {900, 999}, 100},
  };
  for (const Case& c : cases) {
    PairFixture f(8, {random_piece(3000, 1)});
    std::vector<test::Occurrence> occ;
    // An occurrence at q + 3 of a key at read offset 3 implies the start q, so the cases can be
    // written as starts.
    for (std::int32_t q : c.implied) occ.push_back({42, q + 3, 0});
    f.table(occ);
    f.keys = {{42, 3}};
    // The strand of the first hit picks the side here. search.forward stays false in every case.
    f.first_hit.forward = c.forward;
    f.first_hit.pos = c.first_pos;
    f.search.max_distance = c.max_distance;
    EXPECT_EQ(f.starts(), c.taken) << c.name;
  }
}

TEST(PairCandidates, OtherPiecesOfTheBatchAreIgnored) {
  PairFixture f(8, {random_piece(500, 1), random_piece(500, 2)});
  // Each key occurs on both pieces, so a search that mixed them up would return four starts
  // instead of two.
  f.table({{5, 100, 0}, {5, 200, 1}, {6, 300, 1}, {6, 50, 0}});
  f.keys = {{5, 0}, {6, 0}};
  f.first_hit.forward = true;
  f.first_hit.pos = 0;
  // The table and the first hit stay as they are. Only the scaffold changes between the two
  // searches.
  f.search.scaffold = 1;
  EXPECT_EQ(f.starts(), (std::vector<std::int32_t>{200, 300}));
  f.search.scaffold = 0;
  EXPECT_EQ(f.starts(), (std::vector<std::int32_t>{50, 100}));
}

TEST(PairCandidates, RunsWithinTheDistanceOfTheirFirstStartCollapse) {
  PairFixture f(8, {random_piece(3000, 1)});
  f.table({{1, 506, 0}, {2, 500, 0}, {3, 503, 0}, {4, 900, 0}, {4, 904, 0}});
  f.keys = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  f.first_hit.forward = true;
  f.first_hit.pos = 0;
  f.search.near_distance = 5;
  f.use_keys();
  collect_pair_candidates(f.list, f.search, f.ref, nullptr);
  // The sorted starts are 500, 503, 506, 900 and 904. 503 joins 500, but 506 is 6 away from 500
  // and opens a new run although it is only 3 from 503. Distance is measured from the run's first
  // start, so a chain of near starts cannot grow without end. 904 joins 900.
  EXPECT_EQ(f.list, (PairCandidates{{500, 2}, {506, 1}, {900, 2}}));
}

TEST(PairCandidates, SlotsHoldMateWindowAndRecordAndTheThresholdDropsWeakCandidates) {
  const std::string piece = random_piece(400, 3);
  PairFixture f(8, {piece});
  f.p.min_key_hits = 2;
  // 100 and 102 merge (2 key hits); 200 alone stays below the threshold; 300 gets 3.
  f.table({{1, 100, 0}, {1, 102, 0}, {1, 200, 0}, {1, 300, 0}, {2, 301, 0}, {2, 302, 0}});
  // Both keys sit at offset 0, so every occurrence position is itself a start: 300, 301 and 302
  // merge into one candidate at 300 with 3 key hits.
  f.keys = {{1, 0}, {2, 0}};
  f.first_hit.forward = true;
  f.first_hit.pos = 50;
  f.search.near_distance = 5;
  f.search.ag_pass = true;
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 2);
  // The weak candidate at 200 is consumed as well, otherwise the continuation would meet it again.
  EXPECT_TRUE(f.list.empty());
  EXPECT_EQ(f.read(0), f.mate);
  EXPECT_EQ(f.read(1), f.mate);
  // The start 100 less the window offset 8 puts the window's first letter at 92.
  EXPECT_EQ(f.window(0), piece.substr(100 - 8, f.search.window_length));
  EXPECT_EQ(f.window(1), piece.substr(300 - 8, f.search.window_length));
  const MateSlot& s = f.slots[1];
  EXPECT_EQ(s.read_id, 7);
  EXPECT_EQ(s.pos, 300);
  EXPECT_EQ(s.scaffold, 0);
  EXPECT_FALSE(s.forward);
  EXPECT_TRUE(s.ag_pass);
  EXPECT_EQ(f.window(2), std::string(f.search.window_length, '?'));  // nothing else written
}

TEST(PairCandidates, AFullBatchContinuesWithTheCandidateAfterTheOneThatFilledIt) {
  const std::string piece = random_piece(600, 4);
  // Two slots in all, so the three valid candidates need a second batch.
  PairFixture f(2, {piece});
  f.table({{1, 100, 0}, {1, 200, 0}, {1, 300, 0}, {1, 400, 0}});
  f.keys = {{1, 0}};
  f.first_hit.forward = false;
  f.first_hit.pos = 350;  // 400 is on the wrong side
  f.counter = 1;          // one slot already taken by an earlier search
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  // Slot 0 belongs to the earlier search, so the candidate at 100 takes slot 1 and fills the
  // batch.
  EXPECT_EQ(f.counter, 2);
  EXPECT_EQ(f.slots[1].pos, 100);
  // The candidate that filled the batch has already left the list. Were it still there, the
  // continuation would place it twice.
  EXPECT_EQ(f.list, (PairCandidates{{200, 1}, {300, 1}}));
  f.counter = 0;  // the batch ran
  pre_filter_SW_pair_rest(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  EXPECT_EQ(f.counter, 2);
  EXPECT_EQ(f.slots[0].pos, 200);
  EXPECT_EQ(f.slots[1].pos, 300);
  EXPECT_TRUE(f.list.empty());  // full on the last candidate: nothing is left
  // A continuation with an empty list must be harmless, since a batch can fill exactly on the last
  // candidate.
  f.counter = 0;
  pre_filter_SW_pair_rest(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  EXPECT_EQ(f.counter, 0);
}

TEST(PairCandidates, PlacedRangesFillTheSlotsThatOnePlacementFills) {
  const std::string piece = random_piece(700, 11);
  // Starts 100 .. 600; 200 and 400 stay below the threshold (one key hit each).
  const std::vector<std::int32_t> starts{100, 200, 300, 400, 500, 600};
  // Gives every fixture the same collected list of six candidates, four of them with the two key
  // hits that the threshold asks for.
  const auto fill = [&](PairFixture& f) {
    f.p.min_key_hits = 2;
    std::vector<test::Occurrence> occurrences;
    for (const std::int32_t s : starts) {
      occurrences.push_back({1, s, 0});
      if (s != 200 && s != 400) occurrences.push_back({2, s, 0});
    }
    f.table(occurrences);
    f.keys = {{1, 0}, {2, 0}};
    f.first_hit.forward = true;
    f.first_hit.pos = 0;
    f.use_keys();
    collect_pair_candidates(f.list, f.search, f.ref, nullptr);
  };
  PairFixture whole(8, {piece});
  fill(whole);
  ASSERT_EQ(placeable_pair_candidates(whole.list, whole.p), 4u);
  // Placement consumes its list, so it works on a copy and whole.list stays complete.
  PairCandidates list = whole.list;
  ASSERT_FALSE(place_pair_candidates(whole.counter, list, whole.search, whole.slots, whole.reads.data(),
                                     whole.windows.data(), whole.ref, whole.p, 'I', nullptr));
  ASSERT_EQ(whole.counter, 4);
  // The same four candidates as runs (skip, count) into their own slots, in any order.
  struct Run {
    // `skip` counts placeable candidates, not list entries. Those are 100, 300, 500 and 600, so
    // the run {2, 2} starts at 500. Counting entries would start it at 300 and put it in the wrong
    // slot.
    std::size_t skip, count;
  };
  // The splits cover one run, runs out of order, and an empty run {4, 0} past the last candidate,
  // which must write nothing.
  const std::vector<std::vector<Run>> splits{{{0, 4}}, {{2, 2}, {0, 2}}, {{3, 1}, {1, 2}, {0, 1}}, {{0, 4}, {4, 0}}};
  for (const std::vector<Run>& runs : splits) {
    PairFixture f(8, {piece});
    fill(f);
    // The runs share f.list, so placing one must leave the list intact for the next. Each run's
    // first slot equals its skip, which keeps the slots of different runs apart.
    for (const Run& r : runs)
      place_pair_range(f.list, r.skip, r.count, static_cast<long>(r.skip), f.search, f.slots, f.reads.data(),
                       f.windows.data(), f.ref, f.p, 'I', nullptr);
    // Slot by slot, the result must not depend on how the work was divided.
    for (long k = 0; k < 4; ++k) {
      EXPECT_EQ(f.slots[static_cast<std::size_t>(k)].pos, whole.slots[static_cast<std::size_t>(k)].pos) << runs.size();
      EXPECT_EQ(f.window(k), whole.window(k));
      EXPECT_EQ(f.read(k), whole.read(k));
    }
    EXPECT_EQ(f.window(4), std::string(f.search.window_length, '?'));  // nothing beyond
  }
}

TEST(PairCandidates, ACutScaffoldsFirstPieceShiftsSlotPositionsButNotWindows) {
  const std::string first_piece = random_piece(500, 5);
  const std::string second_piece = random_piece(500, 6);
  // Scaffold numbering starts at 3, so the two pieces are scaffolds 3 and 4.
  PairFixture f(8, {first_piece, second_piece}, 3);
  f.ref.first_offset = 5000;
  // Occurrences are in piece coordinates. On scaffold 3 the offset 5000 turns 100 and 40 into 5100
  // and 5040 before they are compared with the first hit.
  f.table({{1, 100, 3}, {1, 40, 3}, {1, 100, 4}});
  f.keys = {{1, 0}};
  f.first_hit.forward = true;
  f.first_hit.pos = 5050;  // whole-scaffold coordinates: 5040 lies before it, 5100 after
  f.search.scaffold = 3;
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 1);
  // 100 + 5000: the record must use the same coordinates as the first hit.
  EXPECT_EQ(f.slots[0].pos, 5100);
  EXPECT_EQ(f.slots[0].scaffold, 3);
  // The letters come from the piece itself, so the window starts at 100 - 8 = 92 without the
  // offset.
  EXPECT_EQ(f.window(0), first_piece.substr(92, f.search.window_length));
  // A later piece of the batch has no offset.
  f.search.scaffold = 4;
  // On this piece the first hit is given without an offset, so 50 lies before the start at 100.
  // The counter is still 1, and the new candidate goes to slot 1.
  f.first_hit.pos = 50;
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 2);
  EXPECT_EQ(f.slots[1].pos, 100);
  EXPECT_EQ(f.window(1), second_piece.substr(92, f.search.window_length));
}

TEST(PairCandidates, WindowsOutsideThePieceGetIInTheFirstPlacementAndNInTheContinuation) {
  const std::string piece = random_piece(60, 7);
  // A capacity of 1 sends the first candidate through the first placement and the second through
  // the continuation.
  PairFixture f(1, {piece});
  // Window offset 8: a start at 1 gives a window from -7; a start at 50 runs past the end (60).
  f.table({{1, 1, 0}, {1, 50, 0}});
  f.keys = {{1, 0}};
  f.first_hit.forward = true;
  // A first hit far before the piece keeps both starts on the required side, even the one at 1.
  f.first_hit.pos = -100;
  const std::size_t W = f.search.window_length;  // 25
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 1);
  // 1 - 8 = -7, so seven fillers come before the first 18 letters of the piece.
  EXPECT_EQ(f.window(0), std::string(7, 'I') + piece.substr(0, W - 7));
  f.counter = 0;
  pre_filter_SW_pair_rest(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 1);
  // The window starts at 50 - 8 = 42. The piece has 60 - 42 = 18 letters left, and the other 7
  // places are filled with N.
  EXPECT_EQ(f.window(0), piece.substr(42) + std::string(W - 18, 'N'));
  // And the continuation of a window before the piece.
  f.table({{1, 1, 0}, {1, 2, 0}});
  f.counter = 0;
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  f.counter = 0;
  pre_filter_SW_pair_rest(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  // The start at 1 went to the first placement. The continuation takes the start at 2, whose
  // window begins at -6 and so needs six fillers.
  EXPECT_EQ(f.window(0), std::string(6, 'N') + piece.substr(0, W - 6));
}

TEST(PairCandidates, AMateShorterThanTheSlotIsPaddedAsTheBatchPaddingWould) {
  PairFixture f(2, {random_piece(300, 8)});
  f.table({{1, 100, 0}});
  f.keys = {{1, 0}};
  f.first_hit.forward = true;
  f.first_hit.pos = 0;
  const std::string shorter = "ACGTAC";
  f.search.sequence = shorter;
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p);
  ASSERT_EQ(f.counter, 1);
  // The slot keeps its length of 10: six letters of the mate, then four '#'. Without the padding,
  // '?' would remain at the end.
  EXPECT_EQ(f.read(0), "ACGTAC####");
}

TEST(PairCandidates, BisulfiteFormAddsRelatedKeysEachOnceAndFlagsThePass) {
  PairFixture f(8, {random_piece(600, 9)});
  // Key 10 has no occurrence on the piece; its related keys 11 and 12 do. Key 20 lists key 11 too.
  f.table({{10, 50, 1}, {11, 100, 0}, {12, 200, 0}, {20, 300, 0}});
  // Key 20 sits at offset 5, so its starts are 5 below the occurrence positions, and those of its
  // related keys are too.
  f.keys = {{10, 0}, {20, 5}};
  std::vector<std::vector<std::int32_t>> related(kKeys);
  related[10] = {11, 12};
  related[20] = {11};
  const BisulfiteLookup lookup(related);
  f.first_hit.forward = true;
  f.first_hit.pos = 0;
  f.search.ag_pass = true;
  // 100 and 200 come from key 10 through 11 and 12, 295 from key 20 itself at 300, and 95 from key
  // 20 through 11 at 100.
  EXPECT_EQ(f.starts(&lookup), (std::vector<std::int32_t>{95, 100, 200, 295}));
  // Without a lookup only a key's own occurrences count, and key 10 has none on this piece.
  EXPECT_EQ(f.starts(nullptr), (std::vector<std::int32_t>{295}));
  // 7 is neither pass flag, so an entry that is still 7 was not written.
  std::vector<std::uint8_t> flags(8, 7);
  f.use_keys();
  pre_filter_SW_pair(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p, lookup,
                     flags.data());
  ASSERT_EQ(f.counter, 4);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{1, 1, 1, 1, 7, 7, 7, 7}));
  // The continuation sets the flag of the pass of its search.
  f.search.ag_pass = false;
  // Four slots are taken, so a capacity of 5 leaves room for just the one candidate set by hand
  // below.
  f.search.capacity = 5;
  f.list = {{300, 1}};
  pre_filter_SW_pair_rest_BS(f.counter, f.list, f.search, f.slots, f.reads.data(), f.windows.data(), f.ref, f.p,
                             flags.data());
  EXPECT_EQ(flags[4], 0);
}

TEST(PairCandidates, KeysAreThoseOfHashRead) {
  std::mt19937 rng(11);
  for (std::uint64_t k : {3u, 4u, 6u}) {
    for (std::uint64_t step : {1u, 2u, 5u}) {
      Parameters p = test::candidate_parameters(k);
      p.key_step = step;
      std::string text = test::random_dna(rng, 57);
      // An N inside the read and '#' at its end make both functions deal with keys that contain
      // something other than a base.
      text[20] = 'N';
      text += "####";
      // Starts with a stale key. The size check fails if hash_read_into appends instead of
      // replacing.
      std::vector<HashKey> keys{{1, 1}};
      hash_read_into(keys, text, p);
      const std::vector<HashKey> expect = hash_read(text, p);
      ASSERT_EQ(keys.size(), expect.size()) << k << " " << step;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].value, expect[i].value);
        EXPECT_EQ(keys[i].offset, expect[i].offset);
      }
    }
  }
}

// ---- post_proc_pair ----------------------------------------------------------------------------

class DeviceScores {
 public:
  explicit DeviceScores(const std::vector<float>& scores) : bytes_(scores.size() * sizeof(float)) {
    device::Device& dev = device::current();
    // At least 4 bytes are requested, so an empty score list still gets a real allocation. EXPECT
    // is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(dev.allocate(&ptr_, std::max<std::size_t>(bytes_, 4)), device::kSuccess);
    EXPECT_EQ(dev.copy_to_device(ptr_, scores.data(), bytes_), device::kSuccess);
  }
  ~DeviceScores() { device::current().release(ptr_); }
  const float* get() const { return static_cast<const float*>(ptr_); }

 private:
  void* ptr_ = nullptr;
  std::size_t bytes_;
};

// Test input that joins a slot's record with its score. mate_hits splits it into the parallel
// arrays that post_proc_pair takes.
struct Slot {
  std::int32_t read, pos, scaffold;
  bool forward, ag_pass;
  float score;
};

// Runs the slots through post_proc_pair on a batch of `mates` mates with empty hit lists.
Reads mate_hits(const std::vector<Slot>& slots, std::uint64_t corridor, std::size_t mates = 2,
                const std::vector<std::string>* names = nullptr) {
  Reads m;
  m.hits.resize(mates);
  std::vector<MateSlot> records;
  std::vector<float> scores;
  for (const Slot& s : slots) {
    records.push_back({s.read, s.pos, s.scaffold, s.forward, s.ag_pass});
    scores.push_back(s.score);
  }
  scores.push_back(123.0f);  // one more task of the launch, not a filled slot
  const DeviceScores device_scores(scores);
  std::vector<float> host(scores.size(), 0.0f);
  // Counts the filled slots only, while the score count passed below includes the extra task. All
  // scores are copied back, but only the filled slots may make hits.
  long counter = static_cast<long>(slots.size());
  post_proc_pair(device::current(), records, m, counter, host.data(), device_scores.get(), static_cast<long>(scores.size()), corridor,
                 nullptr, names);
  EXPECT_EQ(counter, 0);
  // Every task's score was copied back, bit for bit.
  EXPECT_EQ(std::memcmp(host.data(), scores.data(), scores.size() * sizeof(float)), 0);
  return m;
}

// Keeps list order, so the tests also check which hit came first.
std::vector<std::int32_t> positions(const Reads& m, std::size_t i) {
  std::vector<std::int32_t> p;
  for (const Match& h : m.hits[i].matches) p.push_back(h.pos);
  return p;
}

TEST(PostProcPair, BetterScoresReplaceEqualOnesJoinUnlessNearAndLowerOnesAreIgnored) {
  // NaN is not equal to itself, which is why mate_hits compares the copied scores as bytes.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // Equal scores count as near within half the corridor, rounded up. For 41 that is 21: position
    // 79 is 21 from 100 and is dropped, while 78 is 22 away and joins.
    std::uint64_t corridor;
    std::vector<Slot> slots;
    std::vector<std::int32_t> read0;
  } cases[] = {
      {"equal 20 apart, corridor 40 (half 20): only the first", 40,
       {{0, 100, 0, true, false, 50}, {0, 120, 0, true, false, 50}}, {100}},
      {"equal 20 apart, corridor 30 (half 15): both", 30,
       {{0, 100, 0, true, false, 50}, {0, 120, 0, true, false, 50}}, {100, 120}},
      {"equal 21 apart, corridor 41 (half rounds up to 21): only the first", 41,
       {{0, 100, 0, true, false, 50}, {0, 79, 0, true, false, 50}}, {100}},
      {"equal 22 apart, corridor 41: both", 41,
       {{0, 100, 0, true, false, 50}, {0, 78, 0, true, false, 50}}, {100, 78}},
      {"equal and near but other strand, pass or scaffold: all join", 40,
       {{0, 100, 0, true, false, 50}, {0, 100, 0, false, false, 50}, {0, 101, 0, true, true, 50},
        {0, 102, 1, true, false, 50}},
       {100, 100, 101, 102}},
      {"a better score replaces the whole list", 10,
       {{0, 100, 0, true, false, 50}, {0, 500, 0, true, false, 50}, {0, 900, 0, true, false, 60}}, {900}},
      {"a lower score is ignored", 10, {{0, 100, 0, true, false, 50}, {0, 500, 0, true, false, 40}}, {100}},
      {"a score that is not a number makes no hit", 10, {{0, 100, 0, true, false, nan}}, {}},
      {"slots of another mate leave this one alone", 10, {{1, 100, 0, true, false, 50}}, {}},
  };
  for (const Case& c : cases) {
    // The batch holds two mates and only the first is read back, so a slot of mate 1 must leave
    // this list empty.
    const Reads m = mate_hits(c.slots, c.corridor);
    EXPECT_EQ(positions(m, 0), c.read0) << c.name;
  }
}

TEST(PostProcPair, AMatePlaceInTheOverlapOfTwoPiecesOfOneScaffoldIsKeptOnce) {
  // Equal scores at whole-scaffold position 940, found on pieces 0 and 1.
  const std::vector<Slot> slots{{0, 940, 0, false, false, 100}, {0, 940, 1, false, false, 100}};
  // The names are indexed by scaffold number. Two entries with the same text mark two pieces of
  // one scaffold.
  const std::vector<std::string> one_scaffold{"chrA", "chrA"}, two_scaffolds{"chrA", "chrB"};
  struct Case {
    const char* name;
    const std::vector<std::string>* names;
    std::vector<std::int32_t> scaffolds;
  } cases[] = {
      {"pieces of one name: one hit, on the piece found first", &one_scaffold, {0}},
      {"two scaffolds: both", &two_scaffolds, {0, 1}},
      {"no names: scaffold indices alone", nullptr, {0, 1}},
  };
  for (const Case& c : cases) {
    // Both hits share position and strand, so only the scaffold comparison decides whether the
    // second is kept.
    const Reads m = mate_hits(slots, 16, 2, c.names);
    std::vector<std::int32_t> scaffolds;
    for (const Match& h : m.hits[0].matches) scaffolds.push_back(h.scaffold);
    EXPECT_EQ(scaffolds, c.scaffolds) << c.name;
  }
}

TEST(PostProcPair, NewHitsCarryTheSlotRecordAndNoAlignmentYet) {
  // The record differs from zero in each number, so a field that was not copied would show.
  const Reads m = mate_hits({{1, 4321, 3, false, true, 77.5f}}, 16);
  ASSERT_EQ(m.hits[1].matches.size(), 1u);
  const Match& h = m.hits[1].matches[0];
  EXPECT_EQ(h.pos, 4321);
  EXPECT_EQ(h.scaffold, 3);
  EXPECT_FALSE(h.forward);
  EXPECT_TRUE(h.ag_pass);
  EXPECT_EQ(h.score, 77.5f);
  EXPECT_TRUE(h.read_row.empty());
  EXPECT_TRUE(h.ref_row.empty());
  EXPECT_LT(h.identity, 0.0f);  // untraced: below every min_identity
}

TEST(PostProcPair, WorkerRangesGiveTheHitsOfOneThread) {
  // Many slots, scores drawn from a few values so that ties, replacements and near duplicates all
  // occur; read ids in order (cut into ranges between reads) and out of order (one thread).
  std::mt19937 rng(5);
  for (const bool ordered : {true, false}) {
    const std::size_t mates = 3000;
    std::vector<MateSlot> records;
    std::vector<float> scores;
    for (std::size_t k = 0; k < 40000; ++k) {
      // In the ordered case k * 3000 / 40000 never decreases and gives each mate 13 or 14
      // neighbouring slots. The other case scatters a mate's slots over the whole batch.
      const auto read = static_cast<std::int32_t>(ordered ? k * mates / 40000 : rng() % mates);
      records.push_back({read, static_cast<std::int32_t>(rng() % 200), static_cast<std::int32_t>(rng() % 2),
                         rng() % 2 == 0, false});
      scores.push_back(static_cast<float>(rng() % 4));
    }
    const DeviceScores device_scores(scores);
    std::vector<float> host(scores.size());
    // Each run starts from empty hit lists and its own counter, so the two results differ only if
    // the executor matters.
    auto run = [&](device::HostExecutor* executor) {
      Reads m;
      m.hits.resize(mates);
      long counter = static_cast<long>(records.size());
      post_proc_pair(device::current(), records, m, counter, host.data(), device_scores.get(), static_cast<long>(scores.size()), 16,
                     executor);
      EXPECT_EQ(counter, 0);
      return m;
    };
    const Reads serial = run(nullptr);
    device::WorkerPool pool(4);
    const Reads parallel = run(&pool);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < mates; ++i) {
      // The order within a list is compared too, because which near duplicate survives depends on
      // the slot order.
      ASSERT_EQ(positions(parallel, i), positions(serial, i)) << "mate " << i << (ordered ? " ordered" : "");
      hits += serial.hits[i].matches.size();
    }
    EXPECT_GT(hits, mates);  // ties joined somewhere
  }
}

TEST(PairOrder, CompareAndNearPredicates) {
  EXPECT_TRUE(compare_pair_str({-5, 9}, {3, 1}));
  // Only the starts are ordered. With equal starts neither comes first, whatever their key hits.
  EXPECT_FALSE(compare_pair_str({3, 1}, {3, 9}));
  PairCandidate kept{100, 1};
  // The distance is inclusive and works in both directions: 104 and 96 are near 100, 105 is not.
  const is_near_pair_str near{4};
  EXPECT_TRUE(near(kept, {104, 1}));
  // A match is also counted: the predicate adds the other candidate's key hits to the kept one, so
  // 1 becomes 2 here and 3 after the next match. The order of the arguments therefore matters.
  EXPECT_EQ(kept.second, 2);
  EXPECT_TRUE(near(kept, {96, 1}));
  EXPECT_FALSE(near(kept, {105, 1}));
  // The failed comparison with 105 left the count alone.
  EXPECT_EQ(kept.second, 3);
}

}  // namespace
}  // namespace tw
