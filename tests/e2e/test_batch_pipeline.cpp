// Output bytes of larger batches: many read ranges formatted on the workers, read batches that
// follow each other against kept reference batches, a reference of several batches and reads the
// reader refuses, for text and SAM output, across thread counts and batch sizes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

// Sets an environment variable for the runs of a scope (the mapper inherits it); empty: unset.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Standard error without the summary's wall time, reads/s and peak memory (they differ run to run).
std::string steady_lines(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  wall time", 0) != 0 && line.rfind("  reads/s", 0) != 0 && line.rfind("  peak memory", 0) != 0)
      kept += line + "\n";
  return kept;
}

long json_number(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::stol(json.substr(at + key.size() + 4));
}

// A real number of the JSON by its key (-1 when missing).
double json_real(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::stod(json.substr(at + key.size() + 4));
}

// The mapper over the CUDA stand-in runs this test (the CUDA column): one lane there.
bool cuda_column() {
  const char* standin = std::getenv("TW_TEST_STANDIN_BINARY");
  return standin != nullptr && *standin != '\0';
}

// Every file a run wrote into its own folder, by name.
std::map<std::string, std::string> folder_files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string text = test::slurp(e.path().string());
    if (const std::size_t pg = text.find("@PG"); pg != std::string::npos)  // names the command
      text.erase(pg, text.find('\n', pg) - pg);
    files[e.path().filename().string()] = text;
  }
  return files;
}

TEST(BatchPipeline, SameBytesForEveryThreadCountBatchSizeAndReferenceBatching) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(9000, 11), b = test::random_sequence(5000, 12);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}, {"chrB", b}}));
  // 6,000 reads: copies with a mismatch from both scaffolds and strands, random reads, and reads
  // with too many N's (refused by the reader) spread over the file.
  test::Records reads;
  for (std::size_t i = 0; i < 6000; ++i) {
    const std::string& s = i % 3 == 0 ? b : a;
    std::string r = s.substr((i * 37) % (s.size() - 60), 60);
    r[(i * 7) % 60] = r[(i * 7) % 60] == 'A' ? 'C' : 'A';
    if (i % 5 == 1) r = test::revcomp(r);
    if (i % 11 == 3) r = test::random_sequence(60, 100 + i);
    if (i % 701 == 5) r.replace(10, 8, "NNNNNNNN");
    reads.push_back({std::string("r").append(std::to_string(i)), r});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq(reads));

  test::ParameterFile p;
  p[1] = "8";    // key_length
  p[7] = "10";   // corridor
  p[8] = "2";    // best_hits
  p[9] = "60";   // min_score
  p[12] = "2";   // key_step
  struct Setting {
    const char* threads;
    const char* reads_per_batch;
    const char* scaffold_batch_size;
  };
  const std::vector<Setting> settings{
      {"1", "10000", "50000000"},  // one read batch, one reference batch
      {"4", "10000", "50000000"},
      {"4", "700", "50000000"},    // read batches against the kept reference batch
      {"3", "1500", "4000"},       // a reference of several batches, chrA cut into pieces
      {"1", "1500", "4000"},
  };
  for (const bool sam : {false, true}) {
    std::map<std::string, std::pair<std::string, std::string>> expected;
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(sam ? "SAM" : "text") + " -t " + s.threads + " reads_per_batch " +
                   s.reads_per_batch + " scaffold_batch_size " + s.scaffold_batch_size);
      p[11] = s.reads_per_batch;
      p[10] = s.scaffold_batch_size;
      const std::string params = dir.write("p.txt", p.text());
      std::vector<std::string> args{"-t", s.threads};
      if (sam) args.push_back("--sam");
      for (const std::string& x : {params, ref, reads_file, dir.file("out")}) args.push_back(x);
      const auto r = test::run_binary(TW_BINARY, args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      std::string out = test::slurp(dir.file("out"));
      if (sam) {  // the @PG line names the command, which differs
        const std::size_t pg = out.find("@PG");
        out.erase(pg, out.find('\n', pg) - pg);
      }
      const std::string side = sam ? std::string() : test::slurp(dir.file("out_notmapped.fa"));
      // Cutting the reference elsewhere may change a hit on the cut: each reference batching is
      // compared with its own first run.
      auto& [first, first_side] = expected[s.scaffold_batch_size];
      if (first.empty()) {
        first = out;
        first_side = side;
        ASSERT_GT(out.size(), 300000u);  // thousands of records: many formatting ranges
        // Some reads are refused (SAM lists them) and some fail the thresholds.
        if (sam) {
          EXPECT_NE(out.find("YF:Z:NS"), std::string::npos);
        } else {
          EXPECT_FALSE(side.empty());
        }
        continue;
      }
      EXPECT_EQ(out, first);
      EXPECT_EQ(side, first_side);
    }
  }
}

