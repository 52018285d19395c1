// Read batches: record rules, quality strings, batch boundaries and fatal input errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "input/byte_reader.hpp"
#include "input/input.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::capture;
using test::Outcome;
using test::ScratchDir;

Reads fresh_reads(const std::string& path) {
  Reads r;
  r.file_name = path;
  return r;
}

// Reads one batch of `text` and returns the record and what was printed.
struct Batch {
  Reads reads;
  Outcome outcome;
};
// Reading goes on inside capture, so a run that ends still gives back what was stored, next to its
// printed lines. The ScratchDir lives only as long as this call; tests that read one file over
// several batches hold their own.
Batch read_batch(const std::string& text, const Parameters& p) {
  ScratchDir dir;
  Batch b{fresh_reads(dir.write("reads", text)), {}};
  b.outcome = capture([&] { getPartOfReads(b.reads, p); });
  return b;
}

// The three lists describe the kept reads, index by index, with "" as the quality of a FASTA read.
// `deleted` covers the drops that the reader counts, for length or for inner N's; a record of N's
// alone is dropped without adding to it.
struct RecordCase {
  const char* what;
  std::string text;
  std::vector<std::string> names;
  std::vector<std::string> sequences;
  std::vector<std::string> qualities;
  int deleted;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.what; }

class RecordRules : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordRules, StoresTheExpectedReads) {
  const RecordCase& c = GetParam();
  const Batch b = read_batch(c.text, test::reader_parameters());
  ASSERT_FALSE(b.outcome.ended) << c.what;
  const Reads& r = b.reads;
  // Asserted, not just expected, because the loop below indexes the stored reads by the expected
  // count.
  ASSERT_EQ(r.sequences, c.sequences) << c.what;
  // Leading N's take their quality characters with them: NNACGTN with 1234567 is stored as ACGTN
  // with 34567, and the N at the end stays.
  EXPECT_EQ(r.qualities, c.qualities) << c.what;
  ASSERT_EQ(r.hits.size(), c.names.size());
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    EXPECT_EQ(r.hits[i].name, c.names[i]) << c.what;
    EXPECT_EQ(r.hits[i].length, static_cast<std::int32_t>(c.sequences[i].size()));
    EXPECT_EQ(r.reverse_sequences[i], reverse_comp(c.sequences[i]));
    // A read starts with its list filled with sentinels, unlike a mate, whose list starts empty.
    // The values below mark an entry that holds no hit yet, with scaffold -1.
    ASSERT_EQ(r.hits[i].matches.size(), 2u);  // best_hits sentinels
    for (const Match& m : r.hits[i].matches) {
      EXPECT_EQ(m.pos, -14);
      EXPECT_EQ(m.score, -140000000.0f);
      EXPECT_EQ(m.scaffold, -1);
      EXPECT_EQ(m.identity, -1.0f);
    }
    longest = std::max<std::uint64_t>(longest, c.sequences[i].size());
  }
  // Dropped reads do not raise the maximum: where ACNNNGT is dropped and ACNNGT kept, it is 6, not
  // 7.
  EXPECT_EQ(r.max_length, longest);
  // A file with one kept and one short read prints total:2 remain: 1 deleted: 1. With an N-only
  // record in place of the short one the total is 1, since that record enters neither count.
  const std::size_t stored = c.sequences.size();
  EXPECT_EQ(b.outcome.lines,
            (std::vector<std::string>{"\tNumber of Reads: total:" +
                                          std::to_string(stored + c.deleted) + " remain: " +
                                          std::to_string(stored) + " deleted: " +
                                          std::to_string(c.deleted),
                                      "\tLenght: " + std::to_string(longest)}))
      << c.what;
  // These files fit into one batch, so the reader has met the end of the file, which -1 stands
  // for.
  EXPECT_EQ(r.next_position, -1);
}

