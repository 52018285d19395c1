// Keys of read batches, padding, and the key table of a reference batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input.hpp"
#include "reader_harness.hpp"

namespace tw {
namespace {

using test::capture;

std::vector<std::pair<int, int>> pairs(const std::vector<HashKey>& keys) {
  std::vector<std::pair<int, int>> out;
  for (const HashKey& k : keys) out.emplace_back(k.value, k.offset);
  return out;
}

Reads batch_of(const std::vector<std::string>& sequences, std::int32_t best_hits = 2) {
  Reads r;
  for (const auto& s : sequences) store_read(r, sentinel_list(best_hits), "r", s);
  return r;
}

Parameters key_parameters(std::uint64_t k, std::uint64_t step) {
  Parameters p = test::reader_parameters();
  p.key_length = k;
  p.key_step = step;
  p.key_count = 1 << (2 * k);
  return p;
}

using Keys = std::vector<std::pair<int, int>>;

TEST(ReadKeys, KeyExamples) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::uint64_t k, step;
    std::vector<Keys> forward;
  };
  const Case cases[] = {
      {"k = 2: the final window is not used", {"ACGT"}, 2, 1, {{{4, 0}, {9, 1}}}},
      {"a window with N gives no key, the others keep their offsets", {"ACNGTA"}, 2, 1,
       {{{4, 0}, {14, 3}}}},
      {"every key_step characters", {"ACGTACGTA"}, 2, 3, {{{4, 0}, {3, 3}, {14, 6}}}},
      {"a shorter read is padded: windows in the padding give no key", {"ACGTAC", "ACG"}, 2, 1,
       {{{4, 0}, {9, 1}, {14, 2}, {3, 3}}, {{4, 0}, {9, 1}}}},
      {"k >= L: no keys", {"ACG", "AC"}, 3, 1, {{}, {}}},
  };
  for (const Case& c : cases) {
    Reads r = batch_of(c.reads);
    r.fit_size(true);
    const Parameters p = key_parameters(c.k, c.step);
    r.map_keys(true, p);
    ASSERT_EQ(r.forward_keys.size(), c.forward.size()) << c.what;
    for (std::size_t i = 0; i < c.forward.size(); ++i)
      EXPECT_EQ(pairs(r.forward_keys[i]), c.forward[i]) << c.what << " read " << i;
    r.map_keys(false, p);
    ASSERT_EQ(r.reverse_keys.size(), c.reads.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      EXPECT_EQ(pairs(r.reverse_keys[i]), pairs(hash_read(r.reverse_sequences[i], p))) << c.what;
  }
}

// The keys of every window by its own code, as the read-key rule defines them.
Keys keys_by_window(const std::string& text, std::uint64_t span, const Parameters& p) {
  Keys out;
  for (std::uint64_t q = 0; q + p.key_length < span && q + p.key_length <= text.size(); q += p.key_step) {
    const int v = key_code(std::string_view(text).substr(q, p.key_length));
    if (v >= 0 && v < p.key_count) out.emplace_back(v, static_cast<int>(q));
  }
  return out;
}

TEST(ReadKeys, EveryKeyLengthAndStepGiveTheKeysOfEachWindow) {
  // Reads of coded letters with runs of other characters (N, padding, lower case, line ends),
  // some shorter than the batch's longest read.
  std::uint32_t state = 7;
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  std::vector<std::string> reads;
  for (int i = 0; i < 40; ++i) {
    std::string r;
    const std::size_t n = 1 + next() % 90;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t x = next() % 40;
      r.push_back(x < 36 ? "ACGT"[x % 4] : "Na#\r"[x - 36]);
    }
    reads.push_back(r);
  }
  for (std::uint64_t k = 2; k <= 13; ++k) {
    for (std::uint64_t step = 1; step <= k + 1; ++step) {
      Parameters p = key_parameters(k, step);
      if (k == 5) p.key_count = 600;  // codes at or above key_count give no key
      Reads r = batch_of(reads);
      r.fit_size(true);
      r.map_keys(true, p);
      r.map_keys(false, p);
      for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(pairs(r.forward_keys[i]), keys_by_window(r.sequences[i], r.max_length, p))
            << "k " << k << " step " << step << " read " << i;
        EXPECT_EQ(pairs(r.reverse_keys[i]), keys_by_window(r.reverse_sequences[i], r.max_length, p))
            << "k " << k << " step " << step << " read " << i;
        EXPECT_EQ(pairs(hash_read(reads[i], p)), keys_by_window(reads[i], reads[i].size(), p))
            << "k " << k << " step " << step << " read " << i;
      }
    }
  }
}

