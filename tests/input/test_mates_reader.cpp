// Mate batches: matching by name key, the placeholder after 201 misses or at the end of the file,
// resuming across batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::capture;
using test::Outcome;
using test::ScratchDir;

// Gives the mate reader its view of a read batch: named hit lists, without sequences. The two
// sentinel matches in a list would show up in the emptiness check of MateMatching if a mate took
// over the list of its read.
std::vector<Matches> read_lists(const std::vector<std::string>& names) {
  std::vector<Matches> lists;
  for (const auto& n : names) {
    Matches m = sentinel_list(2);
    m.name = n;
    lists.push_back(m);
  }
  return lists;
}

// Builds records junk0 to junk(count - 1), whose names match none of the reads in these tests.
// Without `quality` they are FASTA. With it they are FASTQ and the string becomes their quality
// line, so it can carry characters that look like a header.
std::string junk_records(int count, const std::string& quality = "") {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (quality.empty())
      text += ">junk" + std::to_string(i) + "\nTTTT\n";
    else
      text += "@junk" + std::to_string(i) + "\nTTTTTT\n+\n" + quality + "\n";
  }
  return text;
}

// Entry i of `names` and `sequences` belongs to entry i of `reads`. A read without a mate still
// has its entry, FAKE with ten N's, so the three lists are equally long.
struct MateCase {
  const char* what;
  std::string text;
  std::vector<std::string> reads;
  std::vector<std::string> names;      // expected mate names
  std::vector<std::string> sequences;  // expected mate sequences
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a
// parameter; without it the raw bytes of the struct would be printed.
void PrintTo(const MateCase& c, std::ostream* os) { *os << c.what; }

class MateMatching : public testing::TestWithParam<MateCase> {};

TEST_P(MateMatching, KeepsMateIWithReadI) {
  const MateCase& c = GetParam();
  ScratchDir dir;
  Reads mates;
  mates.file_name = dir.write("mates", c.text);
  const auto lists = read_lists(c.reads);
  const Outcome o = capture(
      [&] { getPartOfReads_paired(mates, lists, test::reader_parameters(), lists.size()); });
  ASSERT_FALSE(o.ended) << c.what;
  std::vector<std::string> names;
  for (const Matches& m : mates.hits) {
    names.push_back(m.name);
    EXPECT_TRUE(m.matches.empty());  // mates start without sentinel hits
  }
  EXPECT_EQ(names, c.names) << c.what;
  EXPECT_EQ(mates.sequences, c.sequences) << c.what;
  // Asserted first because the loop below indexes reverse_sequences by the expected count.
  ASSERT_EQ(mates.reverse_sequences.size(), c.sequences.size());
  for (std::size_t i = 0; i < c.sequences.size(); ++i)
    EXPECT_EQ(mates.reverse_sequences[i], reverse_comp(c.sequences[i]));
  // Placeholders count towards the longest mate: for AAAA, ten N's and GGGG the printed length is
  // 10, not 4.
  std::size_t longest = 0;
  for (const auto& s : c.sequences) longest = std::max(longest, s.size());
  const std::string n = std::to_string(c.names.size());
  // The whole output is compared, so an extra line fails the case too. Placeholders are counted as
  // mates that remain: three reads with one FAKE among them give total:3 and remain: 3.
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         "\tNumber of Pair:  total:" + n + " remain: " + n + " deleted: 0",
                         "\tLenght: " + std::to_string(longest)}))
      << c.what;
}

