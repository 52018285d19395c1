// Throughput of the read and reference readers (plain, gzip and BGZF) and build time of the
// reference key table, on the shared real data (lambda read pairs, Klebsiella genome). Run from the
// build tree:
//   bench/input_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <htslib/bgzf.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/run_exit.hpp"
#include "device/worker_pool.hpp"
#include "input/input.hpp"

namespace {

namespace fs = std::filesystem;

struct Data {
  fs::path dir;
  std::string reads;      // FASTQ, the lambda reads repeated to about 50 MB
  std::string genome;     // FASTA, Klebsiella HS11286 (5.7 Mb, 7 records)
  std::string reads_gz;   // the reads as gzip (level 6, as gzip's default) and as BGZF (level 6)
  std::string reads_bgz;
  std::uint64_t reads_bytes = 0;
  std::string reads_long_names;  // the reads with sequencer headers
  std::uint64_t reads_long_names_bytes = 0;
  std::uint64_t genome_bytes = 0;
};
Data g_data;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool prepare(const std::string& shared) {
  std::string tmpl = (fs::temp_directory_path() / "tw_benchXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  g_data.dir = tmpl;
  const fs::path one = g_data.dir / "lambda_1.fq";
  g_data.reads = (g_data.dir / "reads.fq").string();
  g_data.genome = (g_data.dir / "klebsiella.fa").string();
  if (!run("gzip -dc '" + shared + "/lambda_reads_1.fq.gz' > '" + one.string() + "'")) return false;
  if (!run("xz -dc '" + shared + "/klebsiella_HS11286.fa.xz' > '" + g_data.genome + "'"))
    return false;
  std::ifstream in(one, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(g_data.reads, std::ios::binary);
  while (static_cast<std::uint64_t>(out.tellp()) < (50u << 20)) out << text;
  out.close();
  g_data.reads_bytes = fs::file_size(g_data.reads);
  // The same records with headers as sequencers write them (instrument, run, flow cell, lane,
  // tile, x, y, then a comment).
  g_data.reads_long_names = (g_data.dir / "reads_long_names.fq").string();
  {
    std::ifstream plain(g_data.reads, std::ios::binary);
    std::ofstream named(g_data.reads_long_names, std::ios::binary);
    std::string line;
    for (std::uint64_t i = 0; std::getline(plain, line); ++i) {
      if (i % 4 == 0)
        named << "@A00123:8:H5WJ7DSXX:1:" << 1101 + (i / 4) % 1000 << ':' << 1000 + (i / 4) % 30000
              << ':' << 1000 + (i / 4) / 30000 << " 1:N:0:ATCACGTT\n";
      else
        named << line << '\n';
    }
  }
  g_data.reads_long_names_bytes = fs::file_size(g_data.reads_long_names);
  g_data.genome_bytes = fs::file_size(g_data.genome);
  return true;
}

tw::Parameters bench_parameters() {
  tw::Parameters p;
  p.key_length = 12;
  p.key_count = 1 << 24;
  p.max_n = 10;
  p.best_hits = 1;
  p.reads_per_batch = 100000;
  p.scaffold_batch_size = 1000000;
  p.key_step = 1;
  p.match_scores = {5.0f};
  return p;
}

// range(1) 0: time only the reader calls; 1: the whole batch cycle, including emptying the previous
// batch (clear_reads and the hit lists). A batch of 100,000 reads (as in a run) is far larger than
// the caches, so its storage is cold when the next batch reuses it; one of 5,000 reads stays in
// the cache and shows the cost of parsing alone. range(2) 1: the reads with sequencer headers
// (about 60 characters) instead of their short names.
void BM_ReadBatchesFastq(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.reads_per_batch = static_cast<std::uint64_t>(state.range(0));
  const bool whole_cycle = state.range(1) != 0;
  const bool long_names = state.range(2) != 0;
  std::uint64_t reads = 0;
  tw::Reads r;  // kept across passes over the file, as over the batches of a long read file
  r.file_name = long_names ? g_data.reads_long_names : g_data.reads;
  for (auto _ : state) {
    r.format = ' ';
    r.next_position = 0;
    double seconds = 0;
    const auto cycle_start = std::chrono::steady_clock::now();
    do {
      r.clear_reads();
      r.clear_hits();
      const auto start = std::chrono::steady_clock::now();
      tw::getPartOfReads(r, p);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      reads += r.sequences.size();
    } while (r.next_position != -1);
    r.clear_reads();
    r.clear_hits();
    if (whole_cycle)
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cycle_start).count();
    benchmark::DoNotOptimize(r.sequences.data());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * (long_names ? g_data.reads_long_names_bytes : g_data.reads_bytes)));
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBatchesFastq)
    ->ArgNames({"reads_per_batch", "whole_cycle", "long_names"})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({5000, 1, 0})
    ->Args({100000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// As the driver reads: every batch into a new batch object holding only the reader's state of the
// one before, while another thread frees the batch written before (range(1) 0, what the driver
// does: every batch allocates anew), or empties it and lends its storage to the batch read after
// next (1). Timed: what the reading thread does (storage handed over, reader calls). range(2):
// host threads the records are made into reads on (1: the reading thread alone).
void BM_ReadBatchesDriver(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.reads_per_batch = static_cast<std::uint64_t>(state.range(0));
  const bool lend = state.range(1) != 0;
  const unsigned threads = static_cast<unsigned>(state.range(2));
  std::unique_ptr<tw::device::WorkerPool> pool;
  if (threads > 1) pool = std::make_unique<tw::device::WorkerPool>(threads);
  std::uint64_t reads = 0;
  for (auto _ : state) {
    auto batch = std::make_unique<tw::Reads>();
    batch->file_name = g_data.reads;
    std::unique_ptr<tw::Reads> emptied;  // written and emptied: storage for the next batch read
    std::thread emptying;
    double seconds = 0;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      tw::getPartOfReads(*batch, p, pool.get());
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      reads += batch->sequences.size();
      if (batch->next_position == -1) break;
      auto next = std::make_unique<tw::Reads>();
      next->format = batch->format;
      next->file_name = batch->file_name;
      next->next_position = batch->next_position;
      next->stream = batch->stream;
      if (emptying.joinable()) emptying.join();
      if (emptied) {
        const auto lent = std::chrono::steady_clock::now();
        next->reuse_storage(*emptied);
        emptied.reset();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - lent).count();
      }
      emptying = std::thread([done = std::move(batch), &emptied, lend]() mutable {
        done->clear_reads();
        done->clear_hits();
        if (lend) emptied = std::move(done);
      });
      batch = std::move(next);
    }
    if (emptying.joinable()) emptying.join();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.reads_bytes));
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBatchesDriver)
    ->ArgNames({"reads_per_batch", "lend", "threads"})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Args({100000, 0, 4})
    ->Args({100000, 0, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Compressed read files: the reader's whole pass (decompression on its own thread) against the
// library's decompression alone on one thread. Bytes are those of the compressed file, so
// bytes_per_second of the two compare directly. range(0): 0 gzip, 1 BGZF.
// Written on first use, so that the other benchmarks start at once.
const std::string& compressed_reads(std::int64_t kind) {
  static const bool written = [] {
    g_data.reads_gz = (g_data.dir / "reads.fq.gz").string();
    g_data.reads_bgz = (g_data.dir / "reads.fq.bgz").string();
    std::ifstream all(g_data.reads, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(all)), std::istreambuf_iterator<char>());
    gzFile gz = gzopen(g_data.reads_gz.c_str(), "wb6");
    BGZF* bgz = bgzf_open(g_data.reads_bgz.c_str(), "w6");
    if (!gz || !bgz) return false;
    if (gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) <= 0 || gzclose(gz) != Z_OK) return false;
    return bgzf_write(bgz, bytes.data(), bytes.size()) >= 0 && bgzf_close(bgz) == 0;
  }();
  if (!written) {
    std::fprintf(stdout, "input_bench: cannot write the compressed reads\n");
    std::exit(1);
  }
  return kind == 0 ? g_data.reads_gz : g_data.reads_bgz;
}

