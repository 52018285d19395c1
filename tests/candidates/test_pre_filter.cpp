// The candidate pre-filters: merging, order, windows, batch filling and resuming, read skipping,
// the bisulfite expansion, and agreement with a literal ordered-map model on random batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "candidate_fixtures.hpp"
#include "device/worker_pool.hpp"

namespace tw {
namespace {

using test::Batch;
using test::candidate_parameters;
using test::make_reads;
using test::make_reference;
using test::make_table;
using test::run_all;

std::vector<BatchSlot> all_slots(const std::vector<Batch>& batches) {
  std::vector<BatchSlot> out;
  for (const Batch& b : batches) out.insert(out.end(), b.slots.begin(), b.slots.end());
  return out;
}

std::vector<std::int32_t> positions(const std::vector<Batch>& batches) {
  std::vector<std::int32_t> out;
  for (const BatchSlot& s : all_slots(batches)) out.push_back(s.pos);
  return out;
}

TEST(CompareStr, OrdersBySignedStart) {
  EXPECT_TRUE(compare_str({-5, 1, 0}, {3, 1, 0}));
  EXPECT_FALSE(compare_str({3, 1, 0}, {-5, 1, 0}));
  EXPECT_FALSE(compare_str({7, 1, 0}, {7, 9, 0}));
}

TEST(IsNearStr, MergesWithinDistanceAndCounts) {
  struct Case {
    int a, b, distance;
    bool near;
  } cases[] = {{100, 103, 5, true}, {100, 105, 5, true}, {100, 106, 5, false},
               {106, 100, 5, false}, {105, 100, 5, true}, {7, 7, 0, true}, {7, 8, 0, false}};
  for (const Case& c : cases) {
    CandidatePlace kept{c.a, 3, 0};
    const CandidatePlace next{c.b, 1, 0};
    EXPECT_EQ(is_near_str{c.distance}(kept, next), c.near) << c.a << " " << c.b;
    EXPECT_EQ(kept.count, c.near ? 4 : 3);
  }
}

// One read whose single key occurs at the given positions of scaffold 0.
std::vector<Batch> one_key_read(const std::vector<std::int32_t>& starts, std::int32_t min_key_hits,
                                std::uint64_t corridor = 15) {
  Parameters p = candidate_parameters(4, corridor);
  p.min_key_hits = min_key_hits;
  Reads reads = make_reads({"ACGTACGT"}, p);
  // Starts before the scaffold come from a key that far into the read.
  std::int32_t offset = 0;
  for (const std::int32_t s : starts) offset = std::max(offset, -s);
  reads.forward_keys = {{{5, offset}}};
  Reference ref = make_reference({std::string(400, 'A')});
  std::vector<test::Occurrence> occ;
  for (const std::int32_t s : starts) occ.emplace_back(5, s + offset, 0);
  ref.keys = make_table(256, occ);
  return run_all(reads, ref, p, 16);
}

TEST(PreFilter, MergesRunsIntoTheirFirstStart) {
  struct Case {
    std::vector<std::int32_t> starts;
    std::int32_t min_key_hits;
    std::vector<std::int32_t> placed;
  } cases[] = {
      {{100, 103, 106}, 1, {100, 106}},
      {{106, 100, 103}, 1, {100, 106}},     // sorted before merging
      {{100, 103, 106}, 2, {100}},          // 100 has count 2, 106 count 1
      {{100, 104, 108}, 1, {100, 108}},     // 108 is near 104 but 104 was merged into 100
      {{100, 104, 108}, 2, {100}},
      {{100, 100, 100}, 3, {100}},          // equal starts count each occurrence
      {{100, 100, 100}, 4, {}},
      {{-3, 0, 300}, 1, {-3, 300}},         // starts before the scaffold are candidates too
      {{}, 1, {}},                          // no occurrence: no slot
  };
  for (const Case& c : cases) {
    const std::vector<Batch> batches = one_key_read(c.starts, c.min_key_hits);
    EXPECT_EQ(positions(batches), c.placed) << "min_key_hits " << c.min_key_hits;
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].read_done);
  }
}

