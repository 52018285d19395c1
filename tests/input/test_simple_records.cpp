// Records of the common shapes are taken straight from the reader's buffer, and with several host
// threads made into reads on them: every batch, count line, refusal and error must be what the
// general reader gives, for any batch size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/host_executor.hpp"
#include "input/input.hpp"
#include "input/record_parsing.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

using test::capture;
using test::Outcome;
using test::ScratchDir;

// Ranges of one parallel_for taken by several threads at once.
class ThreadsExecutor final : public HostExecutor {
 public:
  unsigned thread_count() const override { return 4; }
  void parallel_for(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& fn) override {
    grain = std::max<std::size_t>(1, grain / 8);  // many small ranges
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t b; (b = next.fetch_add(grain)) < n;) fn(b, std::min(n, b + grain));
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
};

// What the reader calls of one file printed and put into their batches, in order.
struct FileRun {
  std::vector<Outcome> calls;
  std::vector<std::string> reads;  // one line per read or refused read, every field
  bool operator==(const FileRun& o) const {
    if (reads != o.reads || calls.size() != o.calls.size()) return false;
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].lines != o.calls[i].lines || calls[i].ended != o.calls[i].ended ||
          calls[i].status != o.calls[i].status || calls[i].gpu != o.calls[i].gpu)
        return false;
    return true;
  }
};

FileRun read_file(const std::string& path, const Parameters& p, bool simple, HostExecutor* host) {
  input_detail::use_simple_records(simple);
  FileRun run;
  Reads r;
  r.file_name = path;
  for (;;) {
    r.clear_reads();
    r.clear_hits();
    run.calls.push_back(capture([&] { getPartOfReads(r, p, host); }));
    for (std::size_t i = 0; i < r.sequences.size(); ++i)
      run.reads.push_back(r.hits[i].name + " " + std::to_string(r.hits[i].length) + " " +
                          std::to_string(r.hits[i].matches.size()) + " " + r.sequences[i] + " " +
                          r.reverse_sequences[i] + " " + r.qualities[i] + " " +
                          std::to_string(r.leading_ns[i]) + " " + r.leading_qualities[i]);
    for (const RefusedRead& f : r.refused)
      run.reads.push_back("refused " + std::to_string(f.before) + " " +
                          std::to_string(static_cast<int>(f.reason)) + " " + f.name + " " +
                          f.sequence + " " + f.quality);
    run.reads.push_back("max " + std::to_string(r.max_length) + " next " + std::to_string(r.next_position));
    if (run.calls.back().ended || r.next_position == -1) break;
  }
  input_detail::use_simple_records(true);
  return run;
}

// Records of every shape the reader knows, simple ones most often, in a random order.
std::string mixed_records(char format, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto bases = [&](std::size_t n) {
    static const char kBases[] = "ACGTACGTACGTacgtN";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kBases[pick(sizeof kBases - 1)];
    return s;
  };
  auto quality = [&](std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += static_cast<char>('!' + pick(40));
    return q;
  };
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "r" + std::to_string(i);
    const std::size_t shape = pick(20);
    std::string seq = bases(1 + pick(200));
    if (shape == 1) seq = "nnN" + seq;                      // leading N's
    if (shape == 2) seq = std::string(1 + pick(4), 'N');    // N's only
    if (shape == 3) seq = seq.substr(0, 1 + pick(4));       // too short
    const std::string q = quality(seq.size());
    std::string header = std::string(1, format) + name;
    if (shape == 4) header = std::string(1, format) + "  \t" + name + " 1:N:0:ACGT";
    if (shape == 5) header = std::string(1, format) + " ";  // no name
    const char* end = shape == 6 ? "\r\n" : "\n";           // carriage-return line ends
    if (format == '@') {
      if (shape == 7 && seq.size() > 1) {  // wrapped over two lines
        const std::size_t h = seq.size() / 2;
        text += header + end + seq.substr(0, h) + end + seq.substr(h) + end + "+" + end +
                q.substr(0, h) + end + q.substr(h) + end;
      } else if (shape == 8) {  // a '+' line repeating the name, and an empty line after
        text += header + end + seq + end + "+" + name + end + q + end + end;
      } else {
        text += header + end + seq + end + "+" + end + q + end;
      }
    } else {
      text += header + end;
      for (std::size_t at = 0; at < seq.size(); at += 60) text += seq.substr(at, 60) + end;
      if (shape == 8) text += end;  // an empty line
    }
  }
  return text;
}