// key_length 4, max_n 2.
const RecordCase kRecordCases[] = {
    {"a blank ends a short name: Casava comment dropped",
     "@r1 1:N:0:ATCACG\nACGTACGT\n+\nIIIIIIII\n", {"r1"}, {"ACGTACGT"}, {"IIIIIIII"}, 0},
    {"a blank ends a long name", ">read_1 length=50\nACGTA\n", {"read_1"}, {"ACGTA"}, {""}, 0},
    {"a tab ends the name", ">ab\tc d\nACGTA\n", {"ab"}, {"ACGTA"}, {""}, 0},
    {"blanks before the name skipped", ">  ab c\nACGTA\n", {"ab"}, {"ACGTA"}, {""}, 0},
    {"leading N's dropped, with their quality", "@r\nNNACGTN\n+\n1234567\n", {"r"}, {"ACGTN"},
     {"34567"}, 0},
    {"N-only record dropped without being counted", ">a\nNNNN\n>b\nACGTA\n", {"b"}, {"ACGTA"},
     {""}, 0},
    {"read of key_length dropped and counted, one longer kept", ">a\nACGT\n>b\nACGTA\n", {"b"},
     {"ACGTA"}, {""}, 1},
    {"max_n + 1 inner N's dropped, max_n kept", ">a\nACNNNGT\n>b\nACNNGT\n", {"b"}, {"ACNNGT"},
     {""}, 1},
    {"lower case and several lines", ">a\nacg\ntac\n", {"a"}, {"ACGTAC"}, {""}, 0},
    {"quality lines beginning with @ or + are not headers",
     "@a\nACGTA\n+\n@IIII\n@b\nCCCCC\n+b\n+IIII\n", {"a", "b"}, {"ACGTA", "CCCCC"},
     {"@IIII", "+IIII"}, 0},
    {"Windows line ends", "@r1 x\r\nACGTA\r\n+\r\nIIIII\r\n", {"r1"}, {"ACGTA"}, {"IIIII"}, 0},
    {"Windows line ends in a multi-line FASTA", ">read_1\r\nACG\r\nTAC\r\n", {"read_1"},
     {"ACGTAC"}, {""}, 0},
    {"a carriage return elsewhere is a character", ">r\nAC\rGT\n", {"r"}, {"AC\rGT"}, {""}, 0},
    {"a carriage return inside a name is a character", ">a\rb c\nACGTA\n", {"a\rb"}, {"ACGTA"},
     {""}, 0},
    {"a header of blanks only gives an empty name", "> \t \nACGTA\n>b\nCCCCC\n", {"b"},
     {"CCCCC"}, {""}, 0},
    {"a wrapped record: sequence lines and quality lines joined",
     "@a\nACG\nTA\n+\nII\nIII\n@b\nCCCCC\n+\nIIIII\n", {"a", "b"}, {"ACGTA", "CCCCC"},
     {"IIIII", "IIIII"}, 0},
    {"a header with an empty name is ignored with its lines", ">\nACGTA\n>b\nCCCCC\n", {"b"},
     {"CCCCC"}, {""}, 0},
    {"no newline at the end", "@a\nACGTA\n+\nIIIII", {"a"}, {"ACGTA"}, {"IIIII"}, 0},
    {"header of 100,000 characters", ">" + std::string(100000, 'x') + "\nACGTA\n",
     {std::string(100000, 'x')}, {"ACGTA"}, {""}, 0},
};
// GoogleTest runs the TEST_P body once for each entry; without this line the table would not be
// used.
INSTANTIATE_TEST_SUITE_P(Reads, RecordRules, testing::ValuesIn(kRecordCases));

// A header read across the end of the reader's buffer, at every place of its leading blanks,
// name, blank and comment. The reader's first read is its 64 KiB line-end probe; the next one
// fills its 1 MiB buffer after the last byte read.
TEST(RecordRules, AHeaderAcrossTheBufferEnd) {
  constexpr std::size_t kProbe = std::size_t{64} << 10;
  const std::string header = ">  name_1 c d\n";
  // The first end is that of the probe, 65536 bytes. For the second, the last byte of the probe
  // stays at the front of the buffer, which leaves room for kBufferSize - 1 new bytes: 65536 +
  // 1048576 - 1 = 1114111.
  for (const std::size_t end : {kProbe, kProbe - 1 + input_detail::ByteReader::kBufferSize}) {
    // The header has 14 characters. At shift 1 just its '>' lies before the end of the buffer; at
    // shift 14 the whole header does, with its newline as the last byte.
    for (std::size_t shift = 1; shift <= header.size(); ++shift) {
      // The second header starts `shift` bytes before the end of the buffer.
      const std::string filler(end - shift - 4, 'A');
      // The 4 taken off the filler length stands for ">f\n" and the newline after the filler. With
      // end 65536 and shift 1 the filler has 65531 letters, and the header starts at offset 65535.
      const Batch b = read_batch(">f\n" + filler + "\n" + header + "ACGTA\n", test::reader_parameters());
      ASSERT_FALSE(b.outcome.ended) << end << " " << shift;
      ASSERT_EQ(b.reads.hits.size(), 2u) << end << " " << shift;
      EXPECT_EQ(b.reads.hits[1].name, "name_1") << end << " " << shift;
      EXPECT_EQ(b.reads.sequences[1], "ACGTA") << end << " " << shift;
    }
  }
}

