// Paired-end mapping through the real binary: mate blocks of crafted pairs on a small reference
// (orientation, side, identity, placeholders, short mate files), bisulfite pairs, batches, thread
// counts, both command-line forms, and the real lambda pairs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;

using test::local_parameters;
using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;
using test::fasta;
using test::fastq;
using test::hit_block;
using test::Records;

std::string convert(std::string s, char from, char to) {
  for (char& c : s) c = c == from ? to : c;
  return s;
}

// A perfect 50-base hit block: the read (or mate) row equals the reference row.
std::string exact(int seq_id, const std::string& name, bool forward, int pos, const std::string& scaffold,
                  const char* strand, const std::string& segment) {
  return hit_block(seq_id, 0, name, forward, pos, scaffold, 100, 1, "1.000000", strand, 0, 0, segment, segment);
}


class Paired : public testing::Test {
 protected:
  void SetUp() override {
    chr_a = random_sequence(600, 1);
    chr_b = random_sequence(500, 2);
    ref = dir.write("ref.fa", fasta({{"chrA", chr_a}, {"chrB", chr_b}}));
  }
  test::RunResult map(const ParameterFile& p, const Records& reads, const Records& mates,
                      std::vector<std::string> extra_args = {}) {
    const std::string params = dir.write("p.txt", p.text());
    const std::string r1 = dir.write("r1.fq", fastq(reads));
    const std::string r2 = dir.write("r2.fq", fastq(mates));
    std::vector<std::string> args = extra_args;
    for (const auto& a : {params, std::string("-p"), ref, r1, r2, dir.file("out.txt")}) args.push_back(a);
    return run_binary(TW_BINARY, args);
  }
  std::string output() const { return test::slurp(dir.file("out.txt")); }
  std::string not_mapped() const { return test::slurp(dir.file("out.txt_notmapped.fa")); }
  std::string not_mapped_pair() const { return test::slurp(dir.file("out.txt_notmapped_pair.fa")); }

  ScratchDir dir;
  std::string chr_a, chr_b, ref;
};

TEST_F(Paired, MatesAreSearchedOnThePairsSideAndPrintedWithTheirReads) {
  // Seven mismatches in the middle of a 60-base mate: score 85 (traced), identity 53/60 < 0.9.
  std::string poor = chr_b.substr(380, 60);
  for (std::size_t i = 25; i <= 37; i += 2) poor[i] = poor[i] == 'A' ? 'C' : 'A';
  const Records reads{
      {"down/1", chr_a.substr(100, 50)},            // forward; mate downstream, reverse strand
      {"up/1", revcomp(chr_b.substr(250, 50))},     // reverse; mate upstream, forward strand
      {"wrong/1", chr_a.substr(400, 50)},           // forward; its mate lies upstream: not taken
      {"poor/1", chr_b.substr(300, 50)},            // forward; mate below min_identity
      {"lonely/1", chr_a.substr(520, 50)},          // its mate is missing: placeholder
      {"last/1", chr_b.substr(20, 50)},             // forward; mate downstream
  };
  const Records mates{
      {"down/2", revcomp(chr_a.substr(300, 50))},
      {"up/2", chr_b.substr(50, 50)},
      {"wrong/2", revcomp(chr_a.substr(200, 50))},
      {"poor/2", revcomp(poor)},
      {"last/2", revcomp(chr_b.substr(150, 50))},
  };
  const auto r = map(local_parameters(), reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string expect =
      exact(0, "down/1", true, 100, "chrA", "++", chr_a.substr(100, 50)) +
      exact(0, "down/2", false, 300, "chrA", "++", chr_a.substr(300, 50)) +
      exact(1, "up/1", false, 250, "chrB", "+-", chr_b.substr(250, 50)) +
      exact(1, "up/2", true, 50, "chrB", "+-", chr_b.substr(50, 50)) +
      exact(2, "wrong/1", true, 400, "chrA", "++", chr_a.substr(400, 50)) +
      // Not found next to its read, the mate is mapped on its own and shown under the read.
      exact(2, "wrong/2", false, 200, "chrA", "++", chr_a.substr(200, 50)) +
      exact(3, "poor/1", true, 300, "chrB", "++", chr_b.substr(300, 50)) +
      exact(4, "lonely/1", true, 520, "chrA", "++", chr_a.substr(520, 50)) +
      exact(5, "last/1", true, 20, "chrB", "++", chr_b.substr(20, 50)) +
      exact(5, "last/2", false, 150, "chrB", "++", chr_b.substr(150, 50));
  EXPECT_EQ(output(), expect);
  EXPECT_EQ(not_mapped(), "");
  // The mate as stored: its reverse complement's reverse complement, the mate itself.
  EXPECT_EQ(not_mapped_pair(), ">poor/2\n" + revcomp(poor) + "\n");
  EXPECT_NE(r.out.find("Read File: " + dir.file("r1.fq") + "\nPair File: " + dir.file("r2.fq") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\tCalc Output\n\tCalc Pairs\n\tCalc Pairs Score\n"
                                                  "\t\t\t[0-9]+ where calculated\n\tCalc Pairs Output\n"
                                                  "\tCalc Mates On Their Own: 2\n(.*\n)*"
                                                  "\tprinting to file\n\taligned: 6 out of: 6\n"
                                                  "\tpaired aligned: 4 out of: 6\n")))
      << r.out;
}

