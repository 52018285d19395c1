// The SAM writer on hand-built batches: records field by field (flags, position, CIGAR with clips
// and indels, SEQ/QUAL orientation, MD, NM, MAPQ), which hits become primary, secondary or
// unmapped records, pairs (flags, mate fields, TLEN, unmapped and placeholder mates), the bisulfite
// tags, the header, appending, and checked writes.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "output/output.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::ScratchDir;
using test::slurp;

Match hit(std::int32_t pos, float score, std::int32_t scaffold, bool forward, std::string ref_row,
          std::string read_row, std::int32_t q_start = 0, std::int32_t q_end = 0, float identity = 1.0f,
          bool ag_pass = false) {
  Match m;
  m.pos = pos;
  m.score = score;
  m.scaffold = scaffold;
  m.forward = forward;
  m.ag_pass = ag_pass;
  m.ref_row = std::move(ref_row);
  m.read_row = std::move(read_row);
  m.identity = identity;
  m.q_start = q_start;
  m.q_end = q_end;
  return m;
}

struct ReadSpec {
  std::string name, sequence, quality;
  std::vector<Match> hits;
};

Match with_flanks(Match m, const char* flanks) {
  for (int k = 0; k < 4; ++k) m.flanks[static_cast<std::size_t>(k)] = flanks[k];
  return m;
}

Reads batch(const std::vector<ReadSpec>& specs, std::int32_t part = 1) {
  Reads r;
  r.part = part;
  for (const ReadSpec& s : specs) {
    Matches m;
    m.matches = s.hits;
    store_read(r, m, s.name, s.sequence, s.quality);
  }
  // Padding as the keys step leaves it: every read '#'-filled to the longest.
  r.fit_size(true);
  return r;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, by)) out.push_back(field);
  return out;
}

// The records (header lines left out) of a SAM text.
std::vector<std::string> records(const std::string& sam) {
  std::vector<std::string> out;
  for (const std::string& line : split(sam, '\n'))
    if (!line.empty() && line[0] != '@') out.push_back(line);
  return out;
}

class SamWriter : public testing::Test {
 protected:
  void SetUp() override {
    SamSettings s;
    s.references = {{"chrA", 100}, {"chrB", 50}};
    s.command_line = "Tarnwick2 --sam p ref reads out";
    sam.emplace(s);
    ref.names = {"chrA", "chrB", "chrB"};  // a continuation piece repeats its scaffold's name
    p.mode = Mode::Local;
    p.best_hits = 1;
    p.all_equal_hits = false;
    p.min_score = 10.0f;
    p.min_identity = 0.5f;
    p.match_scores = {2.0f};
    p.mismatch_scores = {-3.0f};
  }

  std::vector<std::string> write(Reads& reads, Reads& mates) {
    testing::internal::CaptureStdout();
    printToFile_sam(*sam, path(), reads, mates, p, ref);
    progress = testing::internal::GetCapturedStdout();
    return records(slurp(path()));
  }
  std::vector<std::string> write(Reads& reads) {
    Reads none;
    return write(reads, none);
  }
  std::string path() const { return dir.file("out.sam"); }

  ScratchDir dir;
  std::optional<SamOutput> sam;
  Reference ref;
  Parameters p;
  std::string progress;
};

TEST_F(SamWriter, ForwardHitWithClipsDeletionInsertionAndMismatch) {
  // Columns: ACG over ACG, a deletion (read gap over T), TA over TA, an inserted A, a mismatch G
  // over C, C over C; two clipped bases before and one after. The inserted A is left-aligned in
  // its run of A's.
  Reads reads = batch({{"r1/1", "TTACGTAAGCG", "ABCDEFGHIJK",
                        {hit(20, 30, 0, true, "ACGTTA-CC", "ACG-TAAGC", 2, 1, 0.75f)}}});
  const auto recs = write(reads);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0],
            "r1\t0\tchrA\t21\t60\t2S3M1D1M1I3M1S\t*\t0\t0\tTTACGTAAGCG\tABCDEFGHIJK\t"
            "AS:i:30\tNM:i:3\tMD:Z:3^T2C1\tXI:f:0.75");
  EXPECT_EQ(progress, "\taligned: 1 out of: 1\n");
  EXPECT_TRUE(reads.hits.empty());
}