// Names run from r1 to r(count). The quality lines consist of '@' alone, so a reader that took a
// leading '@' for a header without regard to the quality length would split these records wrongly.
// Eight letters are more than key_length, so the reads are kept.
std::string numbered_reads(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += "@r" + std::to_string(i) + "\nACGTACGT\n+\n@@@@@@@@\n";
  return text;
}

std::vector<std::string> names_of(const Reads& r) {
  std::vector<std::string> names;
  for (const Matches& m : r.hits) names.push_back(m.name);
  return names;
}

// Five reads in batches of two give two full batches and a last one with r5 alone. The same Reads
// object is passed to each call because it carries the place in the file.
TEST(ReadBatches, ResumeWhereTheFullBatchStopped) {
  ScratchDir dir;
  Reads r = fresh_reads(dir.write("reads.fq", numbered_reads(5)));
  Parameters p = test::reader_parameters();
  p.reads_per_batch = 2;
  const std::vector<std::vector<std::string>> expected = {{"r1", "r2"}, {"r3", "r4"}, {"r5"}};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    // The reader appends, so without these two calls a batch would still hold the reads and hit
    // lists of the one before. They leave next_position as it is.
    r.clear_reads();
    r.clear_hits();
    const Outcome o = capture([&] { getPartOfReads(r, p); });
    ASSERT_FALSE(o.ended);
    EXPECT_EQ(names_of(r), expected[call]);
    EXPECT_EQ(r.sequences.size(), r.qualities.size());
    // The second batch is full while r5 is still unread, so -1 may appear after the third call and
    // not before.
    EXPECT_EQ(r.next_position == -1, call == 2) << "call " << call;
  }
}

// The read count of a batch under a memory bound: reads_per_batch without one, else as many reads
// of the longest earlier length as the bound holds (150 letters before any), at least one.
TEST(ReadBatches, TheMemoryBoundLimitsTheReadCount) {
  Parameters p = test::reader_parameters();
  p.reads_per_batch = 1000;
  const std::uint64_t r100 = read_storage_bytes(100, p), r150 = read_storage_bytes(150, p);
  // If the two lengths cost the same, the cases below could not tell which length the limit was
  // worked out with.
  ASSERT_GT(r150, r100);
  // The lambda changes a copy, so p keeps its own best_hits. Hit lists are part of the storage of
  // a read, and a longer list has to raise its cost.
  ASSERT_GT(read_storage_bytes(100, [&] { Parameters q = p; q.best_hits = 5; return q; }()), r100);
  // A bound of 0 means no bound, which gives the full 1000. One byte short of eleven reads still
  // gives 10, as the division rounds down. A bound of one byte gives 1, since a batch of no reads
  // would make no progress, and room for 5000 reads is cut to reads_per_batch. With longest 0 the
  // limit is worked out for 150 letters, the same as when 150 is given.
  const struct {
    std::uint64_t bytes, longest, expected;
  } cases[] = {{0, 100, 1000},           {10 * r100, 100, 10}, {10 * r100 + r100 - 1, 100, 10},
               {10 * r150, 0, 10},       {10 * r150, 150, 10}, {1, 100, 1},
               {r100 * 5000, 100, 1000}, {10 * r100, 150, 10 * r100 / r150}};
  for (const auto& c : cases) {
    p.batch_bytes = c.bytes;
    EXPECT_EQ(batch_read_limit(p, c.longest), c.expected) << c.bytes << " " << c.longest;
  }
}

