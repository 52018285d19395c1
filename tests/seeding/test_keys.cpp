// Key code, keys of one sequence, and the reference key table against a per-window reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "device/worker_pool.hpp"
#include "seeding/seeding.hpp"

namespace tw {
namespace {

TEST(KeyCode, FirstLetterIsLeastSignificant) {
  const std::pair<std::string, int> cases[] = {
      {"", 0},     {"A", 0},     {"T", 3},     {"AC", 4},     {"CG", 9},
      {"AAAA", 0}, {"TTTT", 255}, {"GT", 14},  {"ACGN", -1},  {"AC#", -1},
      {"acgt", -1}, {"TTTTTTTTTTTTT", 67108863}, {"CAAAAAAAAAAAA", 1},
      {"AAAAAAAAAAAAC", 1 << 24},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(FatsHash2(text), code) << text;
    EXPECT_EQ(FatsHash(text), code) << text;
  }
}

Parameters key_parameters(std::uint64_t k, std::uint64_t step) {
  Parameters p;
  p.key_length = k;
  p.key_step = step;
  p.key_count = 1 << (2 * k);
  return p;
}

TEST(HashRead, KeysOfOneSequence) {
  struct Case {
    std::string text;
    std::uint64_t k, step;
    std::vector<std::pair<int, int>> keys;
  };
  const Case cases[] = {
      {"ACGT", 2, 1, {{4, 0}, {9, 1}}},
      {"ACNGTA", 2, 1, {{4, 0}, {14, 3}}},
      {"ACGTACGTA", 2, 3, {{4, 0}, {3, 3}, {14, 6}}},
      {"ACG", 3, 1, {}},
      {"AC", 3, 1, {}},
      {"ACGT#", 2, 2, {{4, 0}, {14, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const HashKey& k : hash_read(c.text, key_parameters(c.k, c.step)))
      got.emplace_back(k.value, k.offset);
    EXPECT_EQ(got, c.keys) << c.text << " k=" << c.k;
  }
}

std::string random_text(std::size_t n, std::mt19937& rng) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGTACGTACGTN#a"[rng() % 15];
  return s;
}

// Keys of long texts with every byte value among the letters, for every key length and step, against
// key_code of each window: letters are coded several at a time and windows cross word edges.
TEST(ReadKeys, LongTextsWithEveryByteGiveTheKeysOfEachWindow) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::string text(1 + rng() % 700, 'A');
    for (char& c : text) {
      const unsigned x = rng() % 64;
      // Mostly letters; also every other byte, among them lower case and bytes that share the
      // letters' low bits (0xC1, 0x01, ...).
      c = x < 56 ? "ACGT"[x % 4] : static_cast<char>(rng() % 256);
    }
    const std::uint64_t span = rng() % 2 ? text.size() : 1 + rng() % (text.size() + 20);
    for (std::uint64_t k = 2; k <= 13; ++k) {
      for (std::uint64_t step = 1; step <= k + 1; ++step) {
        Parameters p = key_parameters(k, step);
        if (k == 6) p.key_count = 1000;  // codes at or above key_count give no key
        std::vector<std::pair<int, int>> want;
        for (std::uint64_t q = 0; q + k < span && q + k <= text.size(); q += step) {
          const int v = key_code(std::string_view(text).substr(q, k));
          if (v >= 0 && v < p.key_count) want.emplace_back(v, static_cast<int>(q));
        }
        std::vector<HashKey> keys;
        append_read_keys(keys, text, span, p);
        std::vector<std::pair<int, int>> got;
        for (const HashKey& h : keys) got.emplace_back(h.value, h.offset);
        ASSERT_EQ(got, want) << "round " << round << " k " << k << " step " << step << " span " << span;
      }
    }
  }
}

// The table as lists built one window at a time with key_code.
std::vector<std::vector<std::pair<int, int>>> naive_table(const std::vector<std::string>& seqs,
                                                          int first, std::uint64_t k,
                                                          std::int64_t key_count) {
  std::vector<std::vector<std::pair<int, int>>> lists(key_count);
  for (std::size_t j = 0; j < seqs.size(); ++j) {
    const std::string& s = seqs[j];
    if (s.size() <= k) continue;
    for (std::size_t p = 0; p + k < s.size(); ++p) {
      const int v = key_code(std::string_view(s).substr(p, k));
      if (v >= 0 && v < key_count) lists[v].emplace_back(static_cast<int>(p), first + static_cast<int>(j));
    }
  }
  return lists;
}

void expect_table_matches(const KeyTable& table,
                          const std::vector<std::vector<std::pair<int, int>>>& expected) {
  ASSERT_EQ(table.key_count(), expected.size());
  std::size_t total = 0;
  for (std::size_t v = 0; v < expected.size(); ++v) {
    std::vector<std::pair<int, int>> got;
    for (const KeyOccurrence& o : table[v]) got.emplace_back(o.position, o.scaffold);
    ASSERT_EQ(got, expected[v]) << "key " << v;
    ASSERT_EQ(table.occurrences(static_cast<std::uint32_t>(v)), got.size()) << "key " << v;
    total += got.size();
  }
  EXPECT_EQ(table.positions(), total);
}

TEST(KeyTable, MatchesPerWindowCodesInInsertionOrder) {
  std::mt19937 rng(7);
  KeyTable table;  // reused across builds, as the driver does per reference batch
  // Several threads cut the batch into chunks of at least 65,536 positions: the long sequences
  // span chunk boundaries, and every thread count must give the same lists in the same order.
  for (const unsigned threads : {1u, 4u, 13u}) {
    device::WorkerPool pool(threads);
    for (const std::uint64_t k : {0u, 1u, 2u, 3u, 5u, 8u}) {
      std::vector<std::string> seqs;
      for (const std::size_t n : {0u, 1u, 3u, 9u, 40u, 700u, 2000u, 70000u, 0u, 150001u})
        seqs.push_back(random_text(n, rng));
      seqs.push_back(std::string(k, 'A'));      // length k: no entry
      seqs.push_back(std::string(k + 1, 'C'));  // length k + 1: one entry, at 0
      const std::int64_t key_count = std::int64_t{1} << (2 * k);
      ASSERT_TRUE(build_key_table(table, seqs, 3, k, key_count, &pool));
      expect_table_matches(table, naive_table(seqs, 3, k, key_count));
    }
  }
}

// A batch with few positions for its key count gets the compact layout, whose cost follows the
// batch: the same lists, whichever layout a reused table had before.
TEST(KeyTable, SmallBatchesGetCompactListsEqualToTheDenseOnes) {
  std::mt19937 rng(11);
  KeyTable table;
  struct Case {
    std::uint64_t k;
    std::vector<std::size_t> lengths;
    bool compact;
  };
  const std::vector<Case> cases{
      {7, {300, 0, 5, 200}, true},      // 16,384 keys, about 500 positions
      {7, {5000, 3000}, false},          // too many positions: dense
      {6, {40, 41, 7, 90}, true},
      {9, {1, 2, 3, 15000}, true},       // 262,144 keys; one long sequence among short ones
      {8, {70000, 80000}, false},
      {5, {20, 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k));
    std::vector<std::string> seqs;
    for (const std::size_t n : c.lengths) seqs.push_back(random_text(n, rng));
    seqs.push_back(std::string(c.k + 3, 'G'));  // one key three times
    const std::int64_t key_count = std::int64_t{1} << (2 * c.k);
    ASSERT_TRUE(build_key_table(table, seqs, 2, c.k, key_count));
    EXPECT_EQ(table.compact(), c.compact);
    expect_table_matches(table, naive_table(seqs, 2, c.k, key_count));
    const KeyTableView view = table.view();
    std::size_t listed = 0;
    for (std::size_t i = 0; i < view.list_count(); ++i) {
      const std::uint32_t n = KeyTableView::slot_count_of(view.list_slot(i), view.entries.data());
      EXPECT_EQ(n, table[view.list_value(i)].size());
      listed += n;
    }
    EXPECT_EQ(listed, table.positions());
    if (c.compact) {
      EXPECT_LT(view.slots.size(), static_cast<std::size_t>(key_count) / 4);
    }
  }
}

TEST(KeyTable, KeysNotBelowKeyCountAreLeftOut) {
  const std::vector<std::string> seqs = {"ACGTTGCAAC", "TTTTT"};
  KeyTable table;
  ASSERT_TRUE(build_key_table(table, seqs, 0, 2, 5));
  expect_table_matches(table, naive_table(seqs, 0, 2, 5));
}

TEST(KeyTable, Key13Works) {
  const std::vector<std::string> seqs = {std::string(14, 'T'), std::string(1, 'A').append(13, 'C')};
  KeyTable table;
  ASSERT_TRUE(build_key_table(table, seqs, 0, 13, 67108864));
  ASSERT_EQ(table.key_count(), 67108864u);
  ASSERT_EQ(table[67108863].size(), 1u);
  EXPECT_EQ(table[67108863][0].scaffold, 0);
  const int acc = key_code("ACCCCCCCCCCCC");
  ASSERT_EQ(table[acc].size(), 1u);
  EXPECT_EQ(table[acc][0].scaffold, 1);
  EXPECT_EQ(table.positions(), 2u);
  EXPECT_EQ(table.entries.size(), 0u);  // two keys that occur once: both in their slots
  // At most one 32-bit slot per key (plus two) and 8 bytes per place.
  EXPECT_LE(table.memory_bytes(), (67108864u + 2) * 4 + 2 * 8 + 64);
  table.clear();
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

namespace {

// The arrays of a table copied out, as a file would hold them, and a view over the copies.
struct CopiedArrays {
  std::vector<std::uint32_t> slots, entries, values, index, starts, blocks;
  KeyTableView view;
  explicit CopiedArrays(const KeyTableView& v)
      : slots(v.slots.begin(), v.slots.end()), entries(v.entries.begin(), v.entries.end()),
        values(v.values.begin(), v.values.end()), index(v.index.begin(), v.index.end()),
        starts(v.sequence_starts.begin(), v.sequence_starts.end()),
        blocks(v.block_sequences.begin(), v.block_sequences.end()) {
    view = v;
    view.slots = slots;
    view.entries = entries;
    view.values = values;
    view.index = index;
    view.sequence_starts = starts;
    view.block_sequences = blocks;
  }
};

}  // namespace

// Keys that occur once live in their slot, the others in a counted list, keys that do not occur
// in no list; a view over copies of the arrays gives the same places as the table it came from.
TEST(KeyTable, LayoutRoundTripsThroughPlainArrays) {
  std::mt19937 rng(5);
  struct Case {
    std::uint64_t k;
    std::vector<std::size_t> lengths;
  };
  // Dense and compact; scaffolds longer than a block of the sequence directory and empty ones.
  for (const Case& c : {Case{4, {40, 0, 30, 3}}, Case{8, {5000, 0, 9000, 3}}, Case{10, {6000, 0, 5000}}}) {
    SCOPED_TRACE("k " + std::to_string(c.k));
    std::vector<std::string> seqs;
    for (const std::size_t n : c.lengths) seqs.push_back(random_text(n, rng));
    seqs.push_back(std::string(c.k + 5, 'G'));  // one key at five places
    const std::int64_t key_count = std::int64_t{1} << (2 * c.k);
    KeyTable table;
    ASSERT_TRUE(build_key_table(table, seqs, 4, c.k, key_count));
    const auto expected = naive_table(seqs, 4, c.k, key_count);
    const KeyTableView v = table.view();
    std::size_t singles = 0, lists = 0, empty = 0;
    for (std::uint32_t value = 0; value < key_count; ++value) {
      const std::uint32_t slot = v.slot(value);
      const std::size_t n = expected[value].size();
      if (n == 0) {
        EXPECT_EQ(slot, kEmptySlot);
        ++empty;
      } else if (n == 1) {
        ASSERT_NE(slot, kEmptySlot);
        ASSERT_TRUE(slot & kInlineSlot) << value;
        const std::uint32_t j = static_cast<std::uint32_t>(expected[value][0].second - 4);
        EXPECT_EQ(slot & ~kInlineSlot, v.sequence_starts[j] + static_cast<std::uint32_t>(expected[value][0].first));
        ++singles;
      } else {
        ASSERT_FALSE(slot & kInlineSlot) << value;
        EXPECT_EQ(v.entries[slot], n);
        ++lists;
      }
    }
    EXPECT_GT(singles, 0u);
    EXPECT_GT(lists, 0u);
    EXPECT_GT(empty, 0u);
    // Every list costs its count and its places: single places cost nothing beyond the slot.
    EXPECT_EQ(v.entries.size(), table.positions() - singles + lists);

    CopiedArrays copy(v);
    KeyTable mapped;
    mapped.adopt(copy.view, nullptr);
    EXPECT_EQ(mapped.compact(), table.compact());
    EXPECT_EQ(mapped.positions(), table.positions());
    expect_table_matches(mapped, expected);
  }
}

// A single place beyond what a slot holds goes into a list of one; the sequence directory finds
// the sequence of places in a batch of more than 2^31 positions.
TEST(KeyTable, SinglePlacesBeyondTheSlotRangeGetAListOfOne) {
  const std::vector<std::uint64_t> lengths = {kMaxInlinePosition + 10ull, 100, 0, 5};
  const std::uint32_t second = kMaxInlinePosition + 10u;
  std::vector<std::vector<std::uint32_t>> lists(16);
  lists[1] = {7};                         // inline
  lists[2] = {second + 3};                // one place past the slot range
  lists[3] = {5, second + 99, second + 100};  // a list across sequences
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "dense");
    KeyTable table;
    ASSERT_TRUE(assemble_key_table(table, 16, lists, lengths, 2, compact));
    const KeyTableView v = table.view();
    EXPECT_TRUE(v.slot(1) & kInlineSlot);
    ASSERT_FALSE(v.slot(2) & kInlineSlot);
    EXPECT_EQ(v.entries[v.slot(2)], 1u);
    EXPECT_EQ(v.slot(0), kEmptySlot);
    EXPECT_EQ(table[2], (std::vector<KeyOccurrence>{{3, 3}}));
    EXPECT_EQ(table[3], (std::vector<KeyOccurrence>{{5, 2}, {99, 3}, {0, 5}}));
    EXPECT_EQ(table.occurrences(3), 3u);
  }
}

