// Bad input through the whole pipeline, one row per case: the arguments, the exit status, the
// lines the run must print (for a failed run the last of them is the error line) and the hits the
// main output must hold. Every failed run must name the file it failed on (in its error line or in
// the reader's progress line right before it), print nothing after the error but the shutdown
// line, leave the previous output untouched and its folder as it was (no new output, no temporary
// file, no lock file). Inputs that the readers' rules accept (CRLF, gzip, a FASTA reference cut
// short...) must map correctly. Further tests: interrupted runs, two runs on one output, FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/lock_file.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::random_sequence;
using test::revcomp;
using test::fasta;
using test::fastq;

namespace fs = std::filesystem;
using test::ParameterFile;
using test::ScratchDir;

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string s;
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>(x >> 56);
  }
  return s;
}

// `text` as a gzip member of stored (uncompressed) deflate blocks: a real .gz file without zlib.
std::string gzip_of(const std::string& text) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : text) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, text.size() - at);
    const bool last = at + n == text.size();
    gz += static_cast<char>(last ? 1 : 0);
    gz += static_cast<char>(n & 0xFF);
    gz += static_cast<char>(n >> 8);
    gz += static_cast<char>(~n & 0xFF);
    gz += static_cast<char>((~n >> 8) & 0xFF);
    gz += text.substr(at, n);
    at += n;
  } while (at < text.size());
  le32(gz, crc);
  le32(gz, static_cast<std::uint32_t>(text.size()));
  return gz;
}

// The binary file, and the read and reference files with NUL bytes, of the table.
std::string binary_file() { return "\x7f" "ELF" + random_bytes(4000, 9); }
std::string nul_message(const std::string& file, const std::string& text) {
  return "Input file " + file + ": it holds a NUL byte at byte " + std::to_string(text.find('\0') + 1) +
         " (a damaged or zero-filled file?)";
}
std::string reference_of(const std::string& a, const std::string& b) { return fasta({{"chrA", a}, {"chrB", b}}); }
std::string nul_reference() {
  std::string nul_ref = reference_of(random_sequence(600, 1), random_sequence(400, 2));
  nul_ref.insert(nul_ref.find('\n', nul_ref.find('\n') + 1) - 30, 1, '\0');  // inside chrA's first line
  nul_ref.insert(nul_ref.find(">chrB"), std::string("\0\0", 2) + "\n");
  return nul_ref;
}
std::string nul_reads() {
  const std::string r1 = random_sequence(600, 1).substr(100, 50), r2 = random_sequence(400, 2).substr(200, 50);
  std::string nul_reads = fastq({{"r1", r1}, {"r2", r2}});
  nul_reads[nul_reads.find(r1) + 20] = '\0';
  nul_reads.insert(nul_reads.find(r1) + 21, r1.substr(20, 1));
  return nul_reads;
}
const std::string kNoQuality = ": no quality line ('+' line)";

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The hits of a text output, one "name strand position scaffold" per hit block.
std::vector<std::string> hits_of(const std::string& output) {
  std::vector<std::string> hits;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Seq ID: ", 0) != 0) continue;
    const std::size_t name = line.find(" Name: ") + 7;
    std::size_t strand = line.find(" forward  matches at: ", name);
    const bool forward = strand != std::string::npos;
    if (!forward) strand = line.find(" backward  matches at: ", name);
    const std::size_t pos = line.find(" matches at: ", strand) + 13;
    const std::size_t scaffold = line.find(" at scaffold: ", pos);
    const std::size_t score = line.find(" Score: ", scaffold);
    hits.push_back(line.substr(name, strand - name) + (forward ? " forward " : " backward ") +
                   line.substr(pos, scaffold - pos) + " " + line.substr(scaffold + 14, score - scaffold - 14));
  }
  return hits;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Lock files present now: the product's lock prefix in its folder.
std::set<std::string> lock_files() {
  const fs::path base(kLockBase);
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(base.filename().string(), 0) == 0) found.insert(name);
  }
  return found;
}

const bool kRoot = ::geteuid() == 0;
// What out.txt holds before each row: a failed run must leave it so.
const std::string kPrevious = "previous output\n";

// The names in folder `path`.
std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

// The content of every regular file in folder `path` (links not followed), by name.
std::map<std::string, std::string> contents_in(const std::string& path) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(path))
    if (entry.is_regular_file() && !entry.is_symlink()) contents[entry.path().filename().string()] = test::slurp(entry.path().string());
  return contents;
}

// Every line is a header line or a record of 11 or more fields.
bool is_sam(const std::string& text) {
  for (const std::string& line : lines_of(text))
    if (line.empty() || (line[0] != '@' && std::count(line.begin(), line.end(), '\t') < 10)) return false;
  return text.rfind("@HD\t", 0) == 0;
}
const std::string kProblem = "There is a problem with the file: ";
const std::string kShutDown = "Program shuts down.";
const std::string kMore = "...";

struct Row {
  Row(std::string name_, std::vector<std::string> args_, int status_, std::vector<std::string> lines_,
      std::string file_, std::vector<std::string> hits_ = {}, std::string stdout_to_ = {}, bool stdout_is_sam_ = false)
      : name(std::move(name_)), args(std::move(args_)), status(status_), lines(std::move(lines_)),
        file(std::move(file_)), hits(std::move(hits_)), stdout_to(std::move(stdout_to_)),
        stdout_is_sam(stdout_is_sam_) {}
  std::string name;
  std::vector<std::string> args;   // {d}: the scratch folder, {o}: this row's output file
  int status;                      // 0: the input is accepted and mapped
  std::vector<std::string> lines;  // exact lines, in this order; a failed run's last one is its error
  std::string file;                // failed run: the file it failed on
  std::vector<std::string> hits;   // hits of {o}: "name strand position scaffold"
  std::string stdout_to;           // run with standard output sent here (through the shell)
  bool stdout_is_sam = false;      // what went there is a SAM file with a header and no progress
  std::string limits;              // shell commands before the run (ulimit ...)
  // Files written into the scratch folder for this row only (name, content).
  std::vector<std::pair<std::string, std::string>> files;
  // What a file of the scratch folder holds afterwards: its content, or kJson (the run's figures
  // for the two reads), kAbsent, kLinkToNull (still a link to the character device /dev/null), or
  // a text ending in kMore that it begins with. Every other file that was there before keeps its
  // content (an accepted run may write its output files, out*).
  std::vector<std::pair<std::string, std::string>> after;
  bool before_mapping = false;  // a failed run stops before any read file is read
};

const std::string kJson = "{json}", kAbsent = "{absent}", kLinkToNull = "{link to /dev/null}";

Row with_files(Row row, std::vector<std::pair<std::string, std::string>> files,
               std::vector<std::pair<std::string, std::string>> after = {}) {
  row.files = std::move(files);
  row.after = std::move(after);
  return row;
}
Row with_after(Row row, std::vector<std::pair<std::string, std::string>> after) {
  row.after = std::move(after);
  return row;
}
Row up_front(Row row) {
  row.before_mapping = true;
  return row;
}
Row with_limits(Row row, std::string limits) {
  row.limits = std::move(limits);
  return row;
}