// Lone starts among runs: dropping them before the merge must leave every run as it was.
TEST(PreFilter, LoneStartsLeaveTheOtherRunsAsTheyWere) {
  struct Case {
    std::vector<std::int32_t> starts;
    std::int32_t min_key_hits;
    std::uint64_t corridor;  // merging distance corridor / 3, rounded
    std::vector<std::int32_t> placed;
  } cases[] = {
      {{100, 112, 124, 124}, 2, 15, {124}},          // lone 100 and 112 before a pair
      {{100, 104, 110, 120, 121}, 2, 15, {100, 120}},  // 110 alone after the run of 100
      {{7, 8}, 2, 15, {7}},                           // a pair across a bucket edge (8 values)
      {{15, 16, 31, 32}, 2, 3, {15, 31}},             // bucket edges at distance 1 (2 values)
      {{-9, -8, 40}, 2, 15, {-9}},                    // starts before the scaffold
      {{100, 105, 110, 115}, 2, 15, {100, 110}},      // a chain: each start near the next
      {{100, 105, 110, 115}, 3, 15, {}},
      {{100, 100, 500, 900, 900, 900}, 3, 15, {900}},
      {{100, 8292}, 2, 15, {}},                       // 8,192 apart: same low bits of the bucket
      {{100, 8292, 8293}, 2, 15, {8292}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positions(one_key_read(c.starts, c.min_key_hits, c.corridor)), c.placed)
        << "min_key_hits " << c.min_key_hits << " corridor " << c.corridor << " first " << c.starts[0];
  }
}

// Every key with another key within the distance is kept (in order); a key with no other key within
// three buckets, and none in a bucket that shares its table entries, is dropped.
TEST(NeighbourFilter, KeepsEveryKeyWithANeighbourAndDropsLoneOnes) {
  NeighbourFilter filter;
  std::vector<std::uint64_t> scratch;
  std::size_t lone_keys = 0, kept_keys = 0;
  const std::uint64_t base = std::uint64_t{0x80000003} << 32;  // scaffold 3, start 0
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const unsigned distance = rng() % 12;
    const unsigned shift = static_cast<unsigned>(std::bit_width(distance));
    const std::size_t n = 1 + rng() % NeighbourFilter::kMaxKeys;
    // A spread of a few thousand values gives lone keys, pairs and runs; wide ones bucket collisions.
    const std::uint64_t spread = seed % 3 == 0 ? (std::uint64_t{1} << 20) : 64 + rng() % 4000;
    std::vector<std::uint64_t> keys(n);
    for (std::uint64_t& k : keys) k = base + rng() % spread;
    if (seed % 5 == 0) keys.back() = keys.front();  // equal keys are neighbours
    std::vector<std::uint64_t> kept = keys;
    filter.keep_neighbours(kept, scratch, shift);
    std::vector<std::uint64_t> expected_at_least, lone;
    for (std::size_t i = 0; i < n; ++i) {
      bool near = false, crowded = false;
      for (std::size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const std::uint64_t d = keys[i] > keys[j] ? keys[i] - keys[j] : keys[j] - keys[i];
        near = near || d <= distance;
        // Buckets the same or next to each other, also through the table's 4,096 entries.
        crowded = crowded || (((keys[i] >> shift) - (keys[j] >> shift) + 1) % 4096) <= 2;
      }
      if (near) expected_at_least.push_back(keys[i]);
      if (!crowded) lone.push_back(keys[i]);
    }
    // kept is a subsequence of keys holding every key with a neighbour and no lone key.
    std::size_t at = 0;
    for (const std::uint64_t k : kept) {
      while (at < n && keys[at] != k) ++at;
      ASSERT_LT(at, n) << "seed " << seed << ": kept keys out of order";
      ++at;
    }
    for (const std::uint64_t k : expected_at_least)
      EXPECT_TRUE(std::find(kept.begin(), kept.end(), k) != kept.end()) << "seed " << seed << " key " << k;
    for (const std::uint64_t k : lone)
      EXPECT_TRUE(std::find(kept.begin(), kept.end(), k) == kept.end()) << "seed " << seed << " key " << k;
    lone_keys += lone.size();
    kept_keys += expected_at_least.size();
  }
  EXPECT_GT(lone_keys, 1000u);  // the cases hold both kinds
  EXPECT_GT(kept_keys, 1000u);
}

