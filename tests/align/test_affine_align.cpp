// The affine re-aligner (long gaps near read ends, a gap beside a SNP, the band, clipping against
// the end bonus) and the normal form of gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "align/affine_align.hpp"

namespace tw::align {
namespace {

std::string random_bases(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Run-length form of alignment ops, as a CIGAR without clips.
std::string compress(const std::string& ops) {
  std::string out;
  for (std::size_t k = 0; k < ops.size();) {
    std::size_t e = k;
    while (e < ops.size() && ops[e] == ops[k]) ++e;
    out += std::to_string(e - k) + ops[k];
    k = e;
  }
  return out;
}

struct Aligned {
  bool found = false;
  std::string cigar;
  std::size_t read_begin = 0, read_end = 0, ref_begin = 0;
  int score = 0;
};

Aligned run(const std::string& read, const std::string& ref, std::int64_t low, std::int64_t high) {
  AlignScratch scratch;
  AffineAlignment a;
  Aligned r;
  r.found = align_affine(read, ref, low, high, kWrittenScoring, scratch, a);
  r.cigar = compress(a.ops);
  r.read_begin = a.read_begin;
  r.read_end = a.read_end;
  r.ref_begin = a.ref_begin;
  r.score = a.score;
  return r;
}

const std::string kRef = random_bases(600, 7);

TEST(AffineAlign, LongDeletionNearTheReadEndIsAGap) {
  // 127 read characters, 14 reference characters left out, 23 more.
  const std::string read = kRef.substr(100, 127) + kRef.substr(241, 23);
  const Aligned a = run(read, kRef, 100 - 70, 100 + 70);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.cigar, "127M14D23M");
  EXPECT_EQ(a.ref_begin, 100u);
  EXPECT_EQ(a.read_begin, 0u);
  EXPECT_EQ(a.read_end, read.size());
  EXPECT_EQ(a.score, 150 + 2 * 5 - (6 + 14));
}

TEST(AffineAlign, TableOfCases) {
  struct Case {
    const char* what;
    std::string read;
    std::int64_t low, high;  // band around diagonal 100
    std::string cigar;
    std::size_t read_begin, read_end;
  };
  std::string snp_read = kRef.substr(100, 60) + kRef.substr(163, 60);  // 3 left out ...
  // ... and a SNP beside them, a letter that no reference letter near the gap offers
  for (const char c : std::string("ACGT"))
    if (kRef.substr(159, 6).find(c) == std::string::npos) snp_read[60] = c;
  ASSERT_NE(snp_read[60], kRef[163]);
  const std::string insertion = kRef.substr(100, 70) + random_bases(20, 99) + kRef.substr(170, 70);
  const Case cases[] = {
      {"whole read", kRef.substr(100, 150), -8, 8, "150M", 0, 150},
      // Too few read characters after a 10 bp gap to pay for it: a clip instead.
      {"short end beyond a gap", kRef.substr(100, 142) + kRef.substr(252, 8), -70, 70, "142M", 0, 142},
      {"gap beside a SNP", snp_read, -16, 16, "60M3D60M", 0, 120},
      {"insertion of 20", insertion, -30, 30, "70M20I70M", 0, 160},
      // A deletion wider than the band cannot be followed.
      {"deletion past the band", kRef.substr(100, 80) + kRef.substr(220, 80), -16, 16, "80M", 0, 80},
      {"deletion inside the band", kRef.substr(100, 80) + kRef.substr(220, 80), -50, 50, "80M40D80M", 0, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Aligned a = run(c.read, kRef, 100 + c.low, 100 + c.high);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.cigar, c.cigar);
    EXPECT_EQ(a.read_begin, c.read_begin);
    EXPECT_EQ(a.read_end, c.read_end);
    EXPECT_EQ(a.ref_begin, 100u);
  }
}

// A read made from the reference with the kinds of differences the re-aligner meets: SNPs,
// insertions and deletions of 1-40 letters, N's, foreign letters at an end, copies of a repeat.
std::string mutated_read(const std::string& ref, std::mt19937& rng, std::size_t& at) {
  const std::size_t length = 60 + rng() % 140;
  at = 50 + rng() % (ref.size() - length - 100);
  std::string read;
  std::size_t j = at;
  while (read.size() < length && j < ref.size()) {
    const unsigned roll = rng() % 1000;
    if (roll < 10) {
      read += "ACGT"[(std::string("ACGT").find(ref[j]) + 1 + rng() % 3) % 4];  // a SNP
      ++j;
    } else if (roll < 13) {
      j += 1 + rng() % (roll == 10 ? 40 : 3);  // a deletion
    } else if (roll < 16) {
      const std::size_t n = 1 + rng() % (roll == 13 ? 30 : 3);  // an insertion
      for (std::size_t k = 0; k < n; ++k) read += "ACGT"[rng() % 4];
    } else if (roll < 18) {
      read += 'N';
      ++j;
    } else {
      read += ref[j++];
    }
  }
  if (rng() % 4 == 0) read.replace(0, 1 + rng() % 20, random_bases(1 + rng() % 20, static_cast<unsigned>(rng())));
  if (rng() % 4 == 0) read += random_bases(1 + rng() % 30, static_cast<unsigned>(rng()));
  return read;
}

TEST(AffineAlign, AFloorLeavesEveryAlignmentAboveItAsItWas) {
  // Random genome with a tandem repeat and a copy of a stretch (equal alignments on several
  // diagonals), reads with every kind of difference, bands narrow and wide, floors around the
  // best score: above the floor the alignment is the one found without it, at or below it none.
  std::string ref = random_bases(3000, 11);
  const std::string unit = "ACAGT";
  for (std::size_t k = 0; k < 40; ++k) ref.replace(1200 + k * unit.size(), unit.size(), unit);
  ref.replace(2000, 150, ref.substr(2030, 150));
  for (const AffineFill fill : {AffineFill::Scalar, AffineFill::Fastest}) {
  SCOPED_TRACE(fill == AffineFill::Scalar ? "scalar fill" : "fastest fill");
  std::mt19937 rng(5);
  AlignScratch scratch, floored_scratch;
  AffineAlignment plain, floored;
  int above = 0, at_or_below = 0;
  for (int t = 0; t < 3000; ++t) {
    std::size_t at = 0;
    const std::string read = mutated_read(ref, rng, at);
    const std::int64_t diagonal = static_cast<std::int64_t>(at);
    const std::int64_t band = std::int64_t{1} << (rng() % 7);
    const std::int64_t low = diagonal - band - static_cast<std::int64_t>(rng() % 8);
    const std::int64_t high = diagonal + band + static_cast<std::int64_t>(rng() % 8);
    const bool found = align_affine(read, ref, low, high, kWrittenScoring, scratch, plain, kNoFloor, fill);
    const int best = found ? plain.score : 0;
    for (const int floor :
         {kNoFloor, best - 20, best - 14, best - 8, best - 5, best - 3, best - 1, best, best + 2, 0, -5}) {
      SCOPED_TRACE("case " + std::to_string(t) + " floor " + std::to_string(floor));
      const bool kept = align_affine(read, ref, low, high, kWrittenScoring, floored_scratch, floored, floor, fill);
      if (found && best > floor) {
        ++above;
        ASSERT_TRUE(kept);
        EXPECT_EQ(floored.score, plain.score);
        EXPECT_EQ(floored.ops, plain.ops);
        EXPECT_EQ(floored.read_begin, plain.read_begin);
        EXPECT_EQ(floored.read_end, plain.read_end);
        EXPECT_EQ(floored.ref_begin, plain.ref_begin);
        EXPECT_EQ(floored.ref_end, plain.ref_end);
      } else {
        ++at_or_below;
        EXPECT_FALSE(kept);
        EXPECT_TRUE(floored.empty());
      }
    }
  }
  // Both sides of the floor were met many times.
  EXPECT_GT(above, 5000);
  EXPECT_GT(at_or_below, 5000);
  }
}

bool same_alignment(const AffineAlignment& a, const AffineAlignment& b) {
  return a.score == b.score && a.ops == b.ops && a.read_begin == b.read_begin && a.read_end == b.read_end &&
         a.ref_begin == b.ref_begin && a.ref_end == b.ref_end;
}

TEST(AffineAlign, VectorAndScalarFillsAgree) {
  if (!affine_vector_fill_available()) GTEST_SKIP() << "no vector fill on this processor";
  struct Case {
    const char* what;
    std::string read, ref;
    std::int64_t low, high;
  };
  std::string with_ns = kRef.substr(100, 120);
  for (std::size_t k : {0u, 1u, 50u, 51u, 119u}) with_ns[k] = 'N';
  std::string ref_ns = kRef;
  for (std::size_t k = 140; k < 150; ++k) ref_ns[k] = 'N';
  const std::string repeat = std::string(60, 'A') + std::string(40, 'C');
  const Case cases[] = {
      {"one diagonal", kRef.substr(100, 100), kRef, 100, 100},
      {"a band of one vector", kRef.substr(100, 100), kRef, 92, 107},
      {"a band of one vector and a lane", kRef.substr(100, 100), kRef, 92, 108},
      {"a band of many vectors", kRef.substr(100, 127) + kRef.substr(241, 23), kRef, 30, 170},
      {"band before the text's start", kRef.substr(0, 90), kRef, -40, 40},
      {"band past the text's end", kRef.substr(520, 80), kRef, 500, 560},
      {"text shorter than the read", kRef.substr(100, 150), kRef.substr(150, 60), -120, 20},
      {"N's in the read", with_ns, kRef, 80, 120},
      {"N's in the text", kRef.substr(100, 100), ref_ns, 80, 120},
      {"homopolymer and repeat", repeat, std::string(200, 'A') + std::string(100, 'C'), 100, 180},
      {"nothing alike", std::string(50, 'A'), std::string(80, 'C'), -10, 40},
      {"insertion and deletion", kRef.substr(100, 50) + "GATTACA" + kRef.substr(150, 40) + kRef.substr(200, 60), kRef,
       60, 140},
  };
  AlignScratch scalar_scratch, vector_scratch;
  AffineAlignment scalar, vector;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool a = align_affine(c.read, c.ref, c.low, c.high, kWrittenScoring, scalar_scratch, scalar, kNoFloor,
                                AffineFill::Scalar);
    const bool b = align_affine(c.read, c.ref, c.low, c.high, kWrittenScoring, vector_scratch, vector, kNoFloor,
                                AffineFill::Vector);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(same_alignment(scalar, vector)) << compress(scalar.ops) << " against " << compress(vector.ops);
  }
  // Random reads of every kind, bands from one diagonal to many vectors, other scores too, with
  // floors: the two fills find the same alignment or none.
  std::string ref = random_bases(3000, 13);
  for (std::size_t k = 0; k < 40; ++k) ref.replace(1200 + k * 5, 5, "ACAGT");
  std::mt19937 rng(17);
  const AffineScoring other{2, 3, 5, 2, 3, 1};
  int found = 0;
  for (int t = 0; t < 3000; ++t) {
    std::size_t at = 0;
    const std::string read = mutated_read(ref, rng, at);
    const std::int64_t band = static_cast<std::int64_t>(rng() % 90);
    const std::int64_t low = static_cast<std::int64_t>(at) - band - static_cast<std::int64_t>(rng() % 20);
    const std::int64_t high = static_cast<std::int64_t>(at) + band + static_cast<std::int64_t>(rng() % 20);
    const AffineScoring& scoring = t % 3 == 2 ? other : kWrittenScoring;
    const std::int32_t floor = t % 4 == 3 ? static_cast<std::int32_t>(read.size() / 2) : kNoFloor;
    SCOPED_TRACE("case " + std::to_string(t));
    const bool a = align_affine(read, ref, low, high, scoring, scalar_scratch, scalar, floor, AffineFill::Scalar);
    const bool b = align_affine(read, ref, low, high, scoring, vector_scratch, vector, floor, AffineFill::Vector);
    ASSERT_EQ(a, b);
    ASSERT_TRUE(same_alignment(scalar, vector)) << compress(scalar.ops) << " against " << compress(vector.ops);
    found += a;
  }
  EXPECT_GT(found, 2000);
}

TEST(AffineAlign, AProofThatNothingBeatsAFloorHolds) {
  // Reads one short step from perfect (a SNP, a one-letter deletion or insertion, an N, a letter
  // or two of another sequence at an end) and reads of every kind; floors around the best score in
  // the band. Where the proof says nothing beats the floor, the aligner finds nothing above it;
  // where the best alignment beats it, the proof never says otherwise.
  std::string ref = random_bases(3000, 21);
  for (std::size_t k = 0; k < 40; ++k) ref.replace(1200 + k * 5, 5, "ACAGT");
  std::mt19937 rng(23);
  AlignScratch scratch;
  AffineAlignment a;
  int proved = 0, beaten = 0;
  for (int t = 0; t < 4000; ++t) {
    std::size_t at = 0;
    std::string read;
    if (t % 2 == 0) {
      read = mutated_read(ref, rng, at);
    } else {
      at = 100 + rng() % 2700;
      read = ref.substr(at, 60 + rng() % 90);
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        const std::size_t k = rng() % read.size();
        switch (rng() % 7) {
          case 0: read[k] = read[k] == 'A' ? 'C' : 'A'; break;
          case 1: read.erase(k, 1 + rng() % 3); break;
          case 2: read.insert(k, 1 + rng() % 3, "ACGT"[rng() % 4]); break;
          case 3: read[k] = 'N'; break;
          case 4: read[0] = read[0] == 'G' ? 'T' : 'G'; break;
          case 5: read[read.size() - 1] = read.back() == 'G' ? 'T' : 'G'; break;
          default: break;
        }
      }
    }
    const std::int64_t band = static_cast<std::int64_t>(rng() % 40);
    const std::int64_t low = static_cast<std::int64_t>(at) - band, high = static_cast<std::int64_t>(at) + band;
    const bool found = align_affine(read, ref, low, high, kWrittenScoring, scratch, a);
    const int best = found ? a.score : 0;
    const int perfect = static_cast<int>(read.size()) + 10;
    for (const int floor : {best - 1, best, best + 1, perfect - 4, perfect - 7, perfect - 8, perfect - 9, perfect - 12,
                            perfect - 13, perfect - 14}) {
      SCOPED_TRACE("case " + std::to_string(t) + " floor " + std::to_string(floor));
      const bool may = affine_may_beat(read, ref, low, high, kWrittenScoring, floor, scratch);
      const bool above = found && best > floor;
      if (above) {
        ++beaten;
        EXPECT_TRUE(may);
      } else if (!may) {
        ++proved;
        EXPECT_FALSE(align_affine(read, ref, low, high, kWrittenScoring, scratch, a, floor));
      }
    }
  }
  EXPECT_GT(proved, 5000);
  EXPECT_GT(beaten, 5000);
  // The cases the proof is for: a one-letter deletion, nothing else, beats perfect - 8 but not
  // perfect - 7; a SNP beats perfect - 7 along its own diagonal; a deletion of two letters and a
  // SNP (loss 8 + 5) beat perfect - 14 but not perfect - 13.
  const std::string deletion = ref.substr(500, 60) + ref.substr(561, 60);
  EXPECT_TRUE(affine_may_beat(deletion, ref, 480, 520, kWrittenScoring, 120 + 10 - 8, scratch));
  EXPECT_FALSE(affine_may_beat(deletion, ref, 480, 520, kWrittenScoring, 120 + 10 - 7, scratch));
  std::string snp = ref.substr(500, 120);
  snp[70] = snp[70] == 'A' ? 'C' : 'A';
  EXPECT_TRUE(affine_may_beat(snp, ref, 480, 520, kWrittenScoring, 120 + 10 - 7, scratch));
  EXPECT_FALSE(affine_may_beat(snp, ref, 480, 520, kWrittenScoring, 120 + 10 - 5, scratch));
  std::string both = ref.substr(500, 60) + ref.substr(562, 60);
  both[90] = both[90] == 'A' ? 'C' : 'A';
  EXPECT_TRUE(affine_may_beat(both, ref, 480, 520, kWrittenScoring, 120 + 10 - 14, scratch));
  EXPECT_FALSE(affine_may_beat(both, ref, 480, 520, kWrittenScoring, 120 + 10 - 13, scratch));
  std::string insertion = ref.substr(500, 60) + "T" + ref.substr(560, 59);
  insertion[10] = insertion[10] == 'A' ? 'C' : 'A';
  EXPECT_TRUE(affine_may_beat(insertion, ref, 480, 520, kWrittenScoring, 120 + 10 - 14, scratch));
  EXPECT_FALSE(affine_may_beat(insertion, ref, 480, 520, kWrittenScoring, 120 + 10 - 13, scratch));
  // Two one-letter deletions (loss 14): past what the proof covers, so it cannot rule them out.
  const std::string two = ref.substr(500, 40) + ref.substr(541, 40) + ref.substr(582, 40);
  EXPECT_TRUE(affine_may_beat(two, ref, 480, 520, kWrittenScoring, 120 + 10 - 15, scratch));
  EXPECT_FALSE(align_affine(two, ref, 480, 520, kWrittenScoring, scratch, a, 120 + 10 - 14));
  // A deletion and a last letter past the text's end, which must be left unaligned (loss 7 + 6).
  const std::string text = ref.substr(0, 622);
  const std::string hanging = ref.substr(500, 60) + ref.substr(561, 61) + "A";
  EXPECT_TRUE(affine_may_beat(hanging, text, 480, 520, kWrittenScoring, 122 + 10 - 14, scratch));
  EXPECT_TRUE(align_affine(hanging, text, 480, 520, kWrittenScoring, scratch, a, 122 + 10 - 14));
}

