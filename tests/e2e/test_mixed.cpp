// Mixed-mode mapping (mode 4) through the real binary: hits kept only where every scheme's local
// and global best agree, the "erased reads: " count, the key-hit warning, the one-best-hit rule,
// and independence of thread count and batch sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;

using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;

// Headers without a description: a read's name is its whole header line.
std::string fasta(const test::Records& records) { return test::fasta(records, 60, ""); }

char other_base(char c) { return c == 'A' ? 'C' : 'A'; }

// The four lines of one hit block.
std::string block(int seq_id, const std::string& name, bool forward, int pos, const std::string& scaffold,
                  int score, const char* strand, const std::string& ref_row, const std::string& read_row) {
  return test::hit_block(seq_id, 0, name, forward, pos, scaffold, score, 1, "1.000000", strand, 0, 0, ref_row,
                         read_row);
}

// Scheme 0 charges mismatches more than gaps; scheme 1 the other way round.
ParameterFile mixed_parameters(bool two_schemes) {
  ParameterFile p;
  p[1] = "8";                            // key_length
  p[2] = two_schemes ? "2,2" : "2";      // match
  p[3] = two_schemes ? "-6,-1" : "-6";   // mismatch
  p[4] = two_schemes ? "-3,-8" : "-3";   // gap_read
  p[5] = two_schemes ? "-3,-8" : "-3";   // gap_ref
  p[7] = "10";                           // corridor
  p[8] = "1";                            // best_hits
  p[9] = "60";                           // min_score
  p[12] = "2";                           // key_step
  p[13] = "4";                           // mode
  p[17] = "0.9";                         // min_identity
  p[18] = "2";                           // min_key_hits
  p[21] = "1";                           // one hit printed
  return p;
}

// chrA holds two places for each of two reads:
//  - `split` (40 random bases, then ten A): at 100 its first 40 bases followed by C, at 400 the
//    whole read with five spread mismatches. Under scheme 0 the local alignment prefers 100 (80
//    against 60), the global one 400 (at most 50 against 60).
//  - `gapped` (60 random bases): at 700 with one reference base inserted after base 30, at 1000
//    with mismatches at bases 20 and 40. Scheme 0 (mismatch -6, gap -3) scores 117 against 104 and
//    prefers 700; scheme 1 (mismatch -1, gap -8) scores 112 against 114 and prefers 1000.
// chrB gives an exact read and a reverse-complemented one, on which everything agrees.
class Mixed : public testing::Test {
 protected:
  void SetUp() override {
    chr_a = random_sequence(1200, 11);
    chr_b = random_sequence(400, 12);
    split = random_sequence(40, 21) + std::string(10, 'A');
    chr_a.replace(100, 60, split.substr(0, 40) + std::string(20, 'C'));
    std::string spread = split;
    for (std::size_t i = 5; i < 50; i += 10) spread[i] = spread[i] == 'A' ? 'G' : other_base(spread[i]);
    chr_a.replace(400, 50, spread);

    gapped = random_sequence(60, 31);
    // A base unlike both neighbours, so the gap has one place.
    char inserted = 'A';
    for (const char c : {'A', 'C', 'G', 'T'}) {
      if (c != gapped[29] && c != gapped[30]) {
        inserted = c;
        break;
      }
    }
    gapped_ref = gapped.substr(0, 30) + inserted + gapped.substr(30);
    chr_a.replace(700, 61, gapped_ref);
    std::string two = gapped;
    two[20] = other_base(two[20]);
    two[40] = other_base(two[40]);
    chr_a.replace(1000, 60, two);

    exact = chr_b.substr(50, 50);
    reverse = revcomp(chr_b.substr(200, 50));
    ref = dir.write("ref.fa", fasta({{"chrA", chr_a}, {"chrB", chr_b}}));
    reads_text = fasta({{"exact", exact}, {"rev", reverse}, {"split", split}, {"gapped", gapped}});
  }
  test::RunResult map(const ParameterFile& p, const std::string& text, std::vector<std::string> extra = {}) {
    const std::string params = dir.write("p.txt", p.text());
    const std::string reads = dir.write("reads.fa", text);
    for (const auto& a : {params, ref, reads, dir.file("out.txt")}) extra.push_back(a);
    return run_binary(TW_BINARY, extra);
  }
  std::string output() const { return test::slurp(dir.file("out.txt")); }
  std::string exact_block() const {
    return block(0, "exact", true, 50, "chrB", 100, "++", chr_b.substr(50, 50), exact);
  }
  std::string reverse_block() const {
    return block(1, "rev", false, 200, "chrB", 100, "+-", chr_b.substr(200, 50), chr_b.substr(200, 50));
  }