// Without the checking mode the host emulation lends its device memory to the stages, which fill
// the slots where the kernels read them and read the traceback rows where the kernels write them;
// with it every slot goes through a host buffer and a copy. Both write the same bytes, also where
// the score stage's two batches alternate between launches (small launches, many candidates a
// read), reference batches follow each other, and lanes map batches at once. (The CUDA stand-in
// keeps its copies in both modes.)
TEST(BatchPipeline, SlotsFilledInPlaceWriteTheBytesOfTheCheckedCopies) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(12000, 21), b = test::random_sequence(4000, 22);
  // A repeated stretch gives many reads candidates on several places.
  const std::string repeat = a.substr(3000, 400);
  std::string c = b.substr(0, 1000);
  c.append(repeat).append(b, 1000, 1500).append(repeat).append(b, 2500, std::string::npos);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}, {"chrC", c}}));
  test::Records reads;
  for (std::size_t i = 0; i < 5000; ++i) {
    const std::string& s = i % 4 == 0 ? c : a;
    std::string r = s.substr((i * 53) % (s.size() - 80), 80);
    r[(i * 11) % 80] = r[(i * 11) % 80] == 'G' ? 'T' : 'G';
    if (i % 3 == 1) r = test::revcomp(r);
    if (i % 13 == 4) r = test::random_sequence(80, 300 + i);
    if (i % 17 == 6) r = r.substr(0, 55);  // shorter than the slots: padded
    reads.push_back({std::string("q").append(std::to_string(i)), r});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq(reads));

  test::ParameterFile p;
  p[1] = "8";    // key_length
  p[7] = "12";   // corridor
  p[8] = "3";    // best_hits
  p[9] = "50";   // min_score
  p[12] = "1";   // key_step
  struct Setting {
    const char* threads;
    const char* lanes;
    const char* reads_per_batch;
    const char* scaffold_batch_size;
  };
  const std::vector<Setting> settings{
      {"1", "1", "5000", "50000000"},
      {"4", "1", "150", "50000000"},  // launches of 10 blocks: both batches of the pipeline in turn
      {"6", "3", "400", "50000000"},  // lanes, each with slots of its own
      {"1", "3", "400", "50000000"},  // three lanes sharing one core: each waits without it
      {"2", "2", "400", "5000"},      // lanes, reader and writer on two cores
      {"3", "1", "900", "5000"},      // reference batches one after the other
  };
  for (const bool sam : {false, true}) {
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(sam ? "SAM" : "text") + " -t " + s.threads + " lanes " + s.lanes +
                   " reads_per_batch " + s.reads_per_batch + " scaffold_batch_size " + s.scaffold_batch_size);
      p[11] = s.reads_per_batch;
      p[10] = s.scaffold_batch_size;
      const std::string params = dir.write("p.txt", p.text());
      ScopedEnv lanes("TW_LANES", s.lanes);
      std::string outputs[2];
      for (const int checks : {1, 0}) {
        ScopedEnv mode("TW_DEVICE_CHECKS", std::to_string(checks));
        std::vector<std::string> args{"-t", s.threads};
        if (sam) args.push_back("--sam");
        for (const std::string& x : {params, ref, reads_file, dir.file("out")}) args.push_back(x);
        const auto r = test::run_binary(TW_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string out = test::slurp(dir.file("out"));
        if (sam) {
          const std::size_t pg = out.find("@PG");
          out.erase(pg, out.find('\n', pg) - pg);
        } else {
          out += test::slurp(dir.file("out_notmapped.fa"));
        }
        outputs[checks] = out;
      }
      ASSERT_GT(outputs[1].size(), 200000u);
      EXPECT_EQ(outputs[0], outputs[1]);
    }
  }
  ::setenv("TW_DEVICE_CHECKS", "1", 1);  // as the other tests of this program run
}