TEST_F(Paired, AMateFileWithFewerRecordsGivesPlaceholdersForTheLastReads) {
  const Records reads{{"a/1", chr_a.substr(50, 50)}, {"b/1", chr_b.substr(100, 50)}, {"c/1", chr_a.substr(330, 50)}};
  const Records mates{{"a/2", revcomp(chr_a.substr(250, 50))}};
  const auto r = map(local_parameters(), reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), exact(0, "a/1", true, 50, "chrA", "++", chr_a.substr(50, 50)) +
                          exact(0, "a/2", false, 250, "chrA", "++", chr_a.substr(250, 50)) +
                          exact(1, "b/1", true, 100, "chrB", "++", chr_b.substr(100, 50)) +
                          exact(2, "c/1", true, 330, "chrA", "++", chr_a.substr(330, 50)));
  EXPECT_EQ(not_mapped_pair(), "");
  EXPECT_NE(r.out.find("\tpaired aligned: 1 out of: 3\n"), std::string::npos) << r.out;
}

TEST_F(Paired, BisulfitePairsAreSearchedUnderTheFirstHitsPass) {
  ParameterFile p = local_parameters();
  p[13] = "0";  // bisulfite
  p[14] = "2";
  p[15] = "2";
  const std::string seg1 = chr_a.substr(60, 50), mate1 = chr_a.substr(300, 50);
  const std::string seg2 = chr_b.substr(100, 50), mate2 = chr_b.substr(350, 50);
  // Top-strand C-to-T reads; their mates come from the same converted strand, reverse-complemented.
  const Records reads{{"bs1/1", convert(seg1, 'C', 'T')}, {"bs2/1", convert(seg2, 'C', 'T')}};
  const Records mates{{"bs1/2", revcomp(convert(mate1, 'C', 'T'))}, {"bs2/2", revcomp(convert(mate2, 'C', 'T'))}};
  const auto r = map(p, reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), hit_block(0, 0, "bs1/1", true, 60, "chrA", 100, 1, "1.000000", "++", 0, 0, seg1, reads[0].second) +
                          hit_block(0, 0, "bs1/2", false, 300, "chrA", 100, 1, "1.000000", "++", 0, 0, mate1,
                                convert(mate1, 'C', 'T')) +
                          hit_block(1, 0, "bs2/1", true, 100, "chrB", 100, 1, "1.000000", "++", 0, 0, seg2,
                                reads[1].second) +
                          hit_block(1, 0, "bs2/2", false, 350, "chrB", 100, 1, "1.000000", "++", 0, 0, mate2,
                                convert(mate2, 'C', 'T')));
  EXPECT_NE(r.out.find("\tCalc Pairs Score\nBS_pair\n"), std::string::npos) << r.out;
}