TEST(PreFilter, NearDistanceIsCorridorOverThreeRounded) {
  // Corridor 16 gives 5.33 -> 5, corridor 17 gives 5.67 -> 6.
  EXPECT_EQ(positions(one_key_read({100, 106}, 1, 16)), (std::vector<std::int32_t>{100, 106}));
  EXPECT_EQ(positions(one_key_read({100, 106}, 1, 17)), (std::vector<std::int32_t>{100}));
}

TEST(PreFilter, PlacesByScaffoldThenStartAcrossKeys) {
  Parameters p = candidate_parameters(4, 15);
  Reads reads = make_reads({"ACGTACGTAC"}, p);
  reads.forward_keys = {{{7, 0}, {9, 2}, {11, 4}}};
  // Scaffolds 2, 3, 4 of the batch.
  Reference ref = make_reference({std::string(500, 'C'), std::string(500, 'G'), std::string(500, 'T')}, 2);
  ref.keys = make_table(256, {{7, 300, 4}, {7, 250, 2}, {9, 52, 3}, {9, 22, 2}, {11, 404, 2}, {11, 84, 4}});
  const std::vector<BatchSlot> s = all_slots(run_all(reads, ref, p, 16));
  // Implied starts: key 7 offset 0, key 9 offset 2, key 11 offset 4.
  const std::vector<std::pair<int, int>> expected = {{2, 20}, {2, 250}, {2, 400}, {3, 50}, {4, 80}, {4, 300}};
  ASSERT_EQ(s.size(), expected.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].scaffold, expected[i].first) << i;
    EXPECT_EQ(s[i].pos, expected[i].second) << i;
    EXPECT_EQ(s[i].read_id, 0);
  }
}

TEST(PreFilter, CopiesReadAndPadsWindowsWithN) {
  // L = 8, corridor 20: W = 28, window offset 10. Scaffold of 60 distinct-looking letters.
  Parameters p = candidate_parameters(4, 20);
  Reads reads = make_reads({"ACGTTGCA"}, p);
  reads.forward_keys = {{{1, 0}}};
  std::mt19937 rng(7);
  const std::string S = test::random_dna(rng, 60);
  Reference ref = make_reference({S});
  struct Case {
    std::int32_t pos;
    std::string window;
  } cases[] = {
      {3, std::string(7, 'N') + S.substr(0, 21)},   // starts 7 before the scaffold
      {10, S.substr(0, 28)},                         // starts exactly at 0
      {42, S.substr(32, 28)},                        // ends exactly at the end
      {44, S.substr(34, 26) + "NN"},                 // passes the end by 2
      {-30, std::string(28, 'N')},                   // entirely before
      {75, std::string(28, 'N')},                    // entirely after
  };
  for (const Case& c : cases) {
    // A start before the scaffold comes from a key that far into the read, at position 0.
    const std::int32_t offset = std::max(0, -c.pos);
    reads.forward_keys = {{{1, offset}}};
    ref.keys = make_table(256, {{1, c.pos + offset, 0}});
    const std::vector<Batch> b = run_all(reads, ref, p, 4);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].slots.size(), 1u);
    EXPECT_EQ(b[0].reads[0], "ACGTTGCA");
    EXPECT_EQ(b[0].windows[0], c.window) << "pos " << c.pos;
  }
}

TEST(PreFilter, ShortReadsArePaddedInTheirSlot) {
  Parameters p = candidate_parameters(4, 10);
  Reads reads = make_reads({"ACGTACGTAA", "ACGTAC"}, p);
  reads.forward_keys = {{}, {{1, 0}}};
  Reference ref = make_reference({std::string(100, 'G')});
  ref.keys = make_table(256, {{1, 50, 0}});
  const std::vector<Batch> b = run_all(reads, ref, p, 4);
  ASSERT_EQ(b[0].slots.size(), 1u);
  EXPECT_EQ(b[0].slots[0].read_id, 1);
  EXPECT_EQ(b[0].reads[0], "ACGTAC####");
}

// Two reads: read 0 has candidates at 100, 200, 300; read 1 one at 50.
struct TwoReads {
  Parameters p = candidate_parameters(4, 15);
  Reads reads = make_reads({"ACGTACGT", "TTGGCCAA"}, p);
  Reference ref = make_reference({std::string(400, 'A')});
  TwoReads() {
    reads.forward_keys = {{{1, 0}}, {{2, 0}}};
    ref.keys = make_table(256, {{1, 100, 0}, {1, 200, 0}, {1, 300, 0}, {2, 50, 0}});
  }
};