// A memory bound ends batches short of reads_per_batch: the first as if its reads had 150 letters,
// each later one by the longest read before it; the next batch resumes after the last read.
TEST(ReadBatches, AMemoryBoundEndsBatchesByTheLongestEarlierRead) {
  // The bound holds two reads of 150 letters. The first batch assumes that length and the second
  // has seen it, so both take two. The third still goes by 150 and takes r5 and r6, though they
  // have 300 letters each and together exceed the bound. After them the limit falls to one read,
  // and r7 is the last.
  ScratchDir dir;
  std::string text;
  for (int i = 1; i <= 7; ++i) {
    const std::string sequence(i <= 4 ? 150 : 300, "ACGT"[i % 4]);
    text += "@r" + std::to_string(i) + "\n" + sequence + "\n+\n" + std::string(sequence.size(), 'I') + "\n";
  }
  Reads r = fresh_reads(dir.write("reads.fq", text));
  Parameters p = test::reader_parameters();
  p.reads_per_batch = 100;
  p.batch_bytes = 2 * read_storage_bytes(150, p);
  // Makes sure that two reads of 300 letters do not fit, so that the longer length lowers the
  // limit.
  ASSERT_LT(p.batch_bytes, 2 * read_storage_bytes(300, p));
  const std::vector<std::vector<std::string>> expected = {{"r1", "r2"}, {"r3", "r4"}, {"r5", "r6"}, {"r7"}};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    r.clear_reads();
    r.clear_hits();
    const Outcome o = capture([&] { getPartOfReads(r, p); });
    ASSERT_FALSE(o.ended);
    EXPECT_EQ(names_of(r), expected[call]) << "call " << call;
    EXPECT_EQ(r.next_position == -1, call + 1 == expected.size()) << "call " << call;
  }
  // The longest length is kept across clear_reads and clear_hits; the limit of the next batch
  // depends on it.
  EXPECT_EQ(r.longest_before, 300u);
}

// Every field of a read as the batch holds it, its hit list included.
std::string read_fields(const Reads& r, std::size_t i) {
  // Joining the fields into one text lets a single comparison cover a read, and a failure prints
  // both versions in full. Of the tied places only the number goes in. A field added to Matches or
  // Match has to be added here too, or stale values in it would go unnoticed.
  std::ostringstream o;
  const Matches& h = r.hits[i];
  o << h.name << ' ' << h.length << " pair " << h.pair.decided << h.pair.proper
    << h.pair.own << h.pair.rescued << h.pair.has_runner_up << ' ' << h.pair.score << ' ' << h.pair.runner_up
    << ' ' << h.pair.pos << ' ' << h.pair.scaffold << h.pair.forward << " seen " << h.seen.best << ' '
    << h.seen.runner_up << ' ' << h.seen.best_places << ' ' << h.seen.tied.size() << ' '
    << h.seen.best_place.scaffold << ' ' << h.seen.best_place.pos;
  for (const Match& m : h.matches)
    o << " {" << m.pos << ' ' << m.score << ' ' << m.scaffold << m.forward << m.ag_pass << ' ' << m.ref_row
      << '/' << m.read_row << ' ' << m.identity << ' ' << m.q_start << ' ' << m.q_end << ' '
      << std::string(m.flanks.data(), 4) << '}';
  o << " | " << r.sequences[i] << ' ' << r.reverse_sequences[i] << ' ' << r.qualities[i] << ' '
    << r.leading_ns[i] << ' ' << r.leading_qualities[i];
  return o.str();
}

// What mapping leaves in a batch: hit lists with alignments, pairing and score figures, padded reads.
void use_batch(Reads& r) {
  for (Matches& h : r.hits) {
    // Three matches are one more than the two sentinels a read starts with, and their values
    // differ from the sentinels. A list that is not reset properly therefore differs in its size
    // or in its fields.
    h.matches.assign(3, Match{7, 12.5f, 2, true, true, std::string(40, 'A'), std::string(40, 'C'), 0.9f, 1, 2,
                              {'a', 'b', 'c', 'd'}, {}});
    h.pair = {true, true, true, true, 3.0f, 2.0f, true, 11, 4, true};
    h.seen.best = 9.0f;
    h.seen.runner_up = 8.0f;
    h.seen.best_place = {1, 2, true, true};
    // The count of 21 fits the twenty tied places and the best place itself.
    h.seen.tied.assign(20, HitPlace{3, 4, false, true});
    h.seen.best_places = 21;
  }
  // max_length is raised before fit_size, so the reads are fitted to a length that none of them
  // had in the file. The next batch must not inherit that padding.
  r.max_length += 50;
  r.fit_size(true);
}