// A read from a repeat with two identical copies keeps both as equally good hits (max_equal_hits);
// the copy its mate fits, or the nearer of two that fit, is the one reported, for reads and mates.
TEST_F(Paired, TheMateDecidesBetweenEqualCopiesOfARepeat) {
  std::string rep = random_sequence(800, 9);
  rep.replace(500, 50, rep.substr(100, 50));
  ref = dir.write("ref.fa", fasta({{"rep", rep}}));
  // The read is reverse: a consistent mate lies upstream of its hit, which holds only for the
  // copy at 500.
  const Records reads{{"r/1", revcomp(rep.substr(100, 50))}};
  const Records mates{{"r/2", rep.substr(300, 50)}};
  ParameterFile p = local_parameters();
  p[23] = "4";  // keep up to four equally good hits
  const auto r = map(p, reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), exact(0, "r/1", false, 500, "rep", "+-", rep.substr(500, 50)) +
                          exact(0, "r/2", true, 300, "rep", "+-", rep.substr(300, 50)));
  // Without equal hits kept, the read keeps the first copy found; its mate, mapped on its own,
  // finds the other copy next to it, and the pair takes that one.
  p[23] = "1";
  ASSERT_EQ(map(p, reads, mates).status, 0);
  EXPECT_EQ(output(), exact(0, "r/1", false, 500, "rep", "+-", rep.substr(500, 50)) +
                          exact(0, "r/2", true, 300, "rep", "+-", rep.substr(300, 50)));

  // The other way round: a unique read whose mate lies in the repeat gets the copy nearest to it.
  p[23] = "4";
  const Records unique{{"u/1", rep.substr(20, 50)}};
  const Records in_repeat{{"u/2", revcomp(rep.substr(500, 50))}};
  ASSERT_EQ(map(p, unique, in_repeat).status, 0);
  EXPECT_EQ(output(), exact(0, "u/1", true, 20, "rep", "++", rep.substr(20, 50)) +
                          exact(0, "u/2", false, 100, "rep", "++", rep.substr(100, 50)));
}

// Many pairs in both orientations, some with mismatches, the mates longer than the reads.
Records many_reads(const std::string& a, const std::string& b, Records& mates) {
  Records reads;
  for (int i = 0; i < 120; ++i) {
    const std::string& src = i % 2 ? a : b;
    const std::size_t at = static_cast<std::size_t>(i * 29) % (src.size() - 400);
    std::string r1 = src.substr(at, 50);
    std::string r2 = src.substr(at + 150 + static_cast<std::size_t>(i % 7) * 20, 70);
    if (i % 3 == 0) r2[(i * 7) % 70] = r2[(i * 7) % 70] == 'A' ? 'C' : 'A';
    const std::string name = std::string("q").append(std::to_string(i));
    if (i % 4 == 1) {  // the pair the other way round: the first read on the reverse strand
      reads.push_back({name + "/1", revcomp(r2)});
      mates.push_back({name + "/2", r1});
    } else {
      reads.push_back({name + "/1", r1});
      mates.push_back({name + "/2", revcomp(r2)});
    }
  }
  return reads;
}

