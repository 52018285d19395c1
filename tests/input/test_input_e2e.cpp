// Inputs as users have them, through the whole program: gzip and BGZF files, standard input,
// FIFOs, pipes and process substitution over many read batches and several reference batches, -f
// lists of compressed files. The output of the same records from plain files is the oracle. Damaged
// compressed inputs end the run with a line naming the file, exit status 2 and no output in place.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "compressed_files.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::Packing;
using test::write_packed;

// Runs the program through bash once for each table row and compares the bytes it writes, or the
// way it fails, with what the row expects. SetUpTestSuite first writes plain inputs to one scratch
// folder, derives packed and damaged copies from them, and keeps the output of the plain runs in
// oracles_. The table test then expands a row's command, runs it and follows one of two paths,
// success or failure, chosen by the row's oracle field. A separate test at the end builds its own
// mixed FASTQ file and compares runs with 1 and 4 threads.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The oracle field decides how a row is judged: a non-empty value must be a key of kOracles and
// means success, an empty one means that the run must fail with the given line.
struct Row {
  std::string name;
  std::string oracle;   // the plain run whose output this row must repeat; empty for a failure
  std::string command;  // bash; {bin} the program, {d} the scratch folder, {o} the output
  std::string line;     // a failed run's error line ({d} expanded)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when it
// has to show the parameter.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Plain runs: single-end over 8 read batches and 5 reference batches, and paired.
const std::map<std::string, std::string> kOracles{
    {"single", "{bin} -t 2 {d}/p.par {d}/ref.fa {d}/reads.fq {o}"},
    {"paired", "{bin} -t 2 {d}/p.par -p {d}/ref.fa {d}/reads.fq {d}/mates.fq {o}"},
};

// Must be defined before kRows, which copies it during initialization: within one source file,
// globals are initialized in order of definition. The blank at the end separates it from the next
// argument.
const std::string kRun = "{bin} -t 2 {d}/p.par ";
const std::string kTruncated = ": the compressed data ends early or cannot be read (truncated file?)";

// Rows share the output path and the scratch folder but do not depend on each other's order. In
// the rows that pipe from cat, bash returns the status of the last command, so the status tested
// is the program's. The FIFO row starts its writer in the background, because opening a FIFO for
// writing blocks until a reader opens it.
const std::vector<Row> kRows{
    {"gzip reads", "single", kRun + "{d}/ref.fa {d}/reads.fq.gz {o}", ""},
    {"BGZF reads", "single", kRun + "{d}/ref.fa {d}/reads.fq.bgz {o}", ""},
    {"gzip reads of several members", "single", kRun + "{d}/ref.fa {d}/reads.multi.gz {o}", ""},
    {"reads from standard input (-)", "single", kRun + "{d}/ref.fa - {o} < {d}/reads.fq", ""},
    {"gzip reads from standard input", "single", kRun + "{d}/ref.fa - {o} < {d}/reads.fq.gz", ""},
    {"reads through a pipe", "single", "cat {d}/reads.fq | " + kRun + "{d}/ref.fa - {o}", ""},
    {"reads from /dev/stdin", "single", kRun + "{d}/ref.fa /dev/stdin {o} < {d}/reads.fq", ""},
    {"reads through a FIFO", "single",
     "mkfifo {d}/fifo && { cat {d}/reads.fq.gz > {d}/fifo & } && " + kRun + "{d}/ref.fa {d}/fifo {o}", ""},
    {"reads by process substitution", "single", kRun + "{d}/ref.fa <(cat {d}/reads.fq) {o}", ""},
    {"gzip reference of several batches", "single", kRun + "{d}/ref.fa.gz {d}/reads.fq {o}", ""},
    {"BGZF reference", "single", kRun + "{d}/ref.fa.bgz {d}/reads.fq {o}", ""},
    {"gzip reference through a pipe, kept for every batch", "single",
     kRun + "<(cat {d}/ref.fa.gz) {d}/reads.fq.gz {o}", ""},
    {"-f lists of compressed files", "single", kRun + "-f {d}/refs.list {d}/reads.list {d}/outs.list", ""},
    {"gzip mates", "paired", kRun + "-p {d}/ref.fa {d}/reads.fq {d}/mates.fq.gz {o}", ""},
    {"mates from standard input, gzip reads", "paired",
     kRun + "-p {d}/ref.fa.bgz {d}/reads.fq.gz - {o} < {d}/mates.fq.gz", ""},

    {"truncated gzip reads", "", kRun + "{d}/ref.fa {d}/cut.fq.gz {o}", "Input file {d}/cut.fq.gz" + kTruncated},
    {"truncated gzip reads through a pipe", "", "cat {d}/cut.fq.gz | " + kRun + "{d}/ref.fa - {o}",
     "Input file - (standard input)" + kTruncated},
    {"BGZF reads cut at a block boundary", "", kRun + "{d}/ref.fa {d}/cut.fq.bgz {o}",
     "Input file {d}/cut.fq.bgz: the BGZF data has no end-of-file block (truncated file?)"},
    {"BGZF reads cut at a block boundary through a pipe", "", "cat {d}/cut.fq.bgz | " + kRun + "{d}/ref.fa - {o}",
     "Input file - (standard input): the BGZF data has no end-of-file block (truncated file?)"},
    {"corrupt gzip reads", "", kRun + "{d}/ref.fa {d}/corrupt.fq.gz {o}",
     "Input file {d}/corrupt.fq.gz: corrupt compressed data"},
    {"corrupt BGZF reads", "", kRun + "{d}/ref.fa {d}/corrupt.fq.bgz {o}",
     "Input file {d}/corrupt.fq.bgz: corrupt compressed data"},
    {"truncated gzip mates", "", kRun + "-p {d}/ref.fa {d}/reads.fq {d}/cut.fq.gz {o}",
     "Input file {d}/cut.fq.gz" + kTruncated},
    {"truncated gzip reference", "", kRun + "{d}/cut.fa.gz {d}/reads.fq {o}", "Input file {d}/cut.fa.gz" + kTruncated},
    {"gzip of a binary blob", "", kRun + "{d}/ref.fa {d}/blob.gz {o}", "unknown format!"},
    {"xz reads", "", kRun + "{d}/ref.fa {d}/reads.fq.xz {o}",
     "Input file {d}/reads.fq.xz: it is xz-compressed, which is not read directly; decompress it first, or "
     "give it through a pipe"},
    {"standard input for reads and mates", "", kRun + "-p {d}/ref.fa - - {o} < {d}/reads.fq",
     "Refused input files: standard input (-) is named more than once; it can be read only once"},
    {"endless device as reads", "", kRun + "{d}/ref.fa /dev/zero {o}",
     "Input file /dev/zero: it is a character device, which never ends (only files, pipes and terminals are "
     "read)"},
    {"endless device as reference", "", kRun + "/dev/urandom {d}/reads.fq {o}",
     "Input file /dev/urandom: it is a character device, which never ends (only files, pipes and terminals "
     "are read)"},
};

// The inputs are costly to build, so they are static and made once for the suite. The tests leave
// them unchanged; just the output and the FIFO are made anew, and run() removes both beforehand.
class InputForms : public testing::TestWithParam<Row> {
 protected:
  // The order matters: plain files first, then the packed copies, then the damaged ones cut from
  // the packed bytes, and last the plain runs, which need the parameter file and the plain inputs.
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir;
    const test::ScratchDir& d = *dir_;
    test::ParameterFile p;
    p[10] = "5000";  // scaffold_batch_size: several reference batches, scaffolds cut
    p[11] = "40";    // reads_per_batch: 8 read batches
    d.write("p.par", p.text());
    test::Records scaffolds, reads, mates;
    for (int s = 0; s < 5; ++s)
      scaffolds.push_back({"chr" + std::to_string(s), test::random_sequence(3000, 11 + static_cast<std::uint64_t>(s))});
    // The 300 reads at 40 a batch give seven full batches and one of 20. Read i comes from
    // scaffold i % 5 at offset 37 * i % 2700: read 100 is taken from chr0 at 3700 % 2700 = 1000.
    for (int i = 0; i < 300; ++i) {
      const std::string& s = scaffolds[static_cast<std::size_t>(i % 5)].second;
      // An offset is at most 2699, so the mate, which starts 200 further on and is 60 long, ends
      // at 2959 at the latest, inside the 3000 bases of its scaffold.
      const std::size_t at = static_cast<std::size_t>(37 * i) % 2700;
      reads.push_back({"q" + std::to_string(i) + "/1", s.substr(at, 60)});
      mates.push_back({"q" + std::to_string(i) + "/2", test::revcomp(s.substr(at + 200, 60))});
    }
    const std::string ref = test::fasta(scaffolds), fq = test::fastq(reads), mq = test::fastq(mates);
    d.write("ref.fa", ref);
    d.write("reads.fq", fq);
    d.write("mates.fq", mq);
    write_packed(d.file("ref.fa.gz"), ref, Packing::kGzip);
    write_packed(d.file("ref.fa.bgz"), ref, Packing::kBgzf);
    write_packed(d.file("reads.fq.gz"), fq, Packing::kGzip);
    write_packed(d.file("reads.fq.bgz"), fq, Packing::kBgzf);
    write_packed(d.file("reads.multi.gz"), fq, Packing::kGzip, 3);
    write_packed(d.file("mates.fq.gz"), mq, Packing::kGzip);
    // The lists hold one path each. The output list names the same file as {o}, so the row with -f
    // is checked like the others.
    d.write("refs.list", d.file("ref.fa.bgz") + "\n");
    d.write("reads.list", d.file("reads.fq.gz") + "\n");
    d.write("outs.list", d.file("out") + "\n");