// A batch read into the storage of earlier ones (emptied in place, or handed over from the batch
// done with, as the driver does) holds the same reads and fresh hit lists.
TEST(ReadBatches, ReusedStorageGivesTheReadsOfAFreshBatch) {
  ScratchDir dir;
  std::string text;
  for (int i = 1; i <= 7; ++i) {
    // The reads differ in name length, sequence length, letter, quality character and number of
    // leading N's, so a leftover from another read shows up in the comparison. For i = 2 there are
    // two N's and 31 letters; for i = 3 no N's and 44 letters.
    const std::string sequence = std::string(static_cast<std::size_t>(i % 3), 'N') +
                                 std::string(static_cast<std::size_t>(5 + 13 * i), "ACGT"[i % 4]);
    text += "@r" + std::string(static_cast<std::size_t>(3 * i), 'n') + "\n" + sequence + "\n+\n" +
            std::string(sequence.size(), static_cast<char>('!' + i)) + "\n";
  }
  text += ">\n";  // FASTQ reads only above; a last header without a name is ignored
  const std::string file = dir.write("reads.fq", text);
  Parameters p = test::reader_parameters();
  p.max_n = 5;
  p.reads_per_batch = 100;
  // The yardstick: all seven reads in one batch, read into an object without earlier storage.
  Reads whole = fresh_reads(file);
  capture([&] { getPartOfReads(whole, p); });
  ASSERT_EQ(whole.hits.size(), 7u);

  // Both ways of reuse start again from the beginning of the file with a new Reads object.
  for (const bool hand_over : {false, true}) {
    p.reads_per_batch = 3;
    Reads r = fresh_reads(file);
    std::size_t next = 0;
    for (int call = 0; call < 3; ++call) {
      if (hand_over) {
        // The copy has to come first: it takes over the place in the file, and reuse_storage then
        // leaves `r` without reads and hit lists.
        Reads following = r;  // the reader's state; the copy holds no spare storage
        following.clear_reads();
        following.hits.clear();
        // Takes over the storage of the used batch, which use_batch has filled with other values
        // from the second call on.
        following.reuse_storage(r);
        EXPECT_TRUE(r.sequences.empty() && r.hits.empty());
        r = std::move(following);
      } else {
        r.clear_reads();
        r.clear_hits();
      }
      capture([&] { getPartOfReads(r, p); });
      // Seven reads in batches of three come as 3, 3 and 1.
      ASSERT_EQ(r.hits.size(), call < 2 ? 3u : 1u) << "call " << call;
      // `next` runs on across the batches, so read i of a batch is compared with its counterpart
      // in `whole`.
      for (std::size_t i = 0; i < r.hits.size(); ++i, ++next)
        EXPECT_EQ(read_fields(r, i), read_fields(whole, next)) << "hand over " << hand_over << " read " << next;
      // Comes after the comparison and dirties the storage that the next call reads into.
      use_batch(r);
    }
  }
}

