// The CUDA backend over the CPU stand-in of the runtime: the stand-in's own strictness (deferred
// streams, fresh memory, argument checks) and what the mapper does with it: the device of gpu_id on
// every thread, failed device operations, an old driver, slots cut up to the last block of a launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cuda_runtime.h"
#include "device/buffer_pool.hpp"
#include "kernels/kernels.hpp"
#include "stages/stage_device.hpp"
#include "standin_backend.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

// ---- the stand-in itself -------------------------------------------------------------------------

// Work queued on a stream runs only when something waits for it: a wait on another stream leaves it
// queued, a wait on its own stream (or the device) runs it. Fresh memory holds the pattern.
TEST(Standin, QueuedCopiesRunOnlyWhenTheirStreamIsWaitedFor) {
  std::unique_ptr<device::Device> dev = cuda_standin_backend::make_device();
  ASSERT_EQ(dev->streams(), 2u);
  void* host = nullptr;
  void* back = nullptr;
  void* buffer = nullptr;
  ASSERT_EQ(dev->allocate_host(&host, 64), device::kSuccess);
  ASSERT_EQ(dev->allocate_host(&back, 64), device::kSuccess);
  ASSERT_EQ(dev->allocate(&buffer, 64), device::kSuccess);
  // Fresh device memory and fresh page-locked memory hold the pattern, not zeros.
  std::string fresh(64, '\0');
  ASSERT_EQ(dev->copy_to_host(fresh.data(), buffer, 64), device::kSuccess);
  EXPECT_EQ(fresh, std::string(64, static_cast<char>(::cuda_standin::kFreshByte)));
  EXPECT_EQ(std::string(static_cast<char*>(host), 64), std::string(64, static_cast<char>(::cuda_standin::kFreshByte)));

  std::memset(host, 'a', 64);
  ASSERT_EQ(dev->copy_to_device_async(buffer, host, 64, 1), device::kSuccess);
  ASSERT_EQ(dev->copy_to_host_async(back, buffer, 64, 1), device::kSuccess);
  // The page-locked source is read when the copy runs: what it holds then arrives.
  std::memset(host, 'b', 64);
  ASSERT_EQ(dev->stream_synchronize(2), device::kSuccess);
  EXPECT_EQ(static_cast<unsigned char*>(back)[0], ::cuda_standin::kFreshByte) << "waiting on stream 2 ran stream 1";
  ASSERT_EQ(dev->stream_synchronize(1), device::kSuccess);
  EXPECT_EQ(std::string(static_cast<char*>(back), 64), std::string(64, 'b'));

  // A device-wide wait runs every stream.
  std::memset(host, 'c', 64);
  ASSERT_EQ(dev->copy_to_device_async(buffer, host, 64, 2), device::kSuccess);
  ASSERT_EQ(dev->copy_to_host_async(back, buffer, 64, 2), device::kSuccess);
  ASSERT_EQ(dev->synchronize(), device::kSuccess);
  EXPECT_EQ(std::string(static_cast<char*>(back), 64), std::string(64, 'c'));

  // A fill is queued on the default stream: a synchronous copy after it sees it.
  ASSERT_EQ(dev->fill(buffer, 'd', 64), device::kSuccess);
  std::string filled(64, '\0');
  ASSERT_EQ(dev->copy_to_host(filled.data(), buffer, 64), device::kSuccess);
  EXPECT_EQ(filled, std::string(64, 'd'));

  // Pageable memory is taken at the call, as the runtime stages it.
  std::string pageable(64, 'e');
  ASSERT_EQ(dev->copy_to_device_async(buffer, pageable.data(), 64, 1), device::kSuccess);
  pageable.assign(64, 'f');
  ASSERT_EQ(dev->copy_to_host(filled.data(), buffer, 64), device::kSuccess);
  EXPECT_EQ(filled, std::string(64, 'e'));

  EXPECT_EQ(dev->release(buffer), device::kSuccess);
  EXPECT_EQ(dev->release_host(host), device::kSuccess);
  EXPECT_EQ(dev->release_host(back), device::kSuccess);
}