    auto bytes = [&](const std::string& name) { return read_file(d.file(name)); };
    const std::string gz = bytes("reads.fq.gz");
    // Half the file is gone, so the compressed stream stops in the middle of its data.
    d.write("cut.fq.gz", gz.substr(0, gz.size() / 2));
    // A gzip member ends with an 8-byte trailer of checksum and length. Dropping 9 bytes removes
    // the trailer and the last byte of the compressed data, so the damage shows only at the very
    // end of the reference.
    d.write("cut.fa.gz", bytes("ref.fa.gz").substr(0, bytes("ref.fa.gz").size() - 9));
    std::string corrupt = gz;
    // Inverting 16 bytes in the middle keeps the file's length, so the run has to report
    // corruption and not truncation.
    for (std::size_t k = gz.size() / 2; k < gz.size() / 2 + 16; ++k) corrupt[k] = static_cast<char>(~corrupt[k]);
    d.write("corrupt.fq.gz", corrupt);
    // BGZF without its end-of-file block: the last 28 bytes.
    const std::string bgz = bytes("reads.fq.bgz");
    // The cut falls between blocks, so what remains is a series of complete gzip members. The
    // missing end block is the one sign that data was lost.
    d.write("cut.fq.bgz", bgz.substr(0, bgz.size() - 28));
    std::string corrupt_bgz = bgz;  // a damaged block in the middle, decompressed ahead on threads
    for (std::size_t k = bgz.size() / 2; k < bgz.size() / 2 + 16; ++k)
      corrupt_bgz[k] = static_cast<char>(~corrupt_bgz[k]);
    d.write("corrupt.fq.bgz", corrupt_bgz);
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the E of ELF would become part of the escape.
    std::string blob = "\x7f" "ELF";
    // 7919 is odd, so the low byte runs through all 256 values before it repeats. The gzip wrapper
    // itself is intact; the run must fail on the content.
    for (int k = 0; k < 5000; ++k) blob += static_cast<char>((k * 7919) & 0xff);
    write_packed(d.file("blob.gz"), blob, Packing::kGzip);
    // The length 7 is passed because the signature contains zero bytes, at which a plain C string
    // would end. The literal is split since 7 is a hex digit too.
    d.write("reads.fq.xz", std::string("\xfd" "7zXZ\0\0", 7) + "rest");

