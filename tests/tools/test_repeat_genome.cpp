// The repeat-rich genome generator: the same seed gives the same bytes, chromosomes have the asked
// sizes with N runs at both ends, and each kind of element takes about its share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "support/process.hpp"

namespace {

using tw::test::run_binary;
using tw::test::ScratchDir;
using tw::test::slurp;

// The two vectors run in parallel: names[i] is the header of seqs[i], so they must grow together.
struct Fasta {
  std::vector<std::string> names, seqs;
};

// The name is the whole header after '>', and sequence lines are joined, so line width doesn't
// affect the result. Text before the first header is dropped, and a header without bases gives an
// empty sequence.
Fasta parse(const std::string& text) {
  Fasta f;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '>') {
      f.names.push_back(line.substr(1));
      f.seqs.emplace_back();
    } else if (!f.seqs.empty()) {
      f.seqs.back() += line;
    }
  }
  return f;
}

TEST(RepeatGenome, SameSeedSameBytesOtherSeedOtherBytes) {
  ScratchDir dir;
  const auto a = dir.file("a.fa"), b = dir.file("b.fa"), c = dir.file("c.fa");
  // Each exit status is asserted before the comparison because slurp returns an empty string for a
  // file it cannot open, so two failed runs would otherwise compare equal.
  ASSERT_EQ(run_binary(TW_REPEAT_GENOME, {a, "300k", "--chromosomes", "3", "--seed", "5"}).status, 0);
  ASSERT_EQ(run_binary(TW_REPEAT_GENOME, {b, "300k", "--chromosomes", "3", "--seed", "5"}).status, 0);
  ASSERT_EQ(run_binary(TW_REPEAT_GENOME, {c, "300k", "--chromosomes", "3", "--seed", "6"}).status, 0);
  EXPECT_EQ(slurp(a), slurp(b));
  EXPECT_NE(slurp(a), slurp(c));
}

TEST(RepeatGenome, ChromosomesSharesAndMask) {
  ScratchDir dir;
  const auto fa = dir.file("g.fa"), bed = dir.file("g.bed");
  const auto r = run_binary(TW_REPEAT_GENOME, {fa, "8M", "--chromosomes", "4", "--seed", "2", "--bed", bed,
                                               "--soft-mask", "--line-width", "70"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Fasta g = parse(slurp(fa));
  ASSERT_EQ(g.names, (std::vector<std::string>{"chr1", "chr2", "chr3", "chr4"}));
  std::uint64_t total = 0;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < g.seqs.size(); ++i) {
    total += g.seqs[i].size();
    index[g.names[i]] = i;
    // Telomere-like N runs of 10 kb (at most 1 %) at both ends.
    const std::size_t tel = std::min<std::size_t>(10000, g.seqs[i].size() / 100);
    // Positions count from 0, so a first non-N at tel or later means at least tel leading Ns. With
    // 2,000,000 bases tel is 10,000, and the last non-N may be at most 1,989,999. A sequence of N
    // alone fails the second check, where npos is too large.
    EXPECT_GE(g.seqs[i].find_first_not_of('N'), tel);
    EXPECT_LT(g.seqs[i].find_last_not_of('N'), g.seqs[i].size() - tel);
    if (i > 0) {
      EXPECT_LT(g.seqs[i].size(), g.seqs[i - 1].size());
    }
  }
  EXPECT_EQ(total, 8000000u);
  // Shares per kind, from the element list; masked bases are exactly the listed repeats.
  std::map<std::string, double> share;
  std::vector<std::string> masked(g.seqs.size());
  for (std::size_t i = 0; i < g.seqs.size(); ++i) masked[i].assign(g.seqs[i].size(), 0);
  std::istringstream in(slurp(bed));
  // Reading the chromosome in the loop condition ends the loop cleanly after the last row. Each
  // row must have six whitespace-separated fields.
  for (std::string chrom, what, score, strand; in >> chrom;) {
    std::uint64_t start = 0, end = 0;
    in >> start >> end >> what >> score >> strand;
    ASSERT_TRUE(index.count(chrom)) << chrom;
    // The range is half-open, so end may equal the size. This must hold before the marking loop
    // below writes into masked.
    ASSERT_LE(end, g.seqs[index[chrom]].size());
    const std::string kind = what.substr(0, what.find(':'));
    // The divisor counts Ns too: a 400-base element adds 400 / 8,000,000 = 0.00005.
    share[kind] += static_cast<double>(end - start) / total;
    // The prefix test covers both segdup and segdup-inter.
    if (kind != "gap" && kind.rfind("segdup", 0) != 0)
      for (std::uint64_t p = start; p < end; ++p) masked[index[chrom]][p] = 1;
  }
  // Looking up an absent kind yields 0, so it fails a lower bound instead of throwing.
  const double interspersed = share["SINE"] + share["LINE"] + share["LTR/DNA"];
  EXPECT_GT(interspersed, 0.38);
  EXPECT_LT(interspersed, 0.52);
  EXPECT_GT(share["SINE"], 0.05);
  EXPECT_GT(share["LINE"], 0.12);
  EXPECT_GT(share["segdup"] + share["segdup-inter"], 0.02);
  EXPECT_GT(share["segdup-inter"], 0.0);  // later chromosomes copy from earlier ones
  EXPECT_GT(share["micro"] + share["mini"] + share["satellite"], 0.015);
  EXPECT_GT(share["gap"], 0.02);  // telomeres, centromeres and scattered gaps
  std::uint64_t mismatched = 0;
  for (std::size_t i = 0; i < g.seqs.size(); ++i)
    for (std::size_t p = 0; p < g.seqs[i].size(); ++p) {
      const char c = g.seqs[i][p];
      // N is upper case and would count as a mismatch wherever it falls inside a listed repeat.
      if (c == 'N') continue;
      // Segmental duplications copy their source's case, so lower case may lie outside the list.
      if (masked[i][p] && !std::islower(static_cast<unsigned char>(c))) ++mismatched;
    }
  EXPECT_EQ(mismatched, 0u);
}

TEST(RepeatGenome, RefusesBadArguments) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {dir.file("x.fa")},
      {dir.file("x.fa"), "0"},
      {dir.file("x.fa"), "12q"},
      {dir.file("x.fa"), "10k", "--gc", "1.5"},
      {dir.file("x.fa"), "10k", "--interspersed", "0.9", "--segdup", "0.1"},
      {dir.file("x.fa"), "10", "--chromosomes", "20"},
      {dir.file("x.fa"), "10k", "--bogus"},
      {dir.file("no/such/dir/x.fa"), "10k"},
  };
  for (const auto& args : cases) {
    const auto r = run_binary(TW_REPEAT_GENOME, args);
    EXPECT_NE(r.status, 0) << testing::PrintToString(args);
    // A binary that cannot be started also exits nonzero (127) but prints nothing, so this check
    // tells a refusal from a failed launch.
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
