// SAM header inputs: the scaffold length scan (by hand and against the reference reader), the
// read-group option, the reference names SAM accepts, and the header text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/run_exit.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"

namespace tw {
namespace {

using test::ScratchDir;

using Scaffolds = std::vector<std::pair<std::string, std::int64_t>>;

Scaffolds scanned(const std::string& path) {
  Scaffolds out;
  for (const SamReference& r : scan_reference_lengths({path})) out.emplace_back(r.name, r.length);
  return out;
}

// Whole scaffolds as the reference reader hands them out with a batch far larger than the file.
Scaffolds read_by_reader(const std::string& path) {
  Parameters p;
  // With a batch this large no scaffold is cut into pieces, so the size of each sequence below is
  // the length of a whole scaffold and can be compared with the scan.
  p.scaffold_batch_size = std::uint64_t{1} << 40;
  Reference ref;
  ref.file_name = path;
  Scaffolds out;
  for (;;) {
    getNextScaff(ref, p);
    // The end of the file shows as a batch without sequences or with an empty first one; either
    // ends the loop before a zero-length scaffold is added.
    if (ref.sequences.empty() || ref.sequences.front().empty()) break;
    // Sequences are numbered within the batch but names are indexed from first_scaffold on, so
    // both indices are needed.
    for (std::size_t j = 0; j < ref.sequences.size(); ++j)
      out.emplace_back(ref.names[static_cast<std::size_t>(ref.first_scaffold) + j],
                       static_cast<std::int64_t>(ref.sequences[j].size()));
  }
  return out;
}

TEST(SamReferenceScan, LengthsAsTheReferenceReaderReadsThem) {
  struct Case {
    const char* what;
    std::string text;
    Scaffolds expect;
  };
  // In the third text, "  AC GT" counts 5: the two leading blanks are skipped, but the one inside
  // the line is a character. b has no sequence and is left out of the list altogether, not
  // reported with length 0. A carriage return is dropped only directly before a newline, so
  // "ACG\r" at the end of the file counts 4.
  const std::vector<Case> cases{
      {"two scaffolds, description, lines", ">chr1 desc\nACGT\nAC\n>chr2\nGGG\n", {{"chr1", 6}, {"chr2", 3}}},
      {"Windows line ends", ">c1\r\nACGT\r\nAA\r\n>c2 x\r\nT\r\n", {{"c1", 6}, {"c2", 1}}},
      {"text before the first header, blank lines, blanks at line starts, a header without sequence",
       "junk\n\n>a\n  AC GT\n\n>b\n>c\nA\n", {{"a", 5}, {"c", 1}}},
      {"a carriage return inside a line is a character", ">r\nAC\rGT\n", {{"r", 5}}},
      {"a carriage return at the end of the file is a character", ">e\nACG\r", {{"e", 4}}},
      {"no newline at the end", ">x\nACGT", {{"x", 4}}},
      {"lower case", ">l\nacgt\n", {{"l", 4}}},
      {"an empty file", "", {}},
      {"a carriage return in a name", ">n\rx\nA\n", {{"n\rx", 1}}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("ref.fa", c.text);
    EXPECT_EQ(scanned(path), c.expect) << c.what;
    EXPECT_EQ(read_by_reader(path), c.expect) << c.what << " (reader)";
  }
}

TEST(SamReferenceScan, LongScaffoldsAcrossReadBuffersMatchTheReader) {
  // Lines of 61 bases with Windows line ends, so carriage returns fall on buffer boundaries too.
  std::string text;
  for (int s = 0; s < 3; ++s) {
    text += ">s" + std::to_string(s) + " some description\r\n";
    const std::size_t lines = 20000 + 7919 * static_cast<std::size_t>(s);
    const std::string bases = test::random_sequence(61 * lines, 7 + static_cast<std::uint64_t>(s));
    // Each line takes 63 bytes with its line end. As 63 is odd, line ends drift against any buffer
    // whose size is a power of two, and some buffers end between the carriage return and the
    // newline.
    for (std::size_t l = 0; l < lines; ++l) text += bases.substr(61 * l, 61) + "\r\n";
  }
  ScratchDir dir;
  const std::string path = dir.write("long.fa", text);
  const Scaffolds expect{{"s0", 61 * 20000}, {"s1", 61 * 27919}, {"s2", 61 * 35838}};
  EXPECT_EQ(scanned(path), expect);
  EXPECT_EQ(read_by_reader(path), expect);
}

TEST(SamReferenceScan, FilesInOrderAndAMissingFileIsAFileProblem) {
  ScratchDir dir;
  const std::string a = dir.write("a.fa", ">x\nAC\n"), b = dir.write("b.fa", ">y\nA\n>z\nACG\n");
  const auto refs = scan_reference_lengths({a, b});
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].name + refs[1].name + refs[2].name, "xyz");
  EXPECT_EQ(refs[2].length, 3);
  testing::internal::CaptureStdout();
  try {
    // The readable file comes first, so the message has to name the file that failed and not
    // simply the first of the list.
    scan_reference_lengths({a, dir.file("missing.fa")});
    // The capture must end before FAIL, or the failure text would be swallowed and the next
    // CaptureStdout would abort the test program.
    testing::internal::GetCapturedStdout();
    FAIL() << "a missing file was accepted";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, kExitError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "There is a problem with the file: " + dir.file("missing.fa") + "\n" + dir.file("missing.fa") +
                  ": No such file or directory\nProgram shuts down.\n");
  }
}