// Has to stay above kMateCases: these variables are initialised in the order of their definitions,
// and the table copies this string.
const std::string kFake = "NNNNNNNNNN";
// For reads r1, r2, r3 over r1, r3 and 299 junk records, the search for r2 passes r3 and junk0 to
// junk199. That makes 201 misses, so r2 gets the placeholder, and the search for r3 starts again
// just after r1, where r3 is the next record. In the gap case the search for r3 meets the end of
// the file after two misses, r4 and r5, with the same effect. The names r1/1 and r1/2 share the
// key r1, while r10 does not match r1.
const MateCase kMateCases[] = {
    {"name keys end at the last slash", ">r1/2\nAAAA\n>r2/2\nCCCC\n>r3/2\nGGGG\n",
     {"r1/1", "r2/1", "r3/1"}, {"r1/2", "r2/2", "r3/2"}, {"AAAA", "CCCC", "GGGG"}},
    {"names without a slash match exactly", ">r10\nAAAA\n", {"r1"}, {"FAKE"}, {kFake}},
    {"Casava headers: short names match without their comments",
     "@r1 2:N:0:ATCACG\nAC\n+\nII\n@r2 2:N:0:ATCACG\nGT\n+\nII\n", {"r1", "r2"}, {"r1", "r2"},
     {"AC", "GT"}},
    {"FASTQ mates, leading N's dropped", "@r1/2\nNAC\n+\n@@@\n@r2/2\nGT\n+\n@I\n",
     {"r1/1", "r2/1"}, {"r1/2", "r2/2"}, {"AC", "GT"}},
    {"missing mate: placeholder after 201 misses, scan resumes after the last mate",
     ">r1\nAAAA\n>r3\nGGGG\n" + junk_records(299), {"r1", "r2", "r3"}, {"r1", "FAKE", "r3"},
     {"AAAA", kFake, "GGGG"}},
    {"a mate after 201 non-matching records is given up",
     ">r1\nAAAA\n" + junk_records(201) + ">r2\nCCCC\n", {"r1", "r2"}, {"r1", "FAKE"},
     {"AAAA", kFake}},
    {"fewer mates than reads", ">r1\nAAAA\n>r2\nCCCC\n", {"r1", "r2", "r3", "r4"},
     {"r1", "r2", "FAKE", "FAKE"}, {"AAAA", "CCCC", kFake, kFake}},
    {"a gap near the end of the file", ">r1\nA\n>r2\nC\n>r4\nG\n>r5\nT\n",
     {"r1", "r2", "r3", "r4", "r5"}, {"r1", "r2", "FAKE", "r4", "r5"},
     {"A", "C", kFake, "G", "T"}},
    {"placeholder before any mate was stored", ">r2\nCCCC\n>r3\nGGGG\n", {"r1", "r2", "r3"},
     {"FAKE", "r2", "r3"}, {kFake, "CCCC", "GGGG"}},
    {"a matching mate with an empty sequence keeps its place",
     "@r1\nNNNN\n+\nIIII\n@r2\nACGT\n+\nIIII\n", {"r1", "r2"}, {"r1", "r2"}, {"", "ACGT"}},
    {"Windows line ends", ">r1/2 x\r\nAC\r\nGT\r\n>r2/2\r\nCC\r\n", {"r1/1", "r2/1"},
     {"r1/2", "r2/2"}, {"ACGT", "CC"}},
};
INSTANTIATE_TEST_SUITE_P(Mates, MateMatching, testing::ValuesIn(kMateCases));

// A mate record that scanning passes over for good would be in no output: the run stops with a
// line naming it and the read it was not the mate of.
TEST(MateOrder, RecordsThatWouldBeLeftOutAreRefused) {
  // The message names the first record passed over, not the one just before the mate that was
  // found, so the cases with many junk records expect junk0.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> reads;
    std::string passed, read;  // the record named, and the read sought when it was passed
  };
  // The refusal comes when a later record matches. In the reversed file the search for r1 passes
  // r3/2 and r2/2 and then finds r1/2, which would leave both behind. After 200 misses the next
  // record may still match; one miss more gives the placeholder instead. In the last case r2 gets
  // its placeholder at the end of the file, the scan goes back to x, and finding r3 then passes x.
  const std::vector<Case> cases{
      {"mates in reverse order", ">r3/2\nA\n>r2/2\nC\n>r1/2\nG\n", {"r1/1", "r2/1", "r3/1"}, "r3/2", "r1/1"},
      {"a mate after 200 non-matching records", ">r1\nAAAA\n" + junk_records(200) + ">r2\nCCCC\n",
       {"r1", "r2"}, "junk0", "r2"},
      {"non-matching records before the first mate", junk_records(150) + ">r1\nAAAA\n", {"r1"}, "junk0", "r1"},
      // Were the quality line's '@' taken for headers, the 201st miss would come first (a placeholder).
      {"@ inside quality lines of other records is not a header",
       "@r1\nAAAA\n+\nIIII\n" + junk_records(150, "I@x @y@z") + "@r2\nCCCC\n+\nIIII\n", {"r1", "r2"},
       "junk0", "r2"},
      {"after a placeholder, the next mate found further on", ">r1\nA\n>x\nC\n>r3\nG\n", {"r1", "r2", "r3"},
       "x", "r3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Reads mates;
    mates.file_name = dir.write("mates", c.text);
    const auto lists = read_lists(c.reads);
    const Outcome o = capture(
        [&] { getPartOfReads_paired(mates, lists, test::reader_parameters(), lists.size()); });
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 2);
    // Stops the test before size() - 2 could wrap round on a shorter list.
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines.back(), "Program shuts down.");
    EXPECT_EQ(o.lines[o.lines.size() - 2], "Input file " + mates.file_name + ": mate record " + c.passed +
                                  " is not the mate of read " + c.read +
                                  ", the next read without one: mates must come in the order of their reads "
                                  "(the record would be left out of the output)");
  }
}