TEST(PreFilter, ResumesInTheMiddleOfARead) {
  TwoReads t;
  const int capacity = 2;
  ReadCursor cursor = make_cursor(t.reads, capacity, t.p.corridor);
  std::vector<char> rb(8 * capacity), wb(23 * capacity);
  std::vector<BatchSlot> slots(capacity + 1);
  CandidateMap map;
  bool read_done = true;

  ASSERT_EQ(pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, t.ref, t.p, read_done), 2);
  EXPECT_FALSE(read_done);
  EXPECT_EQ(cursor.read_index, 0u);
  EXPECT_EQ(slots[0].pos, 100);
  EXPECT_EQ(slots[1].pos, 200);
  ASSERT_EQ(map.pending().size(), 1u);
  EXPECT_EQ(map.pending()[0].pos, 300);

  // The rest of read 0 comes from the map, not from its keys again.
  t.reads.forward_keys[0].clear();
  ASSERT_EQ(pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, t.ref, t.p, read_done), 2);
  EXPECT_FALSE(read_done);  // full again, on read 1's last candidate
  EXPECT_EQ(slots[0].read_id, 0);
  EXPECT_EQ(slots[0].pos, 300);
  EXPECT_EQ(std::string(rb.data(), 8), "ACGTACGT");
  EXPECT_EQ(slots[1].read_id, 1);
  EXPECT_EQ(slots[1].pos, 50);
  EXPECT_EQ(std::string(rb.data() + 8, 8), "TTGGCCAA");

  // Exactly full: the next call only finishes read 1 and blanks every read slot.
  ASSERT_EQ(pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, t.ref, t.p, read_done), 0);
  EXPECT_TRUE(read_done);
  EXPECT_EQ(cursor.read_index, 2u);
  EXPECT_EQ(std::string(rb.begin(), rb.end()), std::string(16, ' '));
}

TEST(PreFilter, CursorPointersAdvanceWithTheReadIndex) {
  TwoReads t;
  ReadCursor cursor = make_cursor(t.reads, 16, t.p.corridor);
  const ReadCursor start = cursor;
  std::vector<char> rb(8 * 16), wb(23 * 16);
  std::vector<BatchSlot> slots(17);
  CandidateMap map;
  bool read_done = true;
  EXPECT_EQ(pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, t.ref, t.p, read_done), 4);
  EXPECT_EQ(cursor.read_index, 2u);
  EXPECT_EQ(cursor.sequence, start.sequence + 2);
  EXPECT_EQ(cursor.hits, start.hits + 2);
  EXPECT_EQ(cursor.keys, start.keys + 2);
}

TEST(PreFilter, BlanksReadSlotsAfterTheLastReadOnly) {
  TwoReads t;
  const int capacity = 6;
  ReadCursor cursor = make_cursor(t.reads, capacity, t.p.corridor);
  std::vector<char> rb(8 * capacity, 'x'), wb(23 * capacity, 'x');
  std::vector<BatchSlot> slots(capacity + 1);
  CandidateMap map;
  bool read_done = true;
  ASSERT_EQ(pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, t.ref, t.p, read_done), 4);
  EXPECT_EQ(std::string(rb.data() + 4 * 8, 2 * 8), std::string(16, ' '));
  EXPECT_EQ(std::string(wb.data() + 4 * 23, 2 * 23), std::string(46, 'x'));  // left as they were
}

TEST(PreFilter, UsesTheReverseStrandWhenForwardIsCleared) {
  TwoReads t;
  t.reads.forward = false;
  t.reads.reverse_keys = {{{2, 0}}, {}};
  const std::vector<Batch> b = run_all(t.reads, t.ref, t.p, 8);
  ASSERT_EQ(b[0].slots.size(), 1u);
  EXPECT_EQ(b[0].slots[0].pos, 50);
  EXPECT_EQ(b[0].reads[0], t.reads.reverse_sequences[0]);
}