Row failed(std::string name, std::vector<std::string> args, std::vector<std::string> lines, std::string file,
           std::vector<std::string> hits = {}) {
  return Row(std::move(name), std::move(args), 2, std::move(lines), std::move(file), std::move(hits));
}

Row accepted(std::string name, std::vector<std::string> args, std::vector<std::string> lines,
             std::vector<std::string> hits) {
  return Row(std::move(name), std::move(args), 0, std::move(lines), {}, std::move(hits));
}

// A file of mode 000: unreadable for everyone but root, who reads and writes it like any file.
Row unreadable(std::string name, std::vector<std::string> args, std::vector<std::string> lines, std::string file,
               std::vector<std::string> root_lines, std::vector<std::string> root_hits) {
  if (kRoot) return accepted(std::move(name), std::move(args), std::move(root_lines), std::move(root_hits));
  return failed(std::move(name), std::move(args), std::move(lines), std::move(file));
}

const std::string d = "{d}";
const std::string P = d + "/p.par";
const std::string REF = d + "/ref.fa";
const std::string READS = d + "/reads.fq";
const std::string O = "{o}";
const std::string kBigName(std::size_t{1} << 20, 'x');

// Hits of the two reads of reads.fq (r1 on chrA at 100, r2 on chrB at 200).
const std::vector<std::string> kBoth{"r1 forward 100 chrA", "r2 forward 200 chrB"};
const std::vector<std::string> kPairs{"p0/1 forward 40 chrA",  "p0/2 backward 200 chrA", "p1/1 forward 140 chrA",
                                      "p1/2 backward 300 chrA", "p2/1 forward 240 chrA", "p2/2 backward 400 chrA"};
const std::string kAligned2 = "\taligned: 2 out of: 2";

