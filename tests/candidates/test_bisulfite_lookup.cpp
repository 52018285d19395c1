// The bisulfite lookup: related keys under the T/C and A/G rules, checked against a brute force
// over key texts, the table size 5^k - 4^k, k = 13, and explicit tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "candidates/bisulfite_lookup.hpp"
#include "seeding/seeding.hpp"

namespace tw {
namespace {

// Checks the related keys that BisulfiteLookup returns against conversions worked out on plain
// letter strings. text_of turns a code into letters, the first letter in the lowest two bits, and
// related_texts uses it to build sets that compare without regard to order. A set hides repeats,
// so the tests that must rule them out compare list sizes as well. Lookups are built either from a
// key length and a pass flag or from an explicit table.
std::string text_of(std::int32_t code, std::size_t k) {
  static const char kLetters[] = "ACGT";
  std::string s;
  for (std::size_t i = 0; i < k; ++i) s += kLetters[(code >> (2 * i)) & 3];
  return s;
}

std::set<std::string> related_texts(const BisulfiteLookup& lookup, const std::string& key) {
  std::set<std::string> out;
  for (const std::int32_t v : lookup.related(key_code(key))) out.insert(text_of(v, key.size()));
  return out;
}

// A key is not related to itself, so CG, with no T, expects an empty set, while TT expects 2^2 - 1
// = 3 keys.
TEST(BisulfiteLookup, ListsEveryNonEmptyConversionOfTheKey) {
  struct Case {
    std::string key;
    bool ag_pass;
    std::set<std::string> related;
  } cases[] = {
      {"TT", false, {"CT", "TC", "CC"}},
      {"TA", false, {"CA"}},
      {"CG", false, {}},
      {"AA", true, {"GA", "AG", "GG"}},
      {"TA", true, {"TG"}},
      {"CT", true, {}},
      {"ATGT", false, {"ACGT", "ATGC", "ACGC"}},
      {"ATGA", true, {"GTGA", "ATGG", "GTGG"}},
  };
  for (const Case& c : cases) {
    const BisulfiteLookup lookup(c.key.size(), c.ag_pass);
    EXPECT_EQ(related_texts(lookup, c.key), c.related) << c.key << " " << c.ag_pass;
  }
}

// Every key of k = 4 against the conversions computed on its text.
TEST(BisulfiteLookup, AgreesWithTextConversionForEveryKey) {
  const std::size_t k = 4;
  for (const bool ag : {false, true}) {
    const BisulfiteLookup lookup(k, ag);
    const char from = ag ? 'A' : 'T';
    const char to = ag ? 'G' : 'C';
    std::uint64_t total = 0;
    for (std::int32_t code = 0; code < 256; ++code) {
      const std::string key = text_of(code, k);
      std::set<std::string> expected;
      // Each set bit converts one position. Subset 0 is skipped because it would give the key
      // itself.
      for (unsigned subset = 1; subset < (1u << k); ++subset) {
        std::string t = key;
        bool all = true;
        for (std::size_t i = 0; i < k; ++i)
          if (subset >> i & 1) {
            // One wrong letter rejects the whole subset: for key TAAA, subset 3 also touches an A
            // and adds nothing.
            if (t[i] != from) all = false;
            t[i] = to;
          }
        if (all) expected.insert(t);
      }
      const std::vector<std::int32_t> listed = lookup.related(code);
      EXPECT_EQ(related_texts(lookup, key), expected) << key;
      EXPECT_EQ(listed.size(), expected.size()) << key;  // no key listed twice
      total += listed.size();
    }
    // A key with m convertible letters has 2^m - 1 related keys. Summed over all keys, 2^m gives
    // (2 + 3)^4 = 625, and the -1 is taken 256 times, leaving 369.
    EXPECT_EQ(total, 625u - 256u);  // 5^k - 4^k
  }
}

TEST(BisulfiteLookup, ServesThirteenLetterKeysWithoutATable) {
  const BisulfiteLookup lookup(13, false);
  EXPECT_TRUE(lookup.generated());
  // Thirteen letters of code 3 fill 26 bits, so every position is T and 2^13 - 1 = 8191
  // conversions are due.
  const std::int32_t all_t = (1 << 26) - 1;
  const std::vector<std::int32_t> listed = lookup.related(all_t);
  EXPECT_EQ(listed.size(), 8191u);
  EXPECT_EQ(std::set<std::int32_t>(listed.begin(), listed.end()).size(), 8191u);
  EXPECT_TRUE(std::all_of(listed.begin(), listed.end(), [](std::int32_t v) { return v >= 0 && v < (1 << 26); }));
  EXPECT_NE(std::find(listed.begin(), listed.end(), 0x1555555), listed.end());  // all C
  EXPECT_TRUE(lookup.related(0).empty());             // all A under the T/C rule
  EXPECT_EQ(BisulfiteLookup(13, true).related(0).size(), 8191u);
  EXPECT_TRUE(lookup.related(1 << 26).empty());       // not a key
  EXPECT_TRUE(lookup.related(-1).empty());
}

TEST(BisulfiteLookup, ParseLookupFollowsThePassFlag) {
  Parameters p;
  p.key_length = 3;
  EXPECT_EQ(related_texts(parseLookup(p, false), "TAT"), (std::set<std::string>{"CAT", "TAC", "CAC"}));
  EXPECT_EQ(related_texts(parseLookup(p, true), "TAT"), (std::set<std::string>{"TGT"}));
}

TEST(BisulfiteLookup, ExplicitAndEmptyTables) {
  // Rows are returned as given, even where key 1 lists itself. Key 7 lies past the three rows and
  // gives an empty list.
  const BisulfiteLookup table({{}, {1, 3}, {2}});
  EXPECT_FALSE(table.generated());
  EXPECT_EQ(table.related(1), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(table.related(2), (std::vector<std::int32_t>{2}));
  EXPECT_TRUE(table.related(0).empty());
  EXPECT_TRUE(table.related(7).empty());
  EXPECT_TRUE(BisulfiteLookup().related(15).empty());
  EXPECT_TRUE(BisulfiteLookup(0, false).related(0).empty());
}

}  // namespace
}  // namespace tw