// Reads whose kept hits are perfect are searched on: their runner-up needs every candidate.
TEST(PreFilter, SearchesReadsWhoseKeptHitsArePerfect) {
  struct Case {
    std::int32_t best_hits, max_equal_hits;
    std::vector<float> scores;  // kept scores of read 0 (read length 8, match 2: perfect 16)
    bool placed;
  } cases[] = {
      {1, 1, {16.0f}, true}, {1, 1, {15.5f}, true}, {1, 2, {16.0f}, true},
      {3, 1, {16.0f, 16.0f, 16.0f}, true}, {3, 1, {16.0f, 16.0f, 10.0f}, true},
  };
  for (const Case& c : cases) {
    TwoReads t;
    t.p.best_hits = c.best_hits;
    t.p.max_equal_hits = c.max_equal_hits;
    t.reads.hits[0].matches.resize(c.scores.size());
    for (std::size_t i = 0; i < c.scores.size(); ++i) t.reads.hits[0].matches[i].score = c.scores[i];
    t.reads.hits[1].matches.resize(c.scores.size());
    const std::vector<BatchSlot> s = all_slots(run_all(t.reads, t.ref, t.p, 8));
    const auto read0 = std::count_if(s.begin(), s.end(), [](const BatchSlot& h) { return h.read_id == 0; });
    EXPECT_EQ(read0, c.placed ? 3 : 0) << c.best_hits << " " << c.max_equal_hits;
    EXPECT_EQ(s.back().read_id, 1);
  }
}

TEST(PreFilterBS, EmptyLookupGivesThePlainResult) {
  TwoReads t;
  const BisulfiteLookup empty(std::vector<std::vector<std::int32_t>>(256));
  EXPECT_EQ(run_all(t.reads, t.ref, t.p, 2, &empty), run_all(t.reads, t.ref, t.p, 2));
  const BisulfiteLookup none;
  EXPECT_EQ(run_all(t.reads, t.ref, t.p, 2, &none), run_all(t.reads, t.ref, t.p, 2));
}

TEST(PreFilterBS, RelatedKeysAddTheirOccurrencesAndCountEveryRoute) {
  TwoReads t;
  t.p.min_key_hits = 2;
  EXPECT_TRUE(all_slots(run_all(t.reads, t.ref, t.p, 8)).empty());
  // Key 1 lists itself: each of its occurrences arrives twice and reaches 2 key hits. Key 2
  // lists key 3, which occurs nowhere, so read 1 keeps a single hit.
  std::vector<std::vector<std::int32_t>> table(256);
  table[1] = {1};
  table[2] = {3};
  const BisulfiteLookup lookup(table);
  EXPECT_EQ(positions(run_all(t.reads, t.ref, t.p, 8, &lookup)), (std::vector<std::int32_t>{100, 200, 300}));
  // A related key with occurrences of its own joins the read's candidates.
  table[2] = {4};
  t.ref.keys = make_table(256, {{1, 100, 0}, {2, 50, 0}, {4, 52, 0}, {4, 90, 0}});
  t.p.min_key_hits = 1;
  const BisulfiteLookup with_four(table);
  const std::vector<BatchSlot> s = all_slots(run_all(t.reads, t.ref, t.p, 8, &with_four));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].read_id, 1);
  EXPECT_EQ(s[1].pos, 50);  // 50 and 52 merged
  EXPECT_EQ(s[2].pos, 90);
}

