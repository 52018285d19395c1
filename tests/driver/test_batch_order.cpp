// The batch pipeline's ordering contract, driven by batch work that finishes out of order: the
// batches are written in input order whatever the lanes, the lines come out as a serial run
// prints them, and a failure stops the run after exactly the batches before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "driver/batch_pipeline.hpp"

namespace tw {
namespace {

enum class Step { None, Read, Map, Write };

// "PREFIX N".
std::string numbered(const char* prefix, long long n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

struct Case {
  const char* name;
  std::int64_t records;         // reads in the input
  std::size_t per_batch;        // reads per batch
  unsigned lanes;               // lanes the work lets the pipeline open
  bool lanes_after_first;       // the lanes open only once the first batch is mapped
  Step failing = Step::None;    // the step that fails, of batch `failing_batch`
  std::int32_t failing_batch = 0;
};

std::int32_t batches_of(const Case& c) {
  return static_cast<std::int32_t>((c.records + static_cast<std::int64_t>(c.per_batch) - 1) /
                                   static_cast<std::int64_t>(c.per_batch));
}

// Batch work over an input of `records` numbered reads. Within each group of batches mapped at the
// same time, every batch waits until the one after it is mapped, and the last one until all the
// others have started, so the lanes finish in reverse order with the whole group mapping at once;
// the work records what it was given in which order.
class OutOfOrderWork final : public BatchWork {
 public:
  explicit OutOfOrderWork(const Case& c) : c_(c), batches_(batches_of(c)), mapped_(batches_ + 2, false), started_(batches_ + 2, false) {}

  void read(ReadBatch& batch) override {
    Reads& reads = batch.reads;
    reads.clear_reads();
    const std::int32_t part = ++reads.part;
    say(numbered("read ", part));
    if (c_.failing == Step::Read && part == c_.failing_batch) {
      mark_started(part);  // never mapped: nothing waits for it
      mark_mapped(part);
      throw std::runtime_error("read failed");
    }
    const std::int64_t start = part == 1 ? 0 : reads.next_position;
    const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(c_.per_batch), c_.records - start);
    for (std::int64_t k = 0; k < count; ++k) reads.sequences.push_back(numbered("r", start + k));
    reads.max_length = 8;
    reads.next_position = start + count < c_.records ? start + count : -1;
  }

  unsigned open_lanes(const ReadBatch&, unsigned wanted, unsigned lanes) override {
    ++lane_calls_;
    if (c_.lanes_after_first && lane_calls_ == 1) return lanes;
    return std::min(wanted, c_.lanes);
  }

  void map(ReadBatch& batch, const RunContext&) override {
    const std::int32_t part = batch.reads.part;
    mark_started(part);
    const Group g = group_of(part);
    if (g.last > g.first) {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto due = [&] {
        if (stopped_) return true;
        if (part < g.last) return static_cast<bool>(mapped_[static_cast<std::size_t>(part + 1)]);
        for (std::int32_t k = g.first; k < g.last; ++k)
          if (!started_[static_cast<std::size_t>(k)]) return false;
        return true;
      };
      // A guard against a wrong expectation only: what this batch waits for is due long before.
      if (!cv_.wait_for(lock, std::chrono::seconds(60), due)) waited_in_vain_ = true;
    }
    say(numbered("map ", part));
    if (c_.failing == Step::Map && part == c_.failing_batch) {
      mark_mapped(part);
      throw std::runtime_error("map failed");
    }
    mark_mapped(part);
  }

  const Reference& names() override { return names_; }

  BatchFigures write(Reads& reads, Reads&, const Reference&) override {
    say(numbered("write ", reads.part));
    if (c_.failing == Step::Write && reads.part == c_.failing_batch) throw std::runtime_error("write failed");
    written_parts.push_back(reads.part);
    for (std::size_t k = 0; k < reads.sequences.size(); ++k) {
      written_reads.push_back(reads.sequences[k]);
      written_ids.push_back(reads.id_offset + static_cast<std::int32_t>(k));
    }
    return {};
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

  std::vector<std::int32_t> written_parts;
  std::vector<std::string> written_reads;
  std::vector<std::int32_t> written_ids;
  std::vector<std::int32_t> finish_order;
  bool waited_in_vain() const { return waited_in_vain_; }

 private:
  // Batches mapped together: from the first one (or, when the lanes open after it, the second
  // one) on, groups of `lanes` batches in input order.
  struct Group {
    std::int32_t first, last;
  };
  Group group_of(std::int32_t part) const {
    const std::int32_t from = c_.lanes_after_first ? 2 : 1;
    const std::int32_t lanes = static_cast<std::int32_t>(c_.lanes);
    if (part < from) return {part, part};
    const std::int32_t first = from + (part - from) / lanes * lanes;
    return {first, std::min(first + lanes - 1, batches_)};
  }

  void mark_started(std::int32_t part) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_[static_cast<std::size_t>(part)] = true;
    cv_.notify_all();
  }

  void mark_mapped(std::int32_t part) {
    std::lock_guard<std::mutex> lock(mutex_);
    mapped_[static_cast<std::size_t>(part)] = true;
    finish_order.push_back(part);
    cv_.notify_all();
  }

  const Case c_;
  const std::int32_t batches_;
  Reference names_;
  unsigned lane_calls_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> mapped_, started_;
  bool stopped_ = false;
  bool waited_in_vain_ = false;
};

// The lines a serial run prints for batches [1, last] and, when `failing` is set, the lines of
// the failing batch up to its failure.
std::vector<std::string> serial_lines(const Case& c) {
  std::vector<std::string> lines;
  const std::int32_t last = c.failing == Step::None ? batches_of(c) : c.failing_batch;
  for (std::int32_t k = 1; k <= last; ++k) {
    if (k > 1) lines.push_back(numbered("Part: ", k - 1));
    lines.push_back(numbered("read ", k));
    if (k == last && c.failing == Step::Read) break;
    lines.push_back(numbered("map ", k));
    if (k == last && c.failing == Step::Map) break;
    lines.push_back("\tprinting to file");
    lines.push_back(numbered("write ", k));
  }
  return lines;
}

// The lines printed on standard output while it lives (the pipeline prints on its caller's thread
// and holds back lines with the same mechanism a caller would capture them with).
class PrintedLines {
 public:
  PrintedLines() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~PrintedLines() { restore(); }
  std::vector<std::string> take() {
    restore();
    std::vector<std::string> lines;
    std::rewind(file_);
    std::string line;
    for (int ch; (ch = std::fgetc(file_)) != EOF;) {
      if (ch != '\n') {
        line += static_cast<char>(ch);
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  unsigned lanes_run = 0, most_at_once = 0;
};

Outcome run_case(OutOfOrderWork& work) {
  std::unique_ptr<device::Device> dev = device::make_host_device(2);
  RunContext context{*dev};
  BatchPipeline pipeline(context, 8, false);
  Outcome out;
  PrintedLines printed;
  try {
    ReadBatch first;
    work.read(first);
    pipeline.run(work, std::move(first));
  } catch (const std::runtime_error& e) {
    out.failure = e.what();
  }
  out.lines = printed.take();
  out.lanes_run = pipeline.lanes_run();
  out.most_at_once = pipeline.most_at_once();
  return out;
}

TEST(BatchOrder, BatchesAreWrittenInInputOrderWhateverTheLanesAndTheOrderTheyAreMappedIn) {
  const Case cases[] = {
      {"one lane, input ends mid-batch", 23, 5, 1, false},
      {"two lanes, input ends mid-batch", 23, 5, 2, false},
      {"three lanes, input ends on a batch end", 30, 5, 3, false},
      {"four lanes, fewer batches than lanes", 7, 3, 4, false},
      {"eight lanes, one read per batch", 19, 1, 8, false},
      {"three lanes opened after the first batch, input ends mid-batch", 41, 4, 3, true},
      {"two lanes opened after the first batch", 12, 4, 2, true},
      {"one batch, shorter than a batch", 3, 5, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfOrderWork work(c);
    const Outcome out = run_case(work);
    ASSERT_FALSE(out.failure.has_value()) << *out.failure;
    EXPECT_FALSE(work.waited_in_vain());
    const std::int32_t batches = batches_of(c);
    std::vector<std::int32_t> parts;
    for (std::int32_t k = 1; k <= batches; ++k) parts.push_back(k);
    EXPECT_EQ(work.written_parts, parts);
    ASSERT_EQ(work.written_reads.size(), static_cast<std::size_t>(c.records));
    for (std::int64_t k = 0; k < c.records; ++k) {
      EXPECT_EQ(work.written_reads[static_cast<std::size_t>(k)], numbered("r", k));
      EXPECT_EQ(work.written_ids[static_cast<std::size_t>(k)], k);  // read ids run on across batches
    }
    EXPECT_EQ(out.lines, serial_lines(c));
    // The work did finish out of order wherever two batches were mapped together.
    const std::int32_t first_group = c.lanes_after_first ? 2 : 1;
    if (c.lanes >= 2 && batches >= first_group + 1) {
      EXPECT_NE(work.finish_order, parts);
      const unsigned together = std::min<unsigned>(c.lanes, static_cast<unsigned>(batches - first_group + 1));
      EXPECT_EQ(out.most_at_once, together);
      EXPECT_EQ(out.lanes_run, c.lanes);
    } else {
      EXPECT_EQ(out.most_at_once, 1u);
    }
  }
}

TEST(BatchOrder, AFailureEndsTheRunAfterTheBatchesBeforeItWhateverTheLanes) {
  const Case cases[] = {
      {"map of batch 1, one lane", 20, 4, 1, false, Step::Map, 1},
      {"map of batch 3, one lane", 20, 4, 1, false, Step::Map, 3},
      {"map of batch 2, three lanes (its lane finishes after later ones)", 20, 4, 3, false, Step::Map, 2},
      {"map of batch 5, the last, two lanes", 18, 4, 2, false, Step::Map, 5},
      {"map of batch 3, four lanes opened after the first", 40, 4, 4, true, Step::Map, 3},
      {"read of batch 2, one lane", 20, 4, 1, false, Step::Read, 2},
      {"read of batch 4, three lanes", 30, 4, 3, false, Step::Read, 4},
      {"write of batch 1, one lane", 20, 4, 1, false, Step::Write, 1},
      {"write of batch 2, three lanes", 30, 4, 3, false, Step::Write, 2},
      {"write of the last batch, two lanes", 10, 4, 2, false, Step::Write, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfOrderWork work(c);
    const Outcome out = run_case(work);
    ASSERT_TRUE(out.failure.has_value());
    EXPECT_EQ(*out.failure, c.failing == Step::Read ? "read failed" : c.failing == Step::Map ? "map failed"
                                                                                             : "write failed");
    EXPECT_FALSE(work.waited_in_vain());
    std::vector<std::int32_t> parts;
    for (std::int32_t k = 1; k < c.failing_batch; ++k) parts.push_back(k);
    EXPECT_EQ(work.written_parts, parts);
    EXPECT_EQ(out.lines, serial_lines(c));
  }
}

TEST(BatchOrder, WantedLanesFollowTheSettingWithinOneToEight) {
  std::unique_ptr<device::Device> dev = device::make_host_device(2);
  RunContext context{*dev};
  const struct {
    const char* setting;
    unsigned lanes;
  } cases[] = {{"0", 1}, {"1", 1}, {"3", 3}, {"8", 8}, {"20", 8}, {"-4", 1}};
  const char* before = std::getenv("TW_LANES");
  const std::string saved = before != nullptr ? before : "";
  for (const auto& c : cases) {
    ::setenv("TW_LANES", c.setting, 1);
    EXPECT_EQ(wanted_lanes(context, false), c.lanes) << c.setting;
    EXPECT_EQ(wanted_lanes(context, true), c.lanes) << c.setting;
  }
  // Without a setting: one lane without host threads.
  ::unsetenv("TW_LANES");
  EXPECT_EQ(wanted_lanes(context, true), 1u);
  if (before != nullptr) ::setenv("TW_LANES", saved.c_str(), 1);
}

}  // namespace
}  // namespace tw
