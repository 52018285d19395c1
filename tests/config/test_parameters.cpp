// Reading the parameter file and list files: conversions, checks, messages and refusals.
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "config/run_exit.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::ParameterFile;
using test::ScratchDir;

struct ReadOutcome {
  bool ended = false;  // the reader ended the run
  int status = -1;
  std::string out;
  Parameters p;
};

ReadOutcome read_text(const std::string& text) {
  ScratchDir dir;
  const std::string path = dir.write("params.txt", text);
  ReadOutcome r;
  testing::internal::CaptureStdout();
  try {
    r.p = readParameters(path);
  } catch (const RunExit& e) {
    r.ended = true;
    r.status = e.status;
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

ReadOutcome read_with(std::initializer_list<std::pair<int, std::string>> changes) {
  ParameterFile f;
  for (const auto& [pair, value] : changes) f[pair] = value;
  return read_text(f.text());
}

TEST(ReadParameters, FillsEveryFieldFromItsPair) {
  const ReadOutcome r = read_with({{1, "12"}, {6, "-1"}, {9, "42.5"}, {17, "0.75"}, {18, "-3"},
                                   {20, "1"}, {21, "0"}, {23, "4"}});
  ASSERT_FALSE(r.ended) << r.out;
  EXPECT_EQ(r.out, "Smith Waterman approach is chosen\n");
  EXPECT_EQ(r.p.key_length, 12u);
  EXPECT_EQ(r.p.match_scores, std::vector<float>{2.0f});
  EXPECT_EQ(r.p.mismatch_scores, std::vector<float>{-3.0f});
  EXPECT_EQ(r.p.max_n, UINT64_MAX);  // a negative N limit widens with its sign: no limit
  EXPECT_EQ(r.p.corridor, 16u);
  EXPECT_EQ(r.p.best_hits, 3);
  EXPECT_EQ(r.p.min_score, 42.5f);
  EXPECT_EQ(r.p.scaffold_batch_size, 50000000u);
  EXPECT_EQ(r.p.reads_per_batch, 10000u);
  EXPECT_EQ(r.p.key_step, 4u);
  EXPECT_EQ(r.p.mode, Mode::Local);
  EXPECT_TRUE(r.p.scoring_approach);
  EXPECT_EQ(r.p.min_identity, 0.75f);
  EXPECT_EQ(r.p.min_key_hits, -3);
  EXPECT_EQ(r.p.gpu_id, 0);
  EXPECT_FALSE(r.p.both_strands);
  EXPECT_TRUE(r.p.all_equal_hits);
  EXPECT_EQ(r.p.bs_strands, 0);
  EXPECT_EQ(r.p.max_equal_hits, 4);
}

TEST(ReadParameters, ValueConversions) {
  struct Case {
    int pair;
    std::string text;
    std::uint64_t expect_step;
  };
  // Integer rule on key_step (pair 12): leading blanks and a sign allowed, stops at a non-digit.
  for (const Case& c : std::vector<Case>{{12, "3.7", 3}, {12, " 12", 12}, {12, "+7x", 7}}) {
    const ReadOutcome r = read_with({{c.pair, c.text}});
    ASSERT_FALSE(r.ended) << c.text << ": " << r.out;
    EXPECT_EQ(r.p.key_step, c.expect_step) << c.text;
  }
  EXPECT_EQ(read_with({{18, "abc"}}).p.min_key_hits, 0);

  struct ListCase {
    std::string text;
    std::vector<float> values;
  };
  for (const ListCase& c : std::vector<ListCase>{{"2,,3", {2, 0, 3}},
                                                 {"2,", {2, 0}},
                                                 {"1.5, -2", {1.5f, -2.0f}},
                                                 {"abc", {0}},
                                                 {"1,2,3,4", {1, 2, 3, 4}}}) {
    const ReadOutcome r = read_with({{2, c.text}, {14, c.text}});
    ASSERT_FALSE(r.ended) << c.text;
    EXPECT_EQ(r.p.match_scores, c.values) << c.text;
    EXPECT_EQ(r.p.bs_match_scores, c.values) << c.text;
  }
  // Booleans: scoring_approach only for 1; both_strands and all_equal_hits unless 1.
  const ReadOutcome r = read_with({{20, "2"}, {21, "1"}});
  EXPECT_TRUE(r.p.both_strands);
  EXPECT_FALSE(r.p.all_equal_hits);
}

TEST(ReadParameters, ModeLinesAndBisulfiteStrands) {
  struct Case {
    std::string mode, pair22, out;
    std::int32_t bs_strands;
  };
  for (const Case& c : std::vector<Case>{
           {"0", "2", "BS mode\nSmith Waterman approach for BS mapping is chosen\n", 2},
           {"1", "text", "Smith Waterman approach is chosen\n", 0},
           {"2", "2", "global alignment approach is chosen\n", 0},
           {"4", "1", "Mixed alignment is chosen\n", 0}}) {
    const ReadOutcome r = read_with({{13, c.mode}, {22, c.pair22}});
    ASSERT_FALSE(r.ended) << c.mode << ": " << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.p.bs_strands, c.bs_strands);
  }
}

TEST(ReadParameters, RefusedSettings) {
  struct Case {
    std::vector<std::pair<int, std::string>> changes;
    std::string out;  // everything printed
  };
  const std::vector<Case> cases{
      {{{1, "14"}}, "Sorry wont work in this version.\n"},
      {{{1, "-1"}}, "Sorry wont work in this version.\n"},
      {{{8, "-1"}}, "Error wrong parameter for # best hits\n"},
      {{{13, "3"}, {16, "0"}}, "optimal alignment is chosen, this is currently not available\n"},
      {{{16, "0"}},
       "Smith Waterman approach is chosen\nMatch Mismatch approach is chosen\n"
       "This is currently not available\nProgram shuts down.\n"},
      {{{13, "5"}}, "Refused setting mode: 5 (must be 0, 1, 2 or 4)\n"},
      {{{13, "-1"}}, "Refused setting mode: -1 (must be 0, 1, 2 or 4)\n"},
      {{{8, "0"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting best_hits: 0 (at least one hit slot per read is needed)\n"},
      {{{12, "0"}}, "Smith Waterman approach is chosen\nRefused setting key_step: 0 (must be at least 1)\n"},
      {{{11, "0"}},
       "Smith Waterman approach is chosen\nRefused setting reads_per_batch: 0 (must be at least 1)\n"},
      {{{7, "-4"}}, "Refused setting corridor: -4 (must not be negative)\n"},
      {{{7, "99999999999"}}, "Refused setting corridor: 99999999999 (out of range)\n"},
      {{{10, "-1"}}, "Refused setting scaffold_batch_size: -1 (must not be negative)\n"},
      {{{19, "-99999999999"}}, "Refused setting gpu_id: -99999999999 (out of range)\n"},
      {{{13, "0"}, {22, "3"}},
       "BS mode\nSmith Waterman approach for BS mapping is chosen\n"
       "Refused setting bs_strands: 3 (must be 0, 1 or 2)\n"},
      {{{13, "4"}, {2, "1,2"}, {3, "-1,-2"}, {4, "-3"}},
       "Mixed alignment is chosen\n"
       "Refused setting gap_read_scores: 1 values (mode 4 needs one per match score)\n"},
  };
  for (const Case& c : cases) {
    ParameterFile f;
    for (const auto& [pair, value] : c.changes) f[pair] = value;
    const ReadOutcome r = read_text(f.text());
    EXPECT_TRUE(r.ended) << c.out;
    EXPECT_EQ(r.status, kExitError) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
  // Key length 13 is the largest accepted.
  EXPECT_FALSE(read_with({{1, "13"}}).ended);
}

TEST(ReadParameters, MalformedFilesAreRefusedWithTheFileLine) {
  ScratchDir dir;
  const std::string full = ParameterFile().text();
  std::string forty_five = full.substr(0, full.rfind('\n', full.size() - 2) + 1);
  ASSERT_EQ(std::count(forty_five.begin(), forty_five.end(), '\n'), 45);
  ParameterFile long_line;
  long_line[5] = std::string(300, '1');
  const std::vector<std::string> texts{"", forty_five, long_line.text(), std::string("\x7f" "ELF\0\1\2", 7)};
  for (const std::string& text : texts) {
    const ReadOutcome r = read_text(text);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, kExitError);
    EXPECT_EQ(r.out.find("There is a problem with the file: "), 0u) << r.out;
    EXPECT_NE(r.out.find("\nProgram shuts down.\n"), std::string::npos) << r.out;
  }
  // A missing file and a directory name the path.
  for (const std::string& path : {dir.file("missing.txt"), dir.path()}) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(readParameters(path), RunExit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "There is a problem with the file: " + path + "\nProgram shuts down.\n");
  }
  // A line of 299 characters fits; lines after the 46th are ignored.
  ParameterFile fits;
  fits[9] = "7" + std::string(298, ' ');
  const ReadOutcome ok = read_text(fits.text() + "extra\nlines\n" + std::string(5000, 'x') + "\n");
  EXPECT_FALSE(ok.ended) << ok.out;
  EXPECT_EQ(ok.p.min_score, 7.0f);
  // Windows line ends still read.
  std::string crlf;
  for (char ch : ParameterFile().text()) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const ReadOutcome w = read_text(crlf);
  EXPECT_FALSE(w.ended) << w.out;
  EXPECT_EQ(w.p.key_step, 4u);
  EXPECT_EQ(w.p.match_scores, std::vector<float>{2.0f});
}

TEST(ParseFiles, OneNamePerLine) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"a.fa\nb.fa\n", {"a.fa", "b.fa"}},
      {"a.fa\nb.fa", {"a.fa", "b.fa"}},  // a last line without newline still names its file
      {"a.fa\n\nb.fa\n", {"a.fa", "", "b.fa"}},
      {" a.fa\n", {""}},
      {"reads.fa and more words\n", {"reads.fa"}},
      {"reads.fa\tcomment\n", {"reads.fa"}},
      {"a.fa\r\nb.fa\r\n", {"a.fa", "b.fa"}},
      {"", {}},
      {std::string(1998, 'x') + "\n", {std::string(1998, 'x')}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("list.txt", c.text);
    EXPECT_EQ(parse_files(path), c.names) << c.text.substr(0, 40);
  }
}

TEST(ParseFiles, RefusesMissingFilesAndOverlongLines) {
  ScratchDir dir;
  const std::string long_line = dir.write("long.txt", "a.fa\n" + std::string(2000, 'x') + "\n");
  for (const std::string& path : {dir.file("missing.txt"), dir.path(), long_line}) {
    testing::internal::CaptureStdout();
    try {
      parse_files(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status, kExitError);
      EXPECT_EQ(e.gpu, -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "There is a problem with the file: " + path + "\nProgram shuts down.\n");
  }
}

}  // namespace
}  // namespace tw