// Four reads fill two batches exactly. The second is full and has also met the end of the file, so
// next_position is already -1, and a caller has to stop there: one more call finds no reads and
// ends the run instead of returning an empty batch.
TEST(ReadBatches, ACallAfterTheLastFullBatchEndsTheRun) {
  ScratchDir dir;
  Reads r = fresh_reads(dir.write("reads.fq", numbered_reads(4)));
  Parameters p = test::reader_parameters();
  p.reads_per_batch = 2;
  capture([&] { getPartOfReads(r, p); });
  r.clear_reads();
  capture([&] { getPartOfReads(r, p); });
  EXPECT_EQ(r.sequences.size(), 2u);
  EXPECT_EQ(r.next_position, -1);  // the full batch met the end of the file
  r.clear_reads();
  const Outcome o = capture([&] { getPartOfReads(r, p); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, kExitError);
  EXPECT_EQ(o.gpu, 3);
  // The counts are still printed, as zeros, before the error lines.
  EXPECT_EQ(o.lines, (std::vector<std::string>{"\tNumber of Reads: total:0 remain: 0 deleted: 0",
                                               "\tLenght: 0", "no sequences read in!",
                                               "Program shuts down."}));
}

struct ErrorCase {
  const char* what;
  std::string text;  // file content; "<missing>" for no file, "<dir>" for a directory
  const char* line;  // expected message ("" : the file problem line); <file> is the file's path
  int gpu;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ReadFileErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadFileErrors, EndTheRunWithTheirMessage) {
  const ErrorCase& c = GetParam();
  ScratchDir dir;
  // At this point the path is just a name. For "<missing>" nothing is created there, so the open
  // itself fails.
  std::string path = dir.file("reads");
  if (c.text == "<dir>")
    std::filesystem::create_directory(path);
  else if (c.text != "<missing>")
    dir.write("reads", c.text);
  Reads r = fresh_reads(path);
  const Outcome o = capture([&] { getPartOfReads(r, test::reader_parameters()); });
  EXPECT_TRUE(o.ended) << c.what;
  EXPECT_EQ(o.status, kExitError) << c.what;
  EXPECT_EQ(o.gpu, c.gpu) << c.what;
  // An empty `line` selects the message for a file that cannot be read, which has the path at its
  // end.
  std::string line = *c.line ? c.line : "There is a problem with the file: " + path;
  if (const std::size_t at = line.find("<file>"); at != std::string::npos) line.replace(at, 6, path);
  EXPECT_TRUE(o.said(line)) << c.what << testing::PrintToString(o.lines);
  // In these cases the reader fails on the first record or keeps none, so no read may be left
  // behind.
  EXPECT_TRUE(r.sequences.empty());
}

// Contents with NUL bytes are given with their length, since a plain literal would be cut at the
// first NUL. In ">ab\0CGT" the NUL is byte 4, as the message counts from 1. A missing quality has
// two messages: one if another header follows the sequence, one if the file ends first. Files with
// headers alone and files whose reads are all too short end with the same line, as neither yields
// a read.
const ErrorCase kErrorCases[] = {
    {"empty file", "", "unknown format!", 3},
    {"blank first line", "\n>a\nACGTA\n", "unknown format!", 3},
    {"gzip header over data that is not deflate",
     std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07", 11) + "@r1\nACGTACGT",
     "Input file <file>: corrupt compressed data", -1},
    {"a gzip file cut inside its header", std::string("\x1f\x8b\x08\x00\x00\x00", 6),
     "Input file <file>: the compressed data ends early or cannot be read (truncated file?)", -1},
    {"a NUL byte", std::string(">ab\0CGT\nACGTA\n", 14),
     "Input file <file>: it holds a NUL byte at byte 4 (a damaged or zero-filled file?)", -1},
    {"carriage returns only as line ends", "@a\rACGTA\r+\rIIIII\r",
     "Input file <file>: its lines end in carriage returns only; convert the line ends to newlines "
     "(for example with tr '\\r' '\\n')", -1},
    {"quality longer than the sequence", "@a\nACGTA\n+\nIIIIIIII\n@b\nACGTA\n+\nIIIII\n",
     "Input file <file>: record a: its quality holds 8 characters for 5 sequence characters", -1},
    {"the file ends inside a quality", "@b\nACGTA\n+\nIII\n",
     "Input file <file>: the file ends inside record b: its quality holds 3 characters for 5 "
     "sequence characters", -1},
    {"a FASTQ record without its quality", "@a\nACGTA\n@b\nACGTA\n+\nIIIII\n",
     "Input file <file>: record a: no quality line ('+' line)", -1},
    {"the file ends before the last quality", "@b\nACG",
     "Input file <file>: the file ends inside record b: no quality line ('+' line)", -1},
    {"only headers", ">a\n>b\n>c\n", "no sequences read in!", 3},
    {"every read too short", "@a\nACG\n+\nIII\n", "no sequences read in!", 3},
    {"missing file", "<missing>", "", -1},
    {"a directory", "<dir>", "", -1},
};
INSTANTIATE_TEST_SUITE_P(Reads, ReadFileErrors, testing::ValuesIn(kErrorCases));

// The file stays open from batch to batch: removing it loses nothing, cutting it short is an
// error naming the file, never an early end of the reads.
TEST(ReadBatches, AFileRemovedBetweenBatchesIsReadOnAndOneCutShortEndsTheRun) {
  const int count = 40000;  // more than one read buffer
  for (const bool remove : {true, false}) {
    ScratchDir dir;
    const std::string path = dir.write("reads.fq", numbered_reads(count));
    Reads r = fresh_reads(path);
    Parameters p = test::reader_parameters();
    p.reads_per_batch = 4;
    // The first batch takes four reads of 24 bytes each, 96 bytes in all, so most of the file is
    // still ahead when it is removed or cut.
    capture([&] { getPartOfReads(r, p); });
    ASSERT_GT(r.next_position, 0);
    // On POSIX systems the data of a removed file stays readable through a descriptor that is
    // still open. Opening the file anew for the second batch would fail here.
    if (remove)
      std::filesystem::remove(path);
    else
      std::filesystem::resize_file(path, 10);
    // Large enough for the rest of the file in one call: 39996 reads after the four already taken.
    // The file cut to 10 bytes ends before the place already reached, which must not pass for a
    // normal end.
    p.reads_per_batch = count;
    r.clear_reads();
    const Outcome o = capture([&] { getPartOfReads(r, p); });
    EXPECT_EQ(o.ended, !remove);
    if (remove) {
      EXPECT_EQ(r.sequences.size(), static_cast<std::size_t>(count - 4));
    } else {
      EXPECT_EQ(o.status, kExitError);
      EXPECT_TRUE(o.said("Input file " + path + ": it got shorter while it was read"));
    }
  }
}

// Only capital letters are complemented; "acgt" gives four N's. Stored reads are not affected by
// this, as the reader turns lower case into capitals first. The output is as long as the input,
// with the carriage return in it also becoming an N.
TEST(ReverseComplement, ComplementsACGTAndTurnsTheRestIntoN) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACGTX", "NACGT"}, {"", ""}, {"A", "T"}, {"acgt#N\r", "NNNNNNN"}, {"GGCAT", "ATGCC"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(reverse_comp(in), out) << in;
}