TEST(AffineAlign, EndsAreClippedOnlyWhenTheBonusDoesNotPay) {
  std::string one = kRef.substr(100, 100);
  one[0] = one[0] == 'A' ? 'C' : 'A';  // one mismatch at the start: 5 - 4 > 0, kept
  Aligned a = run(one, kRef, 92, 108);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.cigar, "100M");
  EXPECT_EQ(a.read_begin, 0u);

  std::string two = kRef.substr(100, 100);
  for (int k : {0, 1}) two[k] = two[k] == 'A' ? 'C' : 'A';  // two: 5 - 8 < 0, clipped
  a = run(two, kRef, 92, 108);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.cigar, "98M");
  EXPECT_EQ(a.read_begin, 2u);
  EXPECT_EQ(a.ref_begin, 102u);
}

TEST(AffineAlign, NothingToAlign) {
  AlignScratch scratch;
  AffineAlignment a;
  EXPECT_FALSE(align_affine("AAAAAAAA", "CCCCCCCCCCCC", -4, 8, kWrittenScoring, scratch, a));
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(align_affine("", "ACGT", 0, 0, kWrittenScoring, scratch, a));
  EXPECT_FALSE(align_affine("ACGT", "ACGT", 10, 20, kWrittenScoring, scratch, a));  // band off the text
}

