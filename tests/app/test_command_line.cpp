// The real binary's start-up: command-line forms, usage, options, messages and exit statuses.
#include <gtest/gtest.h>

#include "support/parameter_file.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::ParameterFile;
using test::run_binary;
using test::ScratchDir;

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

TEST(CommandLine, UsageBlockForMissingArguments) {
  ScratchDir dir;
  const std::string params = dir.write("p.txt", ParameterFile().text());
  struct Case {
    std::vector<std::string> args;
    int missing;
  };
  for (const Case& c : std::vector<Case>{{{}, 4}, {{params, "ref.fa"}, 2}, {{params, "-p", "r", "q", "m"}, 1}}) {
    const auto r = run_binary(TW_BINARY, c.args);
    const auto lines = r.out_lines();
    EXPECT_EQ(r.status, 2);
    ASSERT_GT(lines.size(), kUsage.size() + 1);
    EXPECT_EQ(lines[0], "Error: There are " + std::to_string(c.missing) + " parameters are missing!");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + kUsage.size()), kUsage);
    EXPECT_EQ(lines.back(), "Program shuts down.");
  }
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
  int status;
  std::string line;
  bool stderr_line = false;
};

TEST(CommandLine, BadInputTable) {
  ScratchDir dir;
  const std::string d = dir.path();
  ParameterFile good;
  dir.write("p.txt", good.text());
  ParameterFile gpu2 = good;
  gpu2[19] = "2";
  dir.write("gpu2.txt", gpu2.text());
  ParameterFile gpu_neg = good;
  gpu_neg[19] = "-1";
  dir.write("gpuneg.txt", gpu_neg.text());
  dir.write("empty.txt", "");
  const std::string full = good.text();
  dir.write("45.txt", full.substr(0, full.rfind('\n', full.size() - 2) + 1));
  dir.write("garbage.bin", std::string("\x1f\x8b\x08\0\0\0\0\0\0\3\xff\xfe", 12));
  dir.write("longline.txt", std::string(10000, '9') + "\n" + full);
  dir.write("two.list", "a.fa\nb.fa\n");
  dir.write("one.list", "a.fa\n");
  const std::string missing_line = "There is a problem with the file: ";

  const std::vector<Row> rows{
      {"missing parameter file", {d + "/none.txt", "r", "q", "o"}, 2, missing_line + d + "/none.txt"},
      {"directory as parameter file", {d, "r", "q", "o"}, 2, missing_line + d},
      {"empty parameter file", {d + "/empty.txt", "r", "q", "o"}, 2, missing_line + d + "/empty.txt"},
      {"45 lines", {d + "/45.txt", "r", "q", "o"}, 2, missing_line + d + "/45.txt"},
      {"binary garbage", {d + "/garbage.bin", "r", "q", "o"}, 2, missing_line + d + "/garbage.bin"},
      {"10,000-character line", {d + "/longline.txt", "r", "q", "o"}, 2, missing_line + d + "/longline.txt"},
      {"unknown form", {d + "/p.txt", "-x", "r", "q", "o"}, 2, "invalid input!"},
      {"-f with too many arguments", {d + "/p.txt", "-f", "a", "b", "c", "d", "e"}, 2, "invalid input!"},
      {"missing list file", {d + "/p.txt", "-f", d + "/one.list", d + "/nolist", d + "/one.list"}, 2,
       missing_line + d + "/nolist"},
      {"read and output lists differ",
       {d + "/p.txt", "-f", d + "/one.list", d + "/two.list", d + "/one.list"}, 2,
       "Refused file lists: 2 read files but 1 output files"},
      {"pair list differs",
       {d + "/p.txt", "-f", d + "/one.list", d + "/one.list", d + "/one.list", d + "/two.list"}, 2,
       "Refused file lists: 1 read files but 2 mate files"},
      {"unknown option", {"--bogus", d + "/p.txt", "r", "q", "o"}, 2, "Unknown option: --bogus"},
      {"zero threads", {"--threads", "0", d + "/p.txt", "r", "q", "o"}, 2,
       "Refused option --threads: 0 (must be a number from 1 to 4096)"},
      {"bad device", {"--device", "gpu", d + "/p.txt", "r", "q", "o"}, 2,
       "Refused option --device: gpu (must be auto, host or cuda)"},
      {"option without value", {"-t"}, 2, "Option -t needs a value"},
      {"unknown GPU number", {d + "/gpu2.txt", "r", "q", "o"}, 2,
       "The GPU ID that you have chosen does not exists."},
      {"negative GPU number", {d + "/gpuneg.txt", "r", "q", "o"}, 2, "Something is wrong with the graphics card"},
      {"CUDA forced without a GPU", {"--device", "cuda", d + "/p.txt", "r", "q", "o"}, 1, "Cuda error: No device: ",
       true},
  };
  for (const Row& row : rows) {
    const auto r = run_binary(TW_BINARY, row.args);
    EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.out << r.err;
    const std::string& text = row.stderr_line ? r.err : r.out;
    EXPECT_NE(text.find(row.line), std::string::npos) << row.name << ": no line '" << row.line << "' in\n" << text;
    EXPECT_EQ(r.out.find("Program shuts down.\n" + std::string()), r.out.rfind("Program shuts down.\n"))
        << row.name;
  }
}

TEST(CommandLine, StartUpSelectsTheHostEmulationWhenNoGpuIsPresent) {
  ScratchDir dir;
  ParameterFile gpu2;
  gpu2[19] = "2";
  const std::string params = dir.write("p.txt", gpu2.text());
  const auto r = run_binary(TW_BINARY, {params, "r", "q", "o"});
  const std::vector<std::string> expect{"reading parameters", "Smith Waterman approach is chosen",
                                        "Your Pc is equipped with: 1 cards. You selected card number: 2",
                                        "The GPU ID that you have chosen does not exists.",
                                        "Program shuts down."};
  EXPECT_EQ(r.out_lines(), expect);
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace tw
