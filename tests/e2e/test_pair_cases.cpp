// Pair cases through the real binary, one table: ends that cannot be placed, repeats that the
// insert decides, pairs too far apart, in the wrong orientation or across two reference files.
// Each pair is checked in SAM (flags, mate fields, template length, MAPQ) and in the text output.
#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <sstream>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::Records;
using test::random_sequence;
using test::revcomp;

// The fields of one SAM record that a pair decides.
struct PairFields {
  int flag;
  std::string rname;
  long pos;
  int mapq;
  std::string rnext;
  long pnext;
  long tlen;
};

bool operator==(const PairFields& a, const PairFields& b) {
  return a.flag == b.flag && a.rname == b.rname && a.pos == b.pos && a.mapq == b.mapq && a.rnext == b.rnext &&
         a.pnext == b.pnext && a.tlen == b.tlen;
}

std::ostream& operator<<(std::ostream& os, const PairFields& f) {
  return os << f.flag << " " << f.rname << ":" << f.pos << " mapq " << f.mapq << " mate " << f.rnext << ":"
            << f.pnext << " tlen " << f.tlen;
}

// Primary records by QNAME: (first read, mate).
std::map<std::string, std::pair<PairFields, PairFields>> primary_records(const std::string& sam) {
  std::map<std::string, std::pair<PairFields, PairFields>> out;
  std::istringstream in(sam);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '@') continue;
    std::istringstream f(line);
    std::string qname, cigar;
    PairFields r;
    f >> qname >> r.flag >> r.rname >> r.pos >> r.mapq >> cigar >> r.rnext >> r.pnext >> r.tlen;
    if (r.flag & 0x900) continue;
    (r.flag & 0x40 ? out[qname].first : out[qname].second) = r;
  }
  return out;
}

std::string exact_block(int seq_id, const std::string& name, bool forward, int pos, const std::string& scaffold,
                        const std::string& segment) {
  return test::hit_block(seq_id, 0, name, forward, pos, scaffold, 100, 1, "1.000000", "++", 0, 0, segment, segment);
}