TEST(AffineAlign, RowsOfAnAlignmentScoreAsTheAlignment) {
  const std::string read = kRef.substr(100, 127) + kRef.substr(241, 23);
  AlignScratch scratch;
  AffineAlignment a;
  ASSERT_TRUE(align_affine(read, kRef, 30, 170, kWrittenScoring, scratch, a));
  std::string rr, fr;
  alignment_rows(a, read, kRef, rr, fr);
  EXPECT_EQ(rr.size(), 164u);
  EXPECT_EQ(rows_score(rr, fr, true, true, kWrittenScoring), a.score);
  // Split gaps cost an opening each: 1D1M1D is worse than 2D.
  EXPECT_EQ(rows_score("A-C-G", "AACCG", false, false, kWrittenScoring), 3 - 2 * 7);
  EXPECT_EQ(rows_score("AC--G", "AACCG", true, false, kWrittenScoring), 5 + 1 - 4 + 1 - 8);
  EXPECT_EQ(rows_score("ANG", "ACG", false, false, kWrittenScoring), 1 - 1 + 1);
}

TEST(NormaliseGaps, TableOfCases) {
  struct Case {
    const char* what;
    std::string read_row, ref_row, want_read, want_ref;
  };
  const Case cases[] = {
      {"deletion in a run of one letter", "ACAA-GT", "ACAAAGT", "AC-AAGT", "ACAAAGT"},
      {"insertion in a two-letter repeat", "TACACACAG", "TACACA--G", "TACACACAG", "T--ACACAG"},
      {"deletions that come to touch are one", "ACG-T-A", "ACGTTTA", "ACG--TA", "ACGTTTA"},
      {"a mismatch moves with its letter", "AGC-T", "ACCCT", "A-GCT", "ACCCT"},
      {"the first column stays aligned", "A-AT", "AAAT", "A-AT", "AAAT"},
      {"a gap of the other kind stops a run", "AC-GT", "A-GGT", "AC-GT", "A-GGT"},
      {"nothing to move", "ACGT-T", "ACGTAT", "ACGT-T", "ACGTAT"},
      {"empty columns dropped", "A-C-G", "A-CTG", "AC-G", "ACTG"},
      {"no gaps", "ACGT", "ACGA", "ACGT", "ACGA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rr = c.read_row, fr = c.ref_row;
    normalise_gaps(rr, fr);
    EXPECT_EQ(rr, c.want_read);
    EXPECT_EQ(fr, c.want_ref);
    // The letters of both rows stay the same sequences.
    auto letters = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
      return s;
    };
    EXPECT_EQ(letters(rr), letters(c.read_row));
    EXPECT_EQ(letters(fr), letters(c.ref_row));
  }
}

}  // namespace
}  // namespace tw::align