  ScratchDir dir;
  std::string chr_a, chr_b, split, gapped, gapped_ref, exact, reverse, ref, reads_text;
};

TEST_F(Mixed, OneSchemeErasesAReadWhoseLocalAndGlobalBestDiffer) {
  const auto r = map(mixed_parameters(false), reads_text);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Mixed alignment is chosen\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nerased reads: 1\n\tCalc Output\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\taligned: 3 out of: 4\n"), std::string::npos) << r.out;
  // The gapped read agrees under scheme 0 alone: traced globally with its one gap at 730.
  const std::string gapped_block = block(3, "gapped", true, 700, "chrA", 117, "++", gapped_ref,
                                         gapped.substr(0, 30) + "-" + gapped.substr(30));
  EXPECT_EQ(output(), exact_block() + reverse_block() + gapped_block);
  // An erased read has no hit left to report.
  EXPECT_EQ(output().find("split"), std::string::npos);
}

TEST_F(Mixed, TwoSchemesEraseAReadWhoseSecondSchemePrefersAnotherPlace) {
  const auto r = map(mixed_parameters(true), reads_text);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nerased reads: 2\n\tCalc Output\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\taligned: 2 out of: 4\n"), std::string::npos) << r.out;
  EXPECT_EQ(output(), exact_block() + reverse_block());
}

TEST_F(Mixed, ReadsOnWhichAllAgreeAreNotCounted) {
  const auto r = map(mixed_parameters(true), fasta({{"exact", exact}, {"rev", reverse}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nerased reads: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(output(), exact_block() + reverse_block());
}

TEST_F(Mixed, NoKeyHitThresholdWarnsAtEveryStageCall) {
  ParameterFile p = mixed_parameters(true);
  ASSERT_EQ(map(p, reads_text).status, 0);
  const std::string with_threshold = output();
  p[18] = "0";
  const auto r = map(p, reads_text);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = r.out.find(what); at != std::string::npos; at = r.out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("DO NOT USE JET!!\n\t\t\t"), 2u) << r.out;  // forward and reverse, one batch
  EXPECT_EQ(count(" where calculated\n"), 2u) << r.out;
  EXPECT_EQ(output(), with_threshold);
}

TEST_F(Mixed, MoreThanOneHitSlotIsRefused) {
  ParameterFile p = mixed_parameters(true);
  p[8] = "2";
  const auto r = map(p, reads_text);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // Refused with the settings, before any reference batch is read.
  EXPECT_NE(r.out.find("Refused setting best_hits: 2 (mode 4 keeps one hit per read: must be 1)\n"
                       "curr not available \n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Scaffolds: #"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Calc Output"), std::string::npos) << r.out;
}

TEST_F(Mixed, ThreadsAndBatchSizesChangeNothing) {
  std::vector<std::pair<std::string, std::string>> reads;
  for (int i = 0; i < 300; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    std::string s = src.substr(static_cast<std::size_t>(i * 37) % (src.size() - 60), 60);
    if (i % 3 == 0) s[static_cast<std::size_t>(i * 7) % 60] = 'N';
    if (i % 4 == 0) s[static_cast<std::size_t>(i * 11) % 60] = other_base(s[static_cast<std::size_t>(i * 11) % 60]);
    std::string name = "r";
    name += std::to_string(i);
    reads.emplace_back(name, i % 5 == 0 ? revcomp(s) : s);
  }
  const std::string text = fasta(reads);
  ParameterFile p = mixed_parameters(true);
  const auto one = map(p, text, {"-t", "1"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const std::string expect = output();
  EXPECT_GT(std::count(expect.begin(), expect.end(), '\n'), 4 * 200);
  const auto many = map(p, text, {"-t", "6"});
  ASSERT_EQ(many.status, 0);
  EXPECT_EQ(output(), expect);
  EXPECT_EQ(many.out, one.out);
  p[11] = "45";   // reads_per_batch
  p[10] = "450";  // scaffold_batch_size: chrA is cut
  ASSERT_EQ(map(p, text, {"-t", "3"}).status, 0);
  EXPECT_EQ(output(), expect);
}

}  // namespace
}  // namespace tw