// The derived bound leaves at most the share of the occurring keys above it (keys with equal
// counts together), never below the floor; an explicit count is the bound; no setting, none.
TEST(KeyTable, OccurrenceBoundFromTheKeyCounts) {
  // Key v occurs counts[v] times (in one sequence, in key order).
  const std::vector<std::uint32_t> counts = {0, 1, 600, 800, 800, 2000, 70000, 3, 520, 0, 9, 1000};
  std::vector<std::vector<std::uint32_t>> lists(counts.size());
  std::uint32_t at = 0;
  for (std::size_t v = 0; v < counts.size(); ++v)
    for (std::uint32_t i = 0; i < counts[v]; ++i) lists[v].push_back(at++);
  KeyTable table;
  const std::vector<std::uint64_t> lengths = {at};
  ASSERT_TRUE(assemble_key_table(table, static_cast<std::uint32_t>(counts.size()), lists, lengths, 0, false));
  // 10 keys occur.
  struct Case {
    std::uint32_t max_occurrences;
    double share;
    std::uint32_t bound;
  } cases[] = {
      {0, 0.0, 0},           // no bound
      {700, 0.5, 700},       // the count, whatever the share
      {0, 0.1, 2000},        // one key (70000) above
      {0, 0.2, 1000},        // two above
      {0, 0.3, 800},         // three above
      {0, 0.4, 800},         // four would split the 800s: still three
      {0, 0.5, 600},         // the 800s are frequent together
      {0, 0.6, 520},
      {0, 0.7, kMinDerivedBound},  // never below the floor
      {0, 0.01, 70000},      // none above
  };
  for (const Case& c : cases) {
    Parameters p;
    p.max_key_occurrences = c.max_occurrences;
    p.frequent_key_share = c.share;
    EXPECT_EQ(resolve_occurrence_bound(table.view(), p), c.bound) << c.max_occurrences << " " << c.share;
  }
}

}  // namespace
}  // namespace tw