TEST(PairCases, EachPairIsPlacedFlaggedAndPrintedAsItsEndsAllow) {
  test::ScratchDir dir;
  // chrA holds two-copy repeats: its 50 bases at 1000 again at 5000, those at 1200 at 5600 and
  // those at 2200 at 7000. chrB is in a second reference file.
  std::string a = random_sequence(8000, 31);
  a.replace(5000, 50, a.substr(1000, 50));
  a.replace(5600, 50, a.substr(1200, 50));
  a.replace(7000, 50, a.substr(2200, 50));
  const std::string b = random_sequence(2000, 32);
  const std::string ref_a = dir.write("a.fa", test::fasta({{"chrA", a}}));
  const std::string ref_b = dir.write("b.fa", test::fasta({{"chrB", b}}));
  std::string n_rich = a.substr(3400, 50);
  for (const int k : {10, 25, 40}) n_rich[static_cast<std::size_t>(k)] = 'N';

  struct Case {
    std::string name, read, mate;
    PairFields read_fields, mate_fields;
    std::string blocks;  // its text blocks; Seq ID = its row
  };
  const std::string A = "chrA";
  const std::vector<Case> cases{
      // Unplaceable first read: the mate is mapped on its own, the read stands at its place.
      {"unplaceable", random_sequence(50, 77), revcomp(a.substr(3000, 50)),
       {101, A, 3001, 0, "=", 3001, 0}, {153, A, 3001, 60, "=", 3001, 0}, ""},
      // A read the reader refuses (3 N's over max_n 2) is found next to its mate's own place; its
      // MAPQ is its own, less for the N's it falls short of a perfect score by.
      {"nrich", n_rich, revcomp(a.substr(3600, 50)),
       {99, A, 3401, 57, "=", 3601, 250}, {147, A, 3601, 60, "=", 3401, -250}, ""},
      // Unplaceable mate: the read alone, its mate unmapped at its place.
      {"mate_unplaceable", a.substr(3800, 50), random_sequence(50, 78),
       {73, A, 3801, 60, "=", 3801, 0}, {133, A, 3801, 0, "=", 3801, 0}, "read"},
      // Both ends in two-copy repeats: only the copies at 1000 and 1200 are the library's distance apart.
      {"repeat_both", a.substr(1000, 50), revcomp(a.substr(1200, 50)),
       {99, A, 1001, 60, "=", 1201, 250}, {147, A, 1201, 60, "=", 1001, -250}, "both"},
      // A unique read and a mate in a repeat: the copy near the read.
      {"repeat_one", a.substr(2000, 50), revcomp(a.substr(2200, 50)),
       {99, A, 2001, 60, "=", 2201, 250}, {147, A, 2201, 60, "=", 2001, -250}, "both"},
      // Facing each other, but far beyond the library's insert size: not proper.
      {"too_far", a.substr(600, 50), revcomp(a.substr(4400, 50)),
       {97, A, 601, 60, "=", 4401, 3850}, {145, A, 4401, 60, "=", 601, -3850}, "both"},
      // Both ends on the forward strand: mapped each on its own, not proper.
      {"wrong_orientation", a.substr(4000, 50), a.substr(4200, 50),
       {65, A, 4001, 60, "=", 4201, 250}, {129, A, 4201, 60, "=", 4001, -250}, "both"},
      // The mate on a scaffold of the other reference file.
      {"two_files", a.substr(5200, 50), revcomp(b.substr(300, 50)),
       {97, A, 5201, 60, "chrB", 301, 0}, {145, "chrB", 301, 60, A, 5201, 0}, "both"},
  };
  // The text blocks of each case: the read's, then the mate's.
  const std::map<std::string, std::pair<int, int>> places{
      {"mate_unplaceable", {3800, -1}}, {"repeat_both", {1000, 1200}}, {"repeat_one", {2000, 2200}},
      {"too_far", {600, 4400}},         {"wrong_orientation", {4000, 4200}}, {"two_files", {5200, 300}}};

  Records reads, mates;
  for (const Case& c : cases) {
    reads.push_back({c.name + "/1", c.read});
    mates.push_back({c.name + "/2", c.mate});
  }
  test::ParameterFile p = test::local_parameters();
  p[6] = "2";   // max_n
  p[23] = "4";  // up to four equally good hits kept
  const std::string params = dir.write("p.txt", p.text());
  dir.write("refs.list", ref_a + "\n" + ref_b + "\n");
  dir.write("reads.list", dir.write("r1.fq", test::fastq(reads)) + "\n");
  dir.write("mates.list", dir.write("r2.fq", test::fastq(mates)) + "\n");

  for (const bool sam : {true, false}) {
    dir.write("outs.list", dir.file(sam ? "out.sam" : "out.txt") + "\n");
    std::vector<std::string> args{"--insert-size", "250,25", params, "-f", dir.file("refs.list"),
                                  dir.file("reads.list"), dir.file("outs.list"), dir.file("mates.list")};
    if (sam) args.insert(args.begin(), "--sam");
    const auto r = test::run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (sam) {
      const auto records = primary_records(test::slurp(dir.file("out.sam")));
      for (const Case& c : cases) {
        ASSERT_EQ(records.count(c.name), 1u) << c.name;
        EXPECT_EQ(records.at(c.name).first, c.read_fields) << c.name;
        EXPECT_EQ(records.at(c.name).second, c.mate_fields) << c.name;
      }
      continue;
    }
    // Text: the refused read has no Seq ID; the others are numbered in file order.
    std::string expect;
    int seq_id = 0;
    for (const Case& c : cases) {
      if (c.name == "nrich") continue;
      if (!c.blocks.empty()) {
        const auto [read_at, mate_at] = places.at(c.name);
        expect += exact_block(seq_id, c.name + "/1", true, read_at, A, a.substr(static_cast<std::size_t>(read_at), 50));
        if (c.blocks == "both") {
          const bool other = c.name == "two_files";
          const std::string& s = other ? b : a;
          expect += exact_block(seq_id, c.name + "/2", c.name == "wrong_orientation", mate_at, other ? "chrB" : A,
                                s.substr(static_cast<std::size_t>(mate_at), 50));
        }
      }
      ++seq_id;
    }
    EXPECT_EQ(test::slurp(dir.file("out.txt")), expect);
    EXPECT_EQ(test::slurp(dir.file("out.txt_notmapped.fa")), ">unplaceable/1\n" + cases[0].read + "\n");
    EXPECT_NE(r.out.find("\tPlaceholder mates: 0\n"), std::string::npos) << r.out;
  }
}

