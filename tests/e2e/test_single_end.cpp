// Single-end mapping through the real binary: exact hit blocks for crafted reads on a small
// reference, the side files, batches, passes, cut scaffolds and thread-count independence.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;
using test::fasta;
using test::fastq;
using test::hit_block;

using test::local_parameters;
using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;


class SingleEnd : public testing::Test {
 protected:
  void SetUp() override {
    chr_a = random_sequence(600, 1);
    chr_b = random_sequence(400, 2);
    ref = dir.write("ref.fa", fasta({{"chrA", chr_a}, {"chrB", chr_b}}));
  }
  test::RunResult map(const ParameterFile& p, const std::string& reads_text,
                      std::vector<std::string> extra_args = {}) {
    const std::string params = dir.write("p.txt", p.text());
    const std::string reads = dir.write("reads.fq", reads_text);
    std::vector<std::string> args = extra_args;
    for (const auto& a : {params, ref, reads, dir.file("out.txt")}) args.push_back(a);
    return run_binary(TW_BINARY, args);
  }
  std::string output() const { return test::slurp(dir.file("out.txt")); }
  std::string not_mapped() const { return test::slurp(dir.file("out.txt_notmapped.fa")); }

  ScratchDir dir;
  std::string chr_a, chr_b, ref;
};

