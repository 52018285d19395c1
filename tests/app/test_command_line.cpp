// The real binary's start-up: command-line forms, usage, options, messages and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"

namespace tw {
namespace {

using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;

// The expected block is compared as a whole vector, entry by entry, so the wording, the odd
// spelling, the leading blanks and the two empty entries all count. A change to the program's
// usage text has to be made here too. The 11 entries also set the line offsets used in
// UsageBlockForMissingArguments.
const std::vector<std::string> kUsage{
    "",
    "./Tarnwick2 paramter_file reference_file read_file output_file",
    "",
    "paramterfile :Here you can specify your Parameters",
    "reference_file :A fasta File containing at least one reference Sequence",
    "read_file :A fasta or fastq File containing at least one read",
    "output_file :the file name to where the output should be written",
    "./Tarnwick2 -f paramter_file reference_file read_file output_file",
    " This option allows several files, please see the documentary",
    " ./Tarnwick2 paramter_file -p reference_file read_file output_file",
    "activates the paired end mode",
};

// The line after the usage block: where to look next.
const std::string kUsagePointer =
    "Run Tarnwick2 --help for every option, or give --preset NAME (local, global, bisulfite, paired, long) in "
    "place of the parameter file.";

// Each call gives too few arguments, and the output is then checked by position: the error line at
// 0, the usage block from 1 to 11, the pointer line at 12 and the shutdown line last.
TEST(CommandLine, UsageBlockForMissingArguments) {
  ScratchDir dir;
  const std::string params = dir.write("p.txt", ParameterFile().text());
  struct Case {
    std::vector<std::string> args;
    int missing;
  };
  // The count is the files still needed. With no arguments all 4 are missing; a parameter file and
  // a reference leave 2. The flag -p is not a file but raises the need to 5, so params, r, q and m
  // leave 1.
  for (const Case& c : std::vector<Case>{{{}, 4}, {{params, "ref.fa"}, 2}, {{params, "-p", "r", "q", "m"}, 1}}) {
    const auto r = run_binary(TW_BINARY, c.args);
    const auto lines = r.out_lines();
    EXPECT_EQ(r.status, 2);
    ASSERT_GT(lines.size(), kUsage.size() + 1);
    EXPECT_EQ(lines[0], "Error: There are " + std::to_string(c.missing) + " parameters are missing!");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + kUsage.size()), kUsage);
    EXPECT_EQ(lines[1 + kUsage.size()], kUsagePointer);
    EXPECT_EQ(lines.back(), "Program shuts down.");
  }
  // Asking for help counts as success, so the status is 0, where the incomplete calls above end
  // with 2.
  const auto help = run_binary(TW_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--threads N"), std::string::npos);
  EXPECT_NE(help.out.find("--device auto|host|cuda"), std::string::npos);
}

// One row per case: arguments (with {p} the parameter file, {d} the scratch folder), expected exit
// status, a line that must appear on standard output (or standard error for device failures), and
// whether the run must end with "Program shuts down.".
struct Row {
  const char* name;
  std::vector<std::string> args;
  // In the table below 2 stands for refused input or settings, and 1 for the device failure in the
  // last row.
  int status;
  std::string line;
  // It defaults to false, so a row has to name it only when its message is expected on standard
  // error.
  bool stderr_line = false;
};

// The rows use names such as r and q that are not created in the scratch folder. The expected
// message must therefore come from a check made before those files matter, which ties the order of
// the start-up checks to this table.
TEST(CommandLine, BadInputTable) {
  ScratchDir dir;
  const std::string d = dir.path();
  ParameterFile good;
  dir.write("p.txt", good.text());
  ParameterFile gpu2 = good;
  // Index 19 is the entry the program reads as gpu_id, as the refusal in
  // StartUpSelectsTheHostEmulationWhenNoGpuIsPresent shows. The copy leaves the good file's other
  // entries as they are, so the GPU number alone can cause the refusal.
  gpu2[19] = "2";
  dir.write("gpu2.txt", gpu2.text());
  ParameterFile gpu_neg = good;
  gpu_neg[19] = "-1";
  dir.write("gpuneg.txt", gpu_neg.text());
  dir.write("empty.txt", "");
  const std::string full = good.text();
  // This cuts off the last line. The search starts at size - 2 to step over the final newline and
  // finds the one before it; the + 1 keeps that one. With "a\nb\n" (size 4) the search from 2
  // finds index 1, and "a\n" remains. The text must end in a newline for this to hold.
  dir.write("45.txt", full.substr(0, full.rfind('\n', full.size() - 2) + 1));
  // The length is given because the data holds zero bytes: built from the pointer alone, the
  // string would stop at the first of them, after three bytes.
  dir.write("garbage.bin", std::string("\x1f\x8b\x08\0\0\0\0\0\0\3\xff\xfe", 12));
  // A whole parameter file follows the long line, so the run has to be refused although usable
  // text comes after it.
  dir.write("longline.txt", std::string(10000, '9') + "\n" + full);
  // The listed names a.fa and b.fa are not created here. The rows that use these lists expect a
  // message about their lengths, so the lists must be compared before a missing entry is reported.
  dir.write("two.list", "a.fa\nb.fa\n");
  dir.write("one.list", "a.fa\n");
  // The same wording is expected for a path that does not exist, for a directory and for a file
  // with unusable content.
  const std::string missing_line = "There is a problem with the file: ";

  // The refused option values cover both ends of a range and its form: 0 threads lies below the
  // minimum of 1, 64MB has a unit of two letters where 64M is accepted, and 9999999999G is more
  // than 2^62 bytes. The last row needs a machine without a GPU.
  const std::vector<Row> rows{
      {"missing parameter file", {d + "/none.txt", "r", "q", d + "/o"}, 2, missing_line + d + "/none.txt"},
      {"directory as parameter file", {d, "r", "q", d + "/o"}, 2, missing_line + d},
      {"empty parameter file", {d + "/empty.txt", "r", "q", d + "/o"}, 2, missing_line + d + "/empty.txt"},
      {"45 lines", {d + "/45.txt", "r", "q", d + "/o"}, 2, missing_line + d + "/45.txt"},
      {"binary garbage", {d + "/garbage.bin", "r", "q", d + "/o"}, 2, missing_line + d + "/garbage.bin"},
      {"10,000-character line", {d + "/longline.txt", "r", "q", d + "/o"}, 2, missing_line + d + "/longline.txt"},
      {"unknown form", {d + "/p.txt", "-x", "r", "q", d + "/o"}, 2, "invalid input!"},
      {"-f with too many arguments", {d + "/p.txt", "-f", "a", "b", "c", "d", "e"}, 2, "invalid input!"},
      {"missing list file", {d + "/p.txt", "-f", d + "/one.list", d + "/nolist", d + "/one.list"}, 2,
       missing_line + d + "/nolist"},
      {"read and output lists differ",
       {d + "/p.txt", "-f", d + "/one.list", d + "/two.list", d + "/one.list"}, 2,
       "Refused file lists: 2 read files but 1 output files"},
      {"pair list differs",
       {d + "/p.txt", "-f", d + "/one.list", d + "/one.list", d + "/one.list", d + "/two.list"}, 2,
       "Refused file lists: 1 read files but 2 mate files"},
      {"unknown option", {"--bogus", d + "/p.txt", "r", "q", d + "/o"}, 2, "Unknown option: --bogus"},
      {"zero threads", {"--threads", "0", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --threads: 0 (must be a number from 1 to 4096)"},
      {"bad device", {"--device", "gpu", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --device: gpu (must be auto, host or cuda)"},
      {"batch memory with an unknown unit", {"--batch-memory", "64MB", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --batch-memory: 64MB (must be auto or a size from 0, as 64M or 2G)"},
      {"negative batch memory", {"--batch-memory", "-1", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --batch-memory: -1 (must be auto or a size from 0, as 64M or 2G)"},
      {"batch memory beyond 2^62", {"--batch-memory", "9999999999G", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --batch-memory: 9999999999G (must be auto or a size from 0, as 64M or 2G)"},
      {"option without value", {"-t"}, 2, "Option -t needs a value"},
      {"unknown GPU number", {d + "/gpu2.txt", "r", "q", d + "/o"}, 2,
       "The GPU ID that you have chosen does not exists."},
      {"negative GPU number", {d + "/gpuneg.txt", "r", "q", d + "/o"}, 2, "Something is wrong with the graphics card"},
      {"CUDA forced without a GPU", {"--device", "cuda", d + "/p.txt", "r", "q", d + "/o"}, 1, "Cuda error: No device: ",
       true},
  };
  // Each row starts its own process, so no state passes between rows. EXPECT is used throughout,
  // so one failing row does not hide the results of the later ones.
  for (const Row& row : rows) {
    const auto r = run_binary(TW_BINARY, row.args);
    EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.out << r.err;
    const std::string& text = row.stderr_line ? r.err : r.out;
    // This looks for part of the text, not a whole line. That lets the CUDA row give just the
    // start of its message, up to "No device: ", and leave out the reason behind it.
    EXPECT_NE(text.find(row.line), std::string::npos) << row.name << ": no line '" << row.line << "' in\n" << text;
    // The first and the last position agree when the closing line is printed once, and also when
    // it is absent, as both searches then give npos. Printing it twice makes them differ.
    EXPECT_EQ(r.out.find("Program shuts down.\n" + std::string()), r.out.rfind("Program shuts down.\n"))
        << row.name;
  }
}

// Presets, overrides, the version, the help text and misplaced options. {d} is the scratch folder.
TEST(CommandLine, PresetsOverridesAndOptionsTable) {
  // The real read and reference files written here serve the rows that swap them; many other rows
  // are stopped before the sequence files matter.
  ScratchDir dir;
  const std::string d = dir.path();
  dir.write("p.txt", ParameterFile().text());
  dir.write("reads.fq", "@r1\nACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIII\n");
  dir.write("ref.fa", ">chr\nACGTACGTACGTACGTACGTACGTACGT\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string line;  // a line of standard output (or standard error, where --sam sends it)
  };
  // Several rows pass a directory as the read file. The run then ends with "is a directory", which
  // shows that the options before it were accepted without having to map anything. Some argument
  // lists appear twice because one run prints two lines that are checked separately: the general
  // refusal and its reason.
  const std::vector<Case> cases{
      {"unknown preset", {"--preset", "fast", "r", "q", d + "/o"}, 2,
       "Refused option --preset: fast (presets: local, global, bisulfite, paired, long)"},
      {"preset without run arguments", {"--preset", "local", "r", "q"}, 2, "Error: There are 1 parameters are missing!"},
      {"unknown setting", {"--preset", "local", "--set", "minscore=3", "r", "q", d + "/o"}, 2,
       "Refused setting minscore: unknown name (Tarnwick2 --help lists the settings)"},
      {"setting without a value", {"--set", "min_score", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused setting min_score (expected NAME=VALUE)"},
      {"strict number by --set", {"--preset", "local", "--set", "min_score=1OO", "r", "q", d + "/o"}, 2,
       "Refused setting min_score: 1OO (not a number; --set)"},
      {"inf by --set", {"--set", "match_scores=inf", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused setting match_scores: inf (not a finite number; --set)"},
      {"setting that cannot work by --set", {"--preset", "global", "--set", "corridor=0", "r", "q", d + "/o"}, 2,
       "Refused setting corridor: 0 (must be at least 1: the band needs one cell per row)"},
      {"option after the arguments", {d + "/p.txt", "r", "q", d + "/o", "--sam"}, 2,
       "Refused option --sam: options come before the other arguments"},
      {"short option after the arguments", {d + "/p.txt", "r", "q", d + "/o", "-t", "4"}, 2,
       "Refused option -t: options come before the other arguments"},
      {"-- ends the options", {"--", d + "/p.txt", "r", d + "/none.fq", d + "/o"}, 2,
       "There is a problem with the file: " + d + "/none.fq"},
      {"reason after the file line", {"--", d + "/p.txt", "r", d + "/none.fq", d + "/o"}, 2,
       d + "/none.fq: No such file or directory"},
      {"preset run reaches the read file", {"--preset", "local", "r", d, d + "/o"}, 2, d + ": is a directory"},
      {"preset with the pair form", {"--preset", "paired", "-p", "r", d, "m", d + "/o"}, 2, d + ": is a directory"},
      {"preset with the list form", {"--preset", "local", "-f", d + "/none.txt", "q", d + "/o"}, 2,
       "There is a problem with the file: " + d + "/none.txt"},
      {"getopt forms of the options with a value",
       {"-t2", "--threads=3", "--preset=local", "--set=min_score=70", "--device=host", "--insert-size=300,30",
        "--stats=" + d + "/s.json", "r", d, d + "/o"},
       2, d + ": is a directory"},
      {"attached read group", {"--sam", "-R@RG\\tID:x", "--preset=local", d + "/ref.fa", d, d + "/o"}, 2,
       d + ": is a directory"},
      {"attached value checked as a separate one", {"-t0", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --threads: 0 (must be a number from 1 to 4096)"},
      {"--name=VALUE checked as a separate one", {"--device=gpu", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --device: gpu (must be auto, host or cuda)"},
      {"a value given to an option without one", {"--sam=1", d + "/p.txt", "r", "q", d + "/o"}, 2,
       "Refused option --sam=1: --sam takes no value"},
      {"unknown option with a value", {"--fast=2", d + "/p.txt", "r", "q", d + "/o"}, 2, "Unknown option: --fast=2"},
      {"five files without -p: the established line", {"--preset", "paired", "r", "q", "m", d + "/o"}, 2,
       "invalid input!"},
      {"five files without -p: what to write", {"--preset", "paired", "r", "q", "m", d + "/o"}, 2,
       "4 files given: for read pairs use -p REF R1 R2 OUT"},
      {"parameter file and four files without -p", {d + "/p.txt", "r", "q", "m", d + "/o"}, 2,
       "4 files given after the parameter file: for read pairs use -p REF R1 R2 OUT"},
      {"list form with too many files", {d + "/p.txt", "-f", "a", "b", "c", "d", "e"}, 2,
       "6 files given after the parameter file: the list form takes 3 or 4 list files: -f REF_LIST READ_LIST "
       "OUT_LIST [PAIR_LIST]"},
      {"a bare run points to --help and --preset", {}, 2, kUsagePointer},
      {"a run without parameter file points to --preset", {"ref.fa", "reads.fq", d + "/o"}, 2, kUsagePointer},
      {"FASTQ reads as the reference", {"--preset", "local", d + "/reads.fq", d + "/ref.fa", d + "/o"}, 2,
       "Input file " + d +
           "/reads.fq: it holds FASTQ reads (its first record starts with '@'), but a reference must be FASTA: "
           "are the reference and the read file swapped?"},
  };
  for (const Case& c : cases) {
    const auto r = run_binary(TW_BINARY, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    // A second result is filled with both streams so that out_lines() can split them together. A
    // row then need not say on which stream its line appears.
    test::RunResult both;
    both.out = r.out + r.err;
    const auto lines = both.out_lines();
    // Here a whole line must be equal, unlike in BadInputTable, so text added before or after the
    // expected message fails the row.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << c.name << ": no line '" << c.line << "' in\n" << r.out << r.err;
  }
  // The version and the commit of the build, which a checkout knows.
  const auto version = run_binary(TW_BINARY, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The pieces are joined at compile time, so TW_VERSION_TEXT has to expand to a string literal.
  const std::string prefix = "Tarnwick2 " TW_VERSION_TEXT " (commit ";
  // Calling rfind with position 0 can match at the start only, so this is a prefix test.
  ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
  // At least three characters must follow the prefix: one of the commit and the closing ")\n".
  // Without this stop, the length computed for the commit below could wrap around, as sizes are
  // unsigned.
  ASSERT_GE(version.out.size(), prefix.size() + 3) << version.out;
  EXPECT_EQ(version.out.substr(version.out.size() - 2), ")\n") << version.out;
  const std::string commit = version.out.substr(prefix.size(), version.out.size() - prefix.size() - 2);
  EXPECT_FALSE(commit.empty());
  // Blanks, newlines and brackets are refused, so the commit is one word and the closing bracket
  // is the one that ends the line.
  EXPECT_EQ(commit.find_first_of(" \n()"), std::string::npos) << commit;
  // Testing for existence also covers a git worktree, where .git is a file instead of a folder.
  // Sources unpacked without git may report "unknown".
  if (std::filesystem::exists(std::string(TW_SOURCE_DIR) + "/.git")) {
    EXPECT_NE(commit, "unknown") << "a build from a git checkout names its commit";
  }
  // One help text: the usage, every option, preset and setting, and the exit statuses.
  const auto help = run_binary(TW_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  // The blanks around short names such as local or long tie the match to an indented list entry;
  // the bare word could also occur in a sentence of the help text.
  for (const char* text : {"Usage: Tarnwick2 [options] SETTINGS reference.fa reads.fq output", "--preset NAME",
                           "--set NAME=VALUE", "--write-parameters FILE", "--version", "Exit status: 0",
                           "  local ", "  global ", "  bisulfite ", "  paired ", "  long ", "  min_score ",
                           "  max_n ", "  best_hits ", "  max_equal_hits "})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  EXPECT_EQ(help.out.find("paramter_file"), std::string::npos) << "the usage lines of a bare run stay out of --help";
}

// --write-parameters writes a file that reads back to the same settings: written from a preset with
// an override, then written again from that file, the two files are the same apart from the title.
TEST(CommandLine, WriteParametersRoundTrip) {
  ScratchDir dir;
  // No reference, reads or output are given, so with --write-parameters the settings alone must be
  // enough for a successful run.
  const auto first = run_binary(TW_BINARY, {"--preset", "paired", "--set", "min_score=77", "--write-parameters",
                                            dir.file("a.par")});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("Settings written to " + dir.file("a.par")), std::string::npos);
  // The file from the first call is now the source of the settings. The 77 set there must survive
  // through the file, as no --set is given here.
  const auto second = run_binary(TW_BINARY, {"--write-parameters", dir.file("b.par"), dir.file("a.par")});
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string a = test::slurp(dir.file("a.par"));
  const std::string b = test::slurp(dir.file("b.par"));
  // A complete file has 46 lines. The ASSERT also makes sure that a contains a newline before the
  // next check cuts at it.
  ASSERT_EQ(std::count(a.begin(), a.end(), '\n'), 46);
  // Both texts are compared from their first newline on, which leaves out the title line, where
  // the source of the settings may differ.
  EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n')));
  EXPECT_NE(a.find("\nmin_score: "), std::string::npos);
  // The newlines on both sides require 77 to stand alone on a line, so a longer number containing
  // these digits does not pass.
  EXPECT_NE(a.find("\n77\n"), std::string::npos);
  // Without a preset or a file, the local preset is written.
  const auto plain = run_binary(TW_BINARY, {"--write-parameters", dir.file("c.par")});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(test::slurp(dir.file("c.par")).find("preset local"), std::string::npos);
  // An unwritable target is a file problem with its reason.
  const auto bad = run_binary(TW_BINARY, {"--write-parameters", dir.file("no/x.par")});
  // The folder "no" is never created, so the file cannot be opened for writing.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("There is a problem with the file: " + dir.file("no/x.par") + "\n"), std::string::npos);
}

// A small mapping job: two scaffolds, 100 bp reads taken from them (some reverse complemented,
// some with changed bases, some with N's), two reads of nothing, and their mates 200 bp downstream.
struct SmallJob {
  // The folder is declared before the strings and belongs to the job. Tests also put their own
  // outputs into it, so the job has to outlive the runs that use its paths.
  ScratchDir dir;
  std::string reference, reads, mates;
  // The tails are put directly behind the name in the header, so a comment has to bring its own
  // leading blank, as in " 1:N:0:ATCACG".
  explicit SmallJob(const std::string& read_header_tail = "", const std::string& mate_header_tail = "") {
    // The lengths and the second arguments are fixed. The tests expect exact counts such as 38
    // mapped reads, so changing them, or the loop below, can change those counts.
    const std::string a = test::random_sequence(3000, 11), b = test::random_sequence(2000, 12);
    reference = dir.write("ref.fa", ">chrA\n" + a + "\n>chrB\n" + b + "\n");
    std::string r, m;
    for (int i = 0; i < 40; ++i) {
      const std::string& s = i % 3 == 0 ? b : a;
      // Taking the remainder by size - 400 keeps the pair inside the scaffold, as the mate ends at
      // at + 300. With 40 pairs the largest product is 37 * 39 = 1443, below both 1600 and 2600,
      // so the remainder changes nothing until more pairs are added.
      const std::size_t at = static_cast<std::size_t>(37 * i) % (s.size() - 400);
      // Odd pairs come from the other strand: the read downstream, reverse complemented.
      std::string read = s.substr(at, 100), mate = test::revcomp(s.substr(at + 200, 100));
      // For i = 1, at is 37: the read is the reverse complement of bases 237 to 336 and the mate
      // is bases 37 to 136 as they stand.
      if (i % 2 == 1) {
        read = test::revcomp(s.substr(at + 200, 100));
        mate = s.substr(at, 100);
      }
      // The choice between A and C makes sure that the new base differs from the old one, so these
      // reads carry a real mismatch.
      if (i % 4 == 1) read[50] = read[50] == 'A' ? 'C' : 'A';
      // Three bases are replaced by three N's, so the read stays 100 long and still fits its
      // quality string. Reads 17 and 37 get both this and the changed base.
      if (i % 5 == 2) read.replace(10, 3, "NNN");
      // Pairs 38 and 39 get random sequence in place of the pieces cut above, the same for read
      // and mate. That leaves 38 of the 40 with a place in the reference.
      if (i >= 38) read = mate = test::random_sequence(100, 100 + static_cast<std::uint64_t>(i));
      // Read and mate share this name, which is what lets the two files be matched as pairs.
      const std::string name = std::string("r").append(std::to_string(i));
      r += "@" + name + read_header_tail + "\n" + read + "\n+\n" + std::string(100, 'I') + "\n";
      m += "@" + name + mate_header_tail + "\n" + mate + "\n+\n" + std::string(100, 'I') + "\n";
    }
    reads = dir.write("reads.fq", r);
    mates = dir.write("mates.fq", m);
  }
};

// A preset run is the run of its example parameter file: same output, same messages.
TEST(CommandLine, PresetRunEqualsTheRunOfItsParameterFile) {
  struct Case {
    const char* preset;
    const char* file;
    bool paired;
  };
  // Each preset is set against one example file. A preset changed without its file, or the other
  // way round, makes this test fail.
  for (const Case& c : std::vector<Case>{{"local", "local_100bp.par", false},
                                         {"global", "global_100bp.par", false},
                                         {"bisulfite", "bisulfite_100bp.par", false},
                                         {"paired", "paired_100bp.par", true},
                                         {"long", "long_250bp.par", false}}) {
    // A new job for each case gives a new scratch folder, so preset.out and file.out cannot be
    // left over from the case before.
    SmallJob job;
    const std::string file = std::string(TW_SOURCE_DIR) + "/examples/" + c.file;
    std::vector<std::string> with_preset{"-t", "2", "--preset", c.preset};
    std::vector<std::string> with_file{"-t", "2", file};
    // The loop runs over pointers so that it appends to the two vectors themselves; comparing the
    // address tells which output name belongs to which run.
    for (auto* args : {&with_preset, &with_file}) {
      const std::string out = job.dir.file(args == &with_preset ? "preset.out" : "file.out");
      if (c.paired) args->insert(args->end(), {"-p", job.reference, job.reads, job.mates, out});
      else args->insert(args->end(), {job.reference, job.reads, out});
    }
    const auto a = run_binary(TW_BINARY, with_preset);
    const auto b = run_binary(TW_BINARY, with_file);
    ASSERT_EQ(a.status, 0) << c.preset << "\n" << a.out << a.err;
    ASSERT_EQ(b.status, 0) << c.preset << "\n" << b.out << b.err;
    const std::string hits = test::slurp(job.dir.file("preset.out"));
    // The bisulfite run is allowed to write no hits for these reads. For the other presets an
    // empty file would make the comparison below pass without proving anything.
    if (std::string(c.preset) != "bisulfite") {
      EXPECT_NE(hits, "") << c.preset;
    }
    EXPECT_EQ(hits, test::slurp(job.dir.file("file.out"))) << c.preset;
    EXPECT_EQ(test::slurp(job.dir.file("preset.out_notmapped.fa")), test::slurp(job.dir.file("file.out_notmapped.fa")))
        << c.preset;
    // The messages differ only in the output file names.
    std::string messages = b.out;
    // The loop ends because "preset.out" does not contain "file.out", so each round removes one
    // match. The 8 is the length of "file.out".
    for (std::size_t at; (at = messages.find("file.out")) != std::string::npos;) messages.replace(at, 8, "preset.out");
    // Standard output alone is compared. The summary on standard error includes a speed in reads
    // per second, which varies from run to run.
    EXPECT_EQ(a.out, messages) << c.preset;
  }
}

// Casava-style headers: the comment after the blank differs between read and mate (1:N:0 / 2:N:0),
// the short names match, and every pair keeps its mate.
TEST(CommandLine, CasavaHeadersKeepTheirMates) {
  SmallJob job(" 1:N:0:ATCACG", " 2:N:0:ATCACG");
  const std::string out = job.dir.file("out.txt");
  const auto r = run_binary(TW_BINARY, {"-t", "2", "--preset", "paired", "-p", job.reference, job.reads, job.mates, out});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The two pairs of random sequence stay unaligned. If the differing comments broke the pairing,
  // fewer than 38 pairs would be reported.
  EXPECT_NE(r.out.find("\tpaired aligned: 38 out of: 40\n"), std::string::npos) << r.out;
  const std::string text = test::slurp(out);
  EXPECT_EQ(text.find("1:N:0"), std::string::npos);
  // The blank right after r5 shows that the name ends there and the header's comment was not
  // carried into the output.
  EXPECT_NE(text.find(" Name: r5 "), std::string::npos);
}

// A number of the --stats JSON by its key.
long json_number(const std::string& json, const std::string& key) {
  // The quotes are part of the search, so "mapped" does not match inside "unmapped", nor "pairs"
  // in "pairs_mapped".
  const std::size_t at = json.find("\"" + key + "\": ");
  // A missing key gives -1, which none of the expected counts equals, so the check that asked for
  // it fails.
  if (at == std::string::npos) return -1;
  // The 4 covers the two quotes, the colon and the blank around the key. std::stol then reads up
  // to the first character that is not part of the number.
  return std::stol(json.substr(at + key.size() + 4));
}

// The summary and --stats figures are those of the output: mapped reads are the reads written with a
// hit (text) or a mapped primary record (SAM), and every read is mapped or unmapped for one cause.
TEST(CommandLine, SummaryAndStatsAgreeWithTheOutput) {
  SmallJob job;
  // Two reads the reader refuses: one not longer than key_length, one with more N's than max_n.
  const std::string reads = job.dir.write(
      "more.fq", test::slurp(job.reads) + "@short\nACGTACGT\n+\nIIIIIIII\n@ns\n" + std::string(20, 'N') + "ACGT" +
                     test::random_sequence(60, 7) + std::string(20, 'N') + "ACGT\n+\n" + std::string(108, 'I') + "\n");
  for (const bool sam : {false, true}) {
    const std::string out = job.dir.file(sam ? "out.sam" : "out.txt"), stats = job.dir.file("stats.json");
    // With max_n=10 the job's own reads, with at most 3 N's, are still accepted, while @ns with
    // its 40 is refused.
    std::vector<std::string> args{"-t", "2", "--stats", stats, "--preset", "local", "--set", "max_n=10"};
    // --sam goes to the front because options placed behind the file arguments are refused.
    if (sam) args.insert(args.begin(), "--sam");
    args.insert(args.end(), {job.reference, reads, out});
    const auto r = run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string json = test::slurp(stats);
    // A set counts each read once, however many hits are written for it.
    std::set<std::string> mapped;
    std::istringstream in(test::slurp(out));
    for (std::string line; std::getline(in, line);) {
      // The text up to " Match ID" serves as the key, so further hits of the same read fall
      // together.
      if (!sam && line.rfind("Seq ID: ", 0) == 0) mapped.insert(line.substr(0, line.find(" Match ID")));
      if (sam && !line.empty() && line[0] != '@') {
        std::istringstream fields(line);
        std::string name, flag;
        fields >> name >> flag;
        // 0x904 joins the SAM flags for unmapped (0x4), secondary (0x100) and supplementary
        // (0x800). A record with flag 16 is counted; one with 256 or 4 is not.
        if ((std::stoi(flag) & 0x904) == 0) mapped.insert(name);
      }
    }
    // The 42 are the job's 40 reads and the two added ones. Of these 38 map, and the 4 others are
    // the two random reads, @short and @ns.
    EXPECT_EQ(json_number(json, "reads"), 42) << json;
    EXPECT_EQ(json_number(json, "mapped"), static_cast<long>(mapped.size())) << json;
    EXPECT_EQ(json_number(json, "mapped"), 38) << json;
    EXPECT_EQ(json_number(json, "unmapped"), 4) << json;
    // The two random reads may fail for different reasons, so just the sum of these three causes
    // is fixed.
    EXPECT_EQ(json_number(json, "no_hit") + json_number(json, "below_min_score") +
                  json_number(json, "below_min_identity"),
              2)
        << json;
    EXPECT_EQ(json_number(json, "too_short"), 1) << json;
    EXPECT_EQ(json_number(json, "too_many_ns"), 1) << json;
    EXPECT_EQ(json_number(json, "pairs"), 0) << json;
    EXPECT_GT(json_number(json, "peak_memory_bytes"), 0) << json;
    // The summary on standard error shows the same figures.
    EXPECT_NE(r.err.find("Summary:\n  reads          42\n  mapped         38 (90.5%)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("too short 1, too many N's 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  reads/s        "), std::string::npos) << r.err;
  }
  // Paired: pairs, and pairs with both ends mapped as written.
  const auto r = run_binary(TW_BINARY, {"-t", "2", "--stats", job.dir.file("p.json"), "--preset", "paired", "-p",
                                        job.reference, job.reads, job.mates, job.dir.file("pairs.txt")});
  // Stop here if the run failed, since the figures below would otherwise be read from a file that
  // may be missing.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string json = test::slurp(job.dir.file("p.json"));
  EXPECT_EQ(json_number(json, "pairs"), 40) << json;
  // The number in the message is built from the JSON value, so this checks that the two reports
  // agree without fixing the count itself.
  EXPECT_NE(r.out.find("\tpaired aligned: " + std::to_string(json_number(json, "pairs_mapped")) + " out of: 40\n"),
            std::string::npos)
      << r.out << json;
}

// Where the messages go: the text output keeps its progress lines on standard output; SAM sends
// them to standard error when standard output is not a terminal (as here) or is the SAM itself.
TEST(CommandLine, MessageStreams) {
  SmallJob job;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string output;
    bool progress_on_stdout;
  };
  // The cases cover the three routes: a text file, a SAM file, and "-", which puts the SAM on
  // standard output.
  for (const Case& c : std::vector<Case>{{"text output", {}, job.dir.file("o.txt"), true},
                                         {"SAM to a file", {"--sam"}, job.dir.file("o.sam"), false},
                                         {"SAM to standard output", {"--sam"}, "-", false}}) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-t", "2", "--preset", "local", job.reference, job.reads, c.output});
    const auto r = run_binary(TW_BINARY, args);
    ASSERT_EQ(r.status, 0) << c.name << r.out << r.err;
    const std::string& progress = c.progress_on_stdout ? r.out : r.err;
    const std::string& other = c.progress_on_stdout ? r.err : r.out;
    // Position 0 means that nothing may come before "reading parameters" on the stream that
    // carries the progress lines.
    EXPECT_EQ(progress.rfind("reading parameters\n", 0), 0u) << c.name;
    EXPECT_NE(progress.find("\taligned: "), std::string::npos) << c.name;
    EXPECT_EQ(other.find("\taligned: "), std::string::npos) << c.name;
    // No live line off a terminal; the summary always on standard error.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.name;
    EXPECT_NE(r.err.find("Summary:\n"), std::string::npos) << c.name;
    if (c.output == "-") {
      // The SAM header must be the very first output. A message printed before it would spoil the
      // data for a program reading from the pipe.
      EXPECT_EQ(r.out.rfind("@HD\t", 0), 0u) << c.name;
    }
  }
  // --quiet prints errors only, so no summary either (QuietRunsPrintErrorsOnly); a failed run prints none.
  const auto quiet = run_binary(TW_BINARY, {"-q", "-t", "2", "--preset", "local", job.reference, job.reads,
                                            job.dir.file("q.txt")});
  EXPECT_EQ(quiet.err.find("Summary:"), std::string::npos);
  // none.fq is not created, so this run fails at its read file.
  const auto failed = run_binary(TW_BINARY, {"--preset", "local", job.reference, job.dir.file("none.fq"),
                                             job.dir.file("f.txt")});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err.find("Summary:"), std::string::npos);
}

// -q: a completed run prints nothing, whatever its kind, and writes the same files as a run
// without it; a failing one prints its error lines and nothing else.
TEST(CommandLine, QuietRunsPrintErrorsOnly) {
  SmallJob job;
  // This case takes its settings from a parameter file instead of a preset. The file has to be the
  // last entry of settings, because it comes after the options and directly before the reference.
  const std::string mixed = std::string(TW_SOURCE_DIR) + "/examples/mixed_100bp.par";
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // options and the settings
    bool paired;
  };
  // Batches of 7 split the 40 reads into six, five full ones and one of 5. Output written per
  // batch and messages between batches are thus covered as well.
  const std::vector<Case> cases{
      {"single-end text", {"--preset", "local", "--set", "reads_per_batch=7"}, false},
      {"single-end SAM", {"--sam", "--preset", "local", "--set", "reads_per_batch=7"}, false},
      {"bisulfite", {"--preset", "bisulfite", "--set", "reads_per_batch=7"}, false},
      {"mixed", {"--set", "reads_per_batch=7", mixed}, false},
      {"paired text", {"--preset", "paired", "--set", "reads_per_batch=7"}, true},
      {"paired SAM", {"--sam", "--preset", "paired", "--set", "reads_per_batch=7"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> loud{"--device", "host", "-t", "2"};
    loud.insert(loud.end(), c.settings.begin(), c.settings.end());
    // The copy is made before any file arguments are added, so the two commands differ in just -q
    // and the output name.
    std::vector<std::string> quiet = loud;
    quiet.insert(quiet.begin(), "-q");
    for (auto* args : {&loud, &quiet}) {
      const std::string out = job.dir.file(args == &quiet ? "quiet.out" : "loud.out");
      if (c.paired) args->insert(args->end(), {"-p", job.reference, job.reads, job.mates, out});
      else args->insert(args->end(), {job.reference, job.reads, out});
    }
    const auto a = run_binary(TW_BINARY, loud);
    const auto b = run_binary(TW_BINARY, quiet);
    ASSERT_EQ(a.status, 0) << c.name << "\n" << a.out << a.err;
    EXPECT_EQ(b.status, 0) << c.name;
    EXPECT_EQ(b.out, "") << c.name;
    EXPECT_EQ(b.err, "") << c.name;
    // The run without -q has to print something, otherwise the silence of the quiet run would show
    // nothing.
    EXPECT_NE(a.out + a.err, "") << c.name;
    // The same records (a SAM header's @PG line holds the command line, which differs).
    auto records = [](std::string text) {
      // The line is removed from "@PG\t" through its newline. Text output has no such line and
      // comes back unchanged.
      const std::size_t pg = text.find("@PG\t");
      if (pg != std::string::npos) text.erase(pg, text.find('\n', pg) + 1 - pg);
      return text;
    };
    const std::string quiet_out = records(test::slurp(job.dir.file("quiet.out")));
    // Two empty files would also be equal, so the output must hold something before the comparison
    // counts.
    EXPECT_NE(quiet_out, "") << c.name;
    // The strings are compared inside EXPECT_TRUE, so a failure prints the case name and not both
    // whole files.
    EXPECT_TRUE(quiet_out == records(test::slurp(job.dir.file("loud.out")))) << c.name;
  }
  // Errors still show, the progress lines around them do not.
  const std::string missing = job.dir.file("none.fq");
  const auto failed =
      run_binary(TW_BINARY, {"-q", "--device", "host", "--preset", "local", job.reference, missing, job.dir.file("f")});
  EXPECT_EQ(failed.status, 2);
  // The streams are joined because these checks are about which lines appear, not where.
  const std::string printed = failed.out + failed.err;
  EXPECT_NE(printed.find("There is a problem with the file: " + missing + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(missing + ": No such file or directory\n"), std::string::npos) << printed;
  for (const char* progress : {"reading parameters", "Your Pc is equipped with", "Read File:", "Program shuts down."})
    EXPECT_EQ(printed.find(progress), std::string::npos) << progress << " in\n" << printed;
}

// On a terminal the live progress line keeps a line of its own: whenever another line follows it,
// the live line is cleared first, so no line is written behind it.
TEST(CommandLine, LiveLineKeepsALineOfItsOwnOnATerminal) {
  SmallJob job;
  // The program draws the live line only on a terminal, so the usual run_binary would not show it;
  // MessageStreams checks that side. Batches of 3 split the 40 reads into 14, giving several
  // chances to redraw.
  const auto r = test::run_binary_on_terminal(
      TW_BINARY, {"--device", "host", "-t", "2", "--preset", "local", "--set", "reads_per_batch=3", job.reference,
                  job.reads, job.dir.file("o.txt")});
  ASSERT_EQ(r.status, 0) << r.out;
  // The clear sequence is a carriage return followed by the terminal code that erases to the end
  // of the line.
  const std::string live = "[Tarnwick2] ", clear = "\r\033[K";
  std::size_t drawn = 0;
  for (std::size_t at = r.out.find(live); at != std::string::npos; at = r.out.find(live, at + 1)) {
    ++drawn;
    // Without this stop, at - clear.size() would wrap around for a live line found at the very
    // start of the output.
    ASSERT_GE(at, clear.size());
    EXPECT_EQ(r.out.compare(at - clear.size(), clear.size(), clear), 0) << "a live line not drawn at a line start";
    // Whatever follows the live line, a redraw or an ordinary line, must begin with the clear
    // sequence, so that has to turn up before the next newline.
    const std::size_t next_line = r.out.find('\n', at), cleared = r.out.find(clear, at);
    EXPECT_TRUE(cleared != std::string::npos && cleared < next_line)
        << "a line written behind the live line:\n" << r.out.substr(at, std::min<std::size_t>(next_line - at + 1, 200));
  }
  // If no live line was drawn the loop above checks nothing, so at least one is required.
  EXPECT_GT(drawn, 0u) << r.out;
  EXPECT_NE(r.out.find("Program shuts down."), std::string::npos);
}

TEST(CommandLine, StartUpSelectsTheHostEmulationWhenNoGpuIsPresent) {
  ScratchDir dir;
  ParameterFile gpu2;
  gpu2[19] = "2";
  const std::string params = dir.write("p.txt", gpu2.text());
  // r and q do not exist, yet the run must end with the message about the GPU, so the device is
  // checked before the sequence files.
  const auto r = run_binary(TW_BINARY, {params, "r", "q", dir.file("o")});
  const std::vector<std::string> expect{"reading parameters", "Smith Waterman approach is chosen",
                                        "Your Pc is equipped with: 1 cards. You selected card number: 2",
                                        "Refused setting gpu_id: 2 (the only device is number 0)",
                                        "The GPU ID that you have chosen does not exists.",
                                        "Program shuts down."};
  // The whole standard output is compared in order, so a new start-up message has to be added to
  // this list. The expected single card, number 0, holds for a machine without a GPU.
  EXPECT_EQ(r.out_lines(), expect);
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace tw