struct ShapeCase {
  const char* what;
  char format;
  std::size_t records;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.what; }

class SimpleRecords : public testing::TestWithParam<ShapeCase> {};

// Large enough to cross the reader's first buffers (64 KiB, then 1 MiB); several batch sizes.
TEST_P(SimpleRecords, GiveWhatTheGeneralReaderGives) {
  const ShapeCase& c = GetParam();
  ScratchDir dir;
  const std::string text = mixed_records(c.format, c.records, 7);
  ASSERT_GT(text.size(), std::size_t{1200000});  // past 64 KiB + 1 MiB
  const std::string path = dir.write("reads", text);
  ThreadsExecutor threads;
  // Batches of a read count, and batches ended by a memory bound (a count per batch from the
  // reads before it, so every way of reading cuts the same batches).
  const struct {
    std::uint64_t reads, bytes;
  } batches[] = {{7, 0}, {1000, 0}, {1ull << 40, 0}, {1ull << 40, 400000}};
  for (const auto& batch : batches) {
    Parameters p = test::reader_parameters();
    p.reads_per_batch = batch.reads;
    p.batch_bytes = batch.bytes;
    const FileRun general = read_file(path, p, false, nullptr);
    ASSERT_GT(general.reads.size(), c.records / 2);
    if (batch.bytes != 0) {
      EXPECT_GT(general.calls.size(), 3u) << c.what;
    }
    EXPECT_TRUE(read_file(path, p, true, nullptr) == general) << c.what << ", batches of " << batch.reads;
    EXPECT_TRUE(read_file(path, p, true, &threads) == general) << c.what << ", batches of " << batch.reads;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SimpleRecords,
                         testing::Values(ShapeCase{"fastq", '@', 6500}, ShapeCase{"fasta", '>', 12000}),
                         [](const auto& info) { return std::string(info.param.what); });

struct TailCase {
  const char* what;
  std::string tail;  // after many simple records
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.what; }

class SimpleRecordsThenFault : public testing::TestWithParam<TailCase> {};

// A fault after simple records (and simple records after it) ends the run with the general
// reader's line and exit, in the batch where the general reader meets it.
TEST_P(SimpleRecordsThenFault, EndsTheRunAsTheGeneralReaderDoes) {
  const TailCase& c = GetParam();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "@s" + std::to_string(i) + "\nACGTACGTAC\n+\nIIIIIIIIII\n";
  text += c.tail;
  for (int i = 0; i < 50; ++i) text += "@t" + std::to_string(i) + "\nACGTACGTAC\n+\nIIIIIIIIII\n";
  ScratchDir dir;
  const std::string path = dir.write("reads", text);
  ThreadsExecutor threads;
  for (const std::uint64_t batch : {100ull, 1ull << 40}) {
    Parameters p = test::reader_parameters();
    p.reads_per_batch = batch;
    const FileRun general = read_file(path, p, false, nullptr);
    ASSERT_TRUE(general.calls.back().ended) << c.what;
    EXPECT_TRUE(read_file(path, p, true, nullptr) == general) << c.what;
    EXPECT_TRUE(read_file(path, p, true, &threads) == general) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimpleRecordsThenFault,
    testing::Values(TailCase{"quality_too_long", "@bad\nACGTACGT\n+\nIIIIIIIIIII\n"},
                    TailCase{"no_quality", "@bad\nACGTACGT\n@next\nACGT\n+\nIIII\n"},
                    TailCase{"nul_byte", std::string("@bad\nACG\0T\n+\nIIIII\n", 19)},
                    TailCase{"quality_runs_into_next_record", "@bad\nACGTACGT\n+\nIII"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tw