std::vector<std::string> pairs_without_last_mate() {
  return {kPairs[0], kPairs[1], kPairs[2], kPairs[3], kPairs[4]};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      // Command line (the start-up table covers the rest).
      failed("-p with an extra argument", {P, "-p", REF, READS, d + "/mates.fq", O, "extra"}, {"invalid input!"}, ""),
      failed("standard input (empty) as read file", {P, REF, "-", O}, {"Read File: -", "unknown format!"}, "-"),

      // Parameter file.
      unreadable("unreadable parameter file", {d + "/p000.par", REF, READS, O}, {kProblem + d + "/p000.par"},
                 d + "/p000.par", {kAligned2}, kBoth),
      accepted("parameter file with CRLF line ends", {d + "/pcrlf.par", REF, READS, O}, {kAligned2}, kBoth),
      failed("parameter file with a NUL byte after a value", {d + "/pnul.par", REF, READS, O},
             {"Refused setting key_length: 8\\x00junk (not a whole number; line 2 of " + d + "/pnul.par)"},
             d + "/pnul.par"),
      failed("parameter file cut inside pair 13", {d + "/pcut.par", REF, READS, O}, {kProblem + d + "/pcut.par"},
             d + "/pcut.par"),
      accepted("parameter file without its last newline", {d + "/pnonl.par", REF, READS, O}, {kAligned2}, kBoth),

      // List files.
      failed("empty reference list", {P, "-f", d + "/empty.list", d + "/reads.list", d + "/outs.list"},
             {"Refused file lists: no reference file in " + d + "/empty.list"}, d + "/empty.list"),
      failed("empty read and output lists", {P, "-f", d + "/refs.list", d + "/empty.list", d + "/empty.list"},
             {"Refused file lists: no read file in " + d + "/empty.list"}, d + "/empty.list"),
      failed("empty mate list", {P, "-f", d + "/refs.list", d + "/reads.list", d + "/outs.list", d + "/empty.list"},
             {"Refused file lists: no mate file in " + d + "/empty.list"}, d + "/empty.list"),
      failed("directory as reference list", {P, "-f", d + "/dir", d + "/reads.list", d + "/outs.list"},
             {kProblem + d + "/dir"}, d + "/dir"),
      unreadable("unreadable reference list", {P, "-f", d + "/refs000.list", d + "/reads.list", d + "/outs.list"},
                 {kProblem + d + "/refs000.list"}, d + "/refs000.list", {kAligned2}, kBoth),
      accepted("lists with CRLF line ends", {P, "-f", d + "/refscrlf.list", d + "/readscrlf.list", d + "/outs.list"},
               {"\t\tRef File: " + REF, kAligned2}, kBoth),
      failed("list with a 1 MB line", {P, "-f", d + "/refsbig.list", d + "/reads.list", d + "/outs.list"},
             {kProblem + d + "/refsbig.list"}, d + "/refsbig.list"),
      accepted("list with a NUL byte ending a name", {P, "-f", d + "/refsnul.list", d + "/reads.list", d + "/outs.list"},
               {"\t\tRef File: " + REF, kAligned2}, kBoth),
      failed("second read file of the list missing", {P, "-f", d + "/refs.list", d + "/reads2.list", d + "/outs2.list"},
             {"Read File: " + READS, kAligned2, "Read File: " + d + "/none.fq", kProblem + d + "/none.fq"},
             d + "/none.fq"),
      failed("second reference of the list missing", {P, "-f", d + "/refs2.list", d + "/reads.list", d + "/outs.list"},
             {"\t\tRef File: " + REF, "\t\tRef File: " + d + "/none.fa", "The reference file does not exist! "},
             d + "/none.fa"),

      // Read files.
      failed("missing read file", {P, REF, d + "/none.fq", O}, {kProblem + d + "/none.fq"}, d + "/none.fq"),
      failed("empty read file", {P, REF, d + "/empty", O}, {"Read File: " + d + "/empty", "unknown format!"},
             d + "/empty"),
      failed("directory as read file", {P, REF, d + "/dir", O}, {kProblem + d + "/dir"}, d + "/dir"),
      unreadable("unreadable read file", {P, REF, d + "/reads000.fq", O}, {kProblem + d + "/reads000.fq"},
                 d + "/reads000.fq", {kAligned2}, kBoth),
      failed("binary read file", {P, REF, d + "/binary", O}, {"Read File: " + d + "/binary", "unknown format!"},
             d + "/binary"),
      accepted("gzip read file", {P, REF, d + "/reads.fq.gz", O}, {kAligned2}, kBoth),
      failed("NUL byte inside a sequence line", {P, REF, d + "/readsnul.fq", O},
             {"Read File: " + d + "/readsnul.fq", nul_message(d + "/readsnul.fq", nul_reads())}, d + "/readsnul.fq"),
      accepted("read with a 1 MB name line", {P, REF, d + "/readsbig.fq", O}, {kAligned2},
               {kBigName + " forward 100 chrA", kBoth[1]}),
      accepted("FASTQ with CRLF line ends", {P, REF, d + "/readscrlf.fq", O}, {kAligned2}, kBoth),
      accepted("FASTA reads with CRLF line ends", {P, REF, d + "/readscrlf.fa", O}, {kAligned2}, kBoth),
      failed("FASTQ of headers only", {P, REF, d + "/headers.fq", O},
             {"Read File: " + d + "/headers.fq", "Input file " + d + "/headers.fq: record r1" + kNoQuality},
             d + "/headers.fq"),
      failed("FASTA of headers only", {P, REF, d + "/headers.fa", O},
             {"Read File: " + d + "/headers.fa", "no sequences read in!"}, d + "/headers.fa"),
      failed("only reads too short for a key", {P, REF, d + "/short.fq", O},
             {"Read File: " + d + "/short.fq", "\tNumber of Reads: total:2 remain: 0 deleted: 2",
              "no sequences read in!"},
             d + "/short.fq"),
      // A FASTQ file that ends inside a record was cut short: an error, never a normal end.
      failed("FASTQ cut inside the last sequence", {P, REF, d + "/cutseq.fq", O},
             {"Input file " + d + "/cutseq.fq: the file ends inside record r2" + kNoQuality}, d + "/cutseq.fq"),
      failed("FASTQ cut inside the last header", {P, REF, d + "/cuthead.fq", O},
             {"Input file " + d + "/cuthead.fq: the file ends inside record r2" + kNoQuality}, d + "/cuthead.fq"),
      failed("FASTQ cut inside the last quality line", {P, REF, d + "/cutqual.fq", O},
             {"Input file " + d + "/cutqual.fq: the file ends inside record r2: its quality holds 31 characters for "
              "50 sequence characters"},
             d + "/cutqual.fq"),
      failed("FASTQ missing the last quality line", {P, REF, d + "/noqual.fq", O},
             {"Input file " + d + "/noqual.fq: the file ends inside record r2: its quality holds 0 characters for "
              "50 sequence characters"},
             d + "/noqual.fq"),

      // Mate files (-p).
      failed("missing mate file", {P, "-p", REF, d + "/pairs.fq", d + "/none.fq", O}, {kProblem + d + "/none.fq"},
             d + "/none.fq"),
      failed("empty mate file", {P, "-p", REF, d + "/pairs.fq", d + "/empty", O},
             {"Pair File: " + d + "/empty", "unknown format!"}, d + "/empty"),
      failed("directory as mate file", {P, "-p", REF, d + "/pairs.fq", d + "/dir", O}, {kProblem + d + "/dir"},
             d + "/dir"),
      unreadable("unreadable mate file", {P, "-p", REF, d + "/pairs.fq", d + "/mates000.fq", O},
                 {kProblem + d + "/mates000.fq"}, d + "/mates000.fq", {"\tpaired aligned: 3 out of: 3"}, kPairs),
      accepted("gzip mate file", {P, "-p", REF, d + "/pairs.fq", d + "/mates.fq.gz", O},
               {"\taligned: 3 out of: 3", "\tpaired aligned: 3 out of: 3"}, kPairs),
      accepted("mate file matching the read file", {P, "-p", REF, d + "/pairs.fq", d + "/mates.fq", O},
               {"\taligned: 3 out of: 3", "\tpaired aligned: 3 out of: 3"}, kPairs),
      // The read without a mate keeps its hit and prints no mate block.
      accepted("mate file shorter than the read file", {P, "-p", REF, d + "/pairs.fq", d + "/mates_short.fq", O},
               {"\taligned: 3 out of: 3", "\tpaired aligned: 2 out of: 3"}, pairs_without_last_mate()),
      // A mate of no read would be in no output: refused, naming it.
      failed("mate file longer than the read file", {P, "-p", REF, d + "/pairs.fq", d + "/mates_long.fq", O},
             {"Input file " + d + "/mates_long.fq: mate record p3/2 is the mate of no read: the mate file holds more "
              "records than the read file has reads (the record would be left out of the output)"},
             d + "/mates_long.fq"),
      failed("mates in reverse order", {P, "-p", REF, d + "/pairs.fq", d + "/mates_reversed.fq", O},
             {"Input file " + d + "/mates_reversed.fq: mate record p2/2 is not the mate of read p0/1, the next read "
              "without one: mates must come in the order of their reads (the record would be left out of the output)"},
             d + "/mates_reversed.fq"),
      failed("mate names that match no read", {P, "-p", REF, d + "/pairs.fq", d + "/mates_foreign.fq", O},
             {"Input file " + d + "/mates_foreign.fq: mate record q0/2 is the mate of no read: the mate file holds "
              "more records than the read file has reads (the record would be left out of the output)"},
             d + "/mates_foreign.fq"),
      failed("mate file cut inside the last sequence", {P, "-p", REF, d + "/pairs.fq", d + "/mates_cut.fq", O},
             {"Input file " + d + "/mates_cut.fq: the file ends inside record p2/2" + kNoQuality}, d + "/mates_cut.fq"),
      accepted("mate file with CRLF line ends", {P, "-p", REF, d + "/pairs.fq", d + "/mates_crlf.fq", O},
               {"\tpaired aligned: 3 out of: 3"}, kPairs),
      failed("mate file of headers only", {P, "-p", REF, d + "/pairs.fq", d + "/mates_headers.fq", O},
             {"Input file " + d + "/mates_headers.fq: record p0/2" + kNoQuality}, d + "/mates_headers.fq"),

      // Reference files.
      failed("missing reference", {P, d + "/none.fa", READS, O},
             {"\t\tRef File: " + d + "/none.fa", "The reference file does not exist! "}, d + "/none.fa"),
      failed("directory as reference", {P, d + "/dir", READS, O},
             {"\t\tRef File: " + d + "/dir", "The reference file does not exist! "}, d + "/dir"),
      unreadable("unreadable reference", {P, d + "/ref000.fa", READS, O},
                 {"\t\tRef File: " + d + "/ref000.fa", "The reference file does not exist! "}, d + "/ref000.fa",
                 {kAligned2}, kBoth),
      accepted("gzip reference", {P, d + "/ref.fa.gz", READS, O}, {kAligned2}, kBoth),
      // An empty reference, or one without scaffolds, is the end of that file: nothing maps there.
      accepted("empty reference", {P, d + "/empty", READS, O}, {"\taligned: 0 out of: 2"}, {}),
      accepted("reference of headers only", {P, d + "/headers.fa", READS, O}, {"\taligned: 0 out of: 2"}, {}),
      failed("binary reference", {P, d + "/binary", READS, O},
             {"\t\tRef File: " + d + "/binary", nul_message(d + "/binary", binary_file())}, d + "/binary"),
      failed("NUL byte inside a reference line", {P, d + "/refnul.fa", READS, O},
             {"\t\tRef File: " + d + "/refnul.fa", nul_message(d + "/refnul.fa", nul_reference())}, d + "/refnul.fa"),
      accepted("reference with a 1 MB name line", {P, d + "/refbig.fa", READS, O}, {kAligned2},
               {"r1 forward 100 " + kBigName, kBoth[1]}),
      accepted("reference with CRLF line ends", {P, d + "/refcrlf.fa", READS, O}, {kAligned2}, kBoth),
      accepted("reference cut inside a sequence", {P, d + "/refcut.fa", READS, O}, {"\taligned: 1 out of: 2"},
               {kBoth[0]}),
      accepted("reference cut inside the last header", {P, d + "/refcuthead.fa", READS, O},
               {"\taligned: 1 out of: 2"}, {kBoth[0]}),

      // Output files: every write, flush and close is checked.
      // Through a link in the scratch folder, so that the side files are made there.
      failed("output to a full device", {P, REF, READS, d + "/full.out"},
             {"\tprinting to file", kProblem + d + "/full.out"}, d + "/full.out"),
      failed("output in a missing folder", {P, REF, READS, d + "/nofolder/out.txt"},
             {kProblem + d + "/nofolder/out.txt"}, d + "/nofolder/out.txt"),
      failed("directory as output", {P, REF, READS, d + "/dir"}, {kProblem + d + "/dir"}, d + "/dir"),
      unreadable("unwritable output file", {P, REF, READS, d + "/out000.txt"}, {kProblem + d + "/out000.txt"},
                 d + "/out000.txt", {kAligned2}, {}),
      // The side file of the unmapped read cannot be written: the main file is not put in place.
      failed("not-mapped side file on a full device", {P, REF, d + "/unmapped.fq", d + "/side.out"},
             {"\tprinting to file", kProblem + d + "/side.out_notmapped.fa"}, d + "/side.out_notmapped.fa"),
      failed("mate side file on a full device", {d + "/p99.par", "-p", REF, d + "/pair1.fq", d + "/poormate.fq", d + "/pside.out"},
             {"\tprinting to file", kProblem + d + "/pside.out_notmapped_pair.fa"}, d + "/pside.out_notmapped_pair.fa"),
      // An output that is also an input would be truncated at the first batch while still being read.
      failed("output file is the read file", {P, REF, d + "/same.fq", d + "/same.fq"},
             {"Refused output file: " + d + "/same.fq is also an input file"}, d + "/same.fq"),
      failed("output file is the reference", {P, d + "/sameref.fa", READS, d + "/sameref.fa"},
             {"Refused output file: " + d + "/sameref.fa is also an input file"}, d + "/sameref.fa"),
      failed("not-mapped side file is the mate file", {P, "-p", REF, d + "/pairs.fq", O + "_notmapped_pair.fa", O},
             {"Refused output file: " + O + "_notmapped_pair.fa is also an input file"}, O + "_notmapped_pair.fa"),
      Row{"SAM to a full standard output", {"--sam", P, REF, READS, "-"}, 2, {"\tprinting to file", kProblem + "-"},
          "-", {}, "/dev/full"},
      // /dev/stdout is standard output: progress goes to standard error, as with "-".
      Row{"SAM to /dev/stdout", {"--sam", P, REF, READS, "/dev/stdout"}, 0, {kAligned2}, "", {}, d + "/stdout.sam",
          true},

      // Outputs that collide are refused before any mapping.
      failed("same output twice in the output list", {P, "-f", d + "/refs.list", d + "/reads2x.list", d + "/outs2x.list"},
             {"Refused output file: " + O + " is named twice"}, O),
      failed("output is the side file of another output",
             {P, "-f", d + "/refs.list", d + "/reads2x.list", d + "/outsside.list"},
             {"Refused output file: " + O + "_notmapped.fa is the same file as the not-mapped side file of " + O},
             O + "_notmapped.fa"),
      failed("two spellings of one output", {P, "-f", d + "/refs.list", d + "/reads2x.list", d + "/outsspell.list"},
             {"Refused output file: " + d + "/dir/../out.txt is the same file as output file " + O},
             d + "/dir/../out.txt"),
      failed("two spellings of one new output", {P, "-f", d + "/refs.list", d + "/reads2x.list", d + "/outsnew.list"},
             {"Refused output file: " + d + "/dir/../new.txt is the same file as output file " + d + "/new.txt"},
             d + "/dir/../new.txt"),
      failed("output list names the read list", {P, "-f", d + "/refs.list", d + "/reads.list", d + "/outslist.list"},
             {"Refused output file: " + d + "/reads.list is also an input file"}, d + "/reads.list"),
      failed("output list names itself", {P, "-f", d + "/refs.list", d + "/reads.list", d + "/outsself.list"},
             {"Refused output file: " + d + "/outsself.list is also an input file"}, d + "/outsself.list"),
      failed("empty line in a list file", {P, "-f", d + "/refsgap.list", d + "/reads.list", d + "/outs.list"},
             {"empty line 2 in list file " + d + "/refsgap.list"}, d + "/refsgap.list"),
      // Memory: estimated before it is asked for.
      accepted("best_hits 10000 with a batch too large for memory", {d + "/pbig.par", REF, READS, O},
               {"reads_per_batch lowered to " + kMore, kAligned2}, kBoth),
      // max_equal_hits counts in the estimate: hits of 2,000,000,000 per read fit no machine.
      up_front(failed("max_equal_hits beyond any memory", {"--set", "max_equal_hits=2000000000", P, REF, READS, O},
                      {"Refused setting max_equal_hits: 2000000000 (the hits one read may keep need " + kMore}, "")),
      // Corridor 1000: a traceback launch of 1 TB, more than any machine gives.
      failed("read of 1,000,000 characters", {d + "/pwide.par", REF, d + "/long.fq", O},
             {"\tLenght: 1000000", "Refused setting corridor: 1000 (reads of 1000000 characters need " + kMore},
             d + "/long.fq"),
      // The statistics (--stats) and settings (--write-parameters) files are outputs too: checked
      // with the outputs before any mapping, never an input or another file of the run; a stream
      // is written to, a file put in place when the run has completed.
      up_front(failed("--stats onto the read file", {"--stats", READS, P, REF, READS, O},
                      {"Refused statistics file: " + READS + " is also an input file"}, READS)),
      up_front(failed("--stats onto the parameter file", {"--stats", P, P, REF, READS, O},
                      {"Refused statistics file: " + P + " is also an input file"}, P)),
      up_front(failed("--stats onto the reference", {"--stats", REF, P, REF, READS, O},
                      {"Refused statistics file: " + REF + " is also an input file"}, REF)),
      up_front(failed("--stats onto the output", {"--stats", O, P, REF, READS, O},
                      {"Refused statistics file: " + O + " is the same file as output file " + O}, O)),
      up_front(failed("--stats onto the output's side file", {"--stats", O + "_notmapped.fa", P, REF, READS, O},
                      {"Refused statistics file: " + O + "_notmapped.fa is the same file as the not-mapped side "
                       "file of " + O},
                      O + "_notmapped.fa")),
      up_front(failed("--stats onto the output's lock file", {"--stats", O + ".lock", P, REF, READS, O},
                      {"Refused statistics file: " + O + ".lock is the same file as the lock file of " + O},
                      O + ".lock")),
      up_front(failed("--stats in a missing folder", {"--stats", d + "/nofolder/s.json", P, REF, READS, O},
                      {kProblem + d + "/nofolder/s.json"}, d + "/nofolder/s.json")),
      with_after(accepted("--stats to a file", {"--stats", d + "/s.json", P, REF, READS, O}, {kAligned2}, kBoth),
                 {{"s.json", kJson}}),
      with_files(accepted("--stats replaces an earlier file", {"--stats", d + "/s.json", P, REF, READS, O},
                          {kAligned2}, kBoth),
                 {{"s.json", "earlier figures\n"}}, {{"s.json", kJson}}),
      with_after(accepted("--stats through a link to /dev/null", {"--stats", d + "/null.link", P, REF, READS, O},
                          {kAligned2}, kBoth),
                 {{"null.link", kLinkToNull}}),
      with_after(Row{"--stats - beside SAM in a file", {"--sam", "--stats", "-", P, REF, READS, d + "/o.sam"}, 0,
                     {kAligned2}, "", {}, d + "/stats.out"},
                 {{"stats.out", kJson}}),
      up_front(Row{"--stats - beside SAM on standard output", {"--sam", "--stats", "-", P, REF, READS, "-"}, 2,
                   {"Refused statistics file: - is standard output, which another output of the run writes"}, "-",
                   {}, "/dev/null"}),
      up_front(failed("--write-parameters onto the read file", {"--write-parameters", READS, P, REF, READS, O},
                      {"Refused settings file: " + READS + " is also an input file"}, READS)),
      up_front(failed("--write-parameters onto the output", {"--write-parameters", O, P, REF, READS, O},
                      {"Refused settings file: " + O + " is the same file as output file " + O}, O)),
      up_front(failed("--write-parameters and --stats on one file",
                      {"--stats", d + "/s.json", "--write-parameters", d + "/s.json", P, REF, READS, O},
                      {"Refused settings file: " + d + "/s.json is the same file as the statistics file " + d +
                       "/s.json"},
                      d + "/s.json")),
      with_after(accepted("--write-parameters to a file", {"--write-parameters", d + "/w.par", P, REF, READS, O},
                          {"Settings written to " + d + "/w.par", kAligned2}, kBoth),
                 {{"w.par", "key_length: " + kMore}}),

      // Lock files: an output never takes the name of another output's lock, nor of another run's.
      up_front(failed("outputs x and x.lock in one list", {P, "-f", d + "/refs.list", d + "/reads2x.list",
                                                           d + "/outslock.list"},
                      {"Refused output file: " + O + ".lock is the same file as the lock file of " + O}, O + ".lock")),
      up_front(failed("outputs x.lock and x in one list", {P, "-f", d + "/refs.list", d + "/reads2x.list",
                                                           d + "/outslock2.list"},
                      {"Refused output file: " + O + ".lock is the same file as the lock file of " + O}, O + ".lock")),
      with_files(up_front(failed("output is the lock file of another run", {P, REF, READS, d + "/held.lock"},
                                 {"Refused output file: " + d + "/held.lock is the lock file of another run (process " +
                                  kMore},
                                 d + "/held.lock")),
                 {{"held.lock", "Tarnwick2 output lock\npid " + std::to_string(::getpid()) + "\n"}}),
      with_files(up_front(failed("output being written by another run", {P, REF, READS, O},
                                 {"Refused output file: " + O + " is being written by another run (lock file " + O +
                                  ".lock)"},
                                 O)),
                 {{"out.txt.lock", "Tarnwick2 output lock\npid " + std::to_string(::getpid()) + "\n"}}),
      with_files(up_front(failed("lock name taken by a file that is not a lock", {P, REF, READS, O},
                                 {"Refused output file: " + O + ": its lock file " + O +
                                  ".lock is taken by a file that is not a lock of this program; move it away"},
                                 O)),
                 {{"out.txt.lock", "my notes\n"}}),
      // A killed run left its lock and its temporary file: the next run on the output removes both.
      with_files(accepted("lock and temporary file of a dead run", {P, REF, READS, O}, {kAligned2}, kBoth),
                 {{"out.txt.lock", "Tarnwick2 output lock\npid 2147483000\nstarted 1\nboot x\n"},
                  {".out.txt.partial-AbC123", "half an output\n"},
                  {".out.txt.partial-AbC12", "not a temporary file of out.txt\n"}},
                 {{"out.txt.lock", kAbsent}, {".out.txt.partial-AbC123", kAbsent}}),

      // Limits of the process.
      with_limits(failed("output beyond the file size limit", {P, REF, d + "/reads40.fq", O},
                         {"\tprinting to file", kProblem + O, O + ": File too large"}, O),
                  "ulimit -f 4"),
      with_limits(accepted("600 outputs under a limit of 1,024 open files",
                           {P, "-f", d + "/refs.list", d + "/reads600.list", d + "/outs600.list"}, {kAligned2}, kBoth),
                  "ulimit -n 1024"),

      failed("list line beginning with a blank", {P, "-f", d + "/refsblank.list", d + "/reads.list", d + "/outs.list"},
             {"line 1 in list file " + d + "/refsblank.list" + " begins with a blank: a file name ends at the first blank"},
             d + "/refsblank.list"),
  };
  return table;
}

