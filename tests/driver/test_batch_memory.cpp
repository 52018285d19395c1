// Read batch sizes fitted to memory at start-up: a reference read again by every read batch gets
// larger read batches, within the memory its kept batches would have had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "driver/batch_memory.hpp"
#include "input/reference_batches.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/settings.hpp"

namespace tw {
namespace {

struct Fitted {
  std::uint64_t reads_per_batch;
  std::vector<std::string> lines;
};

Fitted fit(Parameters p, const std::vector<std::string>& references, bool paired, std::uint64_t budget) {
  Fitted f;
  capture_progress(&f.lines);
  fit_batches_to_memory(p, references, paired, budget);
  capture_progress(nullptr);
  f.reads_per_batch = p.reads_per_batch;
  return f;
}

TEST(BatchMemory, ReadBatchesGrowOnlyWhenTheReferenceIsReadAgainForEachOfThem) {
  test::ScratchDir dir;
  const std::string ref = dir.write("ref.fa", ">a\n" + test::random_sequence(20000, 3) + "\n");
  const std::string fifo = dir.file("ref.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Parameters p = test::settings("local", {"reads_per_batch=10", "scaffold_batch_size=5000"});
  const std::uint64_t need = ReferenceBatches::estimate_bytes({ref}, p);
  ASSERT_GT(need, 0u);

  // Kept references (the budget holds them) and streams (read once and kept) leave the size alone.
  struct Row {
    const char* name;
    std::vector<std::string> references;
    std::uint64_t budget;
  };
  for (const Row& row : {Row{"fits the budget", {ref}, need}, Row{"fits a larger budget", {ref}, 100 * need},
                         Row{"a stream among the files", {ref, fifo}, need / 4}, Row{"budget holds fewer reads than set", {ref}, 100}}) {
    SCOPED_TRACE(row.name);
    const Fitted f = fit(p, row.references, false, row.budget);
    EXPECT_EQ(f.reads_per_batch, 10u);
    EXPECT_TRUE(f.lines.empty());
  }

  // Beyond the budget: raised, in proportion to the budget, half as many for pairs, and said.
  const Fitted single = fit(p, {ref}, false, need / 4);
  const Fitted twice = fit(p, {ref}, false, need / 2);
  const Fitted pairs = fit(p, {ref}, true, need / 4);
  EXPECT_GT(pairs.reads_per_batch, 10u);
  EXPECT_NEAR(static_cast<double>(twice.reads_per_batch) / single.reads_per_batch, 2.0, 0.05);
  EXPECT_NEAR(static_cast<double>(single.reads_per_batch) / pairs.reads_per_batch, 2.0, 0.05);
  ASSERT_EQ(single.lines.size(), 1u);
  EXPECT_EQ(single.lines[0].rfind("reads_per_batch raised to " + std::to_string(single.reads_per_batch) + ": ", 0), 0u)
      << single.lines[0];
}

// The memory bound of a read batch: derived from the threads (16 MB and 2 MB a thread, at most
// 64 MB) or given, half of it for the reads of a pair; none where none is asked, and no derived one
// where the reference is read again by every batch (its raised read count is sized from memory
// already) or in a paired run (its insert size comes from the first batch).
TEST(BatchMemory, TheReadBatchBoundFollowsTheThreadsOrTheOption) {
  test::ScratchDir dir;
  const std::string ref = dir.write("ref.fa", ">a\n" + test::random_sequence(20000, 3) + "\n");
  const Parameters p = test::settings("local", {"scaffold_batch_size=5000"});
  const std::uint64_t need = ReferenceBatches::estimate_bytes({ref}, p);
  const struct {
    const char* name;
    long long requested;
    unsigned threads;
    bool paired;
    std::uint64_t budget;
    std::uint64_t expected;
  } rows[] = {
      {"derived, one thread", -2, 1, false, need, 18000000},
      {"derived, 15 threads", -2, 15, false, need, 46000000},
      {"derived, 64 threads: at most 64 MB", -2, 64, false, need, 64000000},
      {"derived, pairs: none (the insert size is estimated from the first batch)", -2, 15, true, need, 0},
      {"given", 5000000, 1, false, need, 5000000},
      {"given, pairs", 5000000, 1, true, need, 2500000},
      {"none", 0, 15, false, need, 0},
      {"derived, reference read again", -2, 15, false, need / 4, 0},
      {"given, reference read again", 5000000, 15, false, need / 4, 5000000},
  };
  for (const auto& row : rows) {
    Parameters q = p;
    capture_progress(nullptr);
    fit_batches_to_memory(q, {ref}, row.paired, row.budget, BatchMemory{row.requested, row.threads});
    EXPECT_EQ(q.batch_bytes, row.expected) << row.name;
  }
  EXPECT_EQ(default_batch_bytes(15), 46000000u);
}

// Mapping lanes beyond the first are opened only as far as the hit lists of their extra read
// batches fit the budget: one batch more per lane, twice over for pairs plus the reads read ahead.
TEST(BatchMemory, LanesAreOpenedOnlyAsFarAsTheirReadBatchesFit) {
  const auto dev = device::make_host_device(1);
  const RunContext context{.device = *dev};
  const Parameters p = test::settings("local", {});
  const std::uint64_t room = usable_memory() / 2 - key_table_bytes(p, 0);
  struct Row {
    const char* name;
    double batches_of_room;  // the budget holds this many read batches' hit lists
    bool paired;
    unsigned wanted, expected;
  };
  for (const Row& row : {Row{"one lane asked", 3.5, false, 1, 1}, Row{"a second lane does not fit", 3.5, false, 2, 1},
                         Row{"two fit, not three", 4.5, false, 3, 2}, Row{"three fit", 5.5, false, 3, 3},
                         Row{"paired: two lanes need nine", 8.5, true, 2, 1}, Row{"paired: two fit", 9.5, true, 2, 2}}) {
    SCOPED_TRACE(row.name);
    Parameters q = p;
    q.reads_per_batch = static_cast<std::uint64_t>(static_cast<double>(room / hit_slot_bytes(p)) / row.batches_of_room);
    ASSERT_GT(q.reads_per_batch, 1000u);
    EXPECT_EQ(lanes_that_fit(context, q, {}, row.paired, 100, row.wanted), row.expected);
  }
}

}  // namespace
}  // namespace tw
