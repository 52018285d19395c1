// Reader faults found by the fuzz harnesses, each as a small explicit case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "input/input.hpp"

namespace tw::fuzz {
namespace {

struct Batches {
  std::vector<std::vector<std::string>> sequences;
  std::vector<std::int32_t> offsets;
  std::vector<std::string> names;
};

// Reads the whole reference in batches of `m` characters with `overlap`.
Batches read_reference(const std::string& text, std::uint64_t m, std::int64_t overlap) {
  ScratchFile& file = ScratchFile::get();
  file.write(text);
  Parameters p;
  p.scaffold_batch_size = m;
  Reference ref;
  ref.file_name = file.path();
  ref.overlap = overlap;
  Batches b;
  for (int i = 0; i < 20; ++i) {
    const Call c = call([&] { getNextScaff(ref, p); });
    EXPECT_FALSE(c.ended);
    if (c.ended || ref.sequences.front().empty()) break;
    b.sequences.push_back(ref.sequences);
    b.offsets.push_back(ref.first_offset);
  }
  b.names = ref.names;
  return b;
}

// A cut scaffold resumes at a byte inside a sequence line. When that byte is a '>' it was taken
// for a header: the next batch began with an empty sequence, which callers read as the end of the
// file, so the scaffolds after it were lost.
TEST(ReferenceResume, GreaterThanInsideLineAtResumePointStaysSequence) {
  const std::string text =
      ">s\n" + std::string(300, 'A') + ">" + std::string(50, 'C') + "\n>t\n" + std::string(20, 'G') + "\n";
  const Batches b = read_reference(text, 301, 0);
  ASSERT_EQ(b.sequences.size(), 3u);
  EXPECT_EQ(b.sequences[0], std::vector<std::string>{std::string(300, 'A') + ">"});
  EXPECT_EQ(b.sequences[1], std::vector<std::string>{">" + std::string(50, 'C')});
  EXPECT_EQ(b.offsets[1], 300);
  EXPECT_EQ(b.sequences[2], std::vector<std::string>{std::string(20, 'G')});
  EXPECT_EQ(b.names, (std::vector<std::string>{"s", "s", "t"}));
}

// The same with a blank: it was dropped as a line start, so the continuation piece lost
// characters and its positions were shifted against first_offset.
TEST(ReferenceResume, BlankInsideLineAtResumePointStaysSequence) {
  const std::string text = ">s\n" + std::string(300, 'A') + "   " + std::string(50, 'C') + "\n";
  const Batches b = read_reference(text, 301, 0);
  ASSERT_EQ(b.sequences.size(), 2u);
  EXPECT_EQ(b.sequences[1], std::vector<std::string>{"   " + std::string(50, 'C')});
  EXPECT_EQ(b.offsets[1], 300);
}

}  // namespace
}  // namespace tw::fuzz

namespace tw::fuzz {
namespace {

// A mate batch for no reads holds no mates, and reading it does not look at a read that is not
// there.
TEST(MateBatch, NoReadsGiveNoMates) {
  ScratchFile& file = ScratchFile::get();
  file.write(">m1/2\nACGT\n>m2/2\nGGCC\n");
  Reads mates;
  mates.file_name = file.path();
  Parameters p;
  const Call c = call([&] { getPartOfReads_paired(mates, {}, p, 0); });
  EXPECT_FALSE(c.ended);
  EXPECT_TRUE(mates.sequences.empty());
}

}  // namespace
}  // namespace tw::fuzz