// Launch arguments: each pointer must be device memory when queued, and the allocations must hold
// what the tasks touch when the launch runs.
TEST(Standin, LaunchArgumentsAreCheckedAgainstTheAllocations) {
  constexpr unsigned L = 20, B = 4, W = L + B;
  constexpr std::size_t tasks = device::kThreadsPerBlock;
  struct Row {
    const char* name;
    std::size_t window_bytes;  // of the windows buffer
    bool host_pointer;         // the reads argument is host memory
    bool freed;                // the results buffer is released before the launch
    device::Status launch;     // what the launch returns
    device::Status after;      // what the synchronisation after it returns
  };
  const Row rows[] = {
      {"whole_buffers", W * tasks, false, false, device::kSuccess, device::kSuccess},
      {"windows_one_slot_short", W * (tasks - 1), false, false, device::kSuccess, device::kErrorIllegalAddress},
      {"reads_in_host_memory", W * tasks, true, false, device::kErrorInvalidValue, device::kSuccess},
      {"results_released", W * tasks, false, true, device::kErrorInvalidValue, device::kSuccess},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<device::Device> dev = cuda_standin_backend::make_device();
    void *windows = nullptr, *reads = nullptr, *matrix = nullptr, *results = nullptr, *param = nullptr;
    ASSERT_EQ(dev->allocate(&windows, row.window_bytes), device::kSuccess);
    ASSERT_EQ(dev->allocate(&reads, L * tasks), device::kSuccess);
    ASSERT_EQ(dev->allocate(&matrix, 2 * B * tasks * sizeof(float)), device::kSuccess);
    ASSERT_EQ(dev->allocate(&results, tasks * sizeof(float)), device::kSuccess);
    ASSERT_EQ(dev->allocate(&param, stage::kParamBytes), device::kSuccess);
    const auto block = kernels::make_param_block(L, B, kernels::ScoreSet{2, -3, -5, -5, 2, 2});
    ASSERT_EQ(dev->copy_to_device(param, block.data(), stage::kParamBytes), device::kSuccess);
    ASSERT_EQ(dev->fill(reads, ' ', L * tasks), device::kSuccess);
    std::vector<char> host_reads(L * tasks, ' ');
    if (row.freed) {
      ASSERT_EQ(dev->release(results), device::kSuccess);
    }
    const device::Status s = kernels::launch(
        *dev, kernels::SW_Cuda2, device::LaunchConfig{1, kernels::kScoreSharedBytes, 0},
        kernels::ScoreArgs{.scaffold = windows, .reads = row.host_pointer ? host_reads.data() : reads,
                           .matrix = matrix, .results = results, .param = param});
    EXPECT_EQ(s, row.launch);
    EXPECT_EQ(dev->synchronize(), row.after);
    dev->last_error();
    dev->thread_exit();  // clears a sticky error with the device's memory
  }
}

// ---- slots cut on the device --------------------------------------------------------------------