TEST_F(SingleEnd, HitBlocksForExactMismatchGapAndReverseReads) {
  const std::string exact = chr_a.substr(100, 50);
  std::string mism = chr_b.substr(200, 50);
  mism[20] = mism[20] == 'A' ? 'C' : 'A';
  mism[30] = mism[30] == 'G' ? 'T' : 'G';
  // Delete one base of chrA at 325 whose neighbours differ from it, so the gap has one place.
  std::size_t del = 325;
  while (chr_a[del] == chr_a[del - 1] || chr_a[del] == chr_a[del + 1]) ++del;
  const std::string gapped = chr_a.substr(del - 25, 25) + chr_a.substr(del + 1, 25);
  const std::string reverse = revcomp(chr_b.substr(50, 50));

  const auto r = map(local_parameters(),
                     fastq({{"exact", exact}, {"mism", mism}, {"gapped", gapped}, {"rev", reverse}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string mism_ref = chr_b.substr(200, 50);
  std::string gap_read_row = chr_a.substr(del - 25, 25) + "-" + chr_a.substr(del + 1, 25);
  const std::string expect =
      hit_block(0, 0, "exact", true, 100, "chrA", 100, 1, "1.000000", "++", 0, 0, exact, exact) +
      hit_block(1, 0, "mism", true, 200, "chrB", 90, 1, "0.960000", "++", 0, 0, mism_ref, mism) +
      hit_block(2, 0, "gapped", true, static_cast<int>(del) - 25, "chrA", 95, 1, "1.000000", "++", 0, 0,
            chr_a.substr(del - 25, 51), gap_read_row) +
      hit_block(3, 0, "rev", false, 50, "chrB", 100, 1, "1.000000", "+-", 0, 0, chr_b.substr(50, 50),
            chr_b.substr(50, 50));
  EXPECT_EQ(output(), expect);
  EXPECT_EQ(not_mapped(), "");
  EXPECT_NE(r.out.find("\taligned: 4 out of: 4\n"), std::string::npos) << r.out;
  // The literal format of one block, character by character.
  EXPECT_EQ(output().substr(0, output().find('\n') + 1),
            "Seq ID: 0 Match ID: 0 Name: exact forward  matches at: 100 at scaffold: chrA Score: 100\n");
}

TEST_F(SingleEnd, ClippedEndsLowIdentityAndUnmappableReads) {
  // Ten foreign bases before a 50-base stretch of chrA: a local alignment clips them.
  const std::string clipped = random_sequence(10, 99) + chr_a.substr(400, 50);
  // Every twelfth base changed: identity 73/80, below min_identity 0.95, while the score passes
  // min_score (the read is not printed, and not counted as aligned).
  std::string poor = chr_a.substr(200, 80);
  for (std::size_t i = 3; i < poor.size(); i += 12) poor[i] = poor[i] == 'A' ? 'C' : 'A';
  const std::string foreign = random_sequence(60, 1234);
  ParameterFile p = local_parameters();
  p[9] = "40";
  p[17] = "0.95";
  const auto r = map(p, fastq({{"clipped", clipped}, {"poor", poor}, {"foreign", foreign}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = output();
  // The clipped read: Q_start counts the foreign bases left out of the alignment.
  EXPECT_NE(out.find("Name: clipped forward  matches at: 400 at scaffold: chrA Score: 100\n"
                     "times: 1 identity: 1.000000 ++  Q_start: 10  Q_end: 0\n" +
                     chr_a.substr(400, 50) + "\n" + chr_a.substr(400, 50) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("poor"), std::string::npos);
  EXPECT_EQ(out.find("foreign"), std::string::npos);
  // Both unmapped reads go to the side file as FASTA, padded to the batch length with '#'.
  const std::size_t batch_length = clipped.size() > poor.size() ? clipped.size() : poor.size();
  EXPECT_EQ(not_mapped(), ">poor\n" + poor + std::string(batch_length - poor.size(), '#') + "\n>foreign\n" +
                              foreign + std::string(batch_length - foreign.size(), '#') + "\n");
  EXPECT_NE(r.out.find("\taligned: 1 out of: 3\n"), std::string::npos) << r.out;
}

TEST_F(SingleEnd, ScaffoldCutAcrossReferenceBatchesReportsWholeScaffoldPositions) {
  const std::string longer = random_sequence(2500, 7);
  ref = dir.write("ref.fa", fasta({{"long", longer}}));
  ParameterFile p = local_parameters();
  p[10] = "1000";  // scaffold_batch_size: three overlapping pieces
  std::vector<std::pair<std::string, std::string>> reads;
  for (int at : {10, 900, 1500, 1960, 2440}) reads.push_back({std::string("r").append(std::to_string(at)), longer.substr(at, 50)});
  const auto r = map(p, fastq(reads));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\t\t\tScaffold: long length: 1000\n"), std::string::npos) << r.out;
  std::string expect;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const int at = std::stoi(reads[i].first.substr(1));
    expect += hit_block(static_cast<int>(i), 0, reads[i].first, true, at, "long", 100, 1, "1.000000", "++", 0, 0,
                    reads[i].second, reads[i].second);
  }
  EXPECT_EQ(output(), expect);
}

TEST_F(SingleEnd, BatchesOfReadsAndFilesAppendAndEveryFileIsMapped) {
  ParameterFile p = local_parameters();
  p[11] = "2";  // reads_per_batch
  std::vector<std::pair<std::string, std::string>> four, three;
  for (int i = 0; i < 4; ++i) four.push_back({"a" + std::to_string(i), chr_a.substr(50 + 100 * i, 50)});
  for (int i = 0; i < 3; ++i) three.push_back({"b" + std::to_string(i), chr_b.substr(20 + 100 * i, 50)});
  const std::string params = dir.write("p.txt", p.text());
  dir.write("four.fq", fastq(four));
  dir.write("three.fq", fastq(three));
  dir.write("refs.list", ref + "\n");
  dir.write("reads.list", dir.file("four.fq") + "\n" + dir.file("three.fq") + "\n");
  dir.write("outs.list", dir.file("four.out") + "\n" + dir.file("three.out") + "\n");
  // A stale output file is replaced at the first batch, not appended to.
  dir.write("three.out", "stale\n");
  const auto r = run_binary(TW_BINARY, {params, "-f", dir.file("refs.list"), dir.file("reads.list"),
                                        dir.file("outs.list")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The first file's last batch is exactly full: the driver moves on to the next file.
  EXPECT_NE(r.out.find("Part: 1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("no sequences read in!"), std::string::npos) << r.out;
  std::string expect_four, expect_three;
  for (int i = 0; i < 4; ++i)
    expect_four += hit_block(i, 0, four[i].first, true, 50 + 100 * i, "chrA", 100, 1, "1.000000", "++", 0, 0,
                         four[i].second, four[i].second);
  for (int i = 0; i < 3; ++i)
    expect_three += hit_block(i, 0, three[i].first, true, 20 + 100 * i, "chrB", 100, 1, "1.000000", "++", 0, 0,
                          three[i].second, three[i].second);
  EXPECT_EQ(test::slurp(dir.file("four.out")), expect_four);
  EXPECT_EQ(test::slurp(dir.file("three.out")), expect_three);
  const auto lines = r.out_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "cleaning up memory");
  EXPECT_EQ(lines[lines.size() - 2], "closing the program");
  EXPECT_EQ(lines.back(), "Program shuts down.");
}

TEST_F(SingleEnd, TwoReferenceFilesShareOneNameIndex) {
  const std::string other = random_sequence(500, 3);
  const std::string ref2 = dir.write("ref2.fa", fasta({{"chrC", other}}));
  const std::string params = dir.write("p.txt", local_parameters().text());
  dir.write("reads.fq", fastq({{"onC", other.substr(300, 50)}, {"onA", chr_a.substr(10, 50)}}));
  dir.write("refs.list", ref + "\n" + ref2 + "\n");
  dir.write("reads.list", dir.file("reads.fq") + "\n");
  dir.write("outs.list", dir.file("out.txt") + "\n");
  const auto r = run_binary(TW_BINARY, {params, "-f", dir.file("refs.list"), dir.file("reads.list"),
                                        dir.file("outs.list")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), hit_block(0, 0, "onC", true, 300, "chrC", 100, 1, "1.000000", "++", 0, 0,
                            other.substr(300, 50), other.substr(300, 50)) +
                          hit_block(1, 0, "onA", true, 10, "chrA", 100, 1, "1.000000", "++", 0, 0,
                                chr_a.substr(10, 50), chr_a.substr(10, 50)));
  EXPECT_NE(r.out.find("\t\tRef File: " + ref2 + "\n\t\t\tScaffold: chrC length: 500\n"), std::string::npos)
      << r.out;
}

TEST_F(SingleEnd, GlobalModePrintsEveryHit) {
  ParameterFile p = local_parameters();
  p[13] = "2";   // global
  p[8] = "2";    // two hit slots: the second stays a sentinel
  p[9] = "1000"; // no hit reaches the score threshold; mode 2 prints them anyway
  const std::string read = chr_a.substr(250, 50);
  const auto r = map(p, fastq({{"g", read}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), hit_block(0, 0, "g", true, 250, "chrA", 100, 2, "1.000000", "++", 0, 0, read, read) +
                          "Seq ID: 0 Match ID: 1 Name: g backward  matches at: -14 at scaffold:  Score: "
                          "-140000000\ntimes: 2 identity: -1.000000 +-  Q_start: 0  Q_end: 0\n\n\n");
  EXPECT_NE(r.out.find("\taligned: 1 out of: 1\n"), std::string::npos);
}

TEST_F(SingleEnd, OutputIsIdenticalForEveryThreadCountAndBatchSize) {
  std::vector<std::pair<std::string, std::string>> reads;
  for (int i = 0; i < 300; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    std::string s = src.substr((i * 37) % (src.size() - 60), 60);
    if (i % 3 == 0) s[(i * 7) % 60] = 'N';
    if (i % 5 == 0) s = revcomp(s);
    reads.push_back({std::string("r").append(std::to_string(i)), s});
  }
  const std::string text = fastq(reads);
  ParameterFile p = local_parameters();
  p[8] = "2";
  ASSERT_EQ(map(p, text, {"-t", "1"}).status, 0);
  const std::string two_hits = output();
  ASSERT_EQ(map(p, text, {"-t", "8"}).status, 0);
  EXPECT_EQ(output(), two_hits);

  // One best hit per read: the same hits whatever the read and reference batch sizes (a cut
  // scaffold's pieces overlap, so a kept second hit could come from either piece).
  p[8] = "1";
  ASSERT_EQ(map(p, text, {"-t", "8"}).status, 0);
  const std::string one = output();
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 4 * 300);
  // Batches ended by their memory bound (about 1 kB a read of 60 letters here) instead of their
  // read count: more batches, the same bytes; no bound: one batch.
  const struct {
    const char* memory;
    const char* threads;
    bool more_batches;
  } bounds[] = {{"5k", "1", true}, {"20000", "4", true}, {"0", "2", false}, {"auto", "8", false}};
  for (const auto& b : bounds) {
    const test::RunResult r = map(p, text, {"-t", b.threads, "--batch-memory", b.memory});
    ASSERT_EQ(r.status, 0) << b.memory << r.out << r.err;
    EXPECT_EQ(output(), one) << b.memory;
    EXPECT_EQ(r.out.find("Part: 2") != std::string::npos, b.more_batches) << b.memory << r.out;
  }
  p[11] = "7";   // reads_per_batch
  p[10] = "450"; // scaffold_batch_size: chrA is cut
  ASSERT_EQ(map(p, text, {"-t", "3"}).status, 0);
  EXPECT_EQ(output(), one);
}

// Bisulfite reads: C read as T on the top strand (found in the T/C pass) or G read as A (found in
// the A/G pass), as given or reverse-complemented, under each choice of strands per pass.
TEST_F(SingleEnd, BisulfiteReadsCarryTheirPassAndStrandCodes) {
  auto convert = [](std::string s, char from, char to) {
    for (char& c : s) c = c == from ? to : c;
    return s;
  };
  const std::string seg1 = chr_a.substr(60, 50), seg2 = chr_a.substr(300, 50);
  const std::string seg3 = chr_b.substr(100, 50), seg4 = chr_b.substr(250, 50);
  const std::vector<std::pair<std::string, std::string>> reads{
      {"ct_fwd", convert(seg1, 'C', 'T')},
      {"ga_fwd", convert(seg2, 'G', 'A')},
      {"ct_rev", revcomp(convert(seg3, 'C', 'T'))},
      {"ga_rev", revcomp(convert(seg4, 'G', 'A'))},
  };
  struct Expect {
    const char* name;
    bool forward;
    int pos;
    const char* scaffold;
    const char* code;
    std::string ref_row, read_row;
  };
  const std::vector<Expect> all{
      {"ct_fwd", true, 60, "chrA", "++", seg1, reads[0].second},
      {"ga_fwd", true, 300, "chrA", "--", seg2, reads[1].second},
      {"ct_rev", false, 100, "chrB", "+-", seg3, convert(seg3, 'C', 'T')},
      {"ga_rev", false, 250, "chrB", "-+", seg4, convert(seg4, 'G', 'A')},
  };
  ParameterFile p = local_parameters();
  p[13] = "0";   // bisulfite
  p[14] = "2";   // converted letter on itself
  p[15] = "2";   // converted letter on its source letter
  struct Case {
    const char* bs_strands;
    std::vector<int> found;  // indices of `all`
  };
  for (const Case& c : std::vector<Case>{{"0", {0, 1, 2, 3}}, {"1", {0, 3}}, {"2", {1, 2}}}) {
    p[22] = c.bs_strands;
    const auto r = map(p, fastq(reads));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BS mode\nSmith Waterman approach for BS mapping is chosen\n"), std::string::npos);
    std::string expect;
    for (int i : c.found) {
      const Expect& e = all[static_cast<std::size_t>(i)];
      expect += hit_block(i, 0, e.name, e.forward, e.pos, e.scaffold, 100, 1, "1.000000", e.code, 0, 0, e.ref_row,
                      e.read_row);
    }
    EXPECT_EQ(output(), expect) << "bs_strands " << c.bs_strands;
  }
}

}  // namespace
}  // namespace tw