// Lengths around the block sizes of the reverse complement (16 characters, 256 per chunk), over
// every byte value, against the rule applied one character at a time.
TEST(ReverseComplement, EveryByteValueAtEveryBlockBoundary) {
  auto one_by_one = [](const std::string& s) {
    std::string out;
    for (auto it = s.rbegin(); it != s.rend(); ++it)
      out += *it == 'A' ? 'T' : *it == 'C' ? 'G' : *it == 'G' ? 'C' : *it == 'T' ? 'A' : 'N';
    return out;
  };
  // The lengths lie just below, at and just above one block, two blocks and one chunk. Then 300
  // leaves a remainder of 44 after a chunk, which is two blocks and 12 characters, and 529 is two
  // chunks, one block and one character.
  for (const std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 255u, 256u, 257u, 300u, 529u}) {
    std::string s(length, ' ');
    // Positions divisible by 3 get other byte values, among them NUL at position 0 and 222 at
    // position 6; the rest get letters of ACGT. A block thus mixes characters that have a
    // complement with ones that become N.
    for (std::size_t i = 0; i < length; ++i)
      s[i] = i % 3 == 0 ? static_cast<char>((i * 37) % 256) : "ACGT"[(i * 7) % 4];
    EXPECT_EQ(reverse_comp(s), one_by_one(s)) << length;
  }
}

TEST(StoreRead, AppendsTheReadWithItsNamedHitList) {
  Reads r;
  // Without a quality argument an empty string is stored, which keeps `qualities` in step with
  // `sequences`.
  store_read(r, sentinel_list(1), "a", "ACGTT");
  store_read(r, sentinel_list(1), "b", "AC", "II");
  // A maximum, not the length of the last read: the second read has two letters and leaves it at
  // 5.
  EXPECT_EQ(r.max_length, 5u);
  EXPECT_EQ(r.sequences, (std::vector<std::string>{"ACGTT", "AC"}));
  EXPECT_EQ(r.reverse_sequences, (std::vector<std::string>{"AACGT", "GT"}));
  EXPECT_EQ(r.qualities, (std::vector<std::string>{"", "II"}));
  EXPECT_EQ(r.hits[1].name, "b");
  EXPECT_EQ(r.hits[1].length, 2);
  // Empties the sequences, their reverse complements and the qualities, but not the hit lists.
  // That is why the batch tests call clear_hits as well before they read on.
  r.clear_reads();
  EXPECT_TRUE(r.sequences.empty() && r.reverse_sequences.empty() && r.qualities.empty());
  EXPECT_EQ(r.hits.size(), 2u);  // hit lists are emptied by the output writer, not here
}

}  // namespace
}  // namespace tw
