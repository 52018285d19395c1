// SAM output through the real binary: exact records for crafted reads on a small reference
// (forward, reverse, clipped, deletion, insertion, mismatches, unmapped, secondary hits with
// MAPQ 0, pairs, bisulfite tags), every file accepted by samtools and picard, MD/NM as samtools
// calmd computes them, standard output, thread-count independence and refused options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;
using test::fasta;
using test::fastq_with_qualities;
using Read = test::FastqRead;

using test::local_parameters;
using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;

// A quality string that differs along the read, so that reversal shows.
std::string quality_of(std::size_t n, int seed) {
  std::string q;
  for (std::size_t i = 0; i < n; ++i) q += static_cast<char>('#' + (i * 7 + static_cast<std::size_t>(seed)) % 40);
  return q;
}

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> records_of(const std::string& sam) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(sam))
    if (!l.empty() && l[0] != '@') out.push_back(l);
  return out;
}

std::vector<std::string> fields_of(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream in(record);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// The SAM text without its @PG line (which holds the command line).
std::string without_program_line(const std::string& sam) {
  std::string out;
  for (const std::string& l : lines_of(sam))
    if (l.rfind("@PG\t", 0) != 0) out += l + "\n";
  return out;
}

// A tool from PATH; the suite requires samtools and picard (scripts/ensure_deps.sh installs them).
std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}


const char* kReadGroup = "@RG\\tID:run1\\tSM:sample1\\tPL:ILLUMINA";

class Sam : public testing::Test {
 protected:
  void SetUp() override {
    chr_a = random_sequence(600, 1);
    chr_b = random_sequence(400, 2);
    write_reference({{"chrA", chr_a}, {"chrB", chr_b}});
  }
  void write_reference(const std::vector<std::pair<std::string, std::string>>& records) {
    ref = dir.write("ref.fa", fasta(records));
    std::filesystem::remove(ref + ".fai");
  }
  test::RunResult map(const ParameterFile& p, const std::vector<Read>& reads, std::vector<std::string> extra = {},
                      const std::string& out = "") {
    const std::string params = dir.write("p.txt", p.text());
    const std::string reads_path = dir.write("reads.fq", fastq_with_qualities(reads));
    std::vector<std::string> args = {"--sam", "-R", kReadGroup};
    for (const auto& a : extra) args.push_back(a);
    for (const auto& a : {params, ref, reads_path, out.empty() ? sam_path() : out}) args.push_back(a);
    return run_binary(TW_BINARY, args);
  }
  test::RunResult map_pairs(const ParameterFile& p, const std::vector<Read>& reads, const std::vector<Read>& mates) {
    const std::string params = dir.write("p.txt", p.text());
    const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads)), r2 = dir.write("r2.fq", fastq_with_qualities(mates));
    return run_binary(TW_BINARY, {"--sam", "-R", kReadGroup, params, "-p", ref, r1, r2, sam_path()});
  }
  std::string sam_path() const { return dir.file("out.sam"); }
  std::string sam() const { return test::slurp(sam_path()); }

  // samtools and picard accept the file, and samtools calmd finds the same MD and NM. Picard's
  // warnings count as failures unless `allow_warnings` (a record without qualities is one).
  // Bisulfite records keep the read's conversions out of NM and MD, so calmd (which counts them)
  // is not asked, and picard validates them as bisulfite reads.
  void expect_valid(const std::string& path, bool allow_warnings = false, bool bisulfite = false) {
    const std::string samtools = tool("samtools"), picard = tool("PicardCommandLine");
    ASSERT_FALSE(samtools.empty()) << "samtools is required (scripts/ensure_deps.sh installs it)";
    ASSERT_FALSE(picard.empty()) << "picard-tools is required (scripts/ensure_deps.sh installs it)";
    auto r = run_binary(samtools, {"quickcheck", "-v", path});
    EXPECT_EQ(r.status, 0) << "quickcheck: " << r.out << r.err;
    r = run_binary(samtools, {"view", "-h", "-o", dir.file("view.sam"), path});
    EXPECT_EQ(r.status, 0) << "view: " << r.err;
    EXPECT_EQ(r.err, "");
    r = run_binary(samtools, {"sort", "-o", dir.file("sorted.bam"), path});
    EXPECT_EQ(r.status, 0) << "sort: " << r.err;
    r = run_binary(samtools, {"index", dir.file("sorted.bam")});
    EXPECT_EQ(r.status, 0) << "index: " << r.err;
    r = run_binary(samtools, {"calmd", path, ref});
    EXPECT_EQ(r.status, 0) << "calmd: " << r.err;
    if (!bisulfite) {
      EXPECT_EQ(r.err.find("different"), std::string::npos) << "calmd disagrees: " << r.err;
    }
    std::vector<std::string> picard_args{"ValidateSamFile", "-I", path, "-MODE", "VERBOSE"};
    if (bisulfite) picard_args.insert(picard_args.end(), {"-IS_BISULFITE_SEQUENCED", "true"});
    if (allow_warnings) picard_args.insert(picard_args.end(), {"-IGNORE_WARNINGS", "true"});
    r = run_binary(picard, picard_args);
    EXPECT_EQ(r.status, 0) << "picard: " << r.out << r.err;
    EXPECT_NE(r.out.find("No errors found"), std::string::npos) << r.out;
  }

  ScratchDir dir;
  std::string chr_a, chr_b, ref;
};

// A record's first eleven fields, then the tags.
std::string record(const std::string& qname, int flag, const std::string& rname, long pos, int mapq,
                   const std::string& cigar, const std::string& seq, const std::string& qual,
                   const std::string& tags, const std::string& mate = "*\t0\t0") {
  return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
         std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" + qual + (tags.empty() ? "" : "\t" + tags) +
         "\tRG:Z:run1";
}

TEST_F(Sam, SingleEndRecords) {
  const std::string exact = chr_a.substr(100, 50);
  std::string mism = chr_b.substr(200, 50);
  mism[20] = mism[20] == 'A' ? 'C' : 'A';
  mism[30] = mism[30] == 'G' ? 'T' : 'G';
  // A deleted base (and an inserted one) unlike both neighbours, so the gap has one place.
  std::size_t del = 325;
  while (chr_a[del] == chr_a[del - 1] || chr_a[del] == chr_a[del + 1]) ++del;
  const std::string gapped = chr_a.substr(del - 25, 25) + chr_a.substr(del + 1, 25);
  const std::size_t ins = 525;
  char extra = 'A';
  while (extra == chr_a[ins - 1] || extra == chr_a[ins]) extra = extra == 'A' ? 'C' : extra == 'C' ? 'G' : 'T';
  const std::string inserted = chr_a.substr(ins - 25, 25) + extra + chr_a.substr(ins, 25);
  const std::string reverse = revcomp(chr_b.substr(50, 50));
  const std::string clipped = random_sequence(10, 99) + chr_a.substr(400, 50);
  const std::string foreign = random_sequence(60, 1234);
  std::vector<Read> reads{{"exact/1", exact, quality_of(50, 1)},    {"mism", mism, quality_of(50, 2)},
                          {"gapped", gapped, quality_of(50, 3)},   {"inserted", inserted, quality_of(51, 4)},
                          {"rev", reverse, quality_of(50, 5)},     {"clipped", clipped, quality_of(60, 6)},
                          {"foreign", foreign, quality_of(60, 7)}};
  ParameterFile p = local_parameters();
  p[9] = "40";
  const auto r = map(p, reads);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<std::string> expect{
      record("exact", 0, "chrA", 101, 60, "50M", exact, reads[0].quality,
             "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1"),
      record("mism", 0, "chrB", 201, 56, "50M", mism, reads[1].quality,
             "AS:i:90\tNM:i:2\tMD:Z:20" + std::string(1, chr_b[220]) + "9" + std::string(1, chr_b[230]) +
                 "19\tXI:f:0.96"),
      record("gapped", 0, "chrA", static_cast<long>(del) - 24, 58, "25M1D25M", gapped, reads[2].quality,
             "AS:i:95\tNM:i:1\tMD:Z:25^" + std::string(1, chr_a[del]) + "25\tXI:f:1"),
      record("inserted", 0, "chrA", static_cast<long>(ins) - 24, 57, "25M1I25M", inserted, reads[3].quality,
             "AS:i:95\tNM:i:1\tMD:Z:50\tXI:f:1"),
      record("rev", 16, "chrB", 51, 60, "50M", chr_b.substr(50, 50), reversed(reads[4].quality),
             "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1"),
      record("clipped", 0, "chrA", 401, 52, "10S50M", clipped, reads[5].quality,
             "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1"),
      record("foreign", 4, "*", 0, 0, "*", foreign, reads[6].quality, ""),
  };
  EXPECT_EQ(records_of(sam()), expect);
  const auto header = lines_of(sam());
  ASSERT_GE(header.size(), 5u);
  EXPECT_EQ(header[0], "@HD\tVN:1.6\tSO:unsorted");
  EXPECT_EQ(header[1], "@SQ\tSN:chrA\tLN:600");
  EXPECT_EQ(header[2], "@SQ\tSN:chrB\tLN:400");
  EXPECT_EQ(header[3], "@RG\tID:run1\tSM:sample1\tPL:ILLUMINA");
  EXPECT_EQ(header[4].rfind("@PG\tID:Tarnwick2\tPN:Tarnwick2\tVN:", 0), 0u) << header[4];
  EXPECT_NE(header[4].find("\tCL:" + std::string(TW_BINARY) + " --sam -R " + kReadGroup + " "), std::string::npos)
      << header[4];
  // No side files with SAM output.
  EXPECT_FALSE(std::filesystem::exists(sam_path() + "_notmapped.fa"));
  // SAM output with standard output not a terminal: the progress lines go to standard error.
  EXPECT_NE(r.err.find("\taligned: 6 out of: 7\n"), std::string::npos) << r.err;
  expect_valid(sam_path());
}

