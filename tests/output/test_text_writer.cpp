// The text writer: hit blocks byte for byte, print order and thinning, thresholds, the not-mapped
// files, mate blocks, the count lines, truncating versus appending, and checked writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "output/output.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::ScratchDir;
using test::slurp;

// Builds a hit with only the fields the writer reads set by the caller. The default rows suit
// tests that look at order, thresholds or files; tests that must tell hits apart in the output
// pass their own rows.
Match hit(std::int32_t pos, float score, std::int32_t scaffold, bool forward, float identity,
          std::string ref_row = "ACGT", std::string read_row = "ACGT", bool ag_pass = false,
          std::int32_t q_start = 0, std::int32_t q_end = 0) {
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
  std::string name;
  std::string sequence;
  std::vector<Match> hits;
};

// Fills the batch directly, without padding, so a test that wants '#' in a sequence has to write
// it there. The lists of sequences, reverse sequences and hits grow together because one index
// addresses all three. id_offset is what the writer adds to that index to get the Seq ID: the
// first read of a batch with offset 17 prints as 17.
Reads batch(const std::vector<ReadSpec>& specs, std::int32_t part = 1, std::int32_t id_offset = 0) {
  Reads r;
  r.part = part;
  r.id_offset = id_offset;
  for (const ReadSpec& s : specs) {
    Matches m;
    m.name = s.name;
    m.length = static_cast<std::int32_t>(s.sequence.size());
    m.matches = s.hits;
    r.sequences.push_back(s.sequence);
    r.reverse_sequences.push_back(reverse_comp(s.sequence));
    r.hits.push_back(std::move(m));
    if (s.sequence.size() > r.max_length) r.max_length = s.sequence.size();
  }
  return r;
}

// The defaults keep three hits per read and demand a score of 10 and an identity of 0.9. Modes 0
// and 1 apply these thresholds when printing; mode 2 prints hits whatever their score or identity.
Parameters settings(int mode = 1, int best_hits = 3, bool all_equal = false, float min_score = 10.0f,
                    float min_identity = 0.9f) {
  Parameters p;
  p.mode = static_cast<Mode>(mode);
  p.best_hits = best_hits;
  p.all_equal_hits = all_equal;
  p.min_score = min_score;
  p.min_identity = min_identity;
  return p;
}

Reference names(std::vector<std::string> n = {"chr1", "chr2"}) {
  Reference ref;
  ref.names = std::move(n);
  return ref;
}

// pair_file_exists tells a pair file that was not created from one that is empty, which the text
// alone could not show.
struct Written {
  std::string out, not_mapped, not_mapped_pair, stdout_text;
  bool pair_file_exists = false;
};

// For runs that are expected to finish; expect_run_exit below handles those that end early. The
// writer empties the hits of the batches it is given, so a test has to build new ones before it
// writes again.
Written run_writer(Reads& reads, Reads& mates, const Parameters& p, const Reference& ref,
                   const ScratchDir& dir) {
  const std::string path = dir.file("out.txt");
  testing::internal::CaptureStdout();
  printToFile(path, reads, mates, p, ref);
  Written w;
  w.stdout_text = testing::internal::GetCapturedStdout();
  w.out = slurp(path);
  w.not_mapped = slurp(path + "_notmapped.fa");
  w.pair_file_exists = std::filesystem::exists(path + "_notmapped_pair.fa");
  if (w.pair_file_exists) w.not_mapped_pair = slurp(path + "_notmapped_pair.fa");
  return w;
}

// An empty mate batch stands for single reads: no pair file is created and no paired count line is
// printed.
Written run_writer(Reads& reads, const Parameters& p, const Reference& ref, const ScratchDir& dir) {
  Reads no_mates;
  return run_writer(reads, no_mates, p, ref, dir);
}

// Runs fn, expects the run to end with `status`, and returns what it printed.
std::string expect_run_exit(const std::function<void()>& fn, int status) {
  testing::internal::CaptureStdout();
  // Without this flag a function that simply returns would pass, since the status is checked only
  // in the handler. The capture is closed before the flag is tested, so that the failure message
  // reaches the terminal.
  bool ended = false;
  try {
    fn();
  } catch (const RunExit& e) {
    ended = true;
    EXPECT_EQ(e.status, status);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended) << "the run did not end";
  return printed;
}

// ---- hit blocks ---------------------------------------------------------------------------------