// Fill_Slots cuts every slot of a launch, the last block's too: a launch whose filled slots reach its
// last slot gets the same read and window slots as the per-task definition cuts on the host, and
// the rest of the read slots blank.
TEST(SlotCut, EverySlotUpToTheLastBlockOfALaunch) {
  const std::vector<std::string> reads{test::random_sequence(30, 1), test::random_sequence(25, 2),
                                       test::random_sequence(30, 3)};
  const std::vector<std::string> sequences{test::random_sequence(700, 4), test::random_sequence(90, 5)};
  constexpr std::uint64_t L = 30;
  constexpr std::size_t W = 40;
  struct Row {
    const char* name;
    unsigned blocks;
    std::size_t filled;
  };
  const std::size_t per_block = device::kThreadsPerBlock;
  const Row rows[] = {
      {"one_block_full", 1, per_block},
      {"three_blocks_full", 3, 3 * per_block},
      {"three_blocks_last_slot_empty", 3, 3 * per_block - 1},
      {"two_blocks_one_slot_in_the_last", 2, per_block + 1},
      {"one_slot", 1, 1},
  };
  std::unique_ptr<device::Device> dev = cuda_standin_backend::make_device();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device::BufferPool pool(*dev);
    const RunContext context{.device = *dev, .buffers = &pool};
    stage::StageBuffers buffers(context);
    const stage::ResidentBatches kept = stage::keep_batches(*dev, buffers, reads, sequences, std::int64_t{1} << 30);
    ASSERT_TRUE(kept.kept);
    const std::size_t tasks = static_cast<std::size_t>(row.blocks) * per_block;
    std::vector<BatchSlot> records(tasks + 1);
    for (std::size_t t = 0; t < row.filled; ++t) {
      // Reads and scaffolds in turn, starts inside, across both ends and outside a scaffold; every
      // 97th record names a read that is not there.
      const std::int32_t read = t % 97 == 5 ? 7 : static_cast<std::int32_t>(t % 3);
      const std::int32_t scaffold = static_cast<std::int32_t>(t % 2);
      const std::int32_t pos = static_cast<std::int32_t>((t * 37) % 760) - 30;
      records[t] = BatchSlot{read, pos, scaffold};
    }
    std::int32_t* records_host =
        buffers.host<std::int32_t>(stage::kSlotHostRecords, kernels::kFillParamCount + 3 * tasks);
    std::int32_t* records_gpu =
        buffers.device<std::int32_t>(stage::kSlotRecords, kernels::kFillParamCount + 3 * tasks);
    char* reads_gpu = buffers.device<char>(stage::kSlotReads, L * tasks);
    char* windows_gpu = buffers.device<char>(stage::kSlotWindows, W * tasks);
    const stage::SlotCut cut{L, W, 5, 0};
    stage::cut_slots_on_device(*dev, kept, cut, records, row.filled, row.blocks, records_host, records_gpu,
                               reads_gpu, windows_gpu, 1);
    ASSERT_EQ(dev->stream_synchronize(1), device::kSuccess);
    std::string got_reads(L * tasks, '?'), got_windows(W * row.filled, '?');
    ASSERT_EQ(dev->copy_to_host(got_reads.data(), reads_gpu, got_reads.size()), device::kSuccess);
    ASSERT_EQ(dev->copy_to_host(got_windows.data(), windows_gpu, got_windows.size()), device::kSuccess);

    // The same cut on the host, from the per-task definition.
    std::string read_bytes, reference_bytes;
    std::vector<std::uint64_t> read_offsets{0}, reference_offsets{0};
    for (const std::string& r : reads) {
      read_bytes.append(r);
      read_offsets.push_back(read_bytes.size());
    }
    for (const std::string& q : sequences) {
      reference_bytes.append(q);
      reference_offsets.push_back(reference_bytes.size());
    }
    std::int32_t param[kernels::kFillParamCount] = {};
    param[kernels::kFillReadLength] = static_cast<std::int32_t>(L);
    param[kernels::kFillWindowLength] = static_cast<std::int32_t>(W);
    param[kernels::kFillWindowOffset] = cut.window_offset;
    param[kernels::kFillFirstScaffold] = cut.first_scaffold;
    param[kernels::kFillFilled] = static_cast<std::int32_t>(row.filled);
    param[kernels::kFillReadCount] = static_cast<std::int32_t>(reads.size());
    param[kernels::kFillScaffoldCount] = static_cast<std::int32_t>(sequences.size());
    param[kernels::kFillFiller] = cut.filler;
    std::string want_reads(L * tasks, '?'), want_windows(W * tasks, '?');
    for (std::size_t t = 0; t < tasks; ++t)
      kernels::def::fill_slot(static_cast<unsigned>(t), 0, 1, read_bytes.data(), read_offsets.data(),
                              reference_bytes.data(), reference_offsets.data(),
                              reinterpret_cast<const std::int32_t*>(records.data()), want_reads.data(),
                              want_windows.data(), param);
    for (std::size_t t = 0; t < tasks; ++t) {
      ASSERT_EQ(got_reads.substr(t * L, L), want_reads.substr(t * L, L)) << "read slot " << t;
      // A slot without a task has no window to compare.
      if (t < row.filled && want_reads[t * L] != ' ') {
        ASSERT_EQ(got_windows.substr(t * W, W), want_windows.substr(t * W, W)) << "window slot " << t;
      }
    }
  }
}