TEST_F(Sam, RepeatedPlacesGiveASecondaryRecordAndMapq0) {
  const std::string repeat = random_sequence(60, 77);
  const std::string chr_r = random_sequence(100, 5) + repeat + random_sequence(150, 6) + repeat + random_sequence(90, 8);
  write_reference({{"chrA", chr_a}, {"chrR", chr_r}});
  ParameterFile p = local_parameters();
  p[8] = "2";  // two hit slots, both printed
  const std::string read = repeat.substr(5, 50);
  const auto r = map(p, {{"twice", read, quality_of(50, 9)}, {"once", chr_a.substr(30, 50), quality_of(50, 10)}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto recs = records_of(sam());
  ASSERT_EQ(recs.size(), 3u) << sam();
  const auto a = fields_of(recs[0]), b = fields_of(recs[1]);
  EXPECT_EQ(a[1], "0");
  EXPECT_EQ(b[1], "256");
  EXPECT_EQ(a[4], "0");  // MAPQ 0: the other place scores as well
  EXPECT_EQ(b[4], "0");
  std::vector<std::string> positions{a[3], b[3]};
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (std::vector<std::string>{"106", "316"}));
  for (const auto& f : {a, b}) {
    EXPECT_EQ(f[2], "chrR");
    EXPECT_EQ(f[5], "50M");
    EXPECT_EQ(f[9], read);
  }
  // The read with one place: unique, MAPQ 60 (its second slot is empty).
  EXPECT_EQ(recs[2], record("once", 0, "chrA", 31, 60, "50M", chr_a.substr(30, 50), quality_of(50, 10),
                            "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1"));
  expect_valid(sam_path());
}

// MAPQ from the runner-up: an exact two-copy repeat (MAPQ 0, XS = AS), a near repeat one mismatch
// apart (low MAPQ), a unique read (MAPQ 60, no XS). The kept place among equal ones is the first in
// scaffold and position order, so cutting the scaffold into pieces (the copies in different pieces
// and a read in the overlap of two) and other batch sizes and thread counts change no record.
TEST_F(Sam, MapqFromTheRunnerUpAndTiesIndependentOfBatchSizes) {
  const std::string repeat = random_sequence(60, 77), near = random_sequence(60, 78);
  std::string near_copy = near;
  near_copy[30] = near_copy[30] == 'A' ? 'C' : 'A';
  const std::string chr_r = random_sequence(100, 5) + repeat + random_sequence(150, 6) + near +
                            random_sequence(150, 7) + repeat + random_sequence(120, 8) + near_copy +
                            random_sequence(200, 9);
  write_reference({{"chrA", chr_a}, {"chrR", chr_r}});
  struct Case {
    Read read;
    std::string mapq, xs;  // xs "" for none
    long pos;
  };
  const std::vector<Case> cases{
      {{"twice", repeat.substr(5, 50), quality_of(50, 1)}, "0", "100", 106},
      {{"twice_reverse", revcomp(repeat.substr(8, 50)), quality_of(50, 2)}, "0", "100", 109},
      {{"near", near.substr(5, 50), quality_of(50, 3)}, "12", "95", 316},
      {{"once", chr_r.substr(800, 50), quality_of(50, 4)}, "60", "", 801},
  };
  std::vector<Read> reads;
  for (const Case& c : cases) reads.push_back(c.read);
  ParameterFile p = local_parameters();
  p[8] = "1";
  ASSERT_EQ(map(p, reads).status, 0);
  const std::string whole = without_program_line(sam());
  const auto recs = records_of(whole);
  ASSERT_EQ(recs.size(), cases.size()) << whole;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto f = fields_of(recs[i]);
    EXPECT_EQ(f[4], cases[i].mapq) << recs[i];
    EXPECT_EQ(f[3], std::to_string(cases[i].pos)) << recs[i];
    const std::size_t xs = recs[i].find("\tXS:i:");
    if (cases[i].xs.empty()) {
      EXPECT_EQ(xs, std::string::npos) << recs[i];
    } else {
      EXPECT_NE(recs[i].find("\tAS:i:100\tXS:i:" + cases[i].xs + "\t"), std::string::npos) << recs[i];
    }
  }
  expect_valid(sam_path());
  struct Variant {
    const char* batch;
    const char* reads_per_batch;
    const char* threads;
  };
  for (const Variant& v : {Variant{"300", "10000", "1"}, Variant{"450", "1", "4"}, Variant{"250", "3", "2"}}) {
    p[10] = v.batch;
    p[11] = v.reads_per_batch;
    ASSERT_EQ(map(p, reads, {"-t", v.threads}).status, 0);
    EXPECT_EQ(without_program_line(sam()), whole) << "scaffold batch " << v.batch;
  }
}

// Bisulfite reads built from chunks of known methylation calls: (reference, read in reference
// orientation, call string).
struct Chunk {
  const char* ref;
  const char* read;
  const char* calls;
};