    // Both plain runs write to the same path, so the output is read into the map before the next
    // run removes it.
    for (const auto& [name, command] : kOracles) {
      const test::RunResult r = run(command);
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
      (*oracles_)[name] = read_file(d.file("out"));
      // read_file returns an empty string for a file it cannot open. With an empty oracle, a row
      // that wrote nothing would pass the comparison.
      ASSERT_FALSE((*oracles_)[name].empty()) << name;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Replaces the placeholders one kind after the other, searching from the start again after each
  // replacement. It ends only if no replacement contains its own placeholder. It serves the
  // commands and the expected error lines alike, so both name the same paths.
  static std::string expand(std::string s) {
    const std::pair<std::string, std::string> subs[] = {
        {"{bin}", TW_BINARY}, {"{d}", dir_->path()}, {"{o}", dir_->file("out")}};
    for (const auto& [from, to] : subs)
      for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    return s;
  }
  // Removing the old output first means that a file found afterwards comes from this run, which
  // the check for failed runs relies on. The FIFO goes too, because mkfifo fails on an existing
  // path. Process substitution in the rows needs bash, not a plain sh.
  static test::RunResult run(const std::string& command) {
    std::filesystem::remove(dir_->file("out"));
    std::filesystem::remove(dir_->file("fifo"));
    return test::run_binary("/bin/bash", {"-c", expand(command)});
  }

  static test::ScratchDir* dir_;
  static std::map<std::string, std::string>* oracles_;
};
test::ScratchDir* InputForms::dir_ = nullptr;
std::map<std::string, std::string>* InputForms::oracles_ = new std::map<std::string, std::string>;

TEST_P(InputForms, GiveThePlainFilesOutputOrFailNamingTheFile) {
  const Row& row = GetParam();
  const test::RunResult r = run(row.command);
  const std::string output = dir_->file("out");
  if (!row.oracle.empty()) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(output), oracles_->at(row.oracle));
    // The checks below are for failing rows only.
    return;
  }
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const std::vector<std::string> lines = r.out_lines();
  // Guards the index size() - 2 below; with fewer lines it would wrap around, the size being
  // unsigned.
  ASSERT_GE(lines.size(), 2u) << r.out;
  // The error line is the one before last, since the shutdown message follows it.
  EXPECT_EQ(lines[lines.size() - 2], expand(row.line));
  EXPECT_EQ(lines.back(), "Program shuts down.");
  EXPECT_FALSE(std::filesystem::exists(output)) << "a failed run left its output";
}