// A read whose kept hits are perfect still gets keys: its runner-up needs every candidate.
TEST(ReadKeys, ReadsWithAPerfectWeakestHitGetKeysToo) {
  const Parameters base = key_parameters(2, 1);  // match score 2, best_hits 2
  struct Case {
    float weakest;
    std::int32_t max_equal_hits;
    bool keys;
  };
  // ACGTA has length 5: the perfect score is 10.
  const Case cases[] = {{10.0f, 1, true}, {9.5f, 1, true}, {10.0f, 2, true}, {11.0f, 1, true}};
  for (const Case& c : cases) {
    Reads r = batch_of({"ACGTA"});
    r.hits[0].matches[1].score = c.weakest;
    Parameters p = base;
    p.max_equal_hits = c.max_equal_hits;
    r.map_keys(true, p);
    EXPECT_EQ(!r.forward_keys[0].empty(), c.keys) << c.weakest << " " << c.max_equal_hits;
  }
  // A list without best_hits entries (a mate's) has no weakest hit yet.
  Reads mates = batch_of({"ACGTA"}, 0);
  mates.map_keys(true, base);
  EXPECT_FALSE(mates.forward_keys[0].empty());
}

TEST(Padding, FillsBothCopiesOrOnlyTheForwardOne) {
  Reads r = batch_of({"ACGTAC", "AC"});
  Reads only = r;
  const auto o = capture([&] { only.fit_size(false); });
  EXPECT_TRUE(o.lines.empty());
  EXPECT_EQ(only.sequences, (std::vector<std::string>{"ACGTAC", "AC####"}));
  EXPECT_EQ(only.reverse_sequences, (std::vector<std::string>{"GTACGT", "GT"}));
  r.fit_size(true);
  EXPECT_EQ(r.reverse_sequences, (std::vector<std::string>{"GTACGT", "GT####"}));

  Reads odd = batch_of({"ACGTAC", "AC"});
  odd.reverse_sequences[1] = "G";
  const auto said = capture([&] { odd.fit_size(true); });
  EXPECT_EQ(said.lines, std::vector<std::string>{"Error back and front are not the same!"});
  EXPECT_EQ(odd.reverse_sequences[1], "G####");  // padded by the forward copy's shortfall
  r.clear_keys();
  EXPECT_TRUE(r.forward_keys.empty() && r.reverse_keys.empty());
}

TEST(ReferenceKeys, TableOfABatchAndItsRelease) {
  Reference ref;
  ref.first_scaffold = 5;
  ref.key_count = 16;
  ref.sequences = {"ACGTA", "AC", "ACG", "GGNAC"};
  build_key_table(ref, key_parameters(2, 7));  // key_step does not apply to the reference
  ASSERT_EQ(ref.keys.key_count(), 16u);
  auto list = [&](int v) {
    std::vector<std::pair<int, int>> out;
    for (const KeyOccurrence& o : ref.keys[v]) out.emplace_back(o.position, o.scaffold);
    return out;
  };
  EXPECT_EQ(list(4), (Keys{{0, 5}, {0, 7}}));  // AC; "AC" itself (length k) gives none
  EXPECT_EQ(list(9), (Keys{{1, 5}}));          // CG: the final window of "ACG" is skipped
  EXPECT_EQ(list(14), (Keys{{2, 5}}));         // GT
  EXPECT_EQ(list(10), (Keys{{0, 8}}));         // GG; the windows with N give none
  EXPECT_EQ(ref.keys.positions(), 5u);
  EXPECT_EQ(ref.keys.entries.size(), 3u);  // AC's list (its count and two places); the rest in slots
  ref.clear_scaff_keys();
  EXPECT_TRUE(ref.keys.empty());
  EXPECT_EQ(ref.keys.memory_bytes(), 0u);
}

}  // namespace
}  // namespace tw