// After the last read batch, records left in the mate file are refused; none left is no fault.
TEST(MateOrder, RecordsLeftAfterTheLastReadAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> reads;
    std::string left;  // "": nothing left
  };
  // A search that meets the end of the file goes back to the first record not taken. With x1 and
  // x2 both reads therefore get placeholders and x1 is the record left. In the last case nothing
  // follows r1, so r2 gets its placeholder and the run goes on.
  const std::vector<Case> cases{
      {"one mate more than reads", ">r1\nA\n>r2\nC\n>r3\nG\n", {"r1", "r2"}, "r3"},
      {"no mate matches a read", ">x1\nA\n>x2\nC\n", {"r1", "r2"}, "x1"},
      {"a placeholder, then records of no read", ">r1\nA\n>x\nC\n", {"r1", "r2"}, "x"},
      {"every mate taken", ">r1\nA\n>r2\nC\n", {"r1", "r2"}, ""},
      {"a missing last mate", ">r1\nA\n", {"r1", "r2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Reads mates;
    mates.file_name = dir.write("mates", c.text);
    const auto lists = read_lists(c.reads);
    // The leftover check is a separate call for after the last batch. The batch reader cannot
    // refuse such a record by itself, since it may be the mate of a read in the next batch, as r3
    // is in MateBatches.
    const Outcome o = capture([&] {
      getPartOfReads_paired(mates, lists, test::reader_parameters(), lists.size());
      check_no_mates_left(mates);
    });
    EXPECT_EQ(o.ended, !c.left.empty());
    if (c.left.empty()) continue;
    EXPECT_EQ(o.status, 2);
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines.back(), "Program shuts down.");
    EXPECT_EQ(o.lines[o.lines.size() - 2], "Input file " + mates.file_name + ": mate record " + c.left +
                                  " is the mate of no read: the mate file holds more records than the read "
                                  "file has reads (the record would be left out of the output)");
  }
}

// The first batch takes AA for r1, then passes r3 and r4 in search of r2 and stores the
// placeholder, with an empty quality. Reading resumes at r3, not at the end of the file, so the
// second batch gets GG and TT.
TEST(MateBatches, ResumeAtTheFirstMateNotStored) {
  ScratchDir dir;
  Reads mates;
  mates.file_name = dir.write("mates.fq", "@r1\nAA\n+\nII\n@r3\nGG\n+\nJJ\n@r4\nTT\n+\nKK\n");
  const Parameters p = test::reader_parameters();
  const std::vector<std::vector<std::string>> batches = {{"r1", "r2"}, {"r3", "r4"}};
  const std::vector<std::vector<std::string>> expected = {{"AA", kFake}, {"GG", "TT"}};
  const std::vector<std::vector<std::string>> qualities = {{"II", ""}, {"JJ", "KK"}};
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // Mates are appended to what is stored, so both lists are emptied for the batch to hold its
    // own mates alone. The place in the file has to survive this.
    mates.clear_reads();
    mates.clear_hits();
    const auto lists = read_lists(batches[b]);
    capture([&] { getPartOfReads_paired(mates, lists, p, lists.size()); });
    EXPECT_EQ(mates.sequences, expected[b]) << "batch " << b;
    EXPECT_EQ(mates.qualities, qualities[b]) << "batch " << b;
  }
  EXPECT_EQ(mates.next_position, -1);
  // After the end of the file every further read gets the placeholder.
  mates.clear_reads();
  const auto lists = read_lists({"r5"});
  capture([&] { getPartOfReads_paired(mates, lists, p, 1); });
  EXPECT_EQ(mates.sequences, std::vector<std::string>{kFake});
}

// An empty batch stores nothing and prints zero counts. The record r1, still unread, is no error
// at this stage.
TEST(MateBatches, NoReadsNoMates) {
  ScratchDir dir;
  Reads mates;
  mates.file_name = dir.write("mates", ">r1\nAAAA\n");
  const Outcome o = capture([&] { getPartOfReads_paired(mates, {}, test::reader_parameters(), 0); });
  EXPECT_FALSE(o.ended);
  EXPECT_TRUE(mates.sequences.empty());
  EXPECT_TRUE(o.said("\tNumber of Pair:  total:0 remain: 0 deleted: 0"));
}

TEST(MateBatches, FatalErrors) {
  ScratchDir dir;
  const auto lists = read_lists({"r1"});
  const std::string bad[] = {"", "ACGT\n"};
  // Neither text begins with the '>' or '@' of a header. `mates` is made anew for each, so no
  // reader state carries over.
  for (const std::string& text : bad) {
    Reads mates;
    mates.file_name = dir.write("mates", text);
    const Outcome o =
        capture([&] { getPartOfReads_paired(mates, lists, test::reader_parameters(), 1); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, kExitError);
    EXPECT_EQ(o.gpu, 3);
    EXPECT_TRUE(o.said("unknown format!"));
  }
  {
    Reads mates;
    // A gzip header takes at least ten bytes, so the file stops inside it. This has to be reported
    // as damaged data, not as an unknown format.
    mates.file_name = dir.write("mates.gz", "\x1f\x8b\x08");  // a gzip file cut short
    const Outcome o =
        capture([&] { getPartOfReads_paired(mates, lists, test::reader_parameters(), 1); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, kExitError);
    EXPECT_TRUE(o.said("Input file " + mates.file_name +
                       ": the compressed data ends early or cannot be read (truncated file?)"));
  }
  Reads mates;
  // The path is formed but no file is written there. The run ends with gpu -1 here, against 3 for
  // an unknown format.
  mates.file_name = dir.file("missing");
  const Outcome o =
      capture([&] { getPartOfReads_paired(mates, lists, test::reader_parameters(), 1); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, kExitError);
  EXPECT_EQ(o.gpu, -1);
  EXPECT_TRUE(o.said("There is a problem with the file: " + mates.file_name));
}

}  // namespace
}  // namespace tw