// The next batch is read while one is mapped: a batch that is refused still ends the run only
// after the batch before it is mapped and written, with the lines in the order of a run that reads it then.
TEST(BatchPipeline, AFailureInALaterBatchEndsTheRunAfterTheBatchBefore) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(3000, 21);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  // Two good reads, then a batch whose reads are all shorter than the key step.
  const std::string reads = dir.write(
      "reads.fq", test::fastq({{"g1", a.substr(100, 60)}, {"g2", a.substr(900, 60)},
                               {"s1", a.substr(1500, 20)}, {"s2", a.substr(2000, 20)}}));
  test::ParameterFile p;
  p[1] = "8";
  p[9] = "60";
  p[11] = "2";   // reads_per_batch
  p[12] = "30";  // key_step
  const std::string params = dir.write("p.txt", p.text());
  const auto r = test::run_binary(TW_BINARY, {"-t", "4", params, ref, reads, dir.file("out")});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const std::vector<std::string> lines = r.out_lines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  const auto written = at("\taligned: 2 out of: 2");
  const auto part = at("Part: 1");
  const auto refused = at("Refused setting key_step: 30");
  ASSERT_LT(refused, static_cast<std::ptrdiff_t>(lines.size())) << r.out;
  EXPECT_LT(written, part);
  EXPECT_LT(part, refused);
  // The refusal ends the run at once, and the reader's lines of that batch stand before it.
  EXPECT_EQ(refused, static_cast<std::ptrdiff_t>(lines.size()) - 1) << r.out;
  EXPECT_EQ(lines[static_cast<std::size_t>(part) + 1].rfind("\tNumber of Reads: ", 0), 0u);
}

// A batch is written while the next one is mapped: a write that fails ends the run with the
// writer's lines, and nothing the mapping of the next batch printed follows them, for text and SAM.
TEST(BatchPipeline, AWriteFailureEndsTheRunBeforeTheNextBatchsLines) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(3000, 23);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  test::Records records;
  for (int i = 0; i < 6; ++i) records.push_back({std::string("g").append(std::to_string(i)), a.substr(100 + 400 * i, 60)});
  const std::string reads = dir.write("reads.fq", test::fastq(records));
  test::ParameterFile p;
  p[1] = "8";
  p[9] = "60";
  p[11] = "2";  // reads_per_batch
  const std::string params = dir.write("p.txt", p.text());
  std::filesystem::create_symlink("/dev/full", dir.file("full.out"));
  for (const bool sam : {false, true}) {
    SCOPED_TRACE(sam ? "SAM" : "text");
    std::vector<std::string> args{"-t", "4", params, ref, reads, dir.file("full.out")};
    if (sam) args.insert(args.begin(), "--sam");
    const auto r = test::run_binary(TW_BINARY, args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // SAM runs print their progress on standard error.
    std::vector<std::string> lines;
    std::istringstream progress(sam ? r.err : r.out);
    for (std::string line; std::getline(progress, line);) lines.push_back(line);
    const auto problem = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("There is a problem with the file: ", 0) == 0;
    });
    ASSERT_NE(problem, lines.end()) << r.out << r.err;
    EXPECT_EQ(std::find(lines.begin(), problem, "Part: 1"), problem);  // the first batch failed
    EXPECT_EQ(std::find(problem, lines.end(), "Part: 1"), lines.end());
    EXPECT_EQ(lines.back(), "Program shuts down.");
  }
}