// The reference batch stays on the device between calls on the same batch: a call that names the
// batch its buffers hold sends only the reads (their bytes and offsets, two copies), one on another
// batch or naming none sends both again, and the device holds what was sent either way.
TEST(ResidentBatches, TheReferenceBatchIsSentOncePerBatch) {
  std::unique_ptr<device::Device> dev = cuda_standin_backend::make_device();
  device::BufferPool pool(*dev);
  const RunContext context{.device = *dev, .buffers = &pool};
  stage::StageBuffers buffers(context);
  const std::vector<std::string> reads{"ACGTA", "GG"}, other_reads{"TTTT"};
  const std::vector<std::string> batch{"ACGTACGTTT", "CCA"}, other_batch{"GGGGGGGGGGGG"};
  struct Row {
    const char* name;
    const std::vector<std::string>* reads;
    const std::vector<std::string>* sequences;
    std::string identity;
    unsigned long copies;
  };
  const Row rows[] = {
      {"first_call", &reads, &batch, "batch 1", 4},
      {"same_batch_other_reads", &other_reads, &batch, "batch 1", 2},
      {"same_batch_again", &reads, &batch, "batch 1", 2},
      {"another_batch", &reads, &other_batch, "batch 2", 4},
      {"the_first_batch_again", &reads, &batch, "batch 1", 4},
      {"no_identity", &reads, &batch, "", 4},
      {"no_identity_again", &reads, &batch, "", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const unsigned long before = cuda_standin::counts(0).copies;
    const stage::ResidentBatches kept =
        stage::keep_batches(*dev, buffers, *row.reads, *row.sequences, std::int64_t{1} << 30, row.identity);
    ASSERT_TRUE(kept.kept);
    EXPECT_EQ(cuda_standin::counts(0).copies - before, row.copies);
    std::string want;
    for (const std::string& x : *row.sequences) want += x;
    std::string joined(want.size(), '?');
    ASSERT_EQ(dev->copy_to_host(joined.data(), kept.reference_bytes, want.size()), 0);
    EXPECT_EQ(joined, want);
  }
}

// ---- the mapper over the stand-in ---------------------------------------------------------------

// A mapping job of several read batches (each mapped on a thread of its own), run by the mapper
// over the stand-in with environment settings of the stand-in.
class StandinRun : public testing::Test {
 protected:
  void SetUp() override {
    const std::string a = test::random_sequence(6000, 11), b = test::random_sequence(3000, 12);
    ref = dir.write("ref.fa", test::fasta({{"chrA", a}, {"chrB", b}}));
    test::Records reads;
    for (std::size_t i = 0; i < 240; ++i) {
      const std::string& s = i % 3 == 0 ? b : a;
      std::string r = s.substr((i * 53) % (s.size() - 80), 60);
      r[(i * 7) % 60] = r[(i * 7) % 60] == 'A' ? 'C' : 'A';
      if (i % 4 == 1) r = test::revcomp(r);
      if (i % 17 == 3) r = test::random_sequence(60, 500 + i);
      std::string name = std::to_string(i);
      name.insert(name.begin(), 'r');
      reads.push_back({name, r});
    }
    reads_file = dir.write("reads.fq", test::fastq(reads));
    parameters = test::local_parameters();
    parameters[11] = "60";  // reads_per_batch: four batches
  }
  // Runs the mapper on `device` with the stand-in's settings `env` (name, value) and gpu_id.
  test::RunResult map(const std::string& device, const std::vector<std::pair<std::string, std::string>>& env,
                      int gpu_id = 0, const std::string& out = "out.txt") {
    test::ParameterFile p = parameters;
    p[19] = std::to_string(gpu_id);
    const std::string params = dir.write("p.txt", p.text());
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    test::RunResult r = test::run_binary(TW_STANDIN_BINARY, {"--device", device, "-t", "4", params, ref, reads_file,
                                                             dir.file(out)});
    for (const auto& [name, value] : env) ::unsetenv(name.c_str());
    return r;
  }
  // The stand-in's operation counts per device of the last run with TW_STANDIN_REPORT.
  std::map<int, std::map<std::string, unsigned long>> report() const {
    std::map<int, std::map<std::string, unsigned long>> counts;
    std::istringstream in(test::slurp(dir.file("report.txt")));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word;
      int device = -1;
      char colon = 0;
      words >> word >> device >> colon;
      for (std::string name; words >> name;) words >> counts[device][name];
    }
    return counts;
  }
  static unsigned long total(const std::map<std::string, unsigned long>& counts) {
    unsigned long n = 0;
    for (const auto& [name, value] : counts) n += value;
    return n;
  }
  std::string host_output() {
    const test::RunResult r = map("host", {}, 0, "host.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    return test::slurp(dir.file("host.txt"));
  }

  test::ScratchDir dir;
  std::string ref, reads_file;
  test::ParameterFile parameters;
};

// gpu_id names the device of all the run's device work, on every thread that issues it; the output
// is the host emulation's.
TEST_F(StandinRun, AllDeviceWorkGoesToTheDeviceOfGpuId) {
  const std::string want = host_output();
  ASSERT_FALSE(want.empty());
  struct Row {
    int devices;
    int gpu_id;
  };
  for (const Row row : {Row{4, 3}, Row{4, 0}, Row{2, 1}}) {
    SCOPED_TRACE("gpu_id " + std::to_string(row.gpu_id) + " of " + std::to_string(row.devices));
    const test::RunResult r =
        map("cuda", {{"TW_STANDIN_DEVICES", std::to_string(row.devices)}, {"TW_STANDIN_REPORT", dir.file("report.txt")}},
            row.gpu_id);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::slurp(dir.file("out.txt")), want);
    const auto counts = report();
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(row.devices));
    for (const auto& [device, c] : counts) {
      if (device == row.gpu_id) {
        EXPECT_GT(c.at("launches"), 0u);
        EXPECT_GT(c.at("copies"), 0u);
        EXPECT_GT(c.at("allocations"), 0u);
      } else {
        EXPECT_EQ(total(c), 0u) << "device " << device;
      }
    }
  }
}

