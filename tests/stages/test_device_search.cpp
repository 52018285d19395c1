// The candidate search on the device against the host expansion: for every kind of table (dense,
// compact, several sequences, repeats), bound (none, low enough for frequent lists and rescues),
// key-hit threshold and bisulfite lookup (generated rules through the converted lists, an explicit
// table), the pre-filter fills the same batches, byte for byte, with the search on the host
// emulation's checking mode and on the CUDA stand-in, also when the budget cuts rounds short.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "candidates/candidate_fixtures.hpp"
#include "device/worker_pool.hpp"
#include "seeding/seeding.hpp"
#include "stages/device_search.hpp"

#if TW_CUDA_STANDIN
#include "cuda_standin/standin_backend.hpp"
#endif

namespace tw {
namespace {

using test::Batch;
using test::candidate_parameters;
using test::make_reads;
using test::make_reference;
using test::run_all;

enum class Lookup { None, GeneratedTC, GeneratedAG, Explicit };

struct Case {
  const char* name;
  std::uint64_t key_length;
  std::vector<std::size_t> scaffolds;  // lengths
  bool repeats;                        // a unit copied over much of the first scaffold
  std::int32_t min_key_hits;
  std::uint32_t bound;                 // 0: none
  Lookup lookup;
  bool small_budget;                   // rounds cut short by the working storage
  bool forward;
};

const Case kCases[] = {
    {"dense_plain", 5, {4000, 1500}, false, 2, 0, Lookup::None, false, true},
    {"dense_reverse_strand", 5, {4000, 1500}, false, 2, 0, Lookup::None, false, false},
    {"compact_three_sequences", 9, {3000, 800, 2500}, false, 2, 0, Lookup::None, false, true},
    {"no_threshold", 6, {3000}, false, 0, 0, Lookup::None, false, true},
    {"threshold_three", 5, {3000, 2000}, false, 3, 0, Lookup::None, false, true},
    {"repeats_unbounded", 6, {5000, 1000}, true, 2, 0, Lookup::None, false, true},
    {"repeats_bounded_rescues", 6, {5000, 1000}, true, 2, 4, Lookup::None, false, true},
    {"repeats_bounded_threshold_one", 6, {5000, 1000}, true, 1, 3, Lookup::None, false, true},
    {"bisulfite_tc_converted_lists", 7, {6000, 2000}, false, 2, 0, Lookup::GeneratedTC, false, true},
    {"bisulfite_ag_converted_lists", 7, {6000, 2000}, false, 2, 0, Lookup::GeneratedAG, false, true},
    {"bisulfite_bounded_repeats", 7, {6000, 2000}, true, 2, 5, Lookup::GeneratedTC, false, true},
    {"bisulfite_explicit_table", 5, {3000, 1000}, false, 2, 0, Lookup::Explicit, false, true},
    {"rounds_cut_by_the_budget", 6, {5000, 1000}, true, 2, 0, Lookup::None, true, true},
};

struct Prepared {
  Parameters p;
  Reference ref;
  Reads reads;
  std::unique_ptr<BisulfiteLookup> lookup;
};

Prepared prepare(const Case& c, unsigned seed) {
  std::mt19937 rng(seed);
  Prepared r;
  r.p = candidate_parameters(c.key_length, 12);
  r.p.min_key_hits = c.min_key_hits;
  std::vector<std::string> scaffolds;
  for (const std::size_t n : c.scaffolds) scaffolds.push_back(test::random_dna(rng, n));
  if (c.repeats) {
    const std::string unit = test::random_dna(rng, 150);
    for (std::size_t at = 200; at + unit.size() < scaffolds[0].size(); at += 400) {
      std::string copy = unit;
      copy[rng() % copy.size()] = "ACGT"[rng() % 4];
      scaffolds[0].replace(at, copy.size(), copy);
    }
  }
  r.ref = make_reference(scaffolds, 2);
  r.ref.key_count = r.p.key_count;
  build_key_table(r.ref, r.p);
  r.ref.keys.set_bound(c.bound);
  const bool bisulfite = c.lookup != Lookup::None;
  const bool ag = c.lookup == Lookup::GeneratedAG;
  std::vector<std::string> seqs;
  for (int i = 0; i < 700; ++i) {
    const std::string& s = scaffolds[rng() % scaffolds.size()];
    const std::size_t len = 40 + rng() % 30;
    std::string read = i % 9 == 0 ? test::random_dna(rng, len) : s.substr(rng() % (s.size() - len), len);
    for (int m = 0; m < static_cast<int>(rng() % 4); ++m) read[rng() % len] = "ACGTN"[rng() % 5];
    if (bisulfite)
      for (char& ch : read)
        if (ch == (ag ? 'G' : 'C') && rng() % 3 != 0) ch = ag ? 'A' : 'T';
    seqs.push_back(read);
  }
  r.reads = make_reads(seqs, r.p);
  r.reads.forward = c.forward;
  r.reads.map_keys(c.forward, r.p);
  if (c.lookup == Lookup::GeneratedTC || c.lookup == Lookup::GeneratedAG) {
    r.lookup = std::make_unique<BisulfiteLookup>(parseLookup(r.p, ag));
  } else if (c.lookup == Lookup::Explicit) {
    const BisulfiteLookup generated = parseLookup(r.p, false);
    std::vector<std::vector<std::int32_t>> table(static_cast<std::size_t>(r.p.key_count));
    for (std::int32_t v = 0; v < r.p.key_count; ++v) table[static_cast<std::size_t>(v)] = generated.related(v);
    r.lookup = std::make_unique<BisulfiteLookup>(std::move(table));
  }
  return r;
}

struct Backend {
  const char* name;
  std::unique_ptr<device::Device> dev;
};

std::vector<Backend> backends() {
  std::vector<Backend> b;
  b.push_back({"host_emulation_checked", device::make_host_device(2, true)});
#if TW_CUDA_STANDIN
  b.push_back({"cuda_standin", cuda_standin_backend::make_device()});
#endif
  return b;
}

std::size_t slot_count(const std::vector<Batch>& batches) {
  std::size_t n = 0;
  for (const Batch& b : batches) n += b.slots.size();
  return n;
}

TEST(DeviceSearch, FillsTheBatchesOfTheHostExpansion) {
  device::WorkerPool pool(3);
  std::vector<Backend> devices = backends();
  unsigned seed = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepared t = prepare(c, ++seed);
    const int capacity = 97;  // batches end inside reads
    const std::vector<Batch> expected = run_all(t.reads, t.ref, t.p, capacity, t.lookup.get(), &pool);
    ASSERT_GT(slot_count(expected), 300u);
    for (Backend& b : devices) {
      SCOPED_TRACE(b.name);
      device::BufferPool buffers_pool(*b.dev);
      const RunContext context{.device = *b.dev, .buffers = &buffers_pool};
      stage::StageBuffers buffers(context);
      const std::uint64_t table = stage::DeviceSearch::table_bytes(t.ref.keys.view(), 0);
      // A small budget leaves the working storage of a few reads beside the table (converted lists
      // aside), so that a round takes only some of the reads it was given.
      const std::int64_t budget =
          c.small_budget ? static_cast<std::int64_t>(table + 20 * 2000) : std::int64_t{1} << 30;
      stage::DeviceSearch search(*b.dev, buffers, budget);
      const std::vector<Batch> got = run_all(t.reads, t.ref, t.p, capacity, t.lookup.get(), &pool, &search);
      EXPECT_TRUE(got == expected);
      EXPECT_GT(search.rounds(), 0u);
      if (c.lookup == Lookup::None) {
        EXPECT_EQ(search.tables_sent(), 1u);
      }
      if (c.small_budget) {
        EXPECT_GT(search.rounds(), 3u);
      }
    }
  }
}

// The key table goes to the device once per reference batch: a later call on the same batch (another
// strand, another read batch) finds it there, while another batch, or the same one under another
// bound or cut with another overlap, sends its own.
TEST(DeviceSearch, TheTableOfAReferenceBatchIsSentOnce) {
  device::WorkerPool threads(2);
  for (Backend& b : backends()) {
    SCOPED_TRACE(b.name);
    Prepared t = prepare(kCases[0], 9);
    t.ref.file_name = "genome.fa";
    Prepared other = prepare(kCases[0], 10);  // another batch of the same shape
    other.ref.file_name = "genome.fa";
    device::BufferPool pool(*b.dev);
    const RunContext context{.device = *b.dev, .buffers = &pool};
    auto call = [&](Prepared& r) {
      stage::StageBuffers buffers(context);
      stage::DeviceSearch search(*b.dev, buffers, std::int64_t{1} << 30);
      EXPECT_TRUE(run_all(r.reads, r.ref, r.p, 64, nullptr, &threads, &search) ==
                  run_all(r.reads, r.ref, r.p, 64, nullptr, &threads));
      EXPECT_GT(search.rounds(), 0u);
      return search.tables_sent();
    };
    EXPECT_EQ(call(t), 1u);
    EXPECT_EQ(call(t), 0u) << "the same batch again";
    t.reads.forward = false;
    t.reads.map_keys(false, t.p);
    EXPECT_EQ(call(t), 0u) << "the other strand";
    EXPECT_EQ(call(other), 1u) << "another batch";
    EXPECT_EQ(call(t), 1u) << "the first batch again";
    t.ref.keys.set_bound(2);
    EXPECT_EQ(call(t), 1u) << "another bound";
    t.ref.overlap += 10;
    EXPECT_EQ(call(t), 1u) << "another overlap";
    EXPECT_EQ(call(t), 0u);
  }
}

// A table the budget cannot hold is left to the host threads: the same batches, no round searched.
TEST(DeviceSearch, ATableAboveTheBudgetLeavesTheSearchToTheHost) {
  Prepared t = prepare(kCases[0], 7);
  const std::vector<Batch> expected = run_all(t.reads, t.ref, t.p, 50, nullptr);
  std::unique_ptr<device::Device> dev = device::make_host_device(2, true);
  device::BufferPool buffers_pool(*dev);
  const RunContext context{.device = *dev, .buffers = &buffers_pool};
  stage::StageBuffers buffers(context);
  stage::DeviceSearch search(*dev, buffers,
                             static_cast<std::int64_t>(stage::DeviceSearch::table_bytes(t.ref.keys.view(), 0)) - 1);
  EXPECT_TRUE(run_all(t.reads, t.ref, t.p, 50, nullptr, nullptr, &search) == expected);
  EXPECT_EQ(search.rounds(), 0u);
}

#if TW_CUDA_STANDIN
// The search takes the card's memory that the stage budget leaves (the stand-in's card: 512 MiB, a
// budget of 364,288,000 bytes by the formula), or a quarter of the budget where that leaves less.
TEST(DeviceSearch, TakesTheCardsMemoryBeyondTheStageBudget) {
  std::unique_ptr<device::Device> dev = cuda_standin_backend::make_device();
  Parameters p = candidate_parameters();
  struct Row {
    std::int64_t stage_budget;
    std::int64_t bytes;
    bool from_stage_budget;
  };
  for (const Row row : {Row{100000000, 264288000, false}, Row{290000000, 74288000, false},
                        Row{364288000, 91072000, true}, Row{300000000, 75000000, true}}) {
    SCOPED_TRACE(row.stage_budget);
    p.gpu_memory = row.stage_budget;
    const stage::DeviceSearch::Budget b = stage::DeviceSearch::budget(*dev, p);
    EXPECT_EQ(b.bytes, row.bytes);
    EXPECT_EQ(b.from_stage_budget, row.from_stage_budget);
  }
}
#endif

}  // namespace
}  // namespace tw