TEST(TextWriter, HitBlockByteForByte) {
  ScratchDir dir;
  // Read 0 with offset 17 gives Seq ID 17, scaffold index 1 gives chr2, and the score 42.7 is cut
  // to 42. The position is printed as stored, without the 1 that SAM output adds. The identity is
  // 31/32, which a float holds exactly, so its six decimals involve no rounding.
  Reads reads = batch({{"read_1", "ACGTACGT",
                        {hit(1234, 42.7f, 1, true, 0.96875f, "ACG-TACGT", "ACGATAC-T", false, 2, 3)}}},
                      1, 17);
  const Written w = run_writer(reads, settings(), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 17 Match ID: 0 Name: read_1 forward  matches at: 1234 at scaffold: chr2 Score: 42\n"
            "times: 1 identity: 0.968750 ++  Q_start: 2  Q_end: 3\n"
            "ACG-TACGT\n"
            "ACGATAC-T\n");
  EXPECT_EQ(w.not_mapped, "");
  EXPECT_FALSE(w.pair_file_exists);
  EXPECT_EQ(w.stdout_text, "\taligned: 1 out of: 1\n");
  // The hits are released once they are written, so the same batch cannot be printed twice.
  EXPECT_TRUE(reads.hits.empty());
}

TEST(TextWriter, StrandCodesAndDirectionWords) {
  struct Case {
    bool forward, ag_pass;
    const char* word;
    const char* code;
  };
  // The first sign is '-' for a hit of the A/G pass and '+' otherwise. The second is '+' when
  // exactly one of forward and ag_pass is set: a backward hit of the A/G pass gives "-+", a
  // backward hit of the other pass "+-". The word depends on forward alone.
  const Case cases[] = {{true, false, "forward", "++"},
                        {true, true, "forward", "--"},
                        {false, true, "backward", "-+"},
                        {false, false, "backward", "+-"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    Reads reads = batch({{"r", "ACGT", {hit(7, 20.0f, 0, c.forward, 1.0f, "ACGT", "ACGT", c.ag_pass)}}});
    const Written w = run_writer(reads, settings(0), names(), dir);
    EXPECT_EQ(w.out, std::string("Seq ID: 0 Match ID: 0 Name: r ") + c.word +
                         "  matches at: 7 at scaffold: chr1 Score: 20\n"
                         "times: 1 identity: 1.000000 " + c.code + "  Q_start: 0  Q_end: 0\n"
                         "ACGT\nACGT\n")
        << c.word << c.code;
  }
}

TEST(TextWriter, ScoresTruncateTowardZeroAndIdentityHasSixDecimals) {
  struct Case {
    float score, identity;
    const char* score_text;
    const char* identity_text;
  };
  // The score is cut and not rounded or floored: 99.99 gives 99, and -3.9 gives -3 where flooring
  // would give -4. The identity is rounded, so 0.9999999 shows as 1.000000. The values near a half
  // are chosen by the float's actual value, which lies slightly above or below the decimal written
  // here.
  const Case cases[] = {{10.0f, 0.9f, "10", "0.900000"},          // 0.9f is 0.89999997615...
                        {99.99f, 0.1234565f, "99", "0.123457"},    // 0.12345650047...
                        {1.0f, 5e-7f, "1", "0.000000"},            // 4.99999998...e-7 rounds down
                        {1.0f, 1.5e-6f, "1", "0.000002"},          // 1.50000005...e-6 rounds up
                        {-3.9f, 1.0f, "-3", "1.000000"},
                        {123456.5f, 0.9999999f, "123456", "1.000000"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    Reads reads = batch({{"r", "ACGT", {hit(0, c.score, 0, true, c.identity)}}});
    // Mode 2 is needed here because several of these scores and identities lie below the
    // thresholds and would otherwise go to the not-mapped file.
    const Written w = run_writer(reads, settings(2), names(), dir);
    EXPECT_EQ(w.out, std::string("Seq ID: 0 Match ID: 0 Name: r forward  matches at: 0 at scaffold: chr1 Score: ") +
                         c.score_text + "\ntimes: 1 identity: " + c.identity_text +
                         " ++  Q_start: 0  Q_end: 0\nACGT\nACGT\n")
        << c.score_text;
  }
}

TEST(TextWriter, SentinelInModeTwoShowsEmptyScaffoldName) {
  ScratchDir dir;
  // A default Match is the sentinel for a read without a placement. Its scaffold index matches no
  // name and its rows are empty, so the block shows a blank name and two empty lines. Mode 2 still
  // prints it and counts the read as aligned.
  Reads reads = batch({{"r", "ACGT", {Match{}}}});
  const Written w = run_writer(reads, settings(2, 1), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: r backward  matches at: -14 at scaffold:  Score: -140000000\n"
            "times: 1 identity: -1.000000 +-  Q_start: 0  Q_end: 0\n"
            "\n"
            "\n");
  EXPECT_EQ(w.stdout_text, "\taligned: 1 out of: 1\n");
}

TEST(TextWriter, ScaffoldIndexOutsideTheNamesGivesAnEmptyName) {
  ScratchDir dir;
  // With two names, the valid indices are 0 and 1; 2 is the first one past the end and must not be
  // looked up.
  Reads reads = batch({{"r", "ACGT", {hit(5, 20.0f, 2, true, 1.0f)}}});
  const Written w = run_writer(reads, settings(), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: r forward  matches at: 5 at scaffold:  Score: 20\n"
            "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nACGT\nACGT\n");
}

TEST(TextWriter, NamesArePlainText) {
  ScratchDir dir;
  // If a name were used as a format string, "%i" and "%s" would be replaced by arguments that do
  // not exist. The "\\n" is a backslash and an n, and must stay these two characters.
  Reads reads = batch({{"a %i %s\\n b", "ACGT", {hit(5, 20.0f, 0, true, 1.0f)}}});
  Reference ref = names({"x%f y"});
  const Written w = run_writer(reads, settings(), ref, dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: a %i %s\\n b forward  matches at: 5 at scaffold: x%f y Score: 20\n"
            "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nACGT\nACGT\n");
}

// ---- print order --------------------------------------------------------------------------------

TEST(SortBlaId, OrderAndThinning) {
  struct H {
    float identity;
    std::int32_t pos;
    bool forward;
  };
  struct Case {
    const char* what;
    std::vector<H> in;
    // Indices into the list as it stands after sorting and thinning, not into the input.
    std::vector<int> order;
    std::vector<std::int32_t> kept_pos;  // positions of the list after sorting and thinning
  };
  // In the third case sorting by identity gives positions 30 (backward), 20 and 10 (both forward).
  // The order then takes the forward hits first and the backward one last: 1, 2, 0. Thinning
  // compares neighbours of the sorted list only, so 10, 10, 11 loses its second entry while 10,
  // 20, 10 keeps all three. Of equal neighbours the one with the highest identity stays.
  const Case cases[] = {
      {"one hit", {{0.5f, 9, false}}, {0}, {9}},
      {"no hit", {}, {}, {}},
      {"identity order, forward first", {{0.8f, 10, true}, {0.95f, 30, false}, {0.9f, 20, true}}, {1, 2, 0}, {30, 20, 10}},
      {"equal positions in a row collapse", {{0.9f, 10, true}, {0.8f, 10, true}, {0.7f, 10, false}}, {0}, {10}},
      {"equal positions not adjacent stay", {{0.9f, 10, true}, {0.8f, 20, true}, {0.7f, 10, true}}, {0, 1, 2}, {10, 20, 10}},
      {"only the position is compared", {{0.9f, 10, true}, {0.8f, 10, false}, {0.6f, 11, false}}, {0, 1}, {10, 11}},
      {"all backward", {{0.7f, 1, false}, {0.9f, 2, false}}, {0, 1}, {2, 1}},
  };
  for (const Case& c : cases) {
    Matches m;
    for (const H& h : c.in) m.matches.push_back(hit(h.pos, 50.0f, 0, h.forward, h.identity));
    // The call sorts and thins m.matches in place, so the positions must be collected after it.
    EXPECT_EQ(sort_bla_id(m), c.order) << c.what;
    std::vector<std::int32_t> pos;
    for (const Match& h : m.matches) pos.push_back(h.pos);
    EXPECT_EQ(pos, c.kept_pos) << c.what;
  }
}

// Three equally scoring hits, best_hits 1: identity order, thinning, forward first; one printed.
TEST(TextWriter, BestHitsOneWithoutAllEqualPrintsTheFirstOfTheOrder) {
  ScratchDir dir;
  Reads reads = batch({{"r", "ACGT",
                        {hit(100, 30.0f, 0, false, 1.0f, "AAAA", "AAAA"),
                         hit(100, 30.0f, 0, true, 0.95f, "CCCC", "CCCC"),
                         hit(300, 30.0f, 1, true, 0.92f, "GGGG", "GGGG")}}});
  // "times: 2" is the number of hits left after thinning: not the three in the batch, and not the
  // single one printed.
  const Written w = run_writer(reads, settings(1, 1, false), names(), dir);
  // Sorted: (1.0,100,b) (0.95,100,f: dropped) (0.92,300,f); forward first: the chr2 hit.
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: r forward  matches at: 300 at scaffold: chr2 Score: 30\n"
            "times: 2 identity: 0.920000 ++  Q_start: 0  Q_end: 0\nGGGG\nGGGG\n");
}

TEST(TextWriter, BestHitsOneWithAllEqualPrintsEveryRemainingHitForwardFirst) {
  ScratchDir dir;
  Reads reads = batch({{"r", "ACGT",
                        {hit(100, 30.0f, 0, false, 1.0f, "AAAA", "AAAA"),
                         hit(200, 30.0f, 0, true, 0.95f, "CCCC", "CCCC"),
                         hit(300, 30.0f, 1, true, 0.92f, "GGGG", "GGGG")}}});
  // The three positions differ, so thinning removes nothing and "times" stays 3. Match IDs follow
  // the print order, which is why the backward hit gets the last number although its identity is
  // the highest.
  const Written w = run_writer(reads, settings(1, 1, true), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: r forward  matches at: 200 at scaffold: chr1 Score: 30\n"
            "times: 3 identity: 0.950000 ++  Q_start: 0  Q_end: 0\nCCCC\nCCCC\n"
            "Seq ID: 0 Match ID: 1 Name: r forward  matches at: 300 at scaffold: chr2 Score: 30\n"
            "times: 3 identity: 0.920000 ++  Q_start: 0  Q_end: 0\nGGGG\nGGGG\n"
            "Seq ID: 0 Match ID: 2 Name: r backward  matches at: 100 at scaffold: chr1 Score: 30\n"
            "times: 3 identity: 1.000000 +-  Q_start: 0  Q_end: 0\nAAAA\nAAAA\n");
}

TEST(TextWriter, BestHitsThreeKeepsListOrder) {
  ScratchDir dir;
  // The last two hits share position 200 and both stay: with best_hits above 1 the list is neither
  // sorted by identity nor thinned. The backward hit likewise keeps its place at the front.
  Reads reads = batch({{"r", "ACGT",
                        {hit(100, 50.0f, 0, false, 0.91f, "AAAA", "AAAA"),
                         hit(200, 40.0f, 0, true, 1.0f, "CCCC", "CCCC"),
                         hit(200, 30.0f, 1, true, 0.95f, "GGGG", "GGGG")}}});
  const Written w = run_writer(reads, settings(1, 3), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: r backward  matches at: 100 at scaffold: chr1 Score: 50\n"
            "times: 3 identity: 0.910000 +-  Q_start: 0  Q_end: 0\nAAAA\nAAAA\n"
            "Seq ID: 0 Match ID: 1 Name: r forward  matches at: 200 at scaffold: chr1 Score: 40\n"
            "times: 3 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nCCCC\nCCCC\n"
            "Seq ID: 0 Match ID: 2 Name: r forward  matches at: 200 at scaffold: chr2 Score: 30\n"
            "times: 3 identity: 0.950000 ++  Q_start: 0  Q_end: 0\nGGGG\nGGGG\n");
}

// ---- thresholds, not-mapped records, counts -------------------------------------------------------

TEST(TextWriter, ThresholdsDecidePrintingAndCounting) {
  // min_score 10, min_identity 0.9 (as floats). The print test is >= on both; the count is of the
  // reads printed.
  struct Case {
    const char* what;
    float score, identity;
    bool printed;
    int aligned;
  };
  // Both sides of the equal cases are the same float, so the comparison is exact and shows that a
  // value at the threshold passes. One failing threshold is enough to refuse a hit: 0.89999 fails
  // despite its score, and 9.5 fails despite an identity of 1.
  const Case cases[] = {
      {"clear pass", 11.0f, 0.95f, true, 1},
      {"score equal: printed and counted", 10.0f, 0.95f, true, 1},
      {"identity equal: printed", 11.0f, 0.9f, true, 1},
      {"identity just below: neither printed nor counted", 11.0f, 0.89999f, false, 0},
      {"score below", 9.5f, 1.0f, false, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Reads reads = batch({{"r", "ACGT##", {hit(4, c.score, 0, true, c.identity)}}});
    const Written w = run_writer(reads, settings(1, 1), names(), dir);
    EXPECT_EQ(!w.out.empty(), c.printed) << c.what;
    // A refused read is written with its '#' padding, exactly as the batch holds it.
    EXPECT_EQ(w.not_mapped, c.printed ? "" : ">r\nACGT##\n") << c.what;
    EXPECT_EQ(w.stdout_text, "\taligned: " + std::to_string(c.aligned) + " out of: 1\n") << c.what;
  }
}

TEST(TextWriter, FailingFirstHitGoesToNotMappedAndLaterHitsLoseTheName) {
  ScratchDir dir;
  Reads reads = batch({{"good", "ACGT", {hit(1, 60.0f, 0, true, 1.0f, "A", "A")}},
                       {"bad", "TTGCA#", {hit(2, 50.0f, 0, true, 0.5f, "C", "C"), hit(3, 40.0f, 1, false, 0.99f, "G", "G")}},
                       {"empty", "ACGT", {}}},
                      1, 10);
  // The first hit of "bad" fails on identity, which writes the read to the not-mapped file and
  // blanks its name. Its second hit passes and is printed without a name, as Match ID 1 because
  // the failed hit used number 0. The read is therefore in both files and also counts as aligned,
  // which makes 2 out of 3 together with "good".
  const Written w = run_writer(reads, settings(1, 3), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 10 Match ID: 0 Name: good forward  matches at: 1 at scaffold: chr1 Score: 60\n"
            "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nA\nA\n"
            "Seq ID: 11 Match ID: 1 Name:  backward  matches at: 3 at scaffold: chr2 Score: 40\n"
            "times: 2 identity: 0.990000 +-  Q_start: 0  Q_end: 0\nG\nG\n");
  EXPECT_EQ(w.not_mapped, ">bad\nTTGCA#\n");
  // The empty list writes nothing and is not counted.
  EXPECT_EQ(w.stdout_text, "\taligned: 2 out of: 3\n");
  EXPECT_TRUE(reads.hits.empty());
}

TEST(TextWriter, ModeTwoPrintsEveryHitAndCountsEveryRead) {
  ScratchDir dir;
  // Negative scores and an identity of 0 fail both default thresholds, so printing them shows that
  // mode 2 does not test either.
  Reads reads = batch({{"a", "ACGT", {hit(1, -5.0f, 0, true, 0.1f, "A", "A"), hit(9, -7.0f, 0, false, 0.0f, "C", "C")}},
                       {"b", "ACGT", {}}});
  const Written w = run_writer(reads, settings(2, 2), names(), dir);
  EXPECT_EQ(w.out,
            "Seq ID: 0 Match ID: 0 Name: a forward  matches at: 1 at scaffold: chr1 Score: -5\n"
            "times: 2 identity: 0.100000 ++  Q_start: 0  Q_end: 0\nA\nA\n"
            "Seq ID: 0 Match ID: 1 Name: a backward  matches at: 9 at scaffold: chr1 Score: -7\n"
            "times: 2 identity: 0.000000 +-  Q_start: 0  Q_end: 0\nC\nC\n");
  EXPECT_EQ(w.not_mapped, "");
  // A read with an empty hit list writes nothing and is not counted.
  EXPECT_EQ(w.stdout_text, "\taligned: 1 out of: 2\n");
}

// ---- files --------------------------------------------------------------------------------------

TEST(TextWriter, FirstPartTruncatesLaterPartsAppend) {
  // Part 1 is the first batch of a run and replaces what an earlier run left behind; a later part
  // must add to it. All three files start with old text so that each is checked for both.
  for (int part : {1, 2}) {
    ScratchDir dir;
    const std::string path = dir.file("out.txt");
    dir.write("out.txt", "OLD\n");
    dir.write("out.txt_notmapped.fa", "OLD\n");
    dir.write("out.txt_notmapped_pair.fa", "OLD\n");
    // Each output file gets one entry: a is printed, b fails with score 1, and a2 fails as the
    // mate of the printed a. b2 has no hits and writes nothing.
    Reads reads = batch({{"a", "AC", {hit(1, 60.0f, 0, true, 1.0f, "A", "A")}},
                         {"b", "GG", {hit(1, 1.0f, 0, true, 1.0f, "A", "A")}}},
                        part, 4);
    Reads mates = batch({{"a2", "TT", {hit(1, 1.0f, 0, false, 0.1f)}}, {"b2", "CC", {}}});
    testing::internal::CaptureStdout();
    printToFile(path, reads, mates, settings(), names());
    testing::internal::GetCapturedStdout();
    const std::string old = part == 1 ? "" : "OLD\n";
    EXPECT_EQ(slurp(path), old +
                               "Seq ID: 4 Match ID: 0 Name: a forward  matches at: 1 at scaffold: chr1 Score: 60\n"
                               "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nA\nA\n")
        << part;
    EXPECT_EQ(slurp(path + "_notmapped.fa"), old + ">b\nGG\n") << part;
    EXPECT_EQ(slurp(path + "_notmapped_pair.fa"), old + ">a2\nTT\n") << part;
  }
}

TEST(TextWriter, LargeBatchIsWrittenCompletelyAcrossChunks) {
  ScratchDir dir;
  std::vector<ReadSpec> specs;
  const std::string row(300, 'A');
  const int n = 6000;  // about 3.7 MB of blocks: several chunks
  // The read number appears in the Seq ID, the name and the position, so a block that is lost,
  // doubled or moved at a chunk border changes the text.
  for (int i = 0; i < n; ++i) specs.push_back({"q" + std::to_string(i), "ACGT", {hit(i, 99.0f, 0, true, 1.0f, row, row)}});
  Reads reads = batch(specs);
  const Written w = run_writer(reads, settings(), names(), dir);
  std::string expected;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    expected += "Seq ID: " + id + " Match ID: 0 Name: q" + id + " forward  matches at: " + id +
                " at scaffold: chr1 Score: 99\ntimes: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\n" + row +
                "\n" + row + "\n";
  }
  // Guards the test itself: with a shorter text the output might fit into one chunk, and the
  // border between chunks would go untested.
  ASSERT_GT(expected.size(), 3u << 20);
  // A plain comparison with the sizes as message, since EXPECT_EQ would print megabytes of text on
  // a mismatch.
  EXPECT_TRUE(w.out == expected) << "sizes " << w.out.size() << " vs " << expected.size();
}

TEST(TextWriter, OutputFileThatCannotBeOpenedEndsTheRun) {
  ScratchDir dir;
  const std::string path = dir.file("missing_dir/out.txt");
  Reads reads = batch({{"a", "AC", {hit(1, 60.0f, 0, true, 1.0f)}}});
  Reads mates;
  const std::string printed =
      expect_run_exit([&] { printToFile(path, reads, mates, settings(), names()); }, kExitError);
  EXPECT_EQ(printed, "There is a problem with the file: " + path + "\n" + path +
                         ": No such file or directory\nProgram shuts down.\n");
}

// A full device behind each of the files in turn: the failure names that file.
TEST(TextWriter, WriteFailureIsReportedNotTruncated) {
  // Writes to this device fail with "No space left on device", which is how a full disk is
  // produced here. Where it does not exist the test fails instead of passing without having
  // checked anything.
  if (!std::filesystem::exists("/dev/full")) GTEST_FAIL() << "this test needs /dev/full";
  for (const char* full : {"out.txt", "out.txt_notmapped.fa", "out.txt_notmapped_pair.fa"}) {
    ScratchDir dir;
    // Only one of the three names leads to the full device in each round, while the other two are
    // ordinary files. The batches below send at least one record to each file, so the full one is
    // sure to be written to.
    std::filesystem::create_symlink("/dev/full", dir.file(full));
    Reads reads = batch({{"a", "AC", {hit(1, 60.0f, 0, true, 1.0f)}}, {"b", "GG", {hit(1, 1.0f, 0, true, 1.0f)}}});
    Reads mates = batch({{"a2", "TT", {hit(1, 1.0f, 0, false, 0.1f)}}, {"b2", "CC", {}}});
    const std::string printed = expect_run_exit(
        [&] { printToFile(dir.file("out.txt"), reads, mates, settings(), names()); }, kExitError);
    // The message gives the name the writer opened, not the device behind the link.
    EXPECT_EQ(printed, "There is a problem with the file: " + dir.file(full) + "\n" + dir.file(full) +
                           ": No space left on device\nProgram shuts down.\n")
        << full;
  }
}

TEST(CheckOutputFiles, CreatesMissingFilesAndKeepsExistingOnes) {
  ScratchDir dir;
  const std::string path = dir.file("o");
  dir.write("o", "KEEP\n");
  // The check comes before any result is written, so it must not truncate: an existing file keeps
  // its text and a missing one is created. The second argument says whether the pair file is
  // checked as well.
  check_output_files(path, false, false);
  EXPECT_EQ(slurp(path), "KEEP\n");
  EXPECT_TRUE(std::filesystem::exists(path + "_notmapped.fa"));
  EXPECT_FALSE(std::filesystem::exists(path + "_notmapped_pair.fa"));
  check_output_files(path, true, false);
  EXPECT_TRUE(std::filesystem::exists(path + "_notmapped_pair.fa"));
}

TEST(CheckOutputFiles, UnwritablePathEndsTheRun) {
  ScratchDir dir;
  const std::string path = dir.file("no/such/dir/o");
  const std::string printed = expect_run_exit([&] { check_output_files(path, false, false); }, kExitError);
  EXPECT_EQ(printed, "There is a problem with the file: " + path + "\n" + path +
                         ": No such file or directory\nProgram shuts down.\n");
}

// ---- mates ----------------------------------------------------------------------------------------

TEST(Correct, Conditions) {
  struct Case {
    const char* what;
    std::string read_scaffold, mate_scaffold;
    bool read_forward;
    std::int32_t read_pos, mate_pos;
    float mate_identity;
    int mode;
    bool expected;
  };
  // A forward read needs its mate at the same position or after it; a backward read at 100 accepts
  // a mate at 50 and refuses one at 101. The identity must be above the threshold, so 0.9 is
  // refused here although the print test accepts it. Mode 2 leaves the identity out.
  const Case cases[] = {
      {"forward, mate after", "c", "c", true, 100, 150, 0.95f, 1, true},
      {"forward, mate at the same place", "c", "c", true, 100, 100, 0.95f, 1, true},
      {"forward, mate before", "c", "c", true, 100, 99, 0.95f, 1, false},
      {"backward, mate before", "c", "c", false, 100, 50, 0.95f, 1, true},
      {"backward, mate after", "c", "c", false, 100, 101, 0.95f, 1, false},
      {"other scaffold name", "c", "d", true, 100, 150, 0.95f, 1, false},
      {"same name, other index is fine", "c", "c", true, 1, 2, 1.0f, 1, true},
      {"identity equal to the threshold", "c", "c", true, 100, 150, 0.9f, 1, false},
      {"identity below, mode 2", "c", "c", true, 100, 150, 0.1f, 2, true},
  };
  for (const Case& c : cases) {
    const Match m = hit(c.read_pos, 50.0f, 0, c.read_forward, 1.0f);
    // The mate has scaffold index 1 and the read index 0 in every case, so the cases that succeed
    // prove that scaffolds are compared by name. Pieces of one scaffold have different indices but
    // the same name.
    const Match q = hit(c.mate_pos, 50.0f, 1, !c.read_forward, c.mate_identity);
    EXPECT_EQ(correct(m, q, c.read_scaffold, c.mate_scaffold, settings(c.mode)), c.expected) << c.what;
  }
}

TEST(TextWriter, MateBlocksFollowEachPrintedReadHit) {
  ScratchDir dir;
  Reads reads = batch({{"p1/1", "ACGT",
                        {hit(100, 60.0f, 0, true, 1.0f, "AAAA", "AAAA", true), hit(500, 50.0f, 1, true, 1.0f, "CCCC", "CCCC", true)}},
                       {"p2/1", "ACGT", {hit(10, 60.0f, 0, false, 1.0f, "GGGG", "GGGG")}},
                       {"p3/1", "ACGT", {hit(10, 60.0f, 0, true, 1.0f, "TTTT", "TTTT")}},
                       {"p4/1", "ACGT", {hit(10, 60.0f, 0, true, 1.0f, "TTTT", "TTTT")}}},
                      1, 0);
  // The mates of p2 and p3 both fit by position. p2/2 is refused for its identity of 0.5. The hit
  // of FAKE would pass every threshold, so only its being a placeholder keeps it out of the
  // output. The mate hits of p1 come from the other pass than its read hits, which makes visible
  // whose strand code a mate block shows.
  Reads mates = batch({{"p1/2", "TTTT",
                        {hit(300, 40.0f, 0, false, 0.95f, "GA", "GA", false, 1, 2),
                         hit(700, 30.0f, 1, false, 0.92f, "TC", "TC"),
                         hit(90, 30.0f, 0, false, 0.99f, "AT", "AT")}},
                       {"p2/2", "CCCC", {hit(5, 40.0f, 0, true, 0.5f)}},
                       {"FAKE", "NNNNNNNNNN", {hit(50, 40.0f, 0, false, 1.0f)}},
                       {"p4/2", "GGGG", {}}});
  const Written w = run_writer(reads, mates, settings(0, 3), names({"chr1", "chr2"}), dir);
  EXPECT_EQ(w.out,
            // p1: the hit on chr1 gets the chr1 mate hit at 300 (the one at 90 lies before it);
            // the hit on chr2 gets the chr2 mate hit at 700. Mate blocks number afresh per read
            // hit and show the read hit's strand code.
            "Seq ID: 0 Match ID: 0 Name: p1/1 forward  matches at: 100 at scaffold: chr1 Score: 60\n"
            "times: 2 identity: 1.000000 --  Q_start: 0  Q_end: 0\nAAAA\nAAAA\n"
            "Seq ID: 0 Match ID: 0 Name: p1/2 backward  matches at: 300 at scaffold: chr1 Score: 40\n"
            "times: 3 identity: 0.950000 --  Q_start: 1  Q_end: 2\nGA\nGA\n"
            "Seq ID: 0 Match ID: 1 Name: p1/1 forward  matches at: 500 at scaffold: chr2 Score: 50\n"
            "times: 2 identity: 1.000000 --  Q_start: 0  Q_end: 0\nCCCC\nCCCC\n"
            "Seq ID: 0 Match ID: 0 Name: p1/2 backward  matches at: 700 at scaffold: chr2 Score: 30\n"
            "times: 3 identity: 0.920000 --  Q_start: 0  Q_end: 0\nTC\nTC\n"
            // p2: its mate fails the thresholds and goes to the mate side file.
            "Seq ID: 1 Match ID: 0 Name: p2/1 backward  matches at: 10 at scaffold: chr1 Score: 60\n"
            "times: 1 identity: 1.000000 +-  Q_start: 0  Q_end: 0\nGGGG\nGGGG\n"
            // p3: a placeholder mate gives nothing; p4: an empty mate list gives nothing.
            "Seq ID: 2 Match ID: 0 Name: p3/1 forward  matches at: 10 at scaffold: chr1 Score: 60\n"
            "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nTTTT\nTTTT\n"
            "Seq ID: 3 Match ID: 0 Name: p4/1 forward  matches at: 10 at scaffold: chr1 Score: 60\n"
            "times: 1 identity: 1.000000 ++  Q_start: 0  Q_end: 0\nTTTT\nTTTT\n");
  EXPECT_EQ(w.not_mapped, "");
  // Neither the placeholder nor the mate with an empty list is recorded as not mapped; only a mate
  // with a hit that failed is.
  EXPECT_EQ(w.not_mapped_pair, ">p2/2\nCCCC\n");
  // Pairs: only p1 has mate blocks written; p2's mate fails, p3's is a placeholder, p4's list is empty.
  EXPECT_EQ(w.stdout_text, "\taligned: 4 out of: 4\n\tpaired aligned: 1 out of: 4\n");
  EXPECT_TRUE(reads.hits.empty());
  EXPECT_TRUE(mates.hits.empty());
}

TEST(TextWriter, FailingMateIsWrittenOncePerPrintedReadHit) {
  ScratchDir dir;
  Reads reads = batch({{"p/1", "ACGT", {hit(1, 60.0f, 0, true, 1.0f, "A", "A"), hit(900, 60.0f, 0, false, 1.0f, "C", "C")}}});
  Reads mates = batch({{"p/2", "GGTT", {hit(50, 5.0f, 0, false, 1.0f)}}});
  // Both read hits are printed because all equal hits are asked for, and the mate is tried again
  // for each. Its score of 5 fails both times, so its record appears twice, while the pair counts
  // as not aligned once.
  const Written w = run_writer(reads, mates, settings(1, 1, true), names(), dir);
  EXPECT_EQ(w.not_mapped_pair, ">p/2\nGGTT\n>p/2\nGGTT\n");
  EXPECT_EQ(w.stdout_text, "\taligned: 1 out of: 1\n\tpaired aligned: 0 out of: 1\n");
}

}  // namespace
}  // namespace tw