// Several read batches mapped at once on lanes of their own: for single-end and paired runs, text
// and SAM, every output file, standard output and the steady part of standard error are those of
// a run with one lane on one thread, and the lanes did map batches at the same time.
TEST(BatchPipeline, LanesMapSeveralBatchesAtOnceAndWriteTheSameBytes) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(9000, 31), b = test::random_sequence(5000, 32);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}, {"chrB", b}}));
  // 1,200 pairs in 12 batches: copies with a mismatch from both scaffolds and strands, random
  // reads, reads the reader refuses (too many N's), mates 140-240 bases on.
  test::Records reads, mates;
  for (std::size_t i = 0; i < 1200; ++i) {
    const std::string& s = i % 3 == 0 ? b : a;
    const std::size_t at = (i * 37) % (s.size() - 400);
    std::string r = s.substr(at, 60);
    std::string m = test::revcomp(s.substr(at + 140 + i % 100, 60));
    r[(i * 7) % 60] = r[(i * 7) % 60] == 'A' ? 'C' : 'A';
    if (i % 5 == 1) std::swap(r, m);
    if (i % 11 == 3) r = test::random_sequence(60, 300 + i);
    if (i % 13 == 4) m = test::random_sequence(60, 9000 + i);
    if (i % 151 == 5) r.replace(10, 8, "NNNNNNNN");
    reads.push_back({std::string("r").append(std::to_string(i)), r});
    mates.push_back({std::string("r").append(std::to_string(i)), m});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq(reads));
  const std::string mates_file = dir.write("mates.fq", test::fastq(mates));
  test::ParameterFile p;
  p[1] = "8";     // key_length
  p[6] = "5";     // max_n
  p[7] = "10";    // corridor
  p[8] = "2";     // best_hits
  p[9] = "60";    // min_score
  p[11] = "100";  // reads_per_batch
  p[12] = "2";    // key_step
  const std::string params = dir.write("p.txt", p.text());
  struct Setting {
    const char* lanes;  // TW_LANES; empty: the default for the threads
    const char* threads;
    long expected_lanes;
    long expected_paired_lanes;  // paired runs: the default differs from 8 threads on
  };
  const std::vector<Setting> settings{{"1", "1", 1, 1}, {"2", "3", 2, 2}, {"3", "4", 3, 3}, {"", "4", 2, 2},
                                      {"", "3", 1, 1},  {"3", "1", 3, 3}, {"", "8", 2, 3}};
  int run = 0;
  for (const bool paired : {false, true}) {
    for (const bool sam : {false, true}) {
      std::map<std::string, std::string> first_files;
      std::string first_out, first_err;
      for (const Setting& s : settings) {
        SCOPED_TRACE(std::string(paired ? "paired " : "single-end ") + (sam ? "SAM" : "text") + " lanes " +
                     s.lanes + " -t " + s.threads);
        const std::string folder = dir.file("run" + std::to_string(run++));
        std::filesystem::create_directory(folder);
        std::vector<std::string> args{"-t", s.threads, "--stats", dir.file("stats.json")};
        if (sam) args.push_back("--sam");
        args.push_back(params);
        if (paired) args.push_back("-p");
        args.insert(args.end(), {ref, reads_file});
        if (paired) args.push_back(mates_file);
        args.push_back(folder + "/out");
        ScopedEnv lanes("TW_LANES", s.lanes);
        const auto r = test::run_binary(TW_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string stats = test::slurp(dir.file("stats.json"));
        // One lane on the CUDA backend; on the host emulation the lanes asked for, all busy at once.
        const long expected = paired ? s.expected_paired_lanes : s.expected_lanes;
        EXPECT_EQ(json_number(stats, "mapping_lanes"), cuda_column() ? 1 : expected) << stats;
        // Where the pipeline's time went: every step took some, no wait outlasted the run, and the
        // run's CPU time and busy cores are there.
        const double wall = json_real(stats, "wall_seconds");
        for (const char* step : {"reading", "mapping", "writing", "reader_thread_cpu", "writer_thread_cpu"})
          EXPECT_GT(json_real(stats, step), 0.0) << step << stats;
        for (const char* wait : {"waiting_for_reader", "waiting_for_lanes", "waiting_for_writer"}) {
          EXPECT_GE(json_real(stats, wait), 0.0) << wait << stats;
          EXPECT_LE(json_real(stats, wait), wall) << wait << stats;
        }
        EXPECT_GT(json_real(stats, "cpu_seconds"), 0.0) << stats;
        EXPECT_GT(json_real(stats, "busy_cores"), 0.0) << stats;
        const long at_once = json_number(stats, "batches_mapped_at_once");
        if (cuda_column() || expected == 1)
          EXPECT_EQ(at_once, 1) << stats;
        else
          EXPECT_GE(at_once, 2) << stats;
        const auto files = folder_files(folder);
        if (first_files.empty()) {
          first_files = files;
          first_out = r.out;
          first_err = steady_lines(r.err);
          ASSERT_GT(files.at("out").size(), 100000u);
          EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n') + std::count(r.err.begin(), r.err.end(), '\n'), 12 * 8);
          continue;
        }
        EXPECT_EQ(files, first_files);
        EXPECT_EQ(r.out, first_out);
        EXPECT_EQ(steady_lines(r.err), first_err);
      }
    }
  }
}