TEST_F(Sam, BisulfiteTagsAndMethylationCalls) {
  // Top strand (T/C pass): calls on the reference C's with the two bases after them.
  const std::vector<Chunk> top{
      {"TTA", "TTA", "..."}, {"CG", "CG", "Z."},     {"AT", "AT", ".."},   {"CAG", "TAG", "x.."},
      {"TT", "TT", ".."},    {"CAT", "TAT", "h.."},  {"TA", "TA", ".."},   {"CTG", "CTG", "X.."},
      {"AA", "AA", ".."},    {"CCAA", "TCAA", "hH.."}, {"GATT", "GATT", "...."}, {"CG", "TG", "z."},
      {"ATTAGATTAGTATTGA", "ATTAGATTAGTATTGA", "................"}, {"AC", "AT", ".u"},
  };
  // Bottom strand (A/G pass): calls on the reference G's with the two bases before them.
  const std::vector<Chunk> bottom{
      {"TT", "TT", ".."},     {"CG", "CG", ".Z"},    {"AA", "AA", ".."},   {"CAG", "CAA", "..x"},
      {"TTG", "TTG", "..H"},  {"ATG", "ATA", "..h"}, {"TC", "TC", ".."},   {"CG", "CA", ".z"},
      {"ATTACATTACTATTCATAC", "ATTACATTACTATTCATAC", "..................."}, {"TTG", "TTA", "..h"},
      {"CAAG", "CAAG", "...H"}, {"ACATT", "ACATT", "....."},
  };
  std::string top_ref, top_read, top_calls, bottom_ref, bottom_read, bottom_calls;
  for (const Chunk& c : top) top_ref += c.ref, top_read += c.read, top_calls += c.calls;
  for (const Chunk& c : bottom) bottom_ref += c.ref, bottom_read += c.read, bottom_calls += c.calls;
  ASSERT_EQ(top_ref.size(), 50u);
  ASSERT_EQ(bottom_ref.size(), 50u);
  ASSERT_EQ(top_read.size(), 50u);
  ASSERT_EQ(bottom_calls.size(), 50u);
  const std::string chr_c = random_sequence(120, 11) + top_ref + random_sequence(150, 12) + bottom_ref +
                            random_sequence(100, 13);
  write_reference({{"chrA", chr_a}, {"chrC", chr_c}});
  ParameterFile p = local_parameters();
  p[13] = "0";  // bisulfite
  p[14] = "2";
  p[15] = "2";
  p[22] = "0";  // both strands in both passes
  // The top read as sequenced; the bottom read comes from the bottom strand: its reverse
  // complement is what aligns to the top strand.
  const std::vector<Read> reads{{"ot", top_read, quality_of(50, 20)},
                                {"ob", revcomp(bottom_read), quality_of(50, 21)}};
  const auto r = map(p, reads);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The last top call runs past the read: its context comes from the reference after it.
  const char n1 = chr_c[170], n2 = chr_c[171];
  top_calls.back() = n1 == 'G' ? 'z' : n2 == 'G' ? 'x' : 'h';
  // The conversions are no differences: NM 0 and MD 50. The other conversion's best is the
  // runner-up (XS), and MAPQ follows from it: 12 per 5 points of lead, at most 60.
  std::vector<std::string> recs = records_of(sam());
  ASSERT_EQ(recs.size(), 2u) << sam();
  std::vector<int> mapq;
  for (std::string& rec : recs) {
    const std::size_t at = rec.find("\tXS:i:");
    ASSERT_NE(at, std::string::npos) << rec;
    const std::size_t end = rec.find('\t', at + 1);
    const int xs = std::stoi(rec.substr(at + 6, end - at - 6));
    EXPECT_LT(xs, 100) << rec;
    mapq.push_back(std::min(60, 12 * (100 - xs) / 5));
    rec.erase(at, end - at);
  }
  const std::vector<std::string> expect{
      record("ot", 0, "chrC", 121, mapq[0], "50M", top_read, reads[0].quality,
             "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1\tXR:Z:CT\tXG:Z:CT\tXM:Z:" + top_calls),
      record("ob", 16, "chrC", 321, mapq[1], "50M", bottom_read, reversed(reads[1].quality),
             "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1\tXR:Z:CT\tXG:Z:GA\tXM:Z:" + bottom_calls),
  };
  EXPECT_EQ(recs, expect);
  expect_valid(sam_path(), false, true);
}

// Every input read has one primary record in file order: reads the reader refuses (too many N's,
// too short, empty, N's only) are unmapped with their whole sequence and the reason, and leading
// and trailing N's of a mapped read are soft clips of its whole sequence.
TEST_F(Sam, EveryReadHasOneRecordWithItsWholeSequence) {
  const std::string core = chr_a.substr(100, 50), rev_core = chr_b.substr(50, 50);
  std::string nrich = chr_a.substr(200, 50);
  for (int k = 10; k < 16; ++k) nrich[static_cast<std::size_t>(k)] = 'N';  // 6 N's, max_n is 5
  struct Case {
    Read read;
    int flag;
    long pos;
    std::string cigar, seq;
    bool reversed_quality;
    std::string tags;
  };
  const std::string exact_tags = "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1";
  const std::vector<Case> cases{
      {{"leading", "NNN" + core + "NN", quality_of(55, 1)}, 0, 101, "3S50M2S", "NNN" + core + "NN", false,
       exact_tags},
      {{"nrich", nrich, quality_of(50, 2)}, 4, 0, "*", nrich, false, "YF:Z:NS"},
      {{"short", "ACGTACG", quality_of(7, 3)}, 4, 0, "*", "ACGTACG", false, "YF:Z:LN"},
      {{"empty", "", ""}, 4, 0, "*", "*", false, "YF:Z:LN"},
      {{"nonly", std::string(12, 'N'), quality_of(12, 4)}, 4, 0, "*", std::string(12, 'N'), false, "YF:Z:NS"},
      {{"reverse", "NNN" + revcomp(rev_core) + "NN", quality_of(55, 5)}, 16, 51, "2S50M3S",
       "NN" + rev_core + "NNN", true, exact_tags},
  };
  std::vector<Read> reads;
  std::vector<std::string> expect;
  for (const Case& c : cases) {
    reads.push_back(c.read);
    const std::string qual = c.read.quality.empty() ? "*" : c.reversed_quality ? reversed(c.read.quality) : c.read.quality;
    // MAPQ 58: 100 of 104 for the 52 stored bases (two N's score nothing).
    expect.push_back(record(c.read.name, c.flag, c.flag == 4 ? "*" : c.flag == 16 ? "chrB" : "chrA", c.pos,
                            c.flag == 4 ? 0 : 58, c.cigar, c.seq, qual, c.tags));
  }
  ParameterFile p = local_parameters();
  for (const char* per_batch : {"10000", "2"}) {
    p[11] = per_batch;
    const auto r = map(p, reads);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(records_of(sam()), expect) << "reads_per_batch " << per_batch;
  }
  expect_valid(sam_path(), true);  // the empty read has no qualities: a picard warning

  // Paired: a refused read and its mate are both written with their mate flags; the mate, mapped on
  // its own, is placed, and the refused read stands unmapped at its mate's place.
  const std::vector<Read> firsts{{"q1/1", nrich, quality_of(50, 6)}, {"q2/1", core, quality_of(50, 7)}};
  const std::vector<Read> seconds{{"q1/2", revcomp(chr_a.substr(300, 50)), quality_of(50, 8)},
                                  {"q2/2", revcomp(chr_a.substr(300, 50)), quality_of(50, 9)}};
  const auto r = map_pairs(p, firsts, seconds);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto recs = records_of(sam());
  ASSERT_EQ(recs.size(), 4u) << sam();
  EXPECT_EQ(recs[0], record("q1", 101, "chrA", 301, 0, "*", nrich, firsts[0].quality, "MC:Z:50M\tYF:Z:NS", "=\t301\t0"));
  EXPECT_EQ(recs[1], record("q1", 153, "chrA", 301, 60, "50M", chr_a.substr(300, 50), reversed(seconds[0].quality),
                            exact_tags, "=\t301\t0"));
  EXPECT_EQ(fields_of(recs[2])[1], "99");
  EXPECT_EQ(fields_of(recs[3])[1], "147");
  expect_valid(sam_path());
}