TEST_F(SamWriter, ReverseHitWritesTheReverseComplementAndReversedQuality) {
  Reads reads = batch({{"rev", "AACCGGTTAC", "ABCDEFGHIJ",
                        {hit(7, 20, 1, false, "GTAACCGGTT", "GTAACCGGTT")}}});
  const auto recs = write(reads);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], "rev\t16\tchrB\t8\t60\t10M\t*\t0\t0\tGTAACCGGTT\tJIHGFEDCBA\t"
                     "AS:i:20\tNM:i:0\tMD:Z:10\tXI:f:1");
}

// Which hits become records, and how the fields of edge alignments come out.
TEST_F(SamWriter, RecordFieldsOfEdgeCases) {
  struct Case {
    const char* what;
    ReadSpec read;
    std::vector<std::string> expect;  // records; only the first 11 fields are compared
  };
  const std::vector<Case> cases{
      {"no quality: '*'",
       {"fa", "ACGTA", "", {hit(0, 20, 0, true, "ACGTA", "ACGTA")}},
       {"fa\t0\tchrA\t1\t60\t5M\t*\t0\t0\tACGTA\t*"}},
      {"a global alignment past the scaffold end: the outside columns become a clip",
       {"end", "ACGTACGT", "", {hit(45, 20, 1, true, "ACGTAIII", "ACGTACGT")}},
       {"end\t0\tchrB\t46\t60\t5M3S\t*\t0\t0\tACGTACGT\t*"}},
      {"a global alignment before the scaffold start",
       {"start", "GGACGT", "", {hit(-2, 20, 0, true, "IIACGT", "GGACGT")}},
       {"start\t0\tchrA\t1\t60\t2S4M\t*\t0\t0\tGGACGT\t*"}},
      {"an insertion at the end of the rows becomes part of the clip",
       {"ins", "ACGTT", "", {hit(4, 20, 0, true, "ACGT-", "ACGTT")}},
       {"ins\t0\tchrA\t5\t60\t4M1S\t*\t0\t0\tACGTT\t*"}},
      {"an untraced hit (no rows) is not a placement: unmapped",
       {"untraced", "ACGT", "IIII", {hit(4, 20, 0, true, "", "")}},
       {"untraced\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII"}},
      {"a hit on no scaffold (sentinel): unmapped",
       {"sentinel", "ACGT", "", {Match{}}},
       {"sentinel\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*"}},
      {"below min_score: unmapped",
       {"low", "ACGT", "", {hit(4, 5, 0, true, "ACGT", "ACGT")}},
       {"low\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*"}},
      {"below min_identity: unmapped",
       {"poor", "ACGT", "", {hit(4, 20, 0, true, "ACGT", "ACGT", 0, 0, 0.4f)}},
       {"poor\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*"}},
      {"no hit at all: unmapped",
       {"none", "ACGT", "", {}},
       {"none\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*"}},
      {"rows that do not add up to the read with the clips: unmapped",
       {"odd", "ACGTAC", "", {hit(4, 20, 0, true, "ACGT", "ACGT", 1, 0)}},
       {"odd\t4\t*\t0\t0\t*\t*\t0\t0\tACGTAC\t*"}},
      {"a scaffold continuation piece names its scaffold; blanks in the name become _",
       {"a b/2", "ACGT", "", {hit(30, 20, 2, true, "ACGT", "ACGT")}},
       {"a_b\t0\tchrB\t31\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"'@', controls and bytes above '~' in a name become _",
       {"@x\x7fy\x01z~\xc3\xa9", "ACGT", "", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {"_x_y_z~__\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"a name is cut to 254 characters",
       {std::string(300, 'n'), "ACGT", "", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {std::string(254, 'n') + "\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"a name that is only a mate suffix: '*'",
       {"/1", "ACGT", "", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {"*\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"a quality that does not fit the read is left out",
       {"badq", "ACGT", "II I", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {"badq\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"a quality with a byte above '~' is left out",
       {"highq", "ACGT", "II\x7fI", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {"highq\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*"}},
      {"a quality from '!' to '~' is kept",
       {"edgeq", "ACGT", "!~I5", {hit(0, 20, 0, true, "ACGT", "ACGT")}},
       {"edgeq\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t!~I5"}},
      {"characters other than letters are written as N and count as mismatches",
       {"odd_chars", "AC*T", "", {hit(0, 20, 0, true, "ACGT", "AC*T")}},
       {"odd_chars\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACNT\t*"}},
  };
  for (const Case& c : cases) {
    Reads reads = batch({c.read});
    const auto recs = write(reads);
    ASSERT_EQ(recs.size(), c.expect.size()) << c.what;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      const auto fields = split(recs[k], '\t');
      ASSERT_GE(fields.size(), 11u) << c.what;
      std::string first11;
      for (std::size_t f = 0; f < 11; ++f) first11 += (f ? "\t" : "") + fields[f];
      EXPECT_EQ(first11, c.expect[k]) << c.what;
      if (fields[1] == "4") {
        EXPECT_EQ(fields.size(), 11u) << c.what << ": an unmapped record has no tags";
      }
    }
  }
}

TEST_F(SamWriter, MdAndNmForMismatchesAfterDeletionsAndNs) {
  struct Case {
    std::string ref_row, read_row, cigar, md;
    int nm;
  };
  const std::vector<Case> cases{
      {"ACGT", "ACGT", "4M", "4", 0},
      {"ACGT", "TCGA", "4M", "0A2T0", 2},
      {"ACGGTA", "AC--TA", "2M2D2M", "2^GG2", 2},
      {"ACGTA", "AC-AA", "2M1D2M", "2^G0T1", 2},  // a mismatch right after a deletion
      {"ANGT", "ANGT", "4M", "1N2", 1},            // N on N is no match
      {"AC-GT", "ACTGT", "2M1I2M", "4", 1},
      // Rows longer than a machine word: differences at either end and inside a word.
      {"ACGTACGTACGTACGTACGTAC", "TCGTACGTACGGACGTACGTAG", "22M", "0A10T9C0", 3},
      {"ACGTACGTACGTNCGTACGT", "ACGTACGTACGTNCGTANGT", "20M", "12N4C2", 2},
      {"ACGTACGTACGTACGTACGTACGTACGTAC", "ACGTACGTACGTACGTACGTACGTACGTAC", "30M", "30", 0},
  };
  for (const Case& c : cases) {
    std::string read;
    for (const char ch : c.read_row)
      if (ch != '-') read += ch;
    Reads reads = batch({{"r", read, "", {hit(10, 20, 0, true, c.ref_row, c.read_row)}}});
    const auto recs = write(reads);
    ASSERT_EQ(recs.size(), 1u);
    const auto f = split(recs[0], '\t');
    EXPECT_EQ(f[5], c.cigar) << c.ref_row << "/" << c.read_row;
    EXPECT_EQ(f[12], "NM:i:" + std::to_string(c.nm)) << c.ref_row << "/" << c.read_row;
    EXPECT_EQ(f[13], "MD:Z:" + c.md) << c.ref_row << "/" << c.read_row;
  }
}

// MAPQ from what the score stage saw: 0 with two places at the best score; else 12 per 5 points
// (match - mismatch) of lead over the runner-up (60 without one), less 2 per 5 points short of a
// perfect score, from 0 to 60. XS holds the runner-up. Without that record, the kept hits decide.
TEST_F(SamWriter, MappingQualityFromTheRunnerUp) {
  struct Case {
    const char* what;
    float best, runner_up;
    std::int32_t places;
    int mapq;
    const char* xs;  // "" for none
  };
  const std::string read(50, 'A');
  const std::vector<Case> cases{
      {"two-copy exact repeat", 100, 100, 2, 0, "100"},
      {"near repeat, one mismatch apart", 100, 95, 1, 12, "95"},
      {"two mismatches apart", 100, 90, 1, 24, "90"},
      {"far runner-up", 100, 20, 1, 60, "20"},
      {"unique", 100, kNoScore, 1, 60, ""},
      {"unique with two mismatches", 90, kNoScore, 1, 56, ""},
      {"near repeat with two mismatches", 90, 85, 1, 8, "85"},
  };
  for (const Case& c : cases) {
    Reads reads = batch({{"m", read, "", {hit(10, c.best, 0, true, read, read)}}});
    reads.hits[0].seen.best = c.best;
    reads.hits[0].seen.runner_up = c.runner_up;
    reads.hits[0].seen.best_places = c.places;
    const auto recs = write(reads);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(split(recs[0], '\t')[4], std::to_string(c.mapq)) << c.what;
    const std::size_t xs = recs[0].find("\tXS:i:");
    if (*c.xs == 0) {
      EXPECT_EQ(xs, std::string::npos) << c.what;
    } else {
      EXPECT_EQ(recs[0].substr(xs, 6 + std::strlen(c.xs) + 1), "\tXS:i:" + std::string(c.xs) + "\t") << c.what;
    }
  }
  // Kept hits alone: the lead over the next kept place; secondary records get 0.
  p.best_hits = 2;
  Reads reads = batch({{"m", read, "", {hit(10, 100, 0, true, read, read), hit(40, 90, 0, true, read, read)}}});
  const auto recs = write(reads);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(split(recs[0], '\t')[4], "24");
  EXPECT_EQ(split(recs[1], '\t')[1], "256");
  EXPECT_EQ(split(recs[1], '\t')[4], "0");
}

TEST_F(SamWriter, PrimaryIsTheFirstPrintedHitThatPassesTheThresholds) {
  p.best_hits = 3;
  Reads reads = batch({{"s", "ACGT", "", {hit(10, 100, 0, true, "ACGT", "ACGT", 0, 0, 0.2f),  // fails identity
                                           hit(30, 90, 1, false, "ACGT", "ACGT"),
                                           hit(50, 80, 0, true, "ACGT", "ACGT")}}});
  const auto recs = write(reads);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(split(recs[0], '\t')[1], "16");
  EXPECT_EQ(split(recs[0], '\t')[2], "chrB");
  EXPECT_EQ(split(recs[0], '\t')[4], "0");  // the failing hit still scores as well or better
  EXPECT_EQ(split(recs[1], '\t')[1], "256");
  EXPECT_EQ(split(recs[1], '\t')[3], "51");
}

TEST_F(SamWriter, OneBestHitPrintsOneRecordUnlessAllEqualHitsAreAsked) {
  // best_hits 1 with three equal hits kept: identity order, forward first (as the text output).
  auto three = [] {
    return batch({{"eq", "ACGT", "", {hit(10, 50, 0, false, "ACGT", "ACGT", 0, 0, 0.9f),
                                       hit(20, 50, 0, true, "ACGT", "ACGT", 0, 0, 0.8f),
                                       hit(30, 50, 1, true, "ACGT", "ACGT", 0, 0, 1.0f)}}});
  };
  Reads one = three();
  auto recs = write(one);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(split(recs[0], '\t')[2], "chrB");
  EXPECT_EQ(split(recs[0], '\t')[4], "0");
  p.all_equal_hits = true;
  Reads all = three();
  recs = write(all);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(split(recs[0], '\t')[1] + " " + split(recs[1], '\t')[1] + " " + split(recs[2], '\t')[1],
            "0 256 272");
  EXPECT_EQ(split(recs[1], '\t')[3], "21");
}

// Pairs: read i of the batch and mate i of the mate batch.
class SamPairs : public SamWriter {
 protected:
  std::vector<std::string> write_pair(std::vector<Match> read_hits, std::vector<Match> mate_hits,
                                      std::string mate_name = "q/2", std::string mate_seq = "GGCCA") {
    Reads reads = batch({{"q/1", "ACGTA", "ABCDE", std::move(read_hits)}});
    Reads mates = batch({{mate_name, mate_seq, "FGHIJ", std::move(mate_hits)}});
    return write(reads, mates);
  }
};

TEST_F(SamPairs, ProperPairFlagsMateFieldsAndTemplateLength) {
  const auto recs = write_pair({hit(10, 20, 0, true, "ACGTA", "ACGTA")},
                               {hit(60, 20, 0, false, "TGGCC", "TGGCC")});
  ASSERT_EQ(recs.size(), 2u);
  // The read: 1 + 2 + 32 + 64; the mate: 1 + 2 + 16 + 128. Template 10..65.
  EXPECT_EQ(recs[0], "q\t99\tchrA\t11\t60\t5M\t=\t61\t55\tACGTA\tABCDE\tAS:i:20\tNM:i:0\tMD:Z:5\tMC:Z:5M\tXI:f:1");
  EXPECT_EQ(recs[1], "q\t147\tchrA\t61\t60\t5M\t=\t11\t-55\tTGGCC\tJIHGF\tAS:i:20\tNM:i:0\tMD:Z:5\tMC:Z:5M\tXI:f:1");
  EXPECT_EQ(progress, "\taligned: 1 out of: 1\n\tpaired aligned: 1 out of: 1\n");
}

TEST_F(SamPairs, MateCasesAndWhereTheUnmappedOneIsPlaced) {
  struct Case {
    const char* what;
    std::vector<Match> read_hits, mate_hits;
    std::string mate_name, mate_seq;
    std::vector<std::string> expect;  // first 11 fields of each record
  };
  const Match read_hit = hit(10, 20, 0, true, "ACGTA", "ACGTA");
  const std::vector<Case> cases{
      {"the mate fails min_identity: unmapped, placed at its read",
       {read_hit}, {hit(60, 20, 0, false, "TGGCC", "TGGCC", 0, 0, 0.3f)}, "q/2", "GGCCA",
       {"q\t73\tchrA\t11\t60\t5M\t=\t11\t0\tACGTA\tABCDE", "q\t133\tchrA\t11\t0\t*\t=\t11\t0\tGGCCA\tFGHIJ"}},
      {"the mate hit lies on the wrong side of the read hit: unmapped",
       {read_hit}, {hit(2, 20, 0, false, "TGGCC", "TGGCC")}, "q/2", "GGCCA",
       {"q\t73\tchrA\t11\t60\t5M\t=\t11\t0\tACGTA\tABCDE", "q\t133\tchrA\t11\t0\t*\t=\t11\t0\tGGCCA\tFGHIJ"}},
      {"a placeholder mate: unmapped, named after its read, without sequence",
       {read_hit}, {}, "FAKE", "NNNNNNNNNN",
       {"q\t73\tchrA\t11\t60\t5M\t=\t11\t0\tACGTA\tABCDE", "q\t133\tchrA\t11\t0\t*\t=\t11\t0\t*\t*"}},
      {"the read unmapped: both unmapped, unplaced",
       {}, {hit(60, 20, 0, false, "TGGCC", "TGGCC")}, "q/2", "GGCCA",
       {"q\t77\t*\t0\t0\t*\t*\t0\t0\tACGTA\tABCDE", "q\t141\t*\t0\t0\t*\t*\t0\t0\tGGCCA\tFGHIJ"}},
      {"a reverse read with its mate before it",
       {hit(60, 20, 0, false, "TACGT", "TACGT")}, {hit(10, 20, 0, true, "GGCCA", "GGCCA")}, "q/2", "GGCCA",
       {"q\t83\tchrA\t61\t60\t5M\t=\t11\t-55\tTACGT\tEDCBA", "q\t163\tchrA\t11\t60\t5M\t=\t61\t55\tGGCCA\tFGHIJ"}},
      {"of two mate hits the one that fits the read is primary, the other is not written",
       {read_hit}, {hit(2, 20, 0, false, "TGGCC", "TGGCC"), hit(60, 20, 0, false, "TGGCC", "TGGCC")}, "q/2",
       "GGCCA",
       {"q\t99\tchrA\t11\t60\t5M\t=\t61\t55\tACGTA\tABCDE", "q\t147\tchrA\t61\t0\t5M\t=\t11\t-55\tTGGCC\tJIHGF"}},
  };
  for (const Case& c : cases) {
    const auto recs = write_pair(c.read_hits, c.mate_hits, c.mate_name, c.mate_seq);
    ASSERT_EQ(recs.size(), c.expect.size()) << c.what;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      const auto fields = split(recs[k], '\t');
      ASSERT_GE(fields.size(), 11u) << c.what;
      std::string first11;
      for (std::size_t f = 0; f < 11; ++f) first11 += (f ? "\t" : "") + fields[f];
      EXPECT_EQ(first11, c.expect[k]) << c.what;
    }
  }
}

TEST_F(SamPairs, MateThatFitsOnlyASecondaryReadHit) {
  p.best_hits = 2;
  // The read's primary hit is on chrA, its second on chrB; the mate was found next to the second.
  const auto recs = write_pair({hit(10, 30, 0, true, "ACGTA", "ACGTA"), hit(5, 20, 1, true, "ACGTA", "ACGTA")},
                               {hit(30, 20, 1, false, "TGGCC", "TGGCC")});
  ASSERT_EQ(recs.size(), 3u);
  const auto r0 = split(recs[0], '\t'), m0 = split(recs[1], '\t'), r1 = split(recs[2], '\t');
  // Primary records point at each other, not as a proper pair (different scaffolds).
  EXPECT_EQ(r0[1] + " " + r0[2] + " " + r0[3] + " " + r0[6] + " " + r0[7] + " " + r0[8], "97 chrA 11 chrB 31 0");
  EXPECT_EQ(m0[1] + " " + m0[2] + " " + m0[3] + " " + m0[6] + " " + m0[7] + " " + m0[8], "145 chrB 31 chrA 11 0");
  // The secondary read record pairs properly with the mate: 1 + 2 + 32 + 64 + 256.
  EXPECT_EQ(r1[1] + " " + r1[2] + " " + r1[3] + " " + r1[6] + " " + r1[7] + " " + r1[8], "355 chrB 6 = 31 30");
}

// One gap, not pieces: gap pieces that a contiguous gap of the same score can replace are merged
// and left-aligned in the CIGAR (and MD); pieces whose merging would cost score stay.
TEST_F(SamWriter, FragmentedGapsAreMergedWhenTheScoreStays) {
  struct Case {
    const char* what;
    const char* ref_row;
    const char* read_row;
    const char* cigar;
    const char* md;
  };
  const std::vector<Case> cases{
      {"two deletion pieces in a T run", "CATTTG", "CA-T-G", "2M2D2M", "MD:Z:2^TT2"},
      {"a deletion left-aligned in its run", "GCATTTG", "GCATT-G", "3M1D3M", "MD:Z:3^T3"},
      {"two insertion pieces", "CA-T-G", "CATTTG", "2M2I2M", "MD:Z:4"},
      {"pieces that cost score if merged", "CAGTCG", "CA-T-G", "2M1D1M1D1M", "MD:Z:2^G1^C1"},
      {"deletion and insertion stay apart", "CAT-GG", "CA-AGG", "2M1D1I2M", "MD:Z:2^T2"},
  };
  for (const Case& c : cases) {
    std::string read;
    for (const char* r = c.read_row; *r; ++r)
      if (*r != '-') read += *r;
    Reads reads = batch({{"g", read, "", {hit(10, 30, 0, true, c.ref_row, c.read_row)}}});
    const auto recs = write(reads);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(split(recs[0], '\t')[5], c.cigar) << c.what;
    EXPECT_NE(recs[0].find(std::string("\t") + c.md + "\t"), std::string::npos) << c.what << ": " << recs[0];
  }
}

TEST_F(SamWriter, BisulfiteTagsAndMethylationCalls) {
  p.mode = Mode::Bisulfite;
  struct Case {
    const char* what;
    Match m;
    std::string read;  // as sequenced
    std::string tags;  // from MD on
  };
  const std::vector<Case> cases{
      // Top-strand C's at 1 (CpG, read T), 4 (CHG, read C), 7 (CHH, read T), 10 and 11 (context
      // beyond the alignment: unknown); one clipped base before.
      // The conversions (T on C here) are no differences in MD.
      {"T/C pass, forward read",
       hit(20, 30, 0, true, "ACGTCAGCTTCC", "ATGTCAGTTTCT", 1, 0),
       "G" "ATGTCAGTTTCT",
       "MD:Z:12\tXI:f:1\tXR:Z:CT\tXG:Z:CT\tXM:Z:..z..X..h..Uu"},
      // The same with the reference known past the alignment: 10 is CHG, 11 CpG.
      {"T/C pass, context past the end", with_flanks(hit(20, 30, 0, true, "ACGTCAGCTTCC", "ATGTCAGTTTCT", 1, 0), "AAGA"),
       "G" "ATGTCAGTTTCT",
       "MD:Z:12\tXI:f:1\tXR:Z:CT\tXG:Z:CT\tXM:Z:..z..X..h..Xz"},
      // Bottom-strand C's are the reference G's at 1 (context before it unknown), 3 (CpG), 6 (CHG),
      // 9 and 10 (CHH); the read aligned as its reverse complement.
      {"A/G pass, reverse read",
       hit(20, 30, 0, false, "TGCGCAGTTGG", "TACGCAATTGA", 0, 0, 1.0f, true),
       "TCAATTGCGTA",
       "MD:Z:11\tXI:f:1\tXR:Z:CT\tXG:Z:GA\tXM:Z:.u.Z..x..Hh"},
      // Before the alignment the reference holds "AC": the G at 1 is CHG on the bottom strand.
      {"A/G pass, context before the start",
       with_flanks(hit(20, 30, 0, false, "TGCGCAGTTGG", "TACGCAATTGA", 0, 0, 1.0f, true), "ACAA"),
       "TCAATTGCGTA", "MD:Z:11\tXI:f:1\tXR:Z:CT\tXG:Z:GA\tXM:Z:.x.Z..x..Hh"},
      {"A/G pass, forward read", hit(20, 30, 0, true, "GCG", "GCA", 0, 0, 1.0f, true), "GCA",
       "MD:Z:3\tXI:f:1\tXR:Z:GA\tXG:Z:GA\tXM:Z:U.z"},
      {"T/C pass, reverse read; an insertion and a deletion", hit(20, 30, 0, false, "CG-TCGA", "TGA-CGA"), "TCGTCA",
       "MD:Z:2^T3\tXI:f:1\tXR:Z:GA\tXG:Z:CT\tXM:Z:z..Z.."},
  };
  for (const Case& c : cases) {
    Reads reads = batch({{"bs", c.read, "", {c.m}}});
    const auto recs = write(reads);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    const std::size_t md = recs[0].find("MD:Z:");
    ASSERT_NE(md, std::string::npos) << c.what;
    EXPECT_EQ(recs[0].substr(md), c.tags) << c.what;
  }
}

TEST_F(SamWriter, HeaderAtTheFirstBatchOnlyThenAppends) {
  SamSettings s;
  s.references = {{"chrA", 100}, {"chrB", 50}};
  s.read_group_line = "@RG\tID:grp\tSM:x";
  s.read_group_id = "grp";
  s.command_line = "Tarnwick2\t-R x";
  sam.emplace(s);
  Reads first = batch({{"a", "ACGT", "", {hit(0, 20, 0, true, "ACGT", "ACGT")}}}, 1);
  write(first);
  Reads second = batch({{"b", "ACGT", "", {}}}, 2);
  write(second);
  EXPECT_EQ(slurp(path()),
            "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrA\tLN:100\n@SQ\tSN:chrB\tLN:50\n@RG\tID:grp\tSM:x\n"
            "@PG\tID:Tarnwick2\tPN:Tarnwick2\tVN:" TW_VERSION "\tCL:Tarnwick2 -R x\n"
                "a\t0\tchrA\t1\t60\t4M\t*\t0\t0\tACGT\t*\tAS:i:20\tNM:i:0\tMD:Z:4\tXI:f:1\tRG:Z:grp\n"
                "b\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\tRG:Z:grp\n");
}

TEST_F(SamWriter, AWriteFailureNamesTheFileAndEndsWithStatus2) {
  if (!std::filesystem::exists("/dev/full")) GTEST_FAIL() << "the test needs /dev/full";
  Reads reads = batch({{"a", "ACGT", "", {hit(0, 20, 0, true, "ACGT", "ACGT")}}});
  Reads none;
  testing::internal::CaptureStdout();
  try {
    printToFile_sam(*sam, "/dev/full", reads, none, p, ref);
    testing::internal::GetCapturedStdout();
    FAIL() << "no failure reported";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, kExitError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("There is a problem with the file: /dev/full\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tw