// A scaffold cut over several reference batches: the kept batches are shared by the lanes too, and
// a read batch whose longest read asks for another overlap reads its own batches cut for it. The
// bytes and lines are those of one lane on one thread, single-end and paired, text and SAM.
TEST(BatchPipeline, LanesShareTheBatchesOfACutScaffold) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(20000, 41), b = test::random_sequence(3000, 42);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}, {"chrB", b}}));
  // 1,000 pairs in 10 batches; batches 4 and 7 hold longer reads (another overlap), and reads
  // across the cuts of chrA are there in every batch.
  test::Records reads, mates;
  for (std::size_t i = 0; i < 1000; ++i) {
    const std::size_t batch = i / 100;
    const std::size_t length = batch == 4 || batch == 7 ? 90 : 60;
    const std::string& s = i % 4 == 0 ? b : a;
    const std::size_t at = i % 8 == 1 ? (4000 * (1 + i % 4) - 30) % (s.size() - 400) : (i * 41) % (s.size() - 400);
    std::string r = s.substr(at, length);
    std::string m = test::revcomp(s.substr(at + 150 + i % 90, length));
    r[(i * 7) % length] = r[(i * 7) % length] == 'A' ? 'C' : 'A';
    if (i % 5 == 1) std::swap(r, m);
    if (i % 11 == 3) r = test::random_sequence(length, 500 + i);
    reads.push_back({std::string("r").append(std::to_string(i)), r});
    mates.push_back({std::string("r").append(std::to_string(i)), m});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq(reads));
  const std::string mates_file = dir.write("mates.fq", test::fastq(mates));
  test::ParameterFile p;
  p[1] = "8";      // key_length
  p[7] = "10";     // corridor
  p[8] = "2";      // best_hits
  p[9] = "60";     // min_score
  p[10] = "4000";  // scaffold_batch_size: chrA in six pieces
  p[11] = "100";   // reads_per_batch
  p[12] = "2";     // key_step
  const std::string params = dir.write("p.txt", p.text());
  struct Setting {
    const char* lanes;
    const char* threads;
  };
  const std::vector<Setting> settings{{"1", "1"}, {"2", "4"}, {"3", "6"}, {"3", "1"}};
  int run = 0;
  for (const bool paired : {false, true}) {
    for (const bool sam : {false, true}) {
      std::map<std::string, std::string> first_files;
      std::string first_out;
      for (const Setting& s : settings) {
        SCOPED_TRACE(std::string(paired ? "paired " : "single-end ") + (sam ? "SAM" : "text") + " lanes " +
                     s.lanes + " -t " + s.threads);
        const std::string folder = dir.file("cut" + std::to_string(run++));
        std::filesystem::create_directory(folder);
        std::vector<std::string> args{"-t", s.threads, "--stats", dir.file("stats.json")};
        if (sam) args.push_back("--sam");
        args.push_back(params);
        if (paired) args.push_back("-p");
        args.insert(args.end(), {ref, reads_file});
        if (paired) args.push_back(mates_file);
        args.push_back(folder + "/out");
        ScopedEnv lanes("TW_LANES", s.lanes);
        const auto r = test::run_binary(TW_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string stats = test::slurp(dir.file("stats.json"));
        const long expected = cuda_column() ? 1 : std::stol(s.lanes);
        EXPECT_EQ(json_number(stats, "mapping_lanes"), expected) << stats;
        if (expected > 1) {
          EXPECT_GE(json_number(stats, "batches_mapped_at_once"), 2) << stats;
        }
        const auto files = folder_files(folder);
        if (first_files.empty()) {
          first_files = files;
          first_out = r.out;
          ASSERT_GT(files.at("out").size(), 50000u);
          continue;
        }
        EXPECT_EQ(files, first_files);
        EXPECT_EQ(r.out, first_out);
      }
    }
  }
}