class BadInput : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { write_inputs(); }

  std::string expand(std::string s) const {
    for (std::size_t at; (at = s.find("{d}")) != std::string::npos;) s.replace(at, 3, dir.path());
    for (std::size_t at; (at = s.find("{o}")) != std::string::npos;) s.replace(at, 3, dir.file("out.txt"));
    return s;
  }
  std::string write(const std::string& name, const std::string& text) const { return dir.write(name, text); }
  void write_unreadable(const std::string& name, const std::string& text) const {
    fs::permissions(write(name, text), fs::perms::none);
  }

  void write_inputs() {
    const std::string a = random_sequence(600, 1), b = random_sequence(400, 2);
    const std::string r1 = a.substr(100, 50), r2 = b.substr(200, 50);
    ParameterFile p;
    p[1] = "8";     // key_length
    p[7] = "10";    // corridor
    p[8] = "1";     // best_hits
    p[9] = "60";    // min_score
    p[12] = "2";    // key_step
    p[17] = "0.9";  // min_identity
    const std::string params = p.text();
    write("p.par", params);
    write_unreadable("p000.par", params);
    write("pcrlf.par", crlf(params));
    std::string with_nul = params;
    with_nul.insert(with_nul.find("\n8\n") + 2, std::string("\0junk", 5));
    write("pnul.par", with_nul);
    write("pcut.par", params.substr(0, params.find("setting 13\n") + 4));
    write("pnonl.par", params.substr(0, params.size() - 1));
    ParameterFile big = p;
    big[8] = "10000";        // best_hits
    big[11] = "2000000000";  // reads_per_batch: the hit slots of such a batch fit no machine
    write("pbig.par", big.text());
    ParameterFile wide = p;
    wide[7] = "1000";  // corridor
    write("pwide.par", wide.text());
    ParameterFile strict = p;
    strict[17] = "0.99";  // a mate with one mismatch fails min_identity
    write("p99.par", strict.text());

    const std::string ref = reference_of(a, b);
    write("ref.fa", ref);
    write_unreadable("ref000.fa", ref);
    write("ref.fa.gz", gzip_of(ref));
    write("refnul.fa", nul_reference());
    write("refbig.fa", fasta({{kBigName, a}, {"chrB", b}}));
    write("refcrlf.fa", crlf(ref));
    const std::string only_a = fasta({{"chrA", a}});
    write("refcut.fa", only_a.substr(0, only_a.find(a.substr(330, 20))));  // ends in the middle of a line
    write("refcuthead.fa", fasta({{"chrA", a}}) + ">chrB descr");
    write("headers.fa", ">chrA\n>chrB\n");
    write("empty", "");
    write("binary", binary_file());
    fs::create_directory(dir.file("dir"));

    const std::string reads = fastq({{"r1", r1}, {"r2", r2}});
    write("reads.fq", reads);
    write_unreadable("reads000.fq", reads);
    write("reads.fq.gz", gzip_of(reads));
    write("readsnul.fq", nul_reads());
    write("readsbig.fq", fastq({{kBigName, r1}, {"r2", r2}}));
    write("readscrlf.fq", crlf(reads));
    write("readscrlf.fa", crlf(">r1\n" + r1 + "\n>r2\n" + r2.substr(0, 25) + "\n" + r2.substr(25) + "\n"));
    write("headers.fq", "@r1\n@r2\n@r3\n");
    write("short.fq", fastq({{"s1", r1.substr(0, 8)}, {"s2", r2.substr(0, 8)}}));
    const std::string first = fastq({{"r1", r1}});
    write("cutseq.fq", first + "@r2\n" + r2.substr(0, 40));
    write("cuthead.fq", first + "@r2");
    write("cutqual.fq", reads.substr(0, reads.size() - 20));
    write("noqual.fq", first + "@r2\n" + r2 + "\n+\n");
    write("long.fq", fastq({{"long", random_sequence(1000000, 5)}}));
    write("same.fq", reads);
    write("sameref.fa", ref);
    write("unmapped.fq", fastq({{"r1", r1}, {"foreign", random_sequence(50, 77)}}));
    std::vector<std::pair<std::string, std::string>> forty;
    for (int i = 0; i < 40; ++i) forty.push_back({"f" + std::to_string(i), a.substr(static_cast<std::size_t>(10 * i), 50)});
    write("reads40.fq", fastq(forty));

    std::vector<std::pair<std::string, std::string>> pairs, mates;
    for (int i = 0; i < 3; ++i) {
      const std::string n = "p" + std::to_string(i);
      pairs.push_back({n + "/1", a.substr(40 + 100 * i, 50)});
      mates.push_back({n + "/2", revcomp(a.substr(200 + 100 * i, 50))});
    }
    write("pairs.fq", fastq(pairs));
    write("mates.fq", fastq(mates));
    write_unreadable("mates000.fq", fastq(mates));
    write("mates.fq.gz", gzip_of(fastq(mates)));
    write("mates_short.fq", fastq({mates[0], mates[1]}));
    write("mates_long.fq", fastq(mates) + fastq({{"p3/2", revcomp(a.substr(20, 50))}}));
    write("mates_reversed.fq", fastq({mates[2], mates[1], mates[0]}));
    std::vector<std::pair<std::string, std::string>> foreign = mates;
    for (auto& [name, sequence] : foreign) name[0] = 'q';
    write("mates_foreign.fq", fastq(foreign));
    const std::string two = fastq({mates[0], mates[1]});
    write("mates_cut.fq", two + "@p2/2\n" + mates[2].second.substr(0, 40));
    write("mates_crlf.fq", crlf(fastq(mates)));
    write("mates_headers.fq", "@p0/2\n@p1/2\n@p2/2\n");
    write("out.txt_notmapped_pair.fa", fastq(mates));
    write("pair1.fq", fastq({pairs[0]}));
    std::string poor = mates[0].second;
    poor[20] = poor[20] == 'A' ? 'C' : 'A';
    write("poormate.fq", fastq({{"p0/2", poor}}));

    const std::string R = dir.file("ref.fa"), Q = dir.file("reads.fq"), OUT = dir.file("out.txt");
    write("empty.list", "");
    write("refs.list", R + "\n");
    write_unreadable("refs000.list", R + "\n");
    write("reads.list", Q + "\n");
    write("outs.list", OUT + "\n");
    write("refscrlf.list", R + "\r\n");
    write("readscrlf.list", Q + "\r\n");
    write("refsbig.list", R + std::string(std::size_t{1} << 20, 'y') + "\n");
    write("refsnul.list", R + std::string("\0junk\n", 6));
    write("refs2.list", R + "\n" + dir.file("none.fa") + "\n");
    write("reads2.list", Q + "\n" + dir.file("none.fq") + "\n");
    write("outs2.list", dir.file("out1.txt") + "\n" + OUT + "\n");
    write("reads2x.list", Q + "\n" + Q + "\n");
    write("outs2x.list", OUT + "\n" + OUT + "\n");
    write("outsside.list", OUT + "\n" + OUT + "_notmapped.fa\n");
    write("outsspell.list", OUT + "\n" + dir.file("dir/../out.txt") + "\n");
    write("outsnew.list", dir.file("new.txt") + "\n" + dir.file("dir/../new.txt") + "\n");
    write("outslist.list", dir.file("reads.list") + "\n");
    write("outsself.list", dir.file("outsself.list") + "\n");
    write("outslock.list", OUT + "\n" + OUT + ".lock\n");
    write("outslock2.list", OUT + ".lock\n" + OUT + "\n");
    std::string reads600, outs600 = OUT + "\n";
    for (int i = 0; i < 600; ++i) reads600.append(Q).append("\n");
    for (int i = 1; i < 600; ++i) outs600.append(dir.file(std::string("o").append(std::to_string(i)).append(".txt"))).append("\n");
    write("reads600.list", reads600);
    write("outs600.list", outs600);
    fs::create_symlink("/dev/null", dir.file("null.link"));
    write("refsgap.list", R + "\n\n" + R + "\n");
    write("refsblank.list", " " + R + "\n");
    write("out.txt", kPrevious);

    write_unreadable("out000.txt", "");
    fs::create_symlink("/dev/full", dir.file("full.out"));
    fs::create_symlink("/dev/full", dir.file("side.out_notmapped.fa"));
    fs::create_symlink("/dev/full", dir.file("pside.out_notmapped_pair.fa"));
  }

  ScratchDir dir;
};

