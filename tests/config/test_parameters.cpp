// Reading the parameter file and list files: conversions, checks, messages and refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "config/parameters.hpp"
#include "config/run_exit.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::ParameterFile;
using test::ScratchDir;

// Checks how a 46-line parameter file becomes a Parameters record or a refusal, and how presets,
// NAME=VALUE overrides and list files behave. Most cases start from the default text of
// ParameterFile, change a few numbered values and go through read_with and read_text, which gather
// the record, the exit status and the printed text in a ReadOutcome. Refusals are compared as
// exact text, so wording and the order of printed lines are part of what is tested. The preset
// tests go the other way, from a record to file text and back, while overrides act on
// ParameterValues before parsing and report through SettingError instead of RunExit.
struct ReadOutcome {
  bool ended = false;  // the reader ended the run
  int status = -1;
  std::string out;
  // Keeps its default values when the reader threw, so tests look at ended before they trust a
  // field.
  Parameters p;
};

// The file is always called params.txt inside a fresh scratch directory, which is why expected
// messages can end a path with that name but cannot spell out what comes before it.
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
  // Fetched after the catch, so a normal return and a RunExit both end the capture; googletest
  // allows only one stdout capture at a time, and the next call would fail if this one were still
  // open.
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

ReadOutcome read_with(std::initializer_list<std::pair<int, std::string>> changes) {
  ParameterFile f;
  for (const auto& [pair, value] : changes) f[pair] = value;
  return read_text(f.text());
}