// With lanes in flight, a batch the reader refuses ends the run as a serial run does: the same
// lines on standard output and the same exit, nothing of the batches after it, single-end and paired.
TEST(BatchPipeline, AFailureInBatchNWithLanesInFlightEndsTheRunAsASerialRun) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(4000, 33);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  // Twelve batches of good reads, a batch of reads shorter than the key step, then more good ones.
  test::Records reads, mates;
  for (int i = 0; i < 60; ++i) {
    const std::size_t at = static_cast<std::size_t>(100 + 53 * i);
    const bool short_read = i >= 48 && i < 52;
    reads.push_back({std::string("g").append(std::to_string(i)), a.substr(at, short_read ? 20 : 60)});
    mates.push_back({std::string("g").append(std::to_string(i)), test::revcomp(a.substr(at + 200, short_read ? 20 : 60))});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq(reads));
  const std::string mates_file = dir.write("mates.fq", test::fastq(mates));
  test::ParameterFile p;
  p[1] = "8";
  p[9] = "60";
  p[11] = "4";   // reads_per_batch
  p[12] = "30";  // key_step
  const std::string params = dir.write("p.txt", p.text());
  for (const bool paired : {false, true}) {
    std::string first_out;
    for (const char* lanes : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(paired ? "paired" : "single-end") + " lanes " + lanes);
      std::vector<std::string> args{"-t", "4"};
      args.push_back(params);
      if (paired) args.push_back("-p");
      args.insert(args.end(), {ref, reads_file});
      if (paired) args.push_back(mates_file);
      args.push_back(dir.file("out"));
      ScopedEnv env("TW_LANES", lanes);
      const auto r = test::run_binary(TW_BINARY, args);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      const std::vector<std::string> lines = r.out_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind("Refused setting key_step: 30", 0), 0u) << r.out;
      // Batches 1-12 were written, and nothing of batch 14 on was printed.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "\tprinting to file"), 12) << r.out;
      if (first_out.empty()) {
        first_out = r.out;
        continue;
      }
      EXPECT_EQ(r.out, first_out);
    }
  }
}