TEST(SamReferenceNames, WhatSamAccepts) {
  struct Case {
    std::vector<SamReference> refs;
    bool ok;
  };
  // '*' and '=' are refused only as the first character: "x=" passes and "=x" does not. The
  // repeated chr1 is found although chr2 stands between the two. The last length, 2147483648, is
  // one more than the largest that SAM allows.
  const std::vector<Case> cases{
      {{{"chr1", 10}, {"chrUn_gl000220", 5}}, true},
      {{{"HLA-A*01:01:01:01", 10}}, true},
      {{{"x=", 10}}, true},
      {{{"", 10}}, false},
      {{{"a\rb", 10}}, false},
      {{{"a b", 10}}, false},
      {{{"*x", 10}}, false},
      {{{"=x", 10}}, false},
      {{{"a,b", 10}}, false},
      {{{"a(b)", 10}}, false},
      {{{"chr1", 10}, {"chr2", 3}, {"chr1", 4}}, false},
      {{{"big", std::int64_t{1} << 31}}, false},
  };
  for (const Case& c : cases) {
    const std::string problem = sam_reference_problem(c.refs);
    EXPECT_EQ(problem.empty(), c.ok) << c.refs.front().name << ": " << problem;
  }
}

TEST(SamReadGroup, AcceptedAndRefusedLines) {
  struct Case {
    std::string text;
    bool ok;
    std::string line, id;
  };
  // "\\t" puts a backslash and a t into the text, as typed in a shell, and must come out as a real
  // tab; the second case already holds real tabs. The ID field may stand anywhere after @RG, but
  // exactly once and not empty.
  const std::vector<Case> cases{
      {"@RG\\tID:x\\tSM:y", true, "@RG\tID:x\tSM:y", "x"},
      {"@RG\tID:lane 1\tPL:ILLUMINA", true, "@RG\tID:lane 1\tPL:ILLUMINA", "lane 1"},
      {"@RG\\tSM:y\\tID:z", true, "@RG\tSM:y\tID:z", "z"},
      {"@RG\\tSM:y", false, "", ""},
      {"@CO\\tID:x", false, "", ""},
      {"@RG", false, "", ""},
      {"@RGID:x", false, "", ""},
      {"@RG\\tID:", false, "", ""},
      {"@RG\\tID:a\\tID:b", false, "", ""},
      {"@RG\\tIDx", false, "", ""},
      {"@RG\\tID:x\\t", false, "", ""},
      {"@RG\\tID:x\nSM:y", false, "", ""},
  };
  for (const Case& c : cases) {
    // These marks show that a refused text leaves both outputs untouched.
    std::string line = "unchanged", id = "unchanged";
    const std::string problem = parse_read_group(c.text, line, id);
    EXPECT_EQ(problem.empty(), c.ok) << c.text << ": " << problem;
    if (c.ok) {
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(id, c.id);
    } else {
      EXPECT_EQ(line + id, "unchangedunchanged") << c.text;
    }
  }
}

TEST(SamHeader, LinesInOrder) {
  SamSettings s;
  s.references = {{"c1", 12}, {"c2", 3}};
  // The tab and the newline must become blanks, since either would break the one-line,
  // tab-separated @PG record.
  s.command_line = "Tarnwick2 --sam\tp r\nq o";
  EXPECT_EQ(sam_header(s), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:12\n@SQ\tSN:c2\tLN:3\n"
                           "@PG\tID:Tarnwick2\tPN:Tarnwick2\tVN:" TW_VERSION "\tCL:Tarnwick2 --sam p r q o\n");
}

}  // namespace
}  // namespace tw