INSTANTIATE_TEST_SUITE_P(Table, InputForms, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique, so two rows may not differ in
                           // punctuation alone. For example, "gzip reads" becomes gzip_reads.
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Reads of every shape the reader knows, mixed: wrapped records, carriage-return line ends, lower
// case, headers with blanks and comments, a refused read. The output does not depend on the thread
// count or the batch size; a damaged record after many good ones ends every run with the same line.
TEST(MixedRecordShapes, SameBytesForEveryThreadCountAndBatchSizeAndTheSameFailure) {
  test::ScratchDir d;
  const std::string chr = test::random_sequence(6000, 31);
  const std::string ref = d.write("ref.fa", test::fasta({{"chr", chr}}));
  std::string text, damaged;
  for (int i = 0; i < 400; ++i) {
    // Offsets stay below 5800, so a read of 70 bases always fits in the 6000 of the sequence.
    std::string seq = chr.substr(static_cast<std::size_t>(41 * i) % 5800, 70);
    if (i % 3 == 1) seq = test::revcomp(seq);
    // The quality characters run from '5' to '=', one for each base. None of them is '@' or '+',
    // so a quality line cannot be taken for a header or a separator.
    const std::string q(seq.size(), static_cast<char>('5' + i % 9));
    const std::string name = "m" + std::to_string(i);
    std::string record;
    // Remainders 0, 5 and 6 take the default shape of four lines. Case 4 puts N's in place of the
    // first 22 bases, so the quality string still has the right length.
    switch (i % 7) {
      case 1: record = "@" + name + "\n" + seq.substr(0, 30) + "\n" + seq.substr(30) + "\n+\n" + q + "\n"; break;
      case 2: record = "@" + name + "\r\n" + seq + "\r\n+\r\n" + q + "\r\n"; break;
      case 3: for (char& c : seq) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              record = "@ " + name + " 1:N:0:ACGT\n" + seq + "\n+" + name + "\n" + q + "\n"; break;
      case 4: record = "@" + name + "\n" + "NNNNNNNNNNNNNNNNNNNNNN" + seq.substr(22) + "\n+\n" + q + "\n"; break;
      default: record = "@" + name + "\n" + seq + "\n+\n" + q + "\n";
    }
    text += record;
    // Record 300 has the default shape, as 300 % 7 is 6, and gets two quality characters too many:
    // 72 for 70 bases. The other records are the same in both files.
    damaged += i == 300 ? "@" + name + "\n" + seq + "\n+\n" + q + "II\n" : record;
  }
  const std::string reads = d.write("reads.fq", text);
  const std::string bad = d.write("bad.fq", damaged);
  // With 1000 the 400 reads fit in one batch; with 37 they need eleven. The damaged record 300
  // then lies in the ninth batch, after eight good ones of 296 reads in all.
  for (const char* batch : {"1000", "37"}) {
    test::ParameterFile p;
    p[11] = batch;  // reads_per_batch
    const std::string params = d.write("p.par", p.text());
    for (const bool sam : {false, true}) {
      // Starts empty for each pair of batch size and format, so the run with one thread sets the
      // reference for the run with four.
      std::string first;
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("reads_per_batch ") + batch + (sam ? " SAM" : " text") + " -t " + threads);
        std::vector<std::string> args{"-t", threads};
        if (sam) args.push_back("--sam");
        for (const std::string& x : {params, ref, reads, d.file("out")}) args.push_back(x);
        const test::RunResult r = test::run_binary(TW_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string out = read_file(d.file("out"));
        // Empties the @PG header line up to its newline, so that what it says about a run does not
        // count as a difference. Output without such a line stays as it is.
        if (const std::size_t pg = out.find("@PG"); pg != std::string::npos) out.erase(pg, out.find('\n', pg) - pg);
        if (first.empty()) {
          first = out;
          // Read 398 is in the last batch of 37, so finding it shows that the run got that far.
          EXPECT_NE(out.find("m398"), std::string::npos);
        }
        EXPECT_EQ(out, first);
      }
    }
    std::vector<std::string> first_lines;
    for (const char* threads : {"1", "4"}) {
      const test::RunResult r = test::run_binary(TW_BINARY, {"-t", threads, params, ref, bad, d.file("bad_out")});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      std::vector<std::string> lines = r.out_lines();
      ASSERT_GE(lines.size(), 2u) << r.out;
      EXPECT_EQ(lines[lines.size() - 2],
                "Input file " + bad + ": record m300: its quality holds 72 characters for 70 sequence characters");
      EXPECT_EQ(lines.back(), "Program shuts down.");
      if (first_lines.empty()) first_lines = lines;
      // Compares all printed lines, not just the error, between the two thread counts.
      EXPECT_EQ(lines, first_lines) << "-t " << threads;
      EXPECT_FALSE(std::filesystem::exists(d.file("bad_out")));
    }
  }
}

}  // namespace
}  // namespace tw