// Reads of a repeat family have more candidate places than one launch of their call holds, so the
// score stage keeps two batches in flight on its two streams (the second pre-filtered while the first
// is queued): the output is still the host emulation's, whatever order the streams run in.
TEST_F(StandinRun, TwoBatchesInFlightGiveTheHostEmulationsOutput) {
  const std::string unit = test::random_sequence(400, 21);
  std::string family;
  for (std::uint64_t copy = 0; copy < 40; ++copy) {
    std::string c = unit;
    for (std::size_t k = 0; k < 8; ++k) {  // 2 % divergence a copy
      const std::size_t at = (copy * 131 + k * 47) % c.size();
      c[at] = c[at] == 'A' ? 'G' : 'A';
    }
    family += c + test::random_sequence(50, 100 + copy);
  }
  ref = dir.write("repeats.fa", test::fasta({{"family", family}, {"plain", test::random_sequence(3000, 22)}}));
  test::Records reads;
  for (std::size_t i = 0; i < 180; ++i) {
    std::string r = family.substr((i * 97) % (family.size() - 80), 60);
    if (i % 3 == 1) r = test::revcomp(r);
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'r');
    reads.push_back({name, r});
  }
  reads_file = dir.write("repeat_reads.fq", test::fastq(reads));
  struct Setting {
    const char* name;
    const char* best_hits;
    const char* mode;
    const char* seed;
  };
  for (const Setting& setting : {Setting{"local_one_hit", "1", "1", "1"}, Setting{"local_five_hits", "5", "1", "2"},
                                 Setting{"global_five_hits", "5", "2", "3"}}) {
    SCOPED_TRACE(setting.name);
    parameters[8] = setting.best_hits;
    parameters[13] = setting.mode;
    parameters[21] = "0";  // every equally best hit printed
    const std::string want = host_output();
    ASSERT_FALSE(want.empty());
    const test::RunResult r = map("cuda", {{"TW_STANDIN_SEED", setting.seed}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::slurp(dir.file("out.txt")), want);
    // More than one launch a call: a call scored more candidates than one launch holds (60 reads a
    // batch: 16 slots a read rounded up to whole blocks, 1,024).
    std::istringstream lines(r.out);
    std::uint64_t most = 0;
    for (std::string line; std::getline(lines, line);)
      if (const std::size_t at = line.find(" where calculated"); at != std::string::npos)
        most = std::max<std::uint64_t>(most, std::stoull(line.substr(0, at)));
    EXPECT_GT(most, 4u * device::kThreadsPerBlock) << "every call fitted one launch";
  }
}