// Alignments a variant caller can use: a long deletion near a read end is a gap, not a clip; a
// gap beside a SNP is one gap; a read across a breakpoint gets a supplementary record, SA:Z on both.
TEST_F(Sam, LongIndelsOneGapAndSupplementaryRecords) {
  const std::string chr_c = random_sequence(4000, 3);
  write_reference({{"chrA", chr_a}, {"chrB", chr_b}, {"chrC", chr_c}});
  // A letter that none of the reference letters around the gap offers.
  auto other_letter = [&](std::size_t from, std::size_t to) {
    for (const char c : std::string("ACGT"))
      if (chr_a.substr(from, to - from).find(c) == std::string::npos) return c;
    return 'N';
  };
  // The first place from 300 on where the gap has one place and such a letter exists.
  std::size_t at = 300;
  while (at < 400 && (other_letter(at + 59, at + 64) == 'N' || chr_a[at + 59] == chr_a[at + 62])) ++at;
  ASSERT_LT(at, 400u);
  std::string snp = chr_a.substr(at, 60) + chr_a.substr(at + 63, 60);
  snp[60] = other_letter(at + 59, at + 64);
  struct Case {
    const char* what;
    Read read;
    std::vector<std::string> records;  // FLAG POS CIGAR [SA:Z], one per record
  };
  const std::vector<Case> cases{
      {"14 bp deletion 23 characters from the end",
       {"del14", chr_a.substr(100, 127) + chr_a.substr(241, 23), quality_of(150, 1)},
       {"0 101 127M14D23M"}},
      {"reverse strand, 20 bp insertion",
       {"ins20", revcomp(chr_a.substr(150, 60) + random_sequence(20, 9) + chr_a.substr(210, 70)), quality_of(150, 2)},
       {"16 151 60M20I70M"}},
      {"3 bp deletion beside a SNP", {"snp_del", snp, quality_of(120, 3)}, {"0 " + std::to_string(at + 1) + " 60M3D60M"}},
      {"breakpoint: 90 characters here, 60 there",
       {"split", chr_c.substr(200, 90) + chr_c.substr(3000, 60), quality_of(150, 4)},
       {"0 201 90M60S SA:Z:chrC,3001,+,90S60M,60,0;", "2048 3001 90H60M SA:Z:chrC,201,+,90M60S,@,0;"}},
  };
  std::vector<Read> reads;
  for (const Case& c : cases) reads.push_back(c.read);
  ParameterFile p = local_parameters();
  const auto r = map(p, reads);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> recs = records_of(sam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got, want = c.records;
    for (const std::string& rec : recs) {
      const auto f = fields_of(rec);
      if (f[0] != c.read.name) continue;
      // '@' in an SA:Z stands for the primary record's MAPQ.
      if ((std::stoi(f[1]) & 0x800) == 0)
        for (std::string& w : want)
          if (const auto k = w.find('@'); k != std::string::npos) w.replace(k, 1, f[4]);
      std::string line = f[1] + " " + f[3] + " " + f[5];
      for (std::size_t k = 11; k < f.size(); ++k)
        if (f[k].rfind("SA:Z:", 0) == 0) line += " " + f[k];
      got.push_back(line);
      // A read at its only place, one indel event away from a perfect alignment, is placed
      // surely: its MAPQ counts that event, not the characters the traced alignment left out.
      // (60 less 2 per mismatch of shortfall: the written 14 bp gap costs 4, the traced clip of 23
      // characters would cost 9.)
      if (c.read.name == "del14") {
        EXPECT_GE(std::stoi(f[4]), 45) << rec;
      }
      // A supplementary record holds the aligned part of the read only.
      if (f[1] == "2048") {
        EXPECT_EQ(f[9], c.read.sequence.substr(90));
      }
    }
    EXPECT_EQ(got, want);
  }
  expect_valid(sam_path());
  // The text output keeps the traced alignments.
  const std::string params = dir.write("p.txt", p.text());
  const std::string reads_path = dir.write("reads.fq", fastq_with_qualities({cases[0].read}));
  ASSERT_EQ(run_binary(TW_BINARY, {params, ref, reads_path, dir.file("out.txt")}).status, 0);
  EXPECT_EQ(test::slurp(dir.file("out.txt")).find('-'), std::string::npos) << test::slurp(dir.file("out.txt"));
}

