// Throughput of the candidate pre-filter and of the whole score stage on a real genome. Reads are
// simulated from the genome (fixed seed, 1% substitutions, both strands); the pre-filter runs
// alone (one thread, then worker threads), then the score stage maps both strands with the host
// kernels. Prints times, candidates and the share of reads whose best hit lies within 20 bp of
// its origin on the right strand (before traceback). Run from the build tree:
//   bench/score_stage_bench GENOME.fa [READS] [THREADS] [PARAMETER_FILE]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/run_exit.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"
#include "input/input.hpp"
#include "stages/score_stage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The settings of the example local run for 100 bp reads.
tw::Parameters default_parameters() {
  // The lookup result is dereferenced without a test, so the name must be one that preset_values
  // knows.
  tw::ParameterValues values = *tw::preset_values("local");
  for (const char* s : {"key_length=11", "max_n=5", "best_hits=3", "min_score=100", "min_identity=0", "scoring_approach=0"})
    tw::apply_setting(values, s);
  tw::Parameters p = tw::parse_parameters(values);
  tw::derive_parameters(p);
  return p;
}

// Entry i describes read i. The position counts from 0 and is the leftmost base on the forward
// strand, for reverse reads too, because a read is cut out before it is turned.
struct Truth {
  std::int32_t scaffold;
  std::int32_t pos;
  bool forward;
};

// Candidates of one strand through the pre-filter alone.
std::uint64_t pre_filter_all(tw::Reads& reads, const tw::Reference& ref, const tw::Parameters& p,
                             int capacity, tw::device::HostExecutor* executor) {
  tw::ReadCursor cursor = tw::make_cursor(reads, capacity, p.corridor);
  std::vector<char> rb(reads.max_length * static_cast<std::size_t>(capacity));
  std::vector<char> wb(static_cast<std::size_t>(cursor.window_length) * static_cast<std::size_t>(capacity));
  std::vector<tw::BatchSlot> slots(static_cast<std::size_t>(capacity) + 1);
  tw::CandidateMap map;
  map.set_executor(executor);
  bool done = true;
  std::uint64_t total = 0;
  // Each call adds the candidates of one batch. A cursor at the last read does not end the loop by
  // itself: while done is false another call follows, so the total takes in what that call still
  // delivers.
  do total += static_cast<std::uint64_t>(tw::pre_filter_SW(map, cursor, rb.data(), wb.data(), slots, ref, p, done));
  while (!(done && cursor.read_index >= cursor.read_count));
  return total;
}

}  // namespace