// A failed launch, copy, fill or allocation, first, in the middle or last of the run, ends the run
// with the device error line of the failed operation and exit status 1, and no output file is left
// as if complete.
TEST_F(StandinRun, EveryFailedDeviceOperationEndsTheRun) {
  const test::RunResult clean = map("cuda", {{"TW_STANDIN_REPORT", dir.file("report.txt")}});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::map<std::string, unsigned long> counts = report().at(0);
  struct Kind {
    const char* name;
    unsigned long count;
    const char* text;
  };
  const Kind kinds[] = {{"launch", counts.at("launches"), "too many resources requested for launch"},
                        {"copy", counts.at("copies"), "invalid argument"},
                        {"fill", counts.at("fills"), "invalid argument"},
                        {"alloc", counts.at("allocations"), "out of memory"}};
  for (const Kind& kind : kinds) {
    ASSERT_GT(kind.count, 1u) << kind.name;
    for (const unsigned long n : {1ul, kind.count / 2 + 1, kind.count}) {
      const std::string fail = std::string(kind.name) + ":" + std::to_string(n);
      SCOPED_TRACE(fail);
      std::filesystem::remove(dir.file("out.txt"));
      const test::RunResult r = map("cuda", {{"TW_STANDIN_FAIL", fail}});
      EXPECT_EQ(r.status, 1) << r.err;
      // Reported by the check of the operation itself, not by a later checkpoint.
      const std::size_t at = r.err.find("Cuda error in file 'tarnwick/cuda_sw/cuda_sw");
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string(" : ") + kind.text + ".\n", at), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
    }
  }
}

