// Reference batches: whole scaffolds, cut pieces and their offsets, names, the end signal, errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"

namespace tw {
namespace {

using test::capture;
using test::Outcome;
using test::ScratchDir;
using test::random_sequence;

// FASTA text of a sequence in lines of `width` characters.
std::string fasta_lines(const std::string& seq, std::size_t width, const char* eol = "\n") {
  std::string text;
  // substr shortens the last line by itself: 2,500 characters at width 60 give 41 full lines and
  // one of 40. The last line gets a line end too, and width must be above zero for the loop to
  // advance.
  for (std::size_t i = 0; i < seq.size(); i += width) text += seq.substr(i, width) + eol;
  return text;
}

// One batch as the callers see it.
struct RefBatch {
  std::vector<std::string> sequences;
  // Index in the reference's names of the first sequence in the batch; the others follow in order.
  std::int32_t first_scaffold;
  // Where the first sequence starts in its scaffold, counted in sequence characters; it is above 0
  // when the batch continues a cut scaffold.
  std::int32_t first_offset;
};

// Calls getNextScaff until the end signal (at most `limit` batches).
std::vector<RefBatch> all_batches(Reference& ref, const Parameters& p, int limit = 100) {
  std::vector<RefBatch> batches;
  // The limit keeps a reader that never gives the end signal from looping without end.
  for (int i = 0; i < limit; ++i) {
    const Outcome o = capture([&] { getNextScaff(ref, p); });
    EXPECT_FALSE(o.ended);
    // The end signal is a list holding one empty sequence. The test for an empty list comes before
    // front(), which needs an element.
    if (o.ended || ref.sequences.empty() || ref.sequences.front().empty()) break;
    // The sequences are copied, because the next call puts its own batch into the same object.
    batches.push_back({ref.sequences, ref.first_scaffold, ref.first_offset});
  }
  return batches;
}

// The overlap belongs to the reference and not to the parameters, so it is set here beside the
// file name, while batch_size sets the batch limit.
Reference fresh_reference(const std::string& path, std::int64_t overlap) {
  Reference r;
  r.file_name = path;
  r.overlap = overlap;
  return r;
}

Parameters batch_size(std::uint64_t m) {
  Parameters p = test::reader_parameters();
  p.scaffold_batch_size = m;
  return p;
}

TEST(ReferenceBatches, LongScaffoldIsCutIntoOverlappingPieces) {
  ScratchDir dir;
  std::string scaffold = random_sequence(2500, 1);
  // The bytes read again at the two resume points are a '>' and a blank inside a line: they are
  // sequence characters there, not a header or a skipped line start.
  scaffold[879] = '>';
  // At 60 characters a line, offsets 879 and 1758 are columns 39 and 18, so both changed
  // characters stand well inside their lines.
  scaffold[1758] = ' ';
  Reference ref = fresh_reference(dir.write("ref.fa", ">chr1 desc\n" + fasta_lines(scaffold, 60)), 120);
  const auto batches = all_batches(ref, batch_size(1000));
  ASSERT_EQ(batches.size(), 3u);
  // A piece starts batch size - overlap - 1 characters after the one before: 1000 - 120 - 1 = 879,
  // then 1758. The last piece has the remaining 2500 - 1758 = 742 characters.
  const std::int32_t offsets[] = {0, 879, 1758};
  const std::size_t lengths[] = {1000, 1000, 742};
  for (int b = 0; b < 3; ++b) {
    ASSERT_EQ(batches[b].sequences.size(), 1u);
    EXPECT_EQ(batches[b].first_offset, offsets[b]);
    // Each piece takes an entry of its own in names, so the index grows although the scaffold
    // stays the same.
    EXPECT_EQ(batches[b].first_scaffold, b);
    EXPECT_EQ(batches[b].sequences[0], scaffold.substr(offsets[b], lengths[b]));
  }
  EXPECT_EQ(ref.names, (std::vector<std::string>{"chr1", "chr1", "chr1"}));
  EXPECT_EQ(ref.sequences, std::vector<std::string>{""});  // the fourth call: end signal
  EXPECT_EQ(ref.next_position, -1);
  EXPECT_FALSE(ref.cut);
}

// Every piece must be the scaffold text at its offset, and consecutive pieces must share
// overlap + 1 characters, so that a read placed across a cut is found in one piece.
void expect_pieces_cover(const std::vector<RefBatch>& batches, const std::string& scaffold,
                         std::int64_t overlap) {
  // Holds the scaffold offset just after the previous piece.
  std::size_t covered = 0;
  for (const RefBatch& b : batches) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(b.sequences.size(), 1u);
    const std::string& piece = b.sequences[0];
    EXPECT_EQ(piece, scaffold.substr(b.first_offset, piece.size()));
    if (b.first_offset > 0) {
      // With overlap 150 the first piece ends at 1000 and the second starts at 849, so they share
      // 151 characters. A gap would wrap around to a huge unsigned number and fail as well.
      EXPECT_EQ(covered - b.first_offset, static_cast<std::size_t>(overlap + 1));
    }
    covered = b.first_offset + piece.size();
  }
  // The last piece must reach the scaffold's end; an empty list of batches fails here too.
  EXPECT_EQ(covered, scaffold.size());
}

TEST(ReferenceBatches, OnlyScaffoldLongerThanFourBatches) {
  ScratchDir dir;
  // The length is no multiple of the step of 849, so the fifth piece, from 3396, is a short one of
  // 937 characters.
  const std::string scaffold = random_sequence(4 * 1000 + 333, 2);
  Reference ref = fresh_reference(dir.write("ref.fa", ">only\n" + fasta_lines(scaffold, 70)), 150);
  const auto batches = all_batches(ref, batch_size(1000));
  EXPECT_EQ(batches.size(), 5u);  // offsets 0, 849, 1698, 2547, 3396
  expect_pieces_cover(batches, scaffold, 150);
}

TEST(ReferenceBatches, WindowsLineEndsAndPiecesAcrossLines) {
  ScratchDir dir;
  // Pieces start 700 - 99 - 1 = 600 characters apart, which is no multiple of the line width of
  // 61, so cuts fall at different columns. The two-byte line ends count in the file position but
  // not in the sequence offset.
  const std::string scaffold = random_sequence(3000, 3);
  Reference ref =
      fresh_reference(dir.write("ref.fa", ">w\r\n" + fasta_lines(scaffold, 61, "\r\n")), 99);
  const auto batches = all_batches(ref, batch_size(700));
  ASSERT_GT(batches.size(), 3u);
  expect_pieces_cover(batches, scaffold, 99);
  EXPECT_EQ(ref.names.front(), "w");
}

struct BatchCase {
  const char* what;
  std::string text;
  std::uint64_t m;
  std::int64_t overlap;
  std::vector<std::vector<std::string>> batches;  // sequences of each batch
  // One name per sequence over all batches, so a scaffold cut in two is listed twice.
  std::vector<std::string> names;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.what; }

class WholeScaffolds : public testing::TestWithParam<BatchCase> {};

TEST_P(WholeScaffolds, FormTheExpectedBatches) {
  const BatchCase& c = GetParam();
  ScratchDir dir;
  Reference ref = fresh_reference(dir.write("ref.fa", c.text), c.overlap);
  const auto batches = all_batches(ref, batch_size(c.m));
  std::vector<std::vector<std::string>> got;
  for (const auto& b : batches) got.push_back(b.sequences);
  EXPECT_EQ(got, c.batches) << c.what;
  EXPECT_EQ(ref.names, c.names) << c.what;
  // Sequence j of a batch belongs to names[first_scaffold + j]: the batches' sizes add up.
  std::size_t named = 0;
  for (const auto& b : batches) {
    EXPECT_EQ(static_cast<std::size_t>(b.first_scaffold), named) << c.what;
    named += b.sequences.size();
  }
  // No name may be left without a sequence: a header with nothing after it must not add one.
  EXPECT_EQ(named, ref.names.size()) << c.what;
}

// These strings must stay above the table that is built from them, since objects of one source
// file are initialised in the order of their definition.
const std::string k250 = random_sequence(250, 4);
const std::string k600 = random_sequence(600, 5);
const std::string k150 = random_sequence(150, 6);
const std::string k1200 = random_sequence(1200, 7);
// In the row with 900 characters, 600 leave room for 300, so the next header closes the batch; the
// following 250 leave 650, so the third scaffold still joins. In the last row the second piece
// starts at 1000 - 600 - 1 = 399.
const BatchCase kBatchCases[] = {
    {"header name ends at the first blank; lower case upper-cased",
     ">chr1 some description\nacgtn\nACGT\n>chr2\nGG\n", 1000, 10, {{"ACGTNACGT", "GG"}},
     {"chr1", "chr2"}},
    {"a blank right after the marker gives an empty name", "> chr1\nACGT\n", 1000, 10,
     {{"ACGT"}}, {""}},
    {"carriage returns inside a line are characters", ">a\nAC\rGT\n", 1000, 10, {{"AC\rGT"}},
     {"a"}},
    {"blank lines and leading blanks are skipped", ">a\n\n  AC\n\r\nGT\n", 1000, 10, {{"ACGT"}},
     {"a"}},
    {"300 characters of room or less: the next header ends the batch",
     ">a\n" + k600 + "\n>b\n" + k250 + "\n>c\n" + k150 + "\n", 900, 10, {{k600}, {k250, k150}},
     {"a", "b", "c"}},
    {"a piece of 200 characters or less is never cut", ">a\n" + k250.substr(0, 180) + "\n", 150,
     10, {{k250.substr(0, 180)}}, {"a"}},
    {"an empty record between two records", ">a\nACGT\n>empty\n>b\nGGCC\n", 1000, 10,
     {{"ACGT", "GGCC"}}, {"a", "b"}},
    {"an empty record first in the file, and at a batch start",
     ">e1\n>a\n" + k600 + "\n>e2\n\n>b\nAC\n", 700, 10, {{k600}, {"AC"}}, {"a", "b"}},
    {"text before the first header is ignored", "ACGT\n>a\nCC\n", 1000, 10, {{"CC"}}, {"a"}},
    {"last line a header without newline", ">a\nACGT\n>b", 1000, 10, {{"ACGT"}}, {"a"}},
    {"no room for a resume point: the scaffold starts the next batch",
     ">a\n" + k250 + "\n>b\n" + k1200 + "\n", 1000, 600,
     {{k250}, {k1200.substr(0, 1000)}, {k1200.substr(399)}}, {"a", "b", "b"}},
};
INSTANTIATE_TEST_SUITE_P(Reference, WholeScaffolds, testing::ValuesIn(kBatchCases));

TEST(ReferenceBatches, EmptyFileGivesTheEndSignalAtOnce) {
  ScratchDir dir;
  // Unlike an empty read file, an empty reference neither ends the run nor prints anything.
  // Headers without sequence count as empty, and their names are not kept.
  for (const std::string text : {"", ">a\n>b\n"}) {
    Reference ref = fresh_reference(dir.write("ref.fa", text), 10);
    const Outcome o = capture([&] { getNextScaff(ref, batch_size(1000)); });
    EXPECT_FALSE(o.ended);
    EXPECT_TRUE(o.lines.empty());
    EXPECT_EQ(ref.sequences, std::vector<std::string>{""});
    EXPECT_TRUE(ref.names.empty());
  }
}

TEST(ReferenceBatches, MissingOrVanishedFileEndsTheRun) {
  ScratchDir dir;
  Reference missing = fresh_reference(dir.file("none.fa"), 10);
  Outcome o = capture([&] { getNextScaff(missing, batch_size(1000)); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, kExitError);
  EXPECT_EQ(o.gpu, 3);
  EXPECT_TRUE(o.said("The reference file does not exist! "));

  // The file stays open for the pass: removed, or cut after it was read into the buffer, it
  // still gives the batches of the pass; the next pass starts it again.
  for (const bool remove : {true, false}) {
    // Each round writes the file anew. The first scaffold leaves room for 100 characters in a
    // batch of 700, so the first call returns it alone and the second scaffold is still to come.
    const std::string path = dir.write("ref.fa", ">a\n" + k600 + "\n>b\n" + k600 + "\n");
    Reference ref = fresh_reference(path, 10);
    capture([&] { getNextScaff(ref, batch_size(700)); });
    ASSERT_GT(ref.next_position, 0);
    if (remove)
      std::filesystem::remove(path);
    else
      std::filesystem::resize_file(path, 100);
    o = capture([&] { getNextScaff(ref, batch_size(700)); });
    EXPECT_FALSE(o.ended) << remove;
    EXPECT_EQ(ref.sequences, std::vector<std::string>{k600}) << remove;
    EXPECT_EQ(ref.names, (std::vector<std::string>{"a", "b"})) << remove;
    // The shortened file still exists, so only the removed one can show what a new start does.
    if (!remove) continue;
    // Position 0 asks for a new pass, which has to open the file by its name again.
    ref.next_position = 0;
    o = capture([&] { getNextScaff(ref, batch_size(700)); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, kExitError);
    EXPECT_TRUE(o.said("The reference file does not exist! "));
  }
}

TEST(ReferenceBatches, NamesRunOnAcrossFilesOfAPass) {
  ScratchDir dir;
  const Parameters p = batch_size(1000);
  Reference ref = fresh_reference(dir.write("one.fa", ">a\nACGT\n>b\nCC\n"), 10);
  all_batches(ref, p);
  // To go on with another file, the caller sets the name, the position, which was -1 at the end of
  // the last file, and the offset. names is left as it is, so the new scaffold gets index 2.
  ref.file_name = dir.write("two.fa", ">c\nGGGG\n");
  ref.next_position = 0;
  ref.first_offset = 0;
  capture([&] { getNextScaff(ref, p); });
  EXPECT_EQ(ref.first_scaffold, 2);
  EXPECT_EQ(ref.sequences, std::vector<std::string>{"GGGG"});
  EXPECT_EQ(ref.names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tw