TEST_P(BadInput, Row) {
  const Row& row = rows()[GetParam()];
  SCOPED_TRACE(row.name);
  std::vector<std::string> args{"-t", "2"};
  for (const std::string& a : row.args) args.push_back(expand(a));
  const std::string file = expand(row.file);
  const std::string output = dir.file("out.txt");

  for (const auto& [name, text] : row.files) write(name, text);
  const std::set<std::string> locks_before = lock_files();
  const std::set<std::string> files_before = names_in(dir.path());
  const std::map<std::string, std::string> contents_before = contents_in(dir.path());
  test::RunResult r;
  if (row.stdout_to.empty() && row.limits.empty()) {
    r = test::run_binary(TW_BINARY, args);
  } else {
    const std::string limits = row.limits.empty() ? "" : row.limits + "; ";
    const std::string to = row.stdout_to.empty() ? "" : " >" + expand(row.stdout_to);
    std::vector<std::string> shell{"-c", limits + "exec \"$0\" \"$@\"" + to, TW_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    r = test::run_binary("/bin/sh", shell);
  }
  // A run never ends by a signal (the shell reports one as 128 + its number).
  EXPECT_LT(r.status, 128) << "ended by signal " << r.status - 128;
  EXPECT_EQ(lock_files(), locks_before) << "a lock file was left or taken";
  const std::string& progress = row.stdout_to.empty() ? r.out : r.err;
  // The end-of-run summary (standard error, where the progress lines also go here) is left out.
  std::vector<std::string> lines = lines_of(progress);
  const auto summary = std::find(lines.begin(), lines.end(), "Summary:");
  if (summary != lines.end()) {
    const auto end = std::find_if(summary, lines.end(), [](const std::string& l) { return l.rfind("  peak memory", 0) == 0; });
    ASSERT_NE(end, lines.end()) << progress;
    lines.erase(summary, end + 1);
  }

  ASSERT_EQ(r.status, row.status) << progress << r.err;
  // The expected lines, in order.
  std::size_t at = 0;
  for (const std::string& want : row.lines) {
    const std::string line = expand(want);
    const auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), [&](const std::string& l) {
      // A line ending in kMore stands for every line it begins (the rest depends on the machine).
      return line.ends_with(kMore) ? l.rfind(line.substr(0, line.size() - kMore.size()), 0) == 0 : l == line;
    });
    ASSERT_NE(it, lines.end()) << "no line '" << line << "' (in order) in\n" << progress.substr(0, 4000);
    at = static_cast<std::size_t>(it - lines.begin()) + 1;
  }
  const auto shutdowns = std::count(lines.begin(), lines.end(), kShutDown);
  EXPECT_LE(shutdowns, 1);
  if (row.status == 0) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kShutDown);
    EXPECT_EQ(lines[lines.size() - 2], "closing the program");
  } else {
    EXPECT_GE(row.status, 1);
    EXPECT_LE(row.status, 127);
    // Nothing after the error line but the shutdown line: no "aligned:" summary, no closing lines.
    // A file problem's line is followed by its reason, "PATH: REASON".
    const std::size_t error = at - 1;
    if (lines[error].rfind(kProblem, 0) == 0) {
      const std::string path = lines[error].substr(kProblem.size());
      ASSERT_LT(error + 1, lines.size());
      EXPECT_EQ(lines[error + 1].rfind(path + ": ", 0), 0u) << "no reason line after '" << lines[error] << "'";
      EXPECT_GT(lines[error + 1].size(), path.size() + 2);
    }
    // "invalid input!" is followed by what was understood and what to write instead.
    if (lines[error] == "invalid input!") {
      ASSERT_LT(error + 1, lines.size());
      EXPECT_NE(lines[error + 1].find(" files given"), std::string::npos) << "no hint after 'invalid input!'";
    }
    const std::size_t reason = lines[error].rfind(kProblem, 0) == 0 || lines[error] == "invalid input!" ? 1 : 0;
    EXPECT_LE(lines.size() - error - reason, 2u) << progress.substr(0, 4000);
    if (lines.size() - error - reason == 2) {
      EXPECT_EQ(lines.back(), kShutDown);
    }
    // The error line names the file, or the reader's progress line before it does.
    if (!file.empty()) {
      bool named = lines[error].find(file) != std::string::npos;
      for (std::size_t k = error; !named && k-- > 0;) {
        const std::string& l = lines[k];
        if (l.rfind("Read File: ", 0) == 0 || l.rfind("Pair File: ", 0) == 0 || l.rfind("\t\tRef File: ", 0) == 0) {
          named = l.substr(l.find(": ") + 2) == file;
          break;
        }
      }
      EXPECT_TRUE(named) << "no line names " << file << " at the error '" << lines[error] << "'";
    }
  }
  if (row.before_mapping) {
    for (const std::string& l : lines) EXPECT_NE(l.rfind("Read File: ", 0), 0u) << "mapped before it stopped";
  }
  // Files the row names, then every other file that was there: untouched.
  std::set<std::string> named;
  for (const auto& [name, want] : row.after) {
    named.insert(name);
    const std::string path = dir.file(name);
    std::error_code ec;
    if (want == kAbsent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << name << " is still there";
    } else if (want == kLinkToNull) {
      EXPECT_TRUE(fs::is_symlink(path)) << name;
      EXPECT_EQ(fs::read_symlink(path, ec), fs::path("/dev/null")) << name;
      EXPECT_TRUE(fs::is_character_file("/dev/null"));
    } else {
      const std::string text = test::slurp(path);
      if (want == kJson) {
        EXPECT_EQ(text.rfind("{\n  \"program\": \"Tarnwick2\",\n  \"reads\": 2,\n", 0), 0u) << name << ": " << text;
        EXPECT_TRUE(text.ends_with("}\n")) << name << ": " << text;
      } else if (want.ends_with(kMore)) {
        EXPECT_EQ(text.rfind(want.substr(0, want.size() - kMore.size()), 0), 0u) << name << ": " << text;
      } else {
        EXPECT_EQ(text, want) << name;
      }
    }
  }
  const std::map<std::string, std::string> contents_after = contents_in(dir.path());
  for (const auto& [name, text] : contents_before) {
    if (named.count(name) != 0 || (row.status == 0 && name.rfind("out", 0) == 0)) continue;
    const auto it = contents_after.find(name);
    ASSERT_NE(it, contents_after.end()) << name << " was removed";
    EXPECT_TRUE(it->second == text) << name << " was changed";
  }
  // The main output holds exactly the expected hits; a failed run leaves the previous one untouched.
  const std::string out = test::slurp(output);
  EXPECT_EQ(hits_of(out), row.hits);
  const std::set<std::string> files_after = names_in(dir.path());
  if (row.status != 0) {
    EXPECT_EQ(out, kPrevious);
    EXPECT_EQ(files_after, files_before) << "a failed run left a file behind";
  } else {
    for (const std::string& name : files_after) {
      if (files_before.count(name) != 0) continue;
      EXPECT_NE(name[0], '.') << "temporary file left: " << name;
      EXPECT_FALSE(name.ends_with(".lock")) << "lock file left: " << name;
    }
  }
  if (row.stdout_is_sam) {
    EXPECT_TRUE(is_sam(test::slurp(expand(row.stdout_to)))) << test::slurp(expand(row.stdout_to)).substr(0, 2000);
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::Range<std::size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : rows()[info.param].name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return std::to_string(info.param) + "_" + name;
                         });