// The candidate search runs on the device (its kernels appear in the report) and the output is the
// host emulation's, byte for byte, for single and paired reads, text and SAM, local, global and
// bisulfite runs, and reads of a repeat family under an occurrence bound (frequent lists left out,
// reads rescued from their rarest ones).
TEST_F(StandinRun, TheCandidateSearchOnTheDeviceGivesTheHostEmulationsOutput) {
  const std::string unit = test::random_sequence(300, 31);
  std::string family;
  for (std::uint64_t copy = 0; copy < 30; ++copy) {
    std::string c = unit;
    c[(copy * 37) % c.size()] = c[(copy * 37) % c.size()] == 'A' ? 'C' : 'A';
    family += c + test::random_sequence(120, 300 + copy);
  }
  const std::string plain = test::random_sequence(5000, 32);
  const std::string genome = dir.write("genome.fa", test::fasta({{"family", family}, {"plain", plain}}));
  test::Records ends1, ends2, converted;
  for (std::size_t i = 0; i < 150; ++i) {
    const std::string& s = i % 2 ? family : plain;
    const std::size_t at = (i * 211) % (s.size() - 400);
    std::string r1 = s.substr(at, 70), r2 = test::revcomp(s.substr(at + 250, 70));
    r1[(i * 13) % 70] = r1[(i * 13) % 70] == 'G' ? 'T' : 'G';
    std::string bs = r1;
    for (std::size_t k = 0; k < bs.size(); ++k)
      if (bs[k] == 'C' && (k + i) % 5 != 0) bs[k] = 'T';
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'p');
    ends1.push_back({name, r1});
    ends2.push_back({name, r2});
    converted.push_back({name, bs});
  }
  const std::string r1 = dir.write("ends1.fq", test::fastq(ends1));
  const std::string r2 = dir.write("ends2.fq", test::fastq(ends2));
  const std::string bs = dir.write("bs.fq", test::fastq(converted));
  struct Job {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> inputs;  // reference and read files
  };
  const Job jobs[] = {
      {"single_local", {"--preset", "local"}, {ref, reads_file}},
      {"single_global_sam", {"--preset", "global", "--sam"}, {ref, reads_file}},
      {"paired_local", {"--preset", "local", "-p"}, {genome, r1, r2}},
      {"paired_sam", {"--preset", "local", "--sam", "-p"}, {genome, r1, r2}},
      {"bisulfite", {"--preset", "bisulfite"}, {genome, bs}},
      {"bisulfite_sam", {"--preset", "bisulfite", "--sam"}, {genome, bs}},
      {"repeats_bounded", {"--preset", "local", "--max-occurrences", "8"}, {genome, r1}},
      {"repeats_bounded_paired", {"--preset", "local", "--max-occurrences", "8", "-p"}, {genome, r1, r2}},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    auto run = [&](const std::string& device, const std::string& out) {
      std::vector<std::string> args{"--device", device, "-t", "3", "-q"};
      args.insert(args.end(), job.options.begin(), job.options.end());
      args.insert(args.end(), job.inputs.begin(), job.inputs.end());
      args.push_back(dir.file(out));
      return test::run_binary(TW_STANDIN_BINARY, args);
    };
    const test::RunResult host = run("host", "host.out");
    ASSERT_EQ(host.status, 0) << host.err;
    ::setenv("TW_STANDIN_REPORT", dir.file("report.txt").c_str(), 1);
    const test::RunResult cuda = run("cuda", "cuda.out");
    ::unsetenv("TW_STANDIN_REPORT");
    ASSERT_EQ(cuda.status, 0) << cuda.err;
    // The @PG line names the command line, which names the device.
    auto output = [&](const std::string& out) {
      std::istringstream in(test::slurp(dir.file(out)));
      std::string kept;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("@PG\t", 0) != 0) kept += line + "\n";
      return kept;
    };
    const std::string want = output("host.out");
    ASSERT_GT(want.size(), 1000u);
    EXPECT_TRUE(output("cuda.out") == want);
    const auto counts = report();
    ASSERT_EQ(counts.count(0), 1u);
    for (const char* kernel : {"Count_Places", "Expand_Candidates", "Compact_Candidates"}) {
      const auto it = counts.at(0).find(kernel);
      EXPECT_TRUE(it != counts.at(0).end() && it->second > 0) << kernel;
    }
    // Single reads: every score and every traceback launch had its slots cut on the device.
    if (job.inputs.size() == 2) {
      auto launches = [&](std::initializer_list<const char*> names) {
        unsigned long n = 0;
        for (const char* name : names)
          if (const auto it = counts.at(0).find(name); it != counts.at(0).end()) n += it->second;
        return n;
      };
      const unsigned long traced = launches({"SW_Cuda_Back2", "Global_Cuda_Back2", "SW_CudaBS_Back2"});
      EXPECT_GT(traced, 0u);
      EXPECT_EQ(launches({"Fill_Slots"}),
                launches({"SW_Cuda2", "Global_Cuda2", "SW_CudaBS_TC", "SW_CudaBS_AG"}) + traced);
    }
  }
}

// A driver older than the CUDA runtime: --device auto maps on the host emulation after one line
// that says so; --device cuda refuses to run.
TEST_F(StandinRun, AnOldDriverFallsBackToTheHostEmulation) {
  const std::string want = host_output();
  const test::RunResult r = map("auto", {{"TW_STANDIN_DRIVER", "12080"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::slurp(dir.file("out.txt")), want);
  const std::string line =
      "CUDA device unusable (its driver is older than this build's CUDA runtime, which needs the 580 series or "
      "newer); running on the host emulation.\n";
  EXPECT_EQ(r.err.substr(0, line.size()), line);
  EXPECT_EQ(r.err.find("CUDA device unusable", 1), std::string::npos) << "said once";
  const test::RunResult forced = map("cuda", {{"TW_STANDIN_DRIVER", "12080"}});
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.err.find("Cuda error: No device: CUDA driver version is insufficient for CUDA runtime version."),
            std::string::npos)
      << forced.err;
  // A driver of the runtime's own major version runs it.
  const test::RunResult current = map("auto", {{"TW_STANDIN_DRIVER", "13010"}});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.err.find("CUDA device unusable"), std::string::npos);
  EXPECT_EQ(test::slurp(dir.file("out.txt")), want);
}

}  // namespace
}  // namespace tw