// Mate files in another order than the read file, or holding records of no read: the run stops
// with a line naming the first record that would be left out, and writes no output.
TEST(PairCases, MatesOutOfOrderAreRefused) {
  test::ScratchDir dir;
  const std::string a = random_sequence(3000, 41);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  Records reads, reversed, unrelated_first;
  for (int i = 0; i < 10; ++i) reads.push_back({std::string("p").append(std::to_string(i)).append("/1"), a.substr(100 + i * 100, 50)});
  for (int i = 9; i >= 0; --i) reversed.push_back({std::string("p").append(std::to_string(i)).append("/2"), revcomp(a.substr(300 + i * 100, 50))});
  // More than 200 unrelated records before the mates: every read gets a placeholder first.
  for (int i = 0; i < 210; ++i) unrelated_first.push_back({std::string("x").append(std::to_string(i)).append("/2"), a.substr(50, 50)});
  unrelated_first.insert(unrelated_first.end(), reversed.begin(), reversed.end());
  test::ParameterFile p = test::local_parameters();
  p[8] = "3";  // best_hits
  const std::string params = dir.write("p.txt", p.text());
  const std::string r1 = dir.write("r1.fq", test::fastq(reads));
  struct Case {
    const char* what;
    const Records* mates;
    std::string line;
  };
  const std::vector<Case> cases{
      {"reverse order", &reversed,
       "mate record p9/2 is not the mate of read p0/1, the next read without one: mates must come in the order of "
       "their reads (the record would be left out of the output)"},
      {"unrelated records first", &unrelated_first,
       "mate record x0/2 is the mate of no read: the mate file holds more records than the read file has reads "
       "(the record would be left out of the output)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string r2 = dir.write("r2.fq", test::fastq(*c.mates));
    const auto r = test::run_binary(TW_BINARY, {params, "-p", ref, r1, r2, dir.file("out.txt")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Input file " + r2 + ": " + c.line + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
  }
}

// Mates missing only from the first reads: each batch reports its own placeholder mates, and the
// run's summary adds up those of its batches, however the reads are cut into batches (the batch
// after a batch is read while that one is mapped and written).
TEST(PairCases, PlaceholderMatesAreCountedPerBatch) {
  test::ScratchDir dir;
  const std::string a = random_sequence(3000, 43);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  constexpr int kPairs = 10, kMissing = 5;
  Records reads, mates;
  for (int i = 0; i < kPairs; ++i) {
    reads.push_back({"p" + std::to_string(i) + "/1", a.substr(static_cast<std::size_t>(100 + i * 100), 50)});
    if (i >= kMissing)
      mates.push_back({"p" + std::to_string(i) + "/2", revcomp(a.substr(static_cast<std::size_t>(300 + i * 100), 50))});
  }
  const std::string r1 = dir.write("r1.fq", test::fastq(reads));
  const std::string r2 = dir.write("r2.fq", test::fastq(mates));
  for (const int per_batch : {10, 5, 3, 1}) {
    SCOPED_TRACE("reads_per_batch " + std::to_string(per_batch));
    test::ParameterFile p = test::local_parameters();
    p[11] = std::to_string(per_batch);  // reads_per_batch
    const auto r = test::run_binary(TW_BINARY, {dir.write("p.txt", p.text()), "-p", ref, r1, r2, dir.file("out.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string lines, expect;
    for (std::size_t at = r.out.find("\tPlaceholder mates: "); at != std::string::npos;
         at = r.out.find("\tPlaceholder mates: ", at + 1))
      lines += r.out.substr(at + 20, r.out.find('\n', at) - at - 20) + " ";
    for (int first = 0; first < kPairs; first += per_batch)
      expect += std::to_string(std::max(0, std::min(kMissing, first + per_batch) - first)) + " ";
    EXPECT_EQ(lines, expect) << r.out;
    EXPECT_NE(r.out.find("\nPlaceholder mates: 5 of 10 pairs\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("placeholder mates 5\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tw