// ---- Runs on one output: interrupted, concurrent, into a FIFO ----------------------------------

// A run of the binary with its standard output on a pipe read line by line (standard error is
// dropped).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);  // a small pipe: a run whose output is not read soon waits
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 2);
      ::close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(TW_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TW_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads standard output until a line equal to `line`; false when the output ends first.
  bool wait_for_line(const std::string& line) {
    for (;;) {
      const std::size_t end = text_.find('\n', scanned_);
      if (end != std::string::npos) {
        const bool found = text_.compare(scanned_, end - scanned_, line) == 0;
        scanned_ = end + 1;
        if (found) return true;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Stops the run after `seconds` unless it has ended by then: a run that never ends is a hang.
  std::thread watchdog(int seconds) const {
    return std::thread([this, seconds] {
      for (int k = 0; k < seconds * 10 && !ended_.load(); ++k) ::usleep(100000);
      if (!ended_.load()) ::kill(pid_, SIGKILL);
    });
  }
  // Reads the rest of standard output and returns the exit status (128 + signal when killed).
  int wait() {
    while (wait_for_line("\x01")) {
    }
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    ended_.store(true);
    return status_;
  }
  const std::string& out() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::atomic<bool> ended_{false};
  std::string text_;
  std::size_t scanned_ = 0;
};

class OutputRuns : public testing::Test {
 protected:
  void SetUp() override {
    const std::string a = random_sequence(600, 1);
    ParameterFile p;
    p[1] = "8";    // key_length
    p[7] = "10";   // corridor
    p[8] = "1";    // best_hits
    p[9] = "60";   // min_score
    p[11] = "1";   // reads_per_batch: one batch per read, so that a run takes many batches
    p[12] = "2";   // key_step
    parameters = dir.write("p.par", p.text());
    reference = dir.write("ref.fa", fasta({{"chrA", a}}));
    std::vector<std::pair<std::string, std::string>> reads;
    for (int i = 0; i < kReads; ++i) reads.push_back({'r' + std::to_string(i), a.substr(50 + i % 400, 50)});
    many_reads = dir.write("many.fq", fastq(reads));
    two_reads = dir.write("two.fq", fastq({reads[0], reads[1]}));
    output = dir.write("out.txt", kPrevious);
  }

  std::vector<std::string> args(const std::string& reads, const std::string& out, bool sam = false) const {
    std::vector<std::string> a{"-t", "1"};
    if (sam) a.push_back("--sam");
    for (const std::string& x : {parameters, reference, reads, out}) a.push_back(x);
    return a;
  }

  bool temporary_file_present() const {
    for (const std::string& name : names_in(dir.path()))
      if (name[0] == '.') return true;
    return false;
  }

  // Many batches: more progress than the pipe holds, so a run whose output is not read stays
  // blocked (and holding its output) until it is.
  static constexpr int kReads = 50;
  ScratchDir dir;
  std::string parameters, reference, many_reads, two_reads, output;
};

TEST_F(OutputRuns, InterruptedRunLeavesPreviousOutputAndNoTemporaryFile) {
  const std::set<std::string> before = names_in(dir.path());
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child run(args(many_reads, output));
    ASSERT_TRUE(run.wait_for_line("Part: 2")) << run.out();
    EXPECT_TRUE(temporary_file_present());  // the first batches are written, under another name
    run.signal(sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    EXPECT_EQ(test::slurp(output), kPrevious);
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

TEST_F(OutputRuns, SecondRunOnOneOutputIsRefused) {
  Child first(args(many_reads, output));
  ASSERT_TRUE(first.wait_for_line("Part: 2")) << first.out();
  // The same output, and an output that is the first run's side file.
  for (const std::string& taken : {output, output + "_notmapped.fa"}) {
    const test::RunResult second = test::run_binary(TW_BINARY, args(two_reads, taken, true));
    EXPECT_EQ(second.status, 2);
    const std::string line =
        "Refused output file: " + taken + " is being written by another run (lock file " + taken + ".lock)";
    EXPECT_NE((second.out + second.err).find(line + "\n"), std::string::npos) << second.out << second.err;
  }
  EXPECT_EQ(test::slurp(output), kPrevious);
  EXPECT_FALSE(fs::exists(output + "_notmapped.fa"));

  // The first run is complete: every read once.
  ASSERT_EQ(first.wait(), 0) << first.out().substr(first.out().size() - 2000);
  const std::vector<std::string> hits = hits_of(test::slurp(output));
  EXPECT_EQ(hits.size(), static_cast<std::size_t>(kReads));
  EXPECT_EQ(std::set<std::string>(hits.begin(), hits.end()).size(), hits.size());
  EXPECT_FALSE(temporary_file_present());
  EXPECT_FALSE(fs::exists(output + ".lock"));
}

// A read file rewritten in place (cp onto it) while the run reads it on: the run stops with a line
// naming it and leaves the previous output. The run cannot pass its first megabyte before the test
// reads its progress on (ten reads per batch: the pipe fills first).
TEST_F(OutputRuns, ReadFileRewrittenDuringTheRunStopsIt) {
  const std::string a = random_sequence(600, 1);
  std::vector<std::pair<std::string, std::string>> reads;
  for (int i = 0; i < 12000; ++i) reads.push_back({'r' + std::to_string(i), a.substr(50 + i % 400, 50)});
  const std::string text = fastq(reads);
  const std::string path = dir.write("big.fq", text);
  const std::set<std::string> before = names_in(dir.path());
  std::vector<std::string> with_batches = args(path, output);
  with_batches.insert(with_batches.begin(), {"--set", "reads_per_batch=10"});
  Child run(with_batches);
  std::thread watchdog = run.watchdog(300);
  ASSERT_TRUE(run.wait_for_line("Part: 2")) << run.out();
  std::string other = text;
  other.replace(other.find("@r1\n"), 4, "@x1\n");
  test::write_file(path, other + fastq({{"extra", a.substr(0, 50)}}));
  const int status = run.wait();
  watchdog.join();
  EXPECT_EQ(status, 2) << run.out().substr(run.out().size() > 2000 ? run.out().size() - 2000 : 0);
  EXPECT_NE(run.out().find("\nInput file " + path +
                           ": it was changed while the run read it (its size or modification time is not what it "
                           "was when the run opened it); the results would mix its old and new content\n"),
            std::string::npos)
      << run.out().substr(run.out().size() > 2000 ? run.out().size() - 2000 : 0);
  EXPECT_EQ(test::slurp(output), kPrevious);
  EXPECT_EQ(names_in(dir.path()), before);
}

// Many equally good places per read (a tandem repeat) with max_equal_hits 100000: the read batches
// are made small enough for every read's equal hits, and every read is written.
TEST_F(OutputRuns, EqualHitsOfARepeatFitTheMemory) {
  const std::string unit = random_sequence(60, 9);
  std::string repeat;
  for (int i = 0; i < 3000; ++i) repeat += unit;
  const std::string ref = dir.write("repeat.fa", fasta({{"rep", repeat}}));
  std::vector<std::pair<std::string, std::string>> reads;
  for (int i = 0; i < 200; ++i) reads.push_back({std::string("q").append(std::to_string(i)), repeat.substr(static_cast<std::size_t>(i % 60), 50)});
  const std::string path = dir.write("repeat.fq", fastq(reads));
  const test::RunResult r = test::run_binary(
      TW_BINARY, {"-t", "2", "--set", "max_equal_hits=100000", "--set", "reads_per_batch=100000", parameters, ref,
                  path, output});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000) << r.err;
  EXPECT_NE(r.out.find("\nreads_per_batch lowered to "), std::string::npos) << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find("max_equal_hits 100000; one mapped, one read ahead, one being freed) need "), std::string::npos);
  std::set<std::string> names;
  for (const std::string& hit : hits_of(test::slurp(output))) names.insert(hit.substr(0, hit.find(' ')));
  EXPECT_EQ(names.size(), reads.size());
}

TEST_F(OutputRuns, SamIntoFifoIsWrittenWholeWithoutHanging) {
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  Child run(args(two_reads, fifo, true));
  std::thread watchdog = run.watchdog(120);
  const int status = run.wait();
  watchdog.join();
  // Let a reader still waiting for a writer see the end.
  const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (release >= 0) ::close(release);
  reader.join();
  EXPECT_EQ(status, 0) << run.out();
  EXPECT_TRUE(is_sam(received)) << received;
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 3 + 2) << received;  // @HD @SQ @PG, two reads
}

}  // namespace
}  // namespace tw