TEST_F(Sam, PairsProperAndWithAnUnmappedMate) {
  ParameterFile p = local_parameters();
  const std::vector<Read> reads{{"p1/1", chr_a.substr(100, 50), quality_of(50, 30)},
                                {"p2/1", chr_b.substr(50, 50), quality_of(50, 31)}};
  const std::vector<Read> mates{{"p1/2", revcomp(chr_a.substr(300, 50)), quality_of(50, 32)},
                                {"p2/2", random_sequence(50, 4321), quality_of(50, 33)}};
  const auto r = map_pairs(p, reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string tags = "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1";
  // Ends of a pair with both mapped carry the other's CIGAR.
  const std::string paired_tags = "AS:i:100\tNM:i:0\tMD:Z:50\tMC:Z:50M\tXI:f:1";
  const std::vector<std::string> expect{
      record("p1", 99, "chrA", 101, 60, "50M", reads[0].sequence, reads[0].quality, paired_tags, "=\t301\t250"),
      record("p1", 147, "chrA", 301, 60, "50M", chr_a.substr(300, 50), reversed(mates[0].quality), paired_tags,
             "=\t101\t-250"),
      record("p2", 73, "chrB", 51, 60, "50M", reads[1].sequence, reads[1].quality, tags, "=\t51\t0"),
      record("p2", 133, "chrB", 51, 0, "*", mates[1].sequence, mates[1].quality, "MC:Z:50M", "=\t51\t0"),
  };
  EXPECT_EQ(records_of(sam()), expect);
  expect_valid(sam_path());
}

// A pair with one end in an exact two-copy repeat and the other unique. When both copies are kept
// (max_equal_hits 2) the pair places the repeat end at the copy next to its mate and its MAPQ comes
// from the pair, and the mate has MAPQ 60. When only the first copy is kept, the pair does not fit,
// so the repeat end is searched again next to its mate within the insert bound: it finds the copy
// there, and the pair is placed as when both copies are kept. Either way the repeat end's XS equals
// its AS and the mate has no XS.
TEST_F(Sam, PairWithOneEndInARepeat) {
  const std::string repeat = random_sequence(60, 77);
  const std::string chr_r = random_sequence(100, 5) + repeat + random_sequence(800, 6) + repeat + random_sequence(500, 8);
  write_reference({{"chrA", chr_a}, {"chrR", chr_r}});
  const std::vector<Read> reads{{"p1/1", repeat.substr(5, 50), quality_of(50, 30)}};
  const std::vector<Read> mates{{"p1/2", revcomp(chr_r.substr(1200, 50)), quality_of(50, 31)}};
  for (const char* max_equal_hits : {"2", "1"}) {
    ParameterFile p = local_parameters();
    p[23] = max_equal_hits;
    const auto r = map_pairs(p, reads, mates);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto recs = records_of(sam());
    ASSERT_EQ(recs.size(), 2u) << sam();
    const auto read = fields_of(recs[0]), mate = fields_of(recs[1]);
    EXPECT_EQ(read[3], "966") << recs[0];
    EXPECT_NE(recs[0].find("\tAS:i:100\tXS:i:100\t"), std::string::npos) << recs[0];
    EXPECT_EQ(mate[3], "1201") << recs[1];
    EXPECT_EQ(mate[4], "60") << recs[1];
    EXPECT_EQ(recs[1].find("\tXS:i:"), std::string::npos) << recs[1];
    EXPECT_GT(std::stoi(read[4]), 0) << recs[0];
    EXPECT_EQ(std::stoi(read[1]) & 2, 2) << recs[0];
    expect_valid(sam_path());
  }
}

// A mate missing from the mate file (not found among the next 201 records) is a placeholder: it is
// written as an unmapped mate under its read's name, without sequence.
TEST_F(Sam, APlaceholderMateIsAnUnmappedMateOfItsRead) {
  ParameterFile p = local_parameters();
  const std::vector<Read> reads{{"p1/1", chr_a.substr(100, 50), quality_of(50, 30)},
                                {"p2/1", chr_b.substr(50, 50), quality_of(50, 31)}};
  // The mate file ends before the mate of p2.
  std::vector<Read> mates{{"p1/2", revcomp(chr_a.substr(300, 50)), quality_of(50, 32)}};
  const auto r = map_pairs(p, reads, mates);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string tags = "AS:i:100\tNM:i:0\tMD:Z:50\tXI:f:1";
  // Ends of a pair with both mapped carry the other's CIGAR.
  const std::string paired_tags = "AS:i:100\tNM:i:0\tMD:Z:50\tMC:Z:50M\tXI:f:1";
  const std::vector<std::string> expect{
      record("p1", 99, "chrA", 101, 60, "50M", reads[0].sequence, reads[0].quality, paired_tags, "=\t301\t250"),
      record("p1", 147, "chrA", 301, 60, "50M", chr_a.substr(300, 50), reversed(mates[0].quality), paired_tags,
             "=\t101\t-250"),
      record("p2", 73, "chrB", 51, 60, "50M", reads[1].sequence, reads[1].quality, tags, "=\t51\t0"),
      record("p2", 133, "chrB", 51, 0, "*", "*", "*", "MC:Z:50M", "=\t51\t0"),
  };
  EXPECT_EQ(records_of(sam()), expect);
  expect_valid(sam_path(), true);  // the placeholder has no qualities: allowed, but a picard warning
}

TEST_F(Sam, StandardOutputHoldsOnlySamAndProgressGoesToStandardError) {
  ParameterFile p = local_parameters();
  const std::vector<Read> reads{{"a", chr_a.substr(10, 50), quality_of(50, 1)},
                                {"b", random_sequence(50, 3), quality_of(50, 2)}};
  const auto to_file = map(p, reads);
  ASSERT_EQ(to_file.status, 0) << to_file.out << to_file.err;
  const auto to_stdout = map(p, reads, {}, "-");
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(without_program_line(to_stdout.out), without_program_line(sam()));
  EXPECT_EQ(records_of(to_stdout.out).size(), 2u);
  EXPECT_NE(to_stdout.err.find("reading parameters\n"), std::string::npos);
  EXPECT_NE(to_stdout.err.find("Program shuts down.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("-"));
  const std::string piped = dir.write("piped.sam", to_stdout.out);
  expect_valid(piped);
}

TEST_F(Sam, OutputIsIdenticalForEveryThreadCountAndBatchSize) {
  std::vector<Read> reads;
  for (int i = 0; i < 300; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    std::string s = src.substr((i * 37) % (src.size() - 60), 60);
    if (i % 3 == 0) s[(i * 7) % 60] = 'N';
    if (i % 5 == 0) s = revcomp(s);
    if (i % 11 == 0) s = random_sequence(60, 500 + i);
    std::string name = "r";
    name += std::to_string(i);
    reads.push_back({name, s, quality_of(60, i)});
  }
  ParameterFile p = local_parameters();
  p[8] = "2";
  ASSERT_EQ(map(p, reads, {"-t", "1"}).status, 0);
  const std::string one = without_program_line(sam());
  ASSERT_EQ(map(p, reads, {"-t", "8"}).status, 0);
  EXPECT_EQ(without_program_line(sam()), one);
  p[11] = "7";  // reads_per_batch: the header once, the records in the same order
  ASSERT_EQ(map(p, reads, {"-t", "3"}).status, 0);
  EXPECT_EQ(without_program_line(sam()), one);
  // Batches ended by their memory bound (a few reads each) instead of their read count.
  p[11] = "100000";
  ASSERT_EQ(map(p, reads, {"-t", "3", "--batch-memory", "4k"}).status, 0);
  EXPECT_EQ(without_program_line(sam()), one);
  // Every read once as a primary record.
  int primary = 0;
  for (const std::string& rec : records_of(one)) primary += (std::stoi(fields_of(rec)[1]) & 0x100) == 0;
  EXPECT_EQ(primary, 300);
  expect_valid(sam_path());
}

// An interleaved read file (each read followed by its mate, the mates' records wrapped over
// several lines here) gives the records of the same pairs read from two files, for any thread
// count and batch size, from a file and from standard input. The same file given as reads and as
// mates (by one name or two) is refused.
TEST_F(Sam, InterleavedReadFileGivesTheRecordsOfTwoFiles) {
  std::vector<Read> reads, mates;
  std::string interleaved;
  for (int i = 0; i < 120; ++i) {
    const std::string& src = i % 3 ? chr_a : chr_b;
    const std::size_t at = static_cast<std::size_t>(i * 13) % (src.size() - 300);
    std::string name = "q";
    name += std::to_string(i);
    std::string first = src.substr(at, 50), second = revcomp(src.substr(at + 200, 50));
    if (i % 4 == 1) std::swap(first, second);
    if (i % 7 == 0) second = random_sequence(50, 700 + i);
    reads.push_back({name + "/1", first, quality_of(50, i)});
    mates.push_back({name + "/2", second, quality_of(50, i + 1)});
    const std::string& q1 = reads.back().quality;
    const std::string& q2 = mates.back().quality;
    for (const std::string& piece : {std::string("@"), reads.back().name, std::string("\n"), first,
                                     std::string("\n+\n"), q1, std::string("\n@"), mates.back().name,
                                     std::string("\n"), second.substr(0, 20), std::string("\n"), second.substr(20),
                                     std::string("\n+\n"), q2.substr(0, 30), std::string("\n"), q2.substr(30),
                                     std::string("\n")})
      interleaved += piece;
  }
  ParameterFile p = local_parameters();
  ASSERT_EQ(map_pairs(p, reads, mates).status, 0);
  const std::string two_files = without_program_line(sam());
  ASSERT_EQ(records_of(two_files).size(), 240u);
  const std::string params = dir.write("p.txt", p.text());
  const std::string both = dir.write("both.fq", interleaved);
  for (const char* threads : {"1", "4"}) {
    for (const char* batch : {"500", "7"}) {
      p[11] = batch;
      const std::string batch_params = dir.write("pb.txt", p.text());
      const auto r = run_binary(TW_BINARY, {"--sam", "-R", kReadGroup, "--interleaved", "-t", threads,
                                            batch_params, ref, both, sam_path()});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(without_program_line(sam()), two_files) << threads << " threads, batch " << batch;
    }
  }
  const auto piped = run_binary("/bin/sh", {"-c", "cat " + both + " | " + std::string(TW_BINARY) + " --sam -R '" +
                                                    kReadGroup + "' --interleaved " + params + " " + ref + " - -"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(without_program_line(piped.out), two_files);
  expect_valid(sam_path());

  const std::string r1 = dir.file("r1.fq");
  std::filesystem::create_hard_link(r1, dir.file("r1_again.fq"));
  for (const std::string& second : {r1, dir.file("r1_again.fq")}) {
    const auto r = run_binary(TW_BINARY, {"--sam", params, "-p", ref, r1, second, sam_path()});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("Refused input files: " + second + " is given both as reads and as their mates"),
              std::string::npos) << r.err;
  }
  const auto r = run_binary(TW_BINARY, {"--sam", "--interleaved", params, "-p", ref, r1, r1, sam_path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Refused option --interleaved"), std::string::npos) << r.err;
}

// BAM output: an output named *.bam, or --output-format bam (also to standard output), holds the
// records of the SAM output: samtools views it as the same text byte for byte, for pairs and
// single reads, any thread count and batch size; samtools and picard accept it.
TEST_F(Sam, BamOutputViewsAsTheSamOutput) {
  const std::string samtools = tool("samtools");
  ASSERT_FALSE(samtools.empty()) << "samtools is required (scripts/ensure_deps.sh installs it)";
  std::vector<Read> reads, mates;
  for (int i = 0; i < 300; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    const std::size_t at = static_cast<std::size_t>(i * 37) % (src.size() - 260);
    std::string first = src.substr(at, 50), second = revcomp(src.substr(at + 200, 50));
    if (i % 3 == 0) first[(i * 7) % 50] = 'N';
    if (i % 5 == 0) second[10] = second[10] == 'A' ? 'C' : 'A';
    if (i % 11 == 0) second = random_sequence(50, 500 + i);
    std::string name = "b";
    name += std::to_string(i);
    reads.push_back({name + "/1", first, quality_of(50, i)});
    mates.push_back({name + "/2", second, quality_of(50, i + 3)});
  }
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  auto viewed = [&](const std::string& bam) {
    const auto v = run_binary(samtools, {"view", "-h", "--no-PG", bam});
    EXPECT_EQ(v.status, 0) << v.err;
    return without_program_line(v.out);
  };
  for (const bool paired : {true, false}) {
    ParameterFile p = local_parameters();
    p[11] = "500";
    const std::string params = dir.write("p.txt", p.text());
    auto run = [&](std::vector<std::string> args, const std::string& out) {
      args.insert(args.end(), {"-R", kReadGroup, params});
      if (paired) args.insert(args.end(), {"-p", ref, r1, r2, out});
      else args.insert(args.end(), {ref, r1, out});
      return run_binary(TW_BINARY, args);
    };
    ASSERT_EQ(run({"--sam"}, sam_path()).status, 0);
    const std::string text = without_program_line(sam());
    ASSERT_EQ(records_of(text).size(), paired ? 600u : 300u);
    const std::string bam = dir.file("out.bam");
    for (const char* threads : {"1", "4"}) {
      const auto r = run({"-t", threads}, bam);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(viewed(bam), text) << threads << " threads";
    }
    p[11] = "7";
    dir.write("p.txt", p.text());
    const auto r = run({"-t", "3", "--output-format", "bam"}, dir.file("out.data"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(viewed(dir.file("out.data")), text);
    expect_valid(dir.file("out.data"));
    const auto piped = run({"--output-format", "bam"}, "-");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(viewed(dir.write("piped.bam", piped.out)), text);
    const auto check = run_binary(samtools, {"quickcheck", "-v", dir.file("piped.bam")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  const auto refused = run_binary(TW_BINARY, {"--output-format", "cram", dir.file("p.txt"), ref, r1, sam_path()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Refused option --output-format: cram (must be text, sam or bam)"), std::string::npos)
      << refused.err;
}

// Both ends of a pair inside a 700 bp segment that the reference holds twice: whatever the
// settings, the pair cannot tell the copies apart, so no record of it claims a MAPQ above 3 (one
// hit kept per read: the pairing never sees the other copy). A pair whose mate lies outside the
// segment is placed by it, and is confident. Every preset with -p, and a parameter file of
// best_hits 1.
TEST_F(Sam, PairsInsideADuplicatedSegmentGetNoConfidentMapq) {
  const std::string segment = random_sequence(700, 91);
  const std::string chr_d = random_sequence(3000, 92) + segment + random_sequence(5000, 93) + segment +
                            random_sequence(3000, 94);
  write_reference({{"chrD", chr_d}});
  std::vector<Read> reads, mates;
  for (const auto& [at, insert] : std::vector<std::pair<std::size_t, std::size_t>>{{50, 300}, {200, 350}, {350, 320}}) {
    const std::string fragment = segment.substr(at, insert);
    reads.push_back({"d" + std::to_string(at) + "/1", fragment.substr(0, 100), quality_of(100, 3)});
    mates.push_back({"d" + std::to_string(at) + "/2", revcomp(fragment).substr(0, 100), quality_of(100, 4)});
  }
  // One pair with its mate in unique sequence after the first copy.
  reads.push_back({"u/1", segment.substr(500, 100), quality_of(100, 5)});
  mates.push_back({"u/2", revcomp(chr_d.substr(3000 + 700 + 50, 100)), quality_of(100, 6)});
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  ParameterFile file = local_parameters();
  file[8] = "1";  // best_hits
  const std::string params = dir.write("p.txt", file.text());
  std::vector<std::vector<std::string>> settings{{params}};
  for (const char* preset : {"local", "long", "global", "bisulfite", "paired"})
    settings.push_back({"--preset", preset});
  for (const auto& setting : settings) {
    std::vector<std::string> args{"--sam"};
    args.insert(args.end(), setting.begin(), setting.end());
    args.insert(args.end(), {"-p", ref, r1, r2, sam_path()});
    const auto r = run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << setting.back() << r.out << r.err;
    int repeat_records = 0;
    for (const std::string& rec : records_of(sam())) {
      const auto f = fields_of(rec);
      if ((std::stoi(f[1]) & 0x904) != 0) continue;
      if (f[0] == "u") {
        // The mate's own search keeps both copies' neighbourhoods in view (it keeps equal hits
        // whatever the settings), the pair weighs them and the mate decides. (These reads are not
        // converted: under the bisulfite preset both conversions fit them equally well.)
        if (setting.back() != "bisulfite") {
          EXPECT_GE(std::stoi(f[4]), 20) << setting.back() << ": " << rec;
        }
        EXPECT_EQ(f[3], (std::stoi(f[1]) & 0x40) ? "3501" : "3751") << setting.back() << ": " << rec;
        continue;
      }
      ++repeat_records;
      EXPECT_LE(std::stoi(f[4]), 3) << setting.back() << ": " << rec;
    }
    EXPECT_EQ(repeat_records, 6) << setting.back() << "\n" << sam();
  }
}

// Pairs in a 700 bp segment held twice, the second copy one base different in every 100: each end
// alone beats its other copy by one mismatch (MAPQ 12 on its own), but a pair beats the other
// copy's pair by both ends' margins, and an end next to unique sequence is placed by its mate.
// Pairs from both copies, every preset with -p and a parameter file of best_hits 1: each record at
// its true copy, MAPQ 20 or more.
TEST_F(Sam, PairsInANearRepeatAreConfidentFromBothEnds) {
  const std::string segment = random_sequence(700, 191);
  std::string other = segment;
  auto flipped = [](char c) { return c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : 'C'; };
  for (std::size_t k = 40; k < other.size(); k += 100) other[k] = flipped(other[k]);
  const std::string chr_n = random_sequence(3000, 192) + segment + random_sequence(5000, 193) + other +
                            random_sequence(3000, 194);
  write_reference({{"chrN", chr_n}});
  const std::size_t copies[2] = {3000, 3000 + 700 + 5000};
  struct Pair {
    std::string name;
    std::size_t read_at, mate_at;  // starts on chrN of the read and of its (reverse) mate
  };
  std::vector<Pair> pairs;
  for (int copy = 0; copy < 2; ++copy) {
    const std::size_t c = copies[copy];
    const std::string tag = std::to_string(copy);
    pairs.push_back({"both" + tag + "a", c + 20, c + 220});
    pairs.push_back({"both" + tag + "b", c + 300, c + 590});
    pairs.push_back({"out" + tag, c + 450, c + 700 + 100});  // the mate in unique sequence after the copy
  }
  std::vector<Read> reads, mates;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& q = pairs[i];
    reads.push_back({q.name + "/1", chr_n.substr(q.read_at, 100), quality_of(100, static_cast<int>(i))});
    mates.push_back({q.name + "/2", revcomp(chr_n.substr(q.mate_at, 100)), quality_of(100, static_cast<int>(i) + 1)});
  }
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  // The bisulfite preset maps the pairs converted as a directional library (read C->T, mate G->A).
  auto converted = [](std::vector<Read> list, char from, char to) {
    for (Read& x : list) std::replace(x.sequence.begin(), x.sequence.end(), from, to);
    return list;
  };
  const std::string bs1 = dir.write("bs1.fq", fastq_with_qualities(converted(reads, 'C', 'T')));
  const std::string bs2 = dir.write("bs2.fq", fastq_with_qualities(converted(mates, 'G', 'A')));
  ParameterFile file = local_parameters();
  file[8] = "1";  // best_hits
  const std::string params = dir.write("p.txt", file.text());
  std::vector<std::vector<std::string>> settings{{params}};
  for (const char* preset : {"local", "long", "global", "bisulfite", "paired"})
    settings.push_back({"--preset", preset});
  for (const auto& setting : settings) {
    std::vector<std::string> args{"--sam"};
    args.insert(args.end(), setting.begin(), setting.end());
    const bool bisulfite = setting.back() == "bisulfite";
    args.insert(args.end(), {"-p", ref, bisulfite ? bs1 : r1, bisulfite ? bs2 : r2, sam_path()});
    const auto r = run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << setting.back() << r.out << r.err;
    int primary = 0;
    for (const std::string& rec : records_of(sam())) {
      const auto f = fields_of(rec);
      if ((std::stoi(f[1]) & 0x904) != 0) continue;
      ++primary;
      const auto q = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& x) { return x.name == f[0]; });
      ASSERT_NE(q, pairs.end()) << rec;
      const std::size_t at = (std::stoi(f[1]) & 0x40) ? q->read_at : q->mate_at;
      EXPECT_EQ(f[3], std::to_string(at + 1)) << setting.back() << ": " << rec;
      EXPECT_GE(std::stoi(f[4]), 20) << setting.back() << ": " << rec;
    }
    EXPECT_EQ(primary, 2 * static_cast<int>(pairs.size())) << setting.back() << "\n" << sam();
  }
}

// A read one mismatch better in one copy of a segment held twice, its mate equally good in both:
// the pair next to the other copy is only that one mismatch worse, so neither record may claim more
// than one mismatch of pair margin gives (24, where 60 means no other pair). The mate's own search
// keeps both its copies, and the read searched next to each must keep what it finds next to each
// (the best over both would hide the second pair).
TEST_F(Sam, APairOneMismatchFromItsOtherCopyGetsOnlyThatMargin) {
  const std::string segment = random_sequence(700, 291);
  std::string other = segment;
  other[100] = other[100] == 'A' ? 'T' : 'A';
  const std::string chr_o = random_sequence(3000, 292) + segment + random_sequence(5000, 293) + other +
                            random_sequence(3000, 294);
  write_reference({{"chrO", chr_o}});
  const std::vector<Read> reads{{"o/1", segment.substr(50, 100), quality_of(100, 1)}};
  const std::vector<Read> mates{{"o/2", revcomp(segment.substr(350, 100)), quality_of(100, 2)}};
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  ParameterFile file = local_parameters();
  file[8] = "1";  // best_hits
  const std::string params = dir.write("p.txt", file.text());
  std::vector<std::vector<std::string>> settings{{params}};
  for (const char* preset : {"local", "long", "global", "paired"}) settings.push_back({"--preset", preset});
  for (const auto& setting : settings) {
    std::vector<std::string> args{"--sam"};
    args.insert(args.end(), setting.begin(), setting.end());
    args.insert(args.end(), {"-p", ref, r1, r2, sam_path()});
    const auto r = run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << setting.back() << r.out << r.err;
    int primary = 0;
    for (const std::string& rec : records_of(sam())) {
      const auto f = fields_of(rec);
      if ((std::stoi(f[1]) & 0x904) != 0) continue;
      ++primary;
      EXPECT_LE(std::stoi(f[4]), 24) << setting.back() << ": " << rec;
      EXPECT_EQ(f[3], (std::stoi(f[1]) & 0x40) ? "3051" : "3351") << setting.back() << ": " << rec;
    }
    EXPECT_EQ(primary, 2) << setting.back() << "\n" << sam();
  }
}

// MC:Z on every record of a pair whose other end is mapped is the other end's CIGAR: the tag
// samtools fixmate computes, record for record (ends with deletions, insertions, clips, unmapped
// ends); like bwa, none where the other end is unmapped.
TEST_F(Sam, MateCigarIsTheOneSamtoolsFixmateComputes) {
  const std::string samtools = tool("samtools");
  ASSERT_FALSE(samtools.empty()) << "samtools is required (scripts/ensure_deps.sh installs it)";
  std::vector<Read> reads, mates;
  for (int i = 0; i < 60; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    const std::size_t at = static_cast<std::size_t>(i * 5) % (src.size() - 280);
    std::string first = src.substr(at, 60), second = src.substr(at + 200, 60);
    if (i % 3 == 0) second.erase(30, 2);                        // a deletion
    if (i % 3 == 1) second.insert(25, "T");                     // an insertion
    if (i % 4 == 0) first = random_sequence(12, 40 + i) + first.substr(12);  // a clip
    if (i % 9 == 0) second = random_sequence(60, 300 + i);      // unmapped
    std::string name = "m";
    name += std::to_string(i);
    reads.push_back({name + "/1", first, quality_of(first.size(), i)});
    mates.push_back({name + "/2", revcomp(second), quality_of(second.size(), i + 1)});
  }
  ParameterFile p = local_parameters();
  p[21] = "0";  // every equal hit printed: secondary records too
  p[23] = "4";
  ASSERT_EQ(map_pairs(p, reads, mates).status, 0);
  const auto r = run_binary(samtools, {"fixmate", "-O", "sam", sam_path(), dir.file("fixed.sam")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto mate_cigars = [](const std::string& sam) {
    std::vector<std::string> out;
    for (const std::string& rec : records_of(sam)) {
      std::string mc = "-";
      const auto f = fields_of(rec);
      for (std::size_t k = 11; k < f.size(); ++k)
        if (f[k].rfind("MC:Z:", 0) == 0 && f[k] != "MC:Z:*") mc = f[k];  // fixmate's * for an unmapped mate: no tag
      out.push_back(f[0] + " " + f[1] + " " + mc);
    }
    return out;
  };
  const auto ours = mate_cigars(sam()), fixed = mate_cigars(test::slurp(dir.file("fixed.sam")));
  EXPECT_EQ(ours, fixed);
  int with_tag = 0, indel_cigars = 0;
  for (const std::string& m : ours) {
    with_tag += m.find("MC:Z:") != std::string::npos;
    indel_cigars += m.find_first_of("DIS", m.find("MC:Z:") + 5) != std::string::npos && m.find("MC:Z:") != std::string::npos;
  }
  EXPECT_GT(with_tag, 100);
  EXPECT_GT(indel_cigars, 20);
}

// A weak mate next to its read: the read lies in a two-copy repeat and the list keeps the first
// copy, next to which only a diverged copy of the mate lies (two deletions, mismatches); the
// second copy is on another scaffold. The
// mate's own search finds it whole next to the second copy, and that pair (both ends perfect)
// wins over the weak one. Every preset that keeps one hit.
TEST_F(Sam, AWeakMateNextToItsReadIsSearchedOnItsOwnAndCanWin) {
  const std::string repeat = random_sequence(100, 71);
  const std::string mate_region = random_sequence(100, 72);
  std::string diverged = mate_region;
  diverged.erase(60, 1);
  diverged.erase(30, 1);
  for (const std::size_t k : {10, 45, 80}) diverged[k] = diverged[k] == 'A' ? 'C' : 'A';
  // The second copy on a scaffold of its own: the mate's search next to the first copy never
  // reaches it.
  const std::string chr_w = random_sequence(3000, 73) + repeat + random_sequence(200, 74) + diverged +
                            random_sequence(3000, 75);
  const std::string chr_x = random_sequence(10000, 76) + repeat + random_sequence(200, 77) + mate_region +
                            random_sequence(3000, 78);
  write_reference({{"chrW", chr_w}, {"chrX", chr_x}});
  const std::size_t second = 10000;
  const std::vector<Read> reads{{"w/1", repeat, quality_of(100, 1)}};
  const std::vector<Read> mates{{"w/2", revcomp(mate_region), quality_of(100, 2)}};
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  for (const char* preset : {"local", "long", "global"}) {
    const auto r = run_binary(TW_BINARY, {"--sam", "--preset", preset, "-p", ref, r1, r2, sam_path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> recs;  // the primary records (the weak place may stand as a secondary one)
    for (const std::string& rec : records_of(sam()))
      if ((std::stoi(fields_of(rec)[1]) & 0x900) == 0) recs.push_back(rec);
    ASSERT_EQ(recs.size(), 2u) << sam();
    EXPECT_EQ(fields_of(recs[0])[2], "chrX") << preset << ": " << recs[0];
    EXPECT_EQ(fields_of(recs[0])[3], std::to_string(second + 1)) << preset << ": " << recs[0];
    EXPECT_EQ(fields_of(recs[1])[3], std::to_string(second + 300 + 1)) << preset << ": " << recs[1];
    EXPECT_NE(recs[1].find("\tAS:i:200\t"), std::string::npos) << preset << ": " << recs[1];
  }
}

// The summary and --stats of a paired run count reads as samtools flagstat counts primary records:
// both ends of every pair (an unmapped mate, a placeholder mate, a mate that does not fit its read),
// with the pairs beside them.
TEST_F(Sam, PairedReadCountsAreThoseOfFlagstat) {
  const std::string samtools = tool("samtools");
  ASSERT_FALSE(samtools.empty()) << "samtools is required (scripts/ensure_deps.sh installs it)";
  std::vector<Read> reads, mates;
  for (int i = 0; i < 40; ++i) {
    const std::string& src = i % 2 ? chr_a : chr_b;
    const std::size_t at = static_cast<std::size_t>(i * 7) % (src.size() - 280);
    std::string first = src.substr(at, 50), second = revcomp(src.substr(at + 200, 50));
    if (i % 5 == 0) second = random_sequence(50, 600 + i);  // mate unmapped
    if (i % 7 == 0) first = random_sequence(50, 700 + i);   // read unmapped
    std::string name = "c";
    name += std::to_string(i);
    reads.push_back({name + "/1", first, quality_of(50, i)});
    if (i != 13) mates.push_back({name + "/2", second, quality_of(50, i + 1)});  // c13: placeholder mate
  }
  const std::string params = dir.write("p.txt", local_parameters().text());
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  const auto r = run_binary(TW_BINARY, {"--sam", "--stats", dir.file("stats.json"), params, "-p", ref, r1, r2, sam_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = run_binary(samtools, {"flagstat", sam_path()});
  ASSERT_EQ(f.status, 0) << f.err;
  auto flagstat = [&](const std::string& what) {
    for (const std::string& line : lines_of(f.out)) {
      const std::size_t at = line.find(" + 0 " + what);
      if (at != std::string::npos && (line.size() == at + 5 + what.size() || line[at + 5 + what.size()] == ' '))
        return line.substr(0, line.find(' '));
    }
    return std::string("none");
  };
  const std::string primary = flagstat("primary"), mapped = flagstat("primary mapped");
  EXPECT_EQ(primary, "80") << f.out;
  const std::string stats = test::slurp(dir.file("stats.json"));
  EXPECT_NE(stats.find("\"reads\": " + primary + ","), std::string::npos) << stats << f.out;
  EXPECT_NE(stats.find("\"mapped\": " + mapped + ","), std::string::npos) << stats << f.out;
  EXPECT_NE(stats.find("\"pairs\": 40,"), std::string::npos) << stats;
  EXPECT_NE(r.err.find("  reads          " + primary + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  mapped         " + mapped + " ("), std::string::npos) << r.err << f.out;
  EXPECT_NE(r.err.find("  pairs          40, both ends mapped "), std::string::npos) << r.err;
}

// Equally good places are chosen at random, seeded by the read: the reads of a segment the
// reference holds twice split between the copies (each gets 40-60 %), single reads and pairs
// alike, under every preset (the paired one keeps both copies, the others one), and the records
// are the same for any thread count, read batch size and reference batch size. With a parameter
// file of max_equal_hits 1, single reads keep the first copy in place order, as the file says.
TEST_F(Sam, ReadsOfATwoCopyRepeatSplitBetweenTheCopies) {
  const std::string segment = random_sequence(1000, 31);
  const std::string chr_t = random_sequence(3000, 32) + segment + random_sequence(4000, 33) + segment +
                            random_sequence(3000, 34);
  write_reference({{"chrT", chr_t}});
  std::vector<Read> reads, mates;
  for (int i = 0; i < 400; ++i) {
    const std::size_t at = static_cast<std::size_t>(i * 37 % 640), insert = 250 + static_cast<std::size_t>(i * 13 % 100);
    const std::string fragment = segment.substr(at, insert);
    std::string first = fragment.substr(0, 100), second = revcomp(fragment).substr(0, 100);
    if (i % 2) std::swap(first, second);
    std::string name = "t";
    name += std::to_string(i);
    reads.push_back({name + "/1", first, quality_of(100, i)});
    mates.push_back({name + "/2", second, quality_of(100, i + 1)});
  }
  const std::string r1 = dir.write("r1.fq", fastq_with_qualities(reads));
  const std::string r2 = dir.write("r2.fq", fastq_with_qualities(mates));
  const std::size_t second_copy = 3000 + 1000 + 4000;
  ParameterFile file = local_parameters();
  file[8] = "1";   // best_hits
  file[23] = "1";  // max_equal_hits
  const std::string params = dir.write("p.txt", file.text());
  for (const char* setting : {"paired", "local", "global", "long", "file"}) {
    const bool from_file = std::string(setting) == "file";
    for (const bool paired : {false, true}) {
      std::string first_run;
      for (const auto& [threads, batch, scaffolds] : std::vector<std::tuple<const char*, const char*, const char*>>{
               {"1", "30000", "50000000"}, {"4", "7", "5000"}}) {
        std::vector<std::string> args{"--sam", "-t", threads, "--set", std::string("reads_per_batch=") + batch,
                                      "--set", std::string("scaffold_batch_size=") + scaffolds};
        if (from_file) args.push_back(params);
        else args.insert(args.end(), {"--preset", setting});
        if (paired) args.insert(args.end(), {"-p", ref, r1, r2, sam_path()});
        else args.insert(args.end(), {ref, r1, sam_path()});
        const auto r = run_binary(TW_BINARY, args);
        ASSERT_EQ(r.status, 0) << setting << r.out << r.err;
        const std::string text = without_program_line(sam());
        if (first_run.empty()) first_run = text;
        else if (text != first_run) {
          const auto a = records_of(first_run), b = records_of(text);
          std::size_t k = 0;
          while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
          ADD_FAILURE() << setting << (paired ? " pairs" : " single") << " -t " << threads << ", batch " << batch
                        << ", scaffold batch " << scaffolds << ": records differ from the first run at\n"
                        << (k < a.size() ? a[k] : "(end)") << "\n" << (k < b.size() ? b[k] : "(end)");
        }
        int copies[2] = {0, 0};
        for (const std::string& rec : records_of(text)) {
          const auto f = fields_of(rec);
          if ((std::stoi(f[1]) & 0x904) != 0) continue;
          ++copies[static_cast<std::size_t>(std::stol(f[3]) > static_cast<long>(second_copy) ? 1 : 0)];
        }
        const int total = copies[0] + copies[1];
        ASSERT_EQ(total, paired ? 800 : 400) << setting;
        const std::string what = std::string(setting) + (paired ? " pairs" : " single") + ": " +
                                 std::to_string(copies[0]) + " " + std::to_string(copies[1]);
        if (from_file) {
          // The file's lists keep the first copy; a pair in doubt is weighed over the copies its
          // mate's own search finds, and its tie order picks among them.
          if (!paired) {
            EXPECT_EQ(copies[1], 0) << what;
          }
          continue;
        }
        for (const int c : copies) {
          EXPECT_GE(c * 100, total * 40) << what;
          EXPECT_LE(c * 100, total * 60) << what;
        }
      }
    }
  }
}

TEST_F(Sam, RefusedOptionsAndReferences) {
  const std::string params = dir.write("p.txt", local_parameters().text());
  const std::string reads = dir.write("reads.fq", fastq_with_qualities({{"a", chr_a.substr(10, 50), quality_of(50, 1)}}));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string dup = dir.write("dup.fa", fasta({{"chrA", chr_a}, {"chrA", chr_b}}));
  const std::string outs_list = dir.write("outs.list", "-\n");
  dir.write("refs.list", ref + "\n");
  dir.write("reads.list", reads + "\n");
  const std::vector<Case> cases{
      {{"--sam", "-R", "@RG\\tSM:x", params, ref, reads, sam_path()},
       "Refused option -R: @RG\\tSM:x (it must hold an ID field)"},
      {{"--sam", "-R", "ID:x", params, ref, reads, sam_path()}, "Refused option -R: ID:x"},
      {{"-R", "@RG\\tID:x", params, ref, reads, sam_path()}, "Option -R needs --sam"},
      {{params, ref, reads, "-"}, "Standard output (-) as output_file needs --sam"},
      {{"--sam", params, "-f", dir.file("refs.list"), dir.file("reads.list"), outs_list},
       "Refused output list: standard output (-) is accepted only as the output_file of the plain and -p forms"},
      {{"--sam", params, dup, reads, sam_path()},
       "Refused reference for SAM output: the scaffold name chrA occurs more than once"},
      {{"--sam", params, ref, reads, "/dev/full"}, "There is a problem with the file: /dev/full"},
  };
  for (const Case& c : cases) {
    const auto r = run_binary(TW_BINARY, c.args);
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.out << r.err;
    // With --sam and standard output not a terminal, messages go to standard error.
    const bool sam = c.args.front() == "--sam";
    EXPECT_NE((sam ? r.err : r.out).find(c.line), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tw