// Paired runs with lanes read the next reads while the mates are read: a read file whose record
// is broken in batch 13 (a quality line longer than its sequence) still ends the run where a
// serial run reads that batch, with the same lines, whichever number of lanes maps it.
TEST(BatchPipeline, ABrokenReadRecordReadAheadEndsAPairedRunAsASerialRun) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(4000, 35);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  std::vector<test::FastqRead> reads;
  test::Records mates;
  for (int i = 0; i < 60; ++i) {
    const std::size_t at = static_cast<std::size_t>(100 + 53 * i);
    const std::string read = a.substr(at, 60);
    reads.push_back({std::string("g").append(std::to_string(i)), read, std::string(i == 49 ? 61 : 60, 'I')});
    mates.push_back({std::string("g").append(std::to_string(i)), test::revcomp(a.substr(at + 200, 60))});
  }
  const std::string reads_file = dir.write("reads.fq", test::fastq_with_qualities(reads));
  const std::string mates_file = dir.write("mates.fq", test::fastq(mates));
  test::ParameterFile p;
  p[1] = "8";
  p[9] = "60";
  p[11] = "4";  // reads_per_batch
  const std::string params = dir.write("p.txt", p.text());
  std::string first_out;
  for (const char* lanes : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("lanes ") + lanes);
    ScopedEnv env("TW_LANES", lanes);
    const auto r =
        test::run_binary(TW_BINARY, {"-t", "4", params, "-p", ref, reads_file, mates_file, dir.file("out")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::vector<std::string> lines = r.out_lines();
    // Batches 1-12 were written; the last lines are the reader's of batch 13.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\tprinting to file"), 12) << r.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Program shuts down.") << r.out;
    EXPECT_NE(r.out.find("Part: 12\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Part: 13\n"), std::string::npos) << r.out;
    if (first_out.empty()) {
      first_out = r.out;
      continue;
    }
    EXPECT_EQ(r.out, first_out);
  }
}

// A file whose last batch holds only reads the reader refuses (too many N's) is a complete run: the
// batches before it are kept, and in SAM every refused read, single or paired, has its records.
TEST(BatchPipeline, ALastBatchOfRefusedReadsOnlyEndsTheRunNormally) {
  test::ScratchDir dir;
  const std::string a = test::random_sequence(3000, 22);
  const std::string ref = dir.write("ref.fa", test::fasta({{"chrA", a}}));
  const std::string n_rich = a.substr(1500, 20) + std::string(20, 'N') + a.substr(1520, 20);
  const std::string reads = dir.write(
      "reads.fq", test::fastq({{"g1", a.substr(100, 60)}, {"g2", a.substr(900, 60)},
                               {"n1", n_rich}, {"n2", n_rich}}));
  const std::string mates = dir.write(
      "mates.fq", test::fastq({{"g1", test::revcomp(a.substr(300, 60))}, {"g2", test::revcomp(a.substr(1100, 60))},
                               {"n1", n_rich}, {"n2", n_rich}}));
  test::ParameterFile p;
  p[1] = "8";
  p[6] = "5";    // max_n
  p[9] = "60";
  p[11] = "2";   // reads_per_batch
  const std::string params = dir.write("p.txt", p.text());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> flags;  // FLAG of each record, in order
  };
  const std::vector<Case> cases{
      {"single-end", {"--sam", params, ref, reads, dir.file("single.sam")}, {"0", "0", "4", "4"}},
      {"paired", {"--sam", params, "-p", ref, reads, mates, dir.file("paired.sam")},
       {"99", "147", "99", "147", "77", "141", "77", "141"}},
  };
  for (const Case& c : cases) {
    const auto r = test::run_binary(TW_BINARY, c.args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    std::vector<std::string> flags;
    std::istringstream sam(test::slurp(c.args.back()));
    for (std::string line; std::getline(sam, line);) {
      if (line.empty() || line[0] == '@') continue;
      const auto tab = line.find('\t');
      flags.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    }
    EXPECT_EQ(flags, c.flags) << c.name;
  }
  // The text output keeps the good reads' blocks.
  const auto r = test::run_binary(TW_BINARY, {params, ref, reads, dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(test::slurp(dir.file("out")).find("Name: g2 "), std::string::npos);
}

}  // namespace
}  // namespace tw