// The conversion rules are served by one converted list per read key; an explicit table listing
// the same related keys is looked up key by key. Both give the same batches.
TEST(PreFilterBS, ConvertedListsEqualKeyByKeyLookup) {
  std::mt19937 rng(17);
  Parameters p = candidate_parameters(7, 12);
  p.key_step = 2;
  p.min_key_hits = 2;
  const std::vector<std::string> scaffolds = {test::random_dna(rng, 20000), test::random_dna(rng, 7000)};
  Reference ref = make_reference(scaffolds, 1);
  ref.key_count = p.key_count;
  build_key_table(ref, p);
  device::WorkerPool pool(4);
  for (const bool ag : {false, true}) {
    std::vector<std::string> seqs;
    for (int r = 0; r < 600; ++r) {
      const std::string& s = scaffolds[rng() % 2];
      std::string read = s.substr(rng() % (s.size() - 60), 60);
      // Converted letters, as bisulfite reads of the pass carry them.
      for (char& c : read)
        if (c == (ag ? 'G' : 'C') && rng() % 4 != 0) c = ag ? 'A' : 'T';
      seqs.push_back(read);
    }
    Reads reads = make_reads(seqs, p);
    reads.map_keys(true, p);
    const BisulfiteLookup generated = parseLookup(p, ag);
    std::vector<std::vector<std::int32_t>> table(static_cast<std::size_t>(p.key_count));
    for (std::int32_t v = 0; v < p.key_count; ++v) table[static_cast<std::size_t>(v)] = generated.related(v);
    const BisulfiteLookup explicit_table(std::move(table));
    const std::vector<Batch> expected = run_all(reads, ref, p, 700, &explicit_table);
    ASSERT_GT(all_slots(expected).size(), 600u);
    EXPECT_EQ(run_all(reads, ref, p, 700, &generated), expected) << ag;
    EXPECT_EQ(run_all(reads, ref, p, 700, &generated, &pool), expected) << ag;
  }
}

// Random batches against the literal model, with small capacities so that many batches end
// inside a read, sequentially and with worker threads.
TEST(PreFilter, AgreesWithTheOrderedMapModel) {
  device::WorkerPool pool(4);
  for (unsigned seed = 1; seed <= 80; ++seed) {
    std::mt19937 rng(seed);
    Parameters p = candidate_parameters(3 + rng() % 3, 4 + rng() % 30);
    p.key_step = 1 + rng() % 3;
    p.min_key_hits = static_cast<std::int32_t>(rng() % 4);
    p.best_hits = 1 + static_cast<std::int32_t>(rng() % 2);
    p.max_equal_hits = static_cast<std::int32_t>(rng() % 3);
    std::vector<std::string> scaffolds;
    for (int s = 0; s < 1 + static_cast<int>(rng() % 3); ++s) {
      scaffolds.push_back(test::random_dna(rng, 50 + rng() % 400));
      // Short repeats give reads hundreds of occurrences per key.
      if (seed % 4 == 0) {
        const std::string unit = test::random_dna(rng, 1 + rng() % 3);
        for (std::size_t i = 0; i < scaffolds.back().size(); ++i)
          if (rng() % 20 != 0) scaffolds.back()[i] = unit[i % unit.size()];
      }
    }
    Reference ref = make_reference(scaffolds, static_cast<std::int32_t>(rng() % 3));
    ref.key_count = p.key_count;
    build_key_table(ref, p);
    std::vector<std::string> seqs;
    const int read_count = 1 + static_cast<int>(rng() % 40);
    for (int r = 0; r < read_count; ++r) {
      const std::string& s = scaffolds[rng() % scaffolds.size()];
      const std::size_t len = std::min<std::size_t>(s.size(), 8 + rng() % 30);
      std::string read = s.substr(rng() % (s.size() - len + 1), len);
      if (rng() % 2) read[rng() % len] = 'N';
      seqs.push_back(rng() % 5 == 0 ? test::random_dna(rng, len) : read);
    }
    Reads reads = make_reads(seqs, p);
    reads.forward = rng() % 2;
    reads.map_keys(reads.forward, p);
    // Some reads already hold a perfect hit.
    for (Matches& h : reads.hits)
      if (rng() % 4 == 0)
        for (Match& m : h.matches) m.score = static_cast<float>(h.length) * p.match_scores[0];
    const int capacity = 1 + static_cast<int>(rng() % 12);
    const BisulfiteLookup generated(p.key_length, rng() % 2);
    const BisulfiteLookup* lookup = seed % 3 == 0 ? &generated : nullptr;

    test::ModelPreFilter model{reads, ref, p, lookup, capacity, {}, 0};
    const std::vector<Batch> expected = model.run_all();
    EXPECT_EQ(run_all(reads, ref, p, capacity, lookup), expected) << "seed " << seed;
    EXPECT_EQ(run_all(reads, ref, p, capacity, lookup, &pool), expected) << "seed " << seed;
  }
}