void BM_ReadBatchesCompressed(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  const std::string& file = compressed_reads(state.range(0));
  std::uint64_t reads = 0;
  tw::Reads r;  // kept across passes, as over the batches of a long read file
  r.file_name = file;
  for (auto _ : state) {
    r.format = ' ';
    r.next_position = 0;
    do {
      r.clear_reads();
      r.clear_hits();
      tw::getPartOfReads(r, p);
      reads += r.sequences.size();
    } while (r.next_position != -1);
    benchmark::DoNotOptimize(r.sequences.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBatchesCompressed)->ArgName("bgzf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecompressOnly(benchmark::State& state) {
  const std::string& file = compressed_reads(state.range(0));
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    BGZF* in = bgzf_open(file.c_str(), "r");
    while (bgzf_read(in, buffer.data(), buffer.size()) > 0) {
    }
    bgzf_close(in);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_DecompressOnly)->ArgName("bgzf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceBatches(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.scaffold_batch_size = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t batches = 0;
  for (auto _ : state) {
    tw::Reference ref;
    ref.file_name = g_data.genome;
    ref.overlap = 250;
    for (;;) {
      tw::getNextScaff(ref, p);
      if (ref.sequences.front().empty()) break;
      ++batches;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.genome_bytes));
  state.counters["batches"] =
      benchmark::Counter(static_cast<double>(batches) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReferenceBatches)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole genome as one reference batch, keys of length k.
void BM_KeyTable(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.key_length = static_cast<std::uint64_t>(state.range(0));
  p.key_count = 1 << (2 * p.key_length);
  p.scaffold_batch_size = 100000000;
  tw::Reference ref;
  ref.file_name = g_data.genome;
  ref.key_count = p.key_count;
  tw::getNextScaff(ref, p);
  std::uint64_t positions = 0;
  for (const auto& s : ref.sequences) positions += s.size();
  tw::build_key_table(ref, p);  // first build allocates; later builds reuse, as per batch
  for (auto _ : state) {
    tw::build_key_table(ref, p);
    benchmark::DoNotOptimize(ref.keys.entries.data());
  }
  state.counters["positions"] = static_cast<double>(positions);
  state.counters["entries"] = static_cast<double>(ref.keys.entries.size());
  state.counters["table_MB"] = static_cast<double>(ref.keys.memory_bytes()) / 1e6;
  state.counters["bytes/position"] =
      static_cast<double>(ref.keys.memory_bytes()) / static_cast<double>(positions);
  ref.clear_scaff_keys();
  // Building into an empty table, as after clear_scaff_keys, includes the allocation.
}
BENCHMARK(BM_KeyTable)->Arg(12)->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeyTableFresh(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.scaffold_batch_size = 100000000;
  tw::Reference ref;
  ref.file_name = g_data.genome;
  ref.key_count = p.key_count;
  tw::getNextScaff(ref, p);
  for (auto _ : state) {
    tw::build_key_table(ref, p);
    benchmark::DoNotOptimize(ref.keys.entries.data());
    ref.clear_scaff_keys();
  }
}
BENCHMARK(BM_KeyTableFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keys of a read batch of 100,000 reads for both strands, and their release (one pass), on the
// calling thread. range(0): key_step; range(1) 1: every read cut to its first 100 characters (reads
// of one length, as a sequencing run gives them; the lambda reads' lengths vary, so most are
// padded to the longest).
void BM_ReadKeys(benchmark::State& state) {
  tw::Parameters p = bench_parameters();
  p.key_step = static_cast<std::uint64_t>(state.range(0));
  tw::Reads r;
  r.file_name = g_data.reads;
  tw::getPartOfReads(r, p);
  if (state.range(1) != 0) {
    constexpr std::size_t kLength = 100;
    for (std::size_t i = 0; i < r.sequences.size(); ++i) {
      r.sequences[i].resize(std::min(r.sequences[i].size(), kLength));
      r.reverse_sequences[i] = tw::reverse_comp(r.sequences[i]);
    }
    r.max_length = kLength;
  }
  r.fit_size(true);
  for (auto _ : state) {
    r.map_keys(true, p);
    r.map_keys(false, p);
    benchmark::DoNotOptimize(r.forward_keys.data());
    r.clear_keys();
  }
  state.counters["reads/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * r.sequences.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadKeys)
    ->ArgNames({"key_step", "one_length"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare(TW_SHARED_DATA)) {
    std::cerr << "input_bench: cannot prepare the data from " << TW_SHARED_DATA << "\n";
    return 1;
  }
  // The readers' progress lines go to standard error, which is silenced while benchmarks run.
  tw::redirect_progress_to_stderr(true);
  std::fflush(stderr);
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_data.dir, ec);
  return 0;
}