TEST_F(Paired, OutputIsIdenticalForEveryThreadCountAndBatchSize) {
  const std::string a = random_sequence(3000, 5), b = random_sequence(2500, 6);
  ref = dir.write("ref.fa", fasta({{"chrA", a}, {"chrB", b}}));
  Records mates;
  const Records reads = many_reads(a, b, mates);
  ParameterFile p = local_parameters();
  const auto one = map(p, reads, mates, {"-t", "1"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const std::string expect = output();
  const std::string expect_pair = not_mapped_pair();
  // Every pair is printed with its mate: two hit blocks of four lines per pair.
  EXPECT_EQ(std::count(expect.begin(), expect.end(), '\n'), 8 * 120);
  EXPECT_NE(one.out.find("\tpaired aligned: 120 out of: 120\n"), std::string::npos) << one.out;
  for (const char* threads : {"3", "8"}) {
    ASSERT_EQ(map(p, reads, mates, {"-t", threads}).status, 0);
    EXPECT_EQ(output(), expect) << threads;
  }
  p[11] = "7";  // reads_per_batch: mates in step with each batch, ids continue
  const auto batches = map(p, reads, mates, {"-t", "4"});
  ASSERT_EQ(batches.status, 0) << batches.out;
  EXPECT_EQ(output(), expect);
  EXPECT_EQ(not_mapped_pair(), expect_pair);
  // Batches ended by their memory bound (a few pairs each), on one lane and on several.
  p[11] = "100000";
  for (const char* threads : {"1", "8"}) {
    const auto bounded = map(p, reads, mates, {"-t", threads, "--batch-memory", "6k"});
    ASSERT_EQ(bounded.status, 0) << bounded.out << bounded.err;
    EXPECT_NE(bounded.out.find("Part: 3"), std::string::npos) << bounded.out;
    EXPECT_EQ(output(), expect) << threads;
    EXPECT_EQ(not_mapped_pair(), expect_pair) << threads;
  }
}

TEST_F(Paired, MatesOnOtherPiecesOfACutScaffold) {
  const std::string longer = random_sequence(2500, 7);
  ref = dir.write("ref.fa", fasta({{"long", longer}}));
  ParameterFile p = local_parameters();
  p[10] = "1000";  // scaffold_batch_size: three overlapping pieces
  // A forward read on the first piece is searched on the later pieces too: its mate on the second
  // piece is found. A reverse read on the second piece is searched on that piece and the earlier
  // ones: mates on either are found.
  const Records reads{{"f/1", longer.substr(100, 50)},
                      {"r/1", revcomp(longer.substr(1600, 50))},
                      {"s/1", revcomp(longer.substr(1700, 50))}};
  const Records mates{{"f/2", revcomp(longer.substr(1500, 50))},
                      {"r/2", longer.substr(1200, 50)},
                      {"s/2", longer.substr(200, 50)}};
  const auto r = map(p, reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output(), exact(0, "f/1", true, 100, "long", "++", longer.substr(100, 50)) +
                          exact(0, "f/2", false, 1500, "long", "++", longer.substr(1500, 50)) +
                          exact(1, "r/1", false, 1600, "long", "+-", longer.substr(1600, 50)) +
                          exact(1, "r/2", true, 1200, "long", "+-", longer.substr(1200, 50)) +
                          exact(2, "s/1", false, 1700, "long", "+-", longer.substr(1700, 50)) +
                          exact(2, "s/2", true, 200, "long", "+-", longer.substr(200, 50)));
  EXPECT_NE(r.out.find("\tpaired aligned: 3 out of: 3\n"), std::string::npos) << r.out;
}

TEST_F(Paired, ListFormWithAPairListMapsEveryFile) {
  const Records reads1{{"x/1", chr_a.substr(30, 50)}};
  const Records mates1{{"x/2", revcomp(chr_a.substr(230, 50))}};
  const Records reads2{{"y/1", revcomp(chr_b.substr(400, 50))}};
  const Records mates2{{"y/2", chr_b.substr(200, 50)}};
  dir.write("p.txt", local_parameters().text());
  dir.write("a1.fq", fastq(reads1));
  dir.write("a2.fq", fastq(mates1));
  dir.write("b1.fq", fastq(reads2));
  dir.write("b2.fq", fastq(mates2));
  dir.write("refs.list", ref + "\n");
  dir.write("reads.list", dir.file("a1.fq") + "\n" + dir.file("b1.fq") + "\n");
  dir.write("outs.list", dir.file("a.out") + "\n" + dir.file("b.out") + "\n");
  dir.write("pairs.list", dir.file("a2.fq") + "\n" + dir.file("b2.fq") + "\n");
  const auto r = run_binary(TW_BINARY, {dir.file("p.txt"), "-f", dir.file("refs.list"), dir.file("reads.list"),
                                        dir.file("outs.list"), dir.file("pairs.list")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::slurp(dir.file("a.out")), exact(0, "x/1", true, 30, "chrA", "++", chr_a.substr(30, 50)) +
                                                exact(0, "x/2", false, 230, "chrA", "++", chr_a.substr(230, 50)));
  EXPECT_EQ(test::slurp(dir.file("b.out")), exact(0, "y/1", false, 400, "chrB", "+-", chr_b.substr(400, 50)) +
                                                exact(0, "y/2", true, 200, "chrB", "+-", chr_b.substr(200, 50)));
  EXPECT_NE(r.out.find("Pair File: " + dir.file("b2.fq") + "\n"), std::string::npos) << r.out;
}

// The lambda pairs of the Debian package bowtie2-examples (scripts/ensure_deps.sh installs it): the
// share of mapped reads printed with a consistent mate.
TEST(PairedLambda, MostMappedReadsArePrintedWithTheirMate) {
  const std::string examples = TW_LAMBDA_EXAMPLES;
  const std::string reference = examples + "/reference/lambda_virus.fa.gz";
  const std::string reads_1 = examples + "/reads/reads_1.fq.gz", reads_2 = examples + "/reads/reads_2.fq.gz";
  for (const std::string& file : {reference, reads_1, reads_2})
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: install bowtie2-examples (scripts/ensure_deps.sh)";
  ScratchDir dir;
  ASSERT_EQ(std::system(("gzip -dc " + reference + " > " + dir.file("lambda.fa")).c_str()), 0);
  ASSERT_EQ(std::system(("gzip -dc " + reads_1 + " > " + dir.file("l1.fq")).c_str()), 0);
  ASSERT_EQ(std::system(("gzip -dc " + reads_2 + " > " + dir.file("l2.fq")).c_str()), 0);
  const std::string params = dir.write("p.txt", test::slurp(std::string(TW_SOURCE_DIR) + "/examples/local_100bp.par"));
  const auto r = run_binary(TW_BINARY, {params, "-p", dir.file("lambda.fa"), dir.file("l1.fq"), dir.file("l2.fq"),
                                        dir.file("out.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The library's insert size is estimated from the first batch, once (the pairs are 250 apart).
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\tInsert size: median 2[45][0-9]\\.[0-9] spread [0-9.]+ "
                                                  "\\(from [0-9]+ pairs\\)\n")))
      << r.out;
  // One hit is printed per read: a further block with the same Seq ID is a mate block, which the
  // writer prints only for a mate consistent with the read's hit.
  std::istringstream in(test::slurp(dir.file("out.txt")));
  std::string line, last_id;
  long reads = 0, with_mate = 0;
  bool counted = false;
  for (long n = 0; std::getline(in, line); ++n) {
    if (n % 4 != 0) continue;
    const std::string id = line.substr(0, line.find(" Match ID"));
    if (id != last_id) {
      ++reads;
      last_id = id;
      counted = false;
    } else if (!counted) {
      ++with_mate;
      counted = true;
    }
  }
  ASSERT_GT(reads, 7000);
  const double share = static_cast<double>(with_mate) / static_cast<double>(reads);
  std::printf("lambda pairs: %ld reads printed, %ld with a consistent mate (%.1f %%)\n", reads, with_mate,
              100.0 * share);
  EXPECT_GT(share, 0.70);
}

}  // namespace
}  // namespace tw