// Enough reads for several expansion rounds on the worker threads, and enough slots for the
// copies to be shared out: every batch is byte for byte the sequential one.
TEST(PreFilter, WorkerThreadsChangeNoByte) {
  std::mt19937 rng(11);
  Parameters p = candidate_parameters(6, 12);
  p.min_key_hits = 2;
  std::vector<std::string> scaffolds = {test::random_dna(rng, 3000), test::random_dna(rng, 2000)};
  // A repeat gives reads many candidates.
  scaffolds[1].replace(500, 600, scaffolds[0].substr(100, 600));
  Reference ref = make_reference(scaffolds);
  ref.key_count = p.key_count;
  build_key_table(ref, p);
  std::vector<std::string> seqs;
  for (int r = 0; r < 40000; ++r) {
    const std::string& s = scaffolds[rng() % 2];
    seqs.push_back(s.substr(rng() % (s.size() - 40), 30 + rng() % 10));
  }
  Reads reads = make_reads(seqs, p);
  reads.map_keys(true, p);
  device::WorkerPool pool(6);
  for (const int capacity : {997, 30000}) {
    const std::vector<Batch> sequential = run_all(reads, ref, p, capacity);
    ASSERT_GT(sequential.size(), 1u);
    EXPECT_EQ(run_all(reads, ref, p, capacity, nullptr, &pool), sequential) << capacity;
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A read with four keys listed at the same five places (starts 100, 1100, .. 4100) and two rare keys
// that agree on start 700 only. Lists of more places than the bound are frequent: a read whose rare
// keys support fewer places than it has frequent lists takes its rarest frequent lists too (until
// they hold more than four times the bound, at least two), so that the copies they agree on are
// candidates beside the rare keys' one; a bound that no list exceeds changes nothing.
TEST(PreFilter, FrequentListsAreLeftOutUnlessTheReadNeedsThem) {
  Parameters p = candidate_parameters(4, 15);
  p.min_key_hits = 2;
  Reads reads = make_reads({std::string(30, 'A')}, p);
  reads.forward_keys = {{{1, 0}, {2, 4}, {3, 8}, {4, 12}, {5, 16}, {6, 20}}};
  Reference ref = make_reference({std::string(5000, 'A')});
  std::vector<test::Occurrence> occ;
  for (std::int32_t v = 1; v <= 4; ++v)
    for (std::int32_t copy = 0; copy < 5; ++copy) occ.emplace_back(v, 100 + 1000 * copy + 4 * (v - 1), 0);
  occ.emplace_back(5, 700 + 16, 0);
  occ.emplace_back(6, 700 + 20, 0);
  struct Case {
    std::uint32_t bound;
    std::vector<std::int32_t> placed;
  } cases[] = {
      {0, {100, 700, 1100, 2100, 3100, 4100}},  // no bound
      {5, {100, 700, 1100, 2100, 3100, 4100}},  // lists of five places are at the bound, not above
      {100, {100, 700, 1100, 2100, 3100, 4100}},
      {3, {100, 700, 1100, 2100, 3100, 4100}},  // rescued: two frequent lists (10 places) and the rare keys
  };
  for (const Case& c : cases) {
    ref.keys = make_table(256, occ);
    ref.keys.set_bound(c.bound);
    EXPECT_EQ(positions(run_all(reads, ref, p, 16)), c.placed) << "bound " << c.bound;
  }
  // One rare key alone makes no candidate: the two frequent lists are taken. Then three frequent
  // lists against four rare keys agreeing on 700: the rare keys are enough, no frequent list is read.
  reads.forward_keys = {{{1, 0}, {2, 4}, {5, 16}}};
  ref.keys = make_table(256, occ);
  ref.keys.set_bound(3);
  EXPECT_EQ(positions(run_all(reads, ref, p, 16)), (std::vector<std::int32_t>{100, 1100, 2100, 3100, 4100}));
  std::vector<test::Occurrence> many_rare = occ;
  for (std::int32_t v = 7; v <= 12; ++v) many_rare.emplace_back(v, 700 + 4 * v, 0);
  reads.forward_keys = {{{1, 0}, {2, 4}, {3, 8}, {7, 28}, {8, 32}, {9, 36}, {10, 40}}};
  ref.keys = make_table(256, many_rare);
  ref.keys.set_bound(3);
  EXPECT_EQ(positions(run_all(reads, ref, p, 16)), (std::vector<std::int32_t>{700}));
}

}  // namespace
}  // namespace tw