// Fields whose pair is not in the list, such as corridor 16 or key_step 4, are checked against the
// ParameterFile defaults; changing a default there breaks this test. Pair 20 is inverted on the
// way in: its value 1 gives both_strands false. Likewise 0 in pair 21 gives all_equal_hits true.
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
  // Integers: surrounding blanks and one sign allowed.
  struct Case {
    std::string text;
    std::uint64_t expect_step;
  };
  // The value 0012 must give 12: leading zeros do not switch to octal, which would give 10.
  for (const Case& c : std::vector<Case>{{" 12", 12}, {"+7", 7}, {"12 \t", 12}, {"0012", 12}}) {
    const ReadOutcome r = read_with({{12, c.text}});
    ASSERT_FALSE(r.ended) << c.text << ": " << r.out;
    EXPECT_EQ(r.p.key_step, c.expect_step) << c.text;
  }
  struct ListCase {
    std::string text;
    std::vector<float> values;
  };
  // Blanks may stand on either side of a comma, and an exponent is allowed in list values: +2.5e1
  // is 25. Four match scores beside a single mismatch score are accepted here because the default
  // mode does not compare the list lengths; mode 4 does, as RefusedSettings shows.
  for (const ListCase& c : std::vector<ListCase>{{"2", {2}},
                                                 {"1.5, -2", {1.5f, -2.0f}},
                                                 {" +2.5e1 ,3", {25.0f, 3.0f}},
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

// A value that is not a whole number of its kind is refused, naming the setting and the line.
TEST(ReadParameters, StrictNumbers) {
  struct Case {
    int pair;
    std::string text, setting, why;
  };
  // Whole-number settings take no exponent, so 1e99 fails as a form and not as a range. 1e39 is
  // well formed but above the largest float, about 3.4e38. Hexadecimal such as 0x10 is refused
  // although the C library's strtod would read it. An empty item in a list, between commas or
  // after the last one, counts as a bad number.
  const std::vector<Case> cases{
      {9, "1OO", "min_score", "not a number"},
      {12, "3.7", "key_step", "not a whole number"},
      {12, "12abc", "key_step", "not a whole number"},
      {12, "+7x", "key_step", "not a whole number"},
      {8, "1e99", "best_hits", "not a whole number"},
      {18, "abc", "min_key_hits", "not a whole number"},
      {18, "", "min_key_hits", "not a whole number"},
      {18, "+-3", "min_key_hits", "not a whole number"},
      {20, "yes", "forward_only", "not a whole number"},
      {9, "nan", "min_score", "not a finite number"},
      {9, "inf", "min_score", "not a finite number"},
      {9, "1e39", "min_score", "out of range"},
      {9, "0x10", "min_score", "not a number"},
      {17, "0.9.1", "min_identity", "not a number"},
      {2, "inf", "match_scores", "not a finite number"},
      {2, "2,,3", "match_scores", "not a number"},
      {2, "2,", "match_scores", "not a number"},
      {3, "-3,nan", "mismatch_scores", "not a finite number"},
      {7, "99999999999", "corridor", "out of range"},
      {19, "-99999999999", "gpu_id", "out of range"},
  };
  for (const Case& c : cases) {
    const ReadOutcome r = read_with({{c.pair, c.text}});
    EXPECT_TRUE(r.ended) << c.text;
    EXPECT_EQ(r.status, kExitError) << c.text;
    // The head stops before the path, which differs from run to run. For pair 9 the line named is
    // 18.
    const std::string head = "Refused setting " + c.setting + ": " + c.text + " (" + c.why + "; line " +
                             std::to_string(2 * c.pair) + " of ";
    // A search from position 0 only matches at the very start, so this also proves that nothing,
    // not even the mode line, was printed before the refusal.
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // In modes other than 0 the bisulfite strands line is not read at all.
  EXPECT_FALSE(read_with({{22, "text"}}).ended);
  // A comment line added at the top shifts every value: refused at the first value that is text.
  const ReadOutcome shifted = read_text("# my settings\n" + ParameterFile().text());
  EXPECT_EQ(shifted.out.rfind("Refused setting key_length: setting 1 (not a whole number; line 2 of ", 0), 0u)
      << shifted.out;
}

TEST(ReadParameters, ModeLinesAndBisulfiteStrands) {
  struct Case {
    std::string mode, pair22, out;
    std::int32_t bs_strands;
  };
  // Modes 1, 2 and 4 leave bs_strands at 0 whatever pair 22 holds, be it text or a valid number;
  // only mode 0 takes the value over.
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
      // The refusal line, then the established line of that refusal.
      {{{1, "14"}}, "Refused setting key_length: 14 (must be from 2 to 13)\nSorry wont work in this version.\n"},
      {{{1, "99"}}, "Refused setting key_length: 99 (must be from 2 to 13)\nSorry wont work in this version.\n"},
      {{{1, "-1"}}, "Refused setting key_length: -1 (must be from 2 to 13)\nSorry wont work in this version.\n"},
      {{{8, "-1"}},
       "Refused setting best_hits: -1 (must not be negative)\nError wrong parameter for # best hits\n"},
      {{{13, "3"}, {16, "0"}},
       "Refused setting mode: 3 (optimal alignment is not available)\n"
       "optimal alignment is chosen, this is currently not available\n"},
      {{{16, "0"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting scoring_approach: 0 (must be 1: the match/mismatch approach is not available)\n"
       "Match Mismatch approach is chosen\n"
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
      {{{10, "-1"}}, "Refused setting scaffold_batch_size: -1 (must not be negative)\n"},
      // Settings with which the mapper cannot give a meaningful result.
      {{{1, "0"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting key_length: 0 (must be at least 2: shorter keys match nearly every reference place)\n"},
      {{{1, "1"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting key_length: 1 (must be at least 2: shorter keys match nearly every reference place)\n"},
      {{{7, "0"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting corridor: 0 (must be at least 1: the band needs one cell per row)\n"},
      {{{17, "1.5"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting min_identity: 1.5 (must be from 0 to 1: an identity is a share of the alignment)\n"},
      {{{17, "-0.1"}},
       "Smith Waterman approach is chosen\n"
       "Refused setting min_identity: -0.1 (must be from 0 to 1: an identity is a share of the alignment)\n"},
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
  // Key length 13 is the largest accepted, 2 the smallest; identities 0 and 1 are accepted.
  for (const auto& change : std::vector<std::pair<int, std::string>>{{1, "13"}, {1, "2"}, {17, "0"}, {17, "1"}})
    EXPECT_FALSE(read_with({change}).ended) << change.second;
}

TEST(ReadParameters, MalformedFilesAreRefusedWithTheFileLine) {
  ScratchDir dir;
  const std::string full = ParameterFile().text();
  std::string forty_five = full.substr(0, full.rfind('\n', full.size() - 2) + 1);
  ASSERT_EQ(std::count(forty_five.begin(), forty_five.end(), '\n'), 45);
  ParameterFile long_line;
  long_line[5] = std::string(300, '1');
  struct Malformed {
    std::string text, reason;
  };
  // The last text holds a zero byte, so its length of 7 is given explicitly. Its literal is split
  // after \x7f because the E that follows would otherwise be read as another hex digit. It has no
  // newline and counts as a file of one line.
  const std::vector<Malformed> texts{{"", "is empty"},
                                     {forty_five, "ends after line 45; a parameter file has 46 lines"},
                                     {long_line.text(), "line 10 is longer than 299 characters"},
                                     {std::string("\x7f" "ELF\0\1\2", 7), "ends after line 1; a parameter file has 46 lines"}};
  for (const Malformed& m : texts) {
    const ReadOutcome r = read_text(m.text);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, kExitError);
    EXPECT_EQ(r.out.find("There is a problem with the file: "), 0u) << r.out;
    EXPECT_NE(r.out.find("params.txt: " + m.reason + "\nProgram shuts down.\n"), std::string::npos) << r.out;
  }
  // A missing file and a directory name the path, then the reason.
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir.file("missing.txt"), "No such file or directory"}, {dir.path(), "is a directory"}}) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(readParameters(path), RunExit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "There is a problem with the file: " + path + "\n" + path + ": " + reason + "\nProgram shuts down.\n");
  }
  // A line of 299 characters fits; lines after the 46th are ignored.
  ParameterFile fits;
  // One digit and 298 blanks make exactly 299 characters, and the blanks must not spoil the
  // number.
  fits[9] = "7" + std::string(298, ' ');
  // The 5,000-character line would be refused inside the first 46 lines, so reading on past the
  // end would show here.
  const ReadOutcome ok = read_text(fits.text() + "extra\nlines\n" + std::string(5000, 'x') + "\n");
  EXPECT_FALSE(ok.ended) << ok.out;
  EXPECT_EQ(ok.p.min_score, 7.0f);
  // Windows line ends still read.
  std::string crlf;
  // Each value now ends in a carriage return, which has to be dropped before the strict number
  // check; otherwise "4\r" would be refused as not a whole number.
  for (char ch : ParameterFile().text()) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const ReadOutcome w = read_text(crlf);
  EXPECT_FALSE(w.ended) << w.out;
  EXPECT_EQ(w.p.key_step, 4u);
  EXPECT_EQ(w.p.match_scores, std::vector<float>{2.0f});
}

// Every preset settles without a refusal; the written parameter file of each reads back to the same
// value lines and the same record.
TEST(Presets, SettleAndRoundTripThroughTheParameterFile) {
  ScratchDir dir;
  ASSERT_GE(preset_table().size(), 5u);
  for (const PresetInfo& info : preset_table()) {
    const std::optional<ParameterValues> values = preset_values(info.name);
    ASSERT_TRUE(values) << info.name;
    const Parameters p = preset_parameters(info.name);
    EXPECT_EQ(parameter_problem(p), "") << info.name;
    // Four letters per key position give 4 to the power key_length: length 13 makes 2^26 =
    // 67,108,864 keys, which still fits an int.
    EXPECT_EQ(p.key_count, 1 << (2 * p.key_length)) << info.name;
    const std::string text = parameter_file_text(*values, std::string("preset ") + info.name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 46) << info.name;
    const std::string path = dir.write(std::string(info.name) + ".par", text);
    // Compares the value texts as written, while the checks after it compare the parsed record; a
    // value that changes its spelling but not its number fails only here.
    EXPECT_EQ(read_parameter_values(path).lines, values->lines) << info.name;
    const ReadOutcome r = read_text(text);
    ASSERT_FALSE(r.ended) << info.name << ": " << r.out;
    EXPECT_EQ(r.p.match_scores, p.match_scores);
    EXPECT_EQ(r.p.min_score, p.min_score);
    EXPECT_EQ(r.p.mode, p.mode);
    EXPECT_EQ(r.p.max_equal_hits, p.max_equal_hits);
  }
  EXPECT_FALSE(preset_values("nonesuch"));
  // Each description line names its setting, in file order.
  const std::string text = parameter_file_text(*preset_values("local"), "");
  std::size_t at = 0;
  for (const SettingInfo& setting : setting_table()) {
    EXPECT_EQ(text.compare(at, std::strlen(setting.name) + 1, std::string(setting.name) + ":"), 0) << setting.name;
    // The inner search finds the end of the description line, the outer one the end of the value
    // line below it; one further on is the next description.
    at = text.find('\n', text.find('\n', at) + 1) + 1;
  }
}

TEST(Overrides, ApplyByNameAndRefuseUnknownNames) {
  ParameterValues v = *preset_values("local");
  apply_setting(v, "min_score=75");
  apply_setting(v, "match_scores=1,2");
  apply_setting(v, "min_score=80");  // the last one counts
  EXPECT_EQ(v[9], "80");
  EXPECT_EQ(v[2], "1,2");
  // Values are indexed from 1 and origins from 0, so v[9] and origins[8] both belong to min_score.
  EXPECT_EQ(v.origins[8], "--set");
  const Parameters p = parse_parameters(v);
  EXPECT_EQ(p.min_score, 80.0f);
  EXPECT_EQ(p.match_scores, (std::vector<float>{1.0f, 2.0f}));
  struct Case {
    std::string assignment, line;
  };
  for (const Case& c : std::vector<Case>{
           {"min_scor=3", "Refused setting min_scor: unknown name (Tarnwick2 --help lists the settings)"},
           {"min_score", "Refused setting min_score (expected NAME=VALUE)"},
           {"=3", "Refused setting : unknown name (Tarnwick2 --help lists the settings)"}}) {
    // Each case works on a copy, so v still holds only the accepted settings when it is used again
    // below.
    ParameterValues w = v;
    try {
      apply_setting(w, c.assignment);
      ADD_FAILURE() << "accepted " << c.assignment;
    } catch (const SettingError& e) {
      EXPECT_EQ(e.line, c.line);
    }
  }
  // A bad value given by --set is refused by the same rule as one in a file.
  apply_setting(v, "best_hits=2x");
  try {
    parse_parameters(v);
    ADD_FAILURE() << "accepted best_hits=2x";
  } catch (const SettingError& e) {
    EXPECT_EQ(e.line, "Refused setting best_hits: 2x (not a whole number; --set)");
  }
}

TEST(KeyStep, RefusedWhenLongerThanTheLongestRead) {
  Parameters p = preset_parameters("local");
  p.key_step = 40;
  // An empty text means no problem. A step equal to the longest read still passes; 40 against 39
  // is the first that does not.
  EXPECT_EQ(key_step_problem(p, 40), "");
  EXPECT_EQ(key_step_problem(p, 0), "");  // a batch without reads has nothing to key
  EXPECT_EQ(key_step_problem(p, 39),
            "Refused setting key_step: 40 (longer than the longest read of the batch, 39 characters: each read "
            "would get one key at most)");
}

TEST(ParseFiles, OneNamePerLine) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // A name ends at the first blank, tab or carriage return, so a line that begins with a blank
  // yields an empty name. Empty lines are kept as empty names as well, but the newline that ends
  // the file adds none.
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
  // The good first line shows that the limit applies to each line and that the message counts
  // lines from 1; 2,000 characters is one too many.
  const std::string long_line = dir.write("long.txt", "a.fa\n" + std::string(2000, 'x') + "\n");
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir.file("missing.txt"), "No such file or directory"},
           {dir.path(), "is a directory"},
           {long_line, "line 2 is longer than 1999 characters"}}) {
    testing::internal::CaptureStdout();
    try {
      parse_files(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status, kExitError);
      EXPECT_EQ(e.gpu, -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "There is a problem with the file: " + path + "\n" + path + ": " + reason + "\nProgram shuts down.\n");
  }
}

}  // namespace
}  // namespace tw