// The phases share one reference and one read set: key table, read keys, pre-filter alone, score
// stage. The try around the whole function turns a RunExit from any phase into the process status.
int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GENOME.fa [READS] [THREADS] [PARAMETER_FILE]\n", argv[0]);
    return 2;
  }
  const std::string genome = argv[1];
  const int read_count = argc > 2 ? std::atoi(argv[2]) : 200000;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : tw::device::default_thread_count();
  tw::Parameters p = argc > 4 ? tw::readParameters(argv[4]) : default_parameters();
  p.both_strands = true;

  // The device is installed before current() is asked for its properties; the memory budget and
  // processor count taken from it decide the batch capacity further down.
  tw::device::set_current(tw::device::make_host_device(threads));
  tw::device::Properties props;
  tw::device::current().properties(0, props);
  p.gpu_memory = tw::device::memory_budget(props.total_memory);
  p.multiprocessor_count = props.multiprocessor_count;
  // Four bases in key_length places: length 11 gives 4^11 = 4194304 keys. An int32 holds the count
  // up to length 15.
  p.key_count = static_cast<std::int32_t>(std::pow(4.0, static_cast<double>(p.key_length)));

  // The genome as one reference batch.
  tw::Reference ref;
  ref.file_name = genome;
  ref.key_count = p.key_count;
  // The 100 equals the simulated read length, L below; the two have to change together.
  ref.overlap = 100 + static_cast<std::int64_t>(p.corridor);
  tw::getNextScaff(ref, p);
  std::uint64_t bases = 0;
  for (const std::string& s : ref.sequences) bases += s.size();
  auto t0 = Clock::now();
  tw::build_key_table(ref, p);
  const double table_s = seconds_since(t0);

  // Simulated reads.
  std::mt19937_64 rng(11);
  std::vector<Truth> truth;
  tw::Reads reads;
  static const char kLetters[] = "ACGT";
  // The constructor splits 0 to n into n steps of width 1 and calls the function at the middle of
  // each: for three sequences at 0.5, 1.5 and 2.5, which the cast cuts to 0, 1 and 2. With lengths
  // as weights, long sequences get more reads.
  std::discrete_distribution<std::size_t> pick_scaffold(
      ref.sequences.size(), 0.0, static_cast<double>(ref.sequences.size()),
      [&](double x) { return static_cast<double>(ref.sequences[static_cast<std::size_t>(x)].size()); });
  const std::size_t L = 100;
  while (static_cast<int>(truth.size()) < read_count) {
    const std::size_t s = pick_scaffold(rng);
    const std::string& seq = ref.sequences[s];
    // Shorter sequences are drawn again, which keeps the modulus below at 1 or more. With 101
    // bases it is 1 and the read starts at 0.
    if (seq.size() < L + 1) continue;
    const std::size_t pos = rng() % (seq.size() - L);
    std::string read = seq.substr(pos, L);
    // One base in a hundred is redrawn from all four letters, so a quarter of the redraws give the
    // same base and about 0.75 % of the bases really change.
    for (char& c : read)
      if (rng() % 100 == 0) c = kLetters[rng() % 4];
    const bool forward = rng() % 2 == 0;
    if (!forward) read = tw::reverse_comp(read);
    truth.push_back({static_cast<std::int32_t>(s), static_cast<std::int32_t>(pos), forward});
    tw::store_read(reads, tw::sentinel_list(p.best_hits), std::to_string(truth.size()), read);
  }
  reads.fit_size(true);
  t0 = Clock::now();
  reads.map_keys(true, p);
  reads.map_keys(false, p);
  const double keys_s = seconds_since(t0);

  const int capacity = static_cast<int>(
      256 * tw::score::score_blocks(p.gpu_memory, reads.max_length, p.corridor, p.multiprocessor_count));
  std::printf("genome %llu bases, %zu sequences; %d reads of %zu; %u threads; capacity %d\n",
              static_cast<unsigned long long>(bases), ref.sequences.size(), read_count, L, threads, capacity);
  std::printf("key table build        %8.3f s\n", table_s);
  {
    // Adds up the length of the position list behind each read key. For 200000 reads the average
    // divides that sum by 400000, one share for each read and strand.
    std::uint64_t occurrences = 0, keys = 0;
    for (const auto* strand : {&reads.forward_keys, &reads.reverse_keys})
      for (const auto& list : *strand)
        for (const tw::HashKey& k : list) {
          ++keys;
          occurrences += ref.keys[static_cast<std::size_t>(k.value)].size();
        }
    std::printf("read keys %llu, key occurrences %llu (%.1f per read and strand)\n",
                static_cast<unsigned long long>(keys), static_cast<unsigned long long>(occurrences),
                occurrences / (2.0 * read_count));
  }
  std::printf("read keys (2 strands)  %8.3f s\n", keys_s);

  for (const unsigned t : {1u, threads}) {
    tw::device::WorkerPool pool(t);
    t0 = Clock::now();
    std::uint64_t candidates = 0;
    for (const bool fwd : {true, false}) {
      reads.forward = fwd;
      candidates += pre_filter_all(reads, ref, p, capacity, t > 1 ? &pool : nullptr);
    }
    const double s = seconds_since(t0);
    std::printf("pre-filter, %2u thread%s %8.3f s  %10.0f reads/s  %llu candidates\n", t, t == 1 ? " " : "s",
                s, read_count / s, static_cast<unsigned long long>(candidates));
  }

  // The score stage, best of three runs (the machine may be shared).
  for (const unsigned t : {1u, threads}) {
    tw::device::WorkerPool pool(t);
    const tw::RunContext context{tw::device::current(), t > 1 ? &pool : nullptr};
    double best = 1e30;
    int right = 0;
    for (int rep = 0; rep < 3; ++rep) {
      // Each run starts from a fresh copy, made before the clock starts, because the stage leaves
      // its hits in the reads.
      tw::Reads r = reads;
      t0 = Clock::now();
      for (const bool fwd : {true, false}) {
        r.forward = fwd;
        tw::score::run(context, ref, r, p, false, tw::BisulfiteLookup(), tw::score::kernel_for(p.mode, false));
      }
      best = std::min(best, seconds_since(t0));
      // Reset for each run, so the printed share is that of the last run and not a sum over three.
      right = 0;
      for (int i = 0; i < read_count; ++i) {
        const tw::Match& m = r.hits[static_cast<std::size_t>(i)].matches[0];
        const Truth& want = truth[static_cast<std::size_t>(i)];
        // A read cut at 5000 counts for hits from 4980 to 5020. Both strands have run on the same
        // copy by now, so this is the hit after the two of them.
        if (m.scaffold == want.scaffold && m.forward == want.forward && std::abs(m.pos - want.pos) <= 20) ++right;
      }
    }
    std::printf("score stage, %2u host thread%s %8.3f s  %10.0f reads/s  best hit right %.2f %%\n", t,
                t == 1 ? " " : "s", best, read_count / best, 100.0 * right / read_count);
  }
  return 0;
} catch (const tw::RunExit& e) {
  return e.status;
}
