#include "driver/driver.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/run_exit.hpp"
#include "device/buffer_pool.hpp"
#include "driver/batch_memory.hpp"
#include "driver/paired_driving.hpp"
#include "driver/passes.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"
#include "output/output.hpp"
#include "stages/mixed_stage.hpp"
#include "stages/score_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

// The scoring steps of a read batch: read keys, and the score stage of the mode for one strand
// (Sw with the strand's flag, or in mode 4 Sw_double into the mixed-mode table).
class BatchScoring final : public ScoringSteps {
 public:
  BatchScoring(const RunContext& context, const Parameters& p, Reads& reads, MixedHitTable& mixed)
      : context_(context), p_(p), reads_(reads), mixed_(mixed) {}
  void begin_pass(bool ag_pass) override {
    if (!ag_pass) reads_.fit_size(p_.both_strands);
    lookup_ = p_.mode == Mode::Bisulfite ? parseLookup(p_, ag_pass) : BisulfiteLookup{};
  }
  void read_keys(bool forward) override { reads_.map_keys(forward, p_, context_.host); }
  void score(const Reference& batch, bool forward, bool flag, bool ag_pass) override {
    reads_.forward = forward;
    if (p_.mode == Mode::Mixed)
      Sw_double(context_, batch, reads_, p_, ag_pass, mixed_);
    else
      Sw(context_, batch, reads_, p_, flag, lookup_);
  }
  void end_pass(bool) override { reads_.clear_keys(); }

 private:
  const RunContext& context_;
  const Parameters& p_;
  Reads& reads_;
  MixedHitTable& mixed_;
  BisulfiteLookup lookup_;
};

// Maps `batch` single-end against every reference batch with the stages of the mode, and traces
// its hits (the mates of a paired run left without a hit next to their reads).
void map_single_end(const RunContext& context, const Parameters& p, ReferenceBatches& batches, Reads& batch) {
  MixedHitTable mixed;
  if (p.mode == Mode::Mixed) mixed = make_mixed_table(batch, p);
  BatchScoring steps(context, p, batch, mixed);
  run_passes(p, batches, static_cast<std::int64_t>(batch.max_length + p.corridor), steps);
  if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(batch, mixed)));
  CalcOutput3(context, batches, batch, p);
}

// The reader's state of a batch (file, resume point, format, counters) without its reads: a
// batch object to read the following batch into.
Reads reader_state(Reads& batch) {
  Reads contents;
  auto set_aside = [&] {
    std::swap(contents.sequences, batch.sequences);
    std::swap(contents.reverse_sequences, batch.reverse_sequences);
    std::swap(contents.qualities, batch.qualities);
    std::swap(contents.forward_keys, batch.forward_keys);
    std::swap(contents.reverse_keys, batch.reverse_keys);
    std::swap(contents.hits, batch.hits);
    std::swap(contents.leading_ns, batch.leading_ns);
    std::swap(contents.leading_qualities, batch.leading_qualities);
    std::swap(contents.refused, batch.refused);
  };
  set_aside();
  Reads state = batch;
  set_aside();
  return state;
}

// One read batch (with its mate batch) as the reader gives it, with the progress lines it printed
// and the failure that ended the reading, if any.
struct ReadBatch {
  Reads reads, mates;
  std::uint64_t placeholder_mates = 0;  // paired runs: mates the mate file did not hold
  std::vector<std::string> lines;
  std::exception_ptr failure;
};

// Reads the next batch after `reads`: its reads (made into reads on `host`'s threads), then
// (paired) their mates.
void read_batch(ReadBatch& batch, const Parameters& p, PairedRun* pairing, HostExecutor* host) {
  batch.reads.clear_reads();
  ++batch.reads.part;
  // Paired runs read the next reads while the mates are read (see PairedRun::read_mates).
  if (pairing != nullptr)
    pairing->read_reads(batch.reads);
  else
    getPartOfReads(batch.reads, p, host);
  if (const std::string problem = key_step_problem(p, batch.reads.max_length); !problem.empty()) {
    say(problem);
    end_run(kExitError);
  }
  if (pairing != nullptr)
    batch.placeholder_mates = pairing->read_mates(batch.mates, batch.reads, batch.reads.sequences.size());
}

// Reads batch n + 1 on a thread of its own while batch n is mapped, into the storage of batch
// n - 1 (whatever is left of it is freed there). Its progress lines and any failure are held back
// until the driver takes the batch, so the run prints and ends as if it had read the batch then.
class BatchReadAhead {
 public:
  BatchReadAhead(const Parameters& p, PairedRun* pairing, HostExecutor* host)
      : p_(p), pairing_(pairing), host_(host) {}
  ~BatchReadAhead() { wait(); }

  // Starts reading the batch that follows `reads` and `mates`; the batch handed to release()
  // is freed meanwhile.
  void start(Reads& reads, Reads& mates) {
    wait();
    next_ = std::make_unique<ReadBatch>();
    next_->reads = reader_state(reads);
    next_->mates = reader_state(mates);
    thread_ = std::thread([this, done = std::move(retired_)]() mutable {
      ReadBatch& b = *next_;
      if (done) {  // the batch done with lends its storage to the one read now
        b.reads.reuse_storage(done->reads);
        b.mates.reuse_storage(done->mates);
      }
      done.reset();
      capture_progress(&b.lines);
      try {
        read_batch(b, p_, pairing_, host_);
      } catch (...) {
        b.failure = std::current_exception();
      }
      capture_progress(nullptr);
    });
  }

  // The batch read ahead, with its lines and failure still held.
  ReadBatch take() {
    wait();
    ReadBatch b = std::move(*next_);
    next_.reset();
    return b;
  }

  // A batch that is done with: freed on the reading thread.
  void release(ReadBatch done) { retired_ = std::make_unique<ReadBatch>(std::move(done)); }

  // Waits for the reading thread.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const Parameters& p_;
  PairedRun* pairing_;  // paired runs: reads the mates (only the reading thread uses it)
  HostExecutor* host_;
  std::unique_ptr<ReadBatch> next_;
  std::unique_ptr<ReadBatch> retired_;
  std::thread thread_;
};

// Writes a mapped batch on a thread of its own while the next one is mapped, and frees it there.
// The lines the writer prints are held back, and so are those the driver prints meanwhile: when
// the writer is waited for, its lines come first, then the batch is reported, then the driver's
// lines, so the run prints as if it had written the batch before going on. A writer's failure
// is raised there, before anything the driver did after it.
class BatchWriter {
 public:
  using Write = std::function<BatchFigures(Reads& reads, Reads& mates, const Reference& names)>;
  explicit BatchWriter(const RunContext& context) : context_(context) {}
  ~BatchWriter() {
    if (thread_.joinable()) thread_.join();
    capture_progress(nullptr);
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Starts writing `batch` with `write` against the scaffold names of `names`.
  void start(ReadBatch batch, const Reference& names, Write write) {
    finish();
    job_ = std::make_unique<Job>();
    job_->batch = std::move(batch);
    job_->names.names = names.names;
    capture_progress(&held_);
    thread_ = std::thread([job = job_.get(), write = std::move(write)] {
      capture_progress(&job->lines);
      try {
        job->figures = write(job->batch.reads, job->batch.mates, job->names);
        job->figures.placeholder_mates = job->batch.placeholder_mates;
      } catch (...) {
        job->failure = std::current_exception();
      }
      capture_progress(nullptr);
      job->file_name = job->batch.reads.file_name;
      job->next_position = job->batch.reads.next_position;
      job->batch = ReadBatch{};
    });
  }

  // Waits for the batch being written (if any): prints its lines, reports it, prints the lines
  // held meanwhile; raises the writer's failure instead of the held lines.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    capture_progress(nullptr);
    std::unique_ptr<Job> job = std::move(job_);
    std::vector<std::string> held = std::move(held_);
    held_.clear();
    for (const std::string& line : job->lines) say(line);
    if (job->failure) std::rethrow_exception(job->failure);
    if (context_.progress != nullptr) context_.progress->batch_written(job->figures, job->file_name, job->next_position);
    for (const std::string& line : held) say(line);
  }

 private:
  struct Job {
    ReadBatch batch;
    Reference names;
    BatchFigures figures;
    std::vector<std::string> lines;
    std::exception_ptr failure;
    std::string file_name;
    std::int64_t next_position = 0;
  };
  const RunContext& context_;
  std::unique_ptr<Job> job_;
  std::vector<std::string> held_;  // the driver's lines while a batch is written
  std::thread thread_;
};

// Reads and keys the reference batches on a thread of their own while the first read batch is
// read. Its progress lines are held back; a failure, or any line it printed, makes the batches
// forget what it did, so that the first visit reads them again and prints and fails as it would
// have without it.
class ReferencePreparation {
 public:
  ReferencePreparation(ReferenceBatches& batches, std::int64_t overlap) : batches_(batches) {
    thread_ = std::thread([this, overlap] {
      capture_progress(&lines_);
      try {
        batches_.prepare(overlap);
      } catch (...) {
        failed_ = true;
      }
      capture_progress(nullptr);
    });
  }
  ~ReferencePreparation() { finish(); }
  ReferencePreparation(const ReferencePreparation&) = delete;
  ReferencePreparation& operator=(const ReferencePreparation&) = delete;

  // Waits for the thread; the batches are then as a first visit would find them.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    if (failed_ || !lines_.empty()) batches_.reset();
  }

 private:
  ReferenceBatches& batches_;
  std::vector<std::string> lines_;
  bool failed_ = false;
  std::thread thread_;
};

// One read batch on its way through the run: read, mapped on a lane (a thread of its own, with
// its own stage buffers), then written. What the mapping printed is held with the failure that
// ended it, if any, until the batches before it are written.
struct Flight {
  ReadBatch batch;
  std::size_t received = 0;
  std::int32_t read_ids = 0, mate_ids = 0;  // the read ids of the next batch start here
  bool more = false;  // a further batch follows
  std::vector<std::string> lines;
  std::exception_ptr failure;
  std::thread lane;
};

// The mapping lanes of a run: each maps a different read batch at the same time, so that the
// serial steps of one overlap the parallel sections of the others. Only on the host emulation
// (the CUDA backend's streams belong to one stage at a time), and only once the reference batches
// are kept and shared (visits that change nothing; see open_lanes). TW_LANES sets the number (for
// measurements and tests); by default it follows the threads and the kind of run.
unsigned wanted_lanes(const RunContext& context, bool paired) {
  if (std::string(context.device.backend_name()) != "host") return 1;
  if (const char* env = std::getenv("TW_LANES"); env != nullptr && *env != '\0') {
    const long n = std::strtol(env, nullptr, 10);
    return static_cast<unsigned>(std::clamp(n, 1L, 8L));
  }
  // Two lanes overlap a batch's serial steps with the other's parallel sections; in single-end
  // runs a third only holds one more batch (measured: no faster than two, as the reader is then
  // the slowest step). A paired batch takes about three times as long to map as to read (pairing,
  // mate traceback), so from 8 threads on a third lane pays (measured on 1,000,000 pairs at -t 8
  // and -t 15: 0.86-0.87 x the wall time of two, a fourth no faster than three).
  const unsigned threads = context.host != nullptr ? context.host->thread_count() : 1;
  if (paired && threads >= 8) return 3;
  return threads >= 4 ? 2 : 1;
}

}  // namespace

void alignment_SW(const RunContext& context, Parameters parameters, std::vector<std::string> references,
                  std::vector<std::string> reads_list, std::vector<std::string> outputs,
                  std::vector<std::string> pairs) {
  const Parameters& p = parameters;
  // Output files that cannot be written stop the run before any mapping is done.
  if (p.output_format != 0 && context.sam == nullptr) throw std::logic_error("SAM output without its settings");
  for (const std::string& output : outputs) check_output_files(output, !pairs.empty(), p.output_format != 0);
  // Reference batches are read and keyed once when they all fit this budget.
  ReferenceBatches batches(references, p, ReferenceBatches::default_budget(), context.host);
  const bool paired = !pairs.empty();
  const unsigned wanted = wanted_lanes(context, paired);
  // Lanes beyond the first take stage buffers of their own (the stages key theirs per run).
  std::vector<std::unique_ptr<device::BufferPool>> lane_buffers;
  std::vector<RunContext> lane_contexts{context};
  lane_contexts.reserve(8);  // lanes hold references to their contexts
  std::atomic<unsigned> mapping{0};
  unsigned most_at_once = 0;
  std::mutex most_mutex;
  unsigned lanes_run = 1;

  for (std::size_t i = 0; i < reads_list.size(); ++i) {
    // Paired runs: the mate batch, read in step with the read batch (empty in a single-end run).
    ReadBatch batch;
    batch.reads.file_name = reads_list[i];
    if (paired) batch.mates.file_name = pairs[i];
    PairedRun pairing(context, p);
    say("Read File: " + reads_list[i]);
    if (paired) say("Pair File: " + pairs[i]);
    BatchReadAhead read_ahead(p, paired ? &pairing : nullptr, context.host);
    say("Part: " + std::to_string(batch.reads.part));
    {
      // Reads of 100 characters are a guess at the overlap; see ReferenceBatches::prepare.
      std::optional<ReferencePreparation> preparing;
      if (i == 0) preparing.emplace(batches, static_cast<std::int64_t>(100 + p.corridor));
      // Lanes are likely: the second read batch is read while the first one's mates are.
      if (paired) pairing.read_reads_ahead(wanted > 1);
      read_batch(batch, p, paired ? &pairing : nullptr, context.host);
    }
    // Lanes once the reference batches can be shared (kept ones at once, else after a first visit).
    unsigned lanes = 1;
    auto open_lanes = [&](const Reads& reads, const Reads& mates) {
      // Paired reads are read while the mates are read only where several lanes wait for them.
      if (wanted < 2 || !batches.share()) {
        if (paired) pairing.read_reads_ahead(lanes > 1);
        return;
      }
      const std::uint64_t length = std::max(reads.max_length, mates.max_length);
      lanes = lanes_that_fit(context, p, references, paired, length, wanted);
      while (lane_contexts.size() < lanes) {
        lane_buffers.push_back(std::make_unique<device::BufferPool>(context.device));
        RunContext lane = context;
        lane.buffers = lane_buffers.back().get();
        lane_contexts.push_back(lane);
      }
      lanes_run = std::max(lanes_run, lanes);
      // The read batch read ahead is held beside the lanes' batches: lanes_that_fit counts it.
      if (paired) pairing.read_reads_ahead(lanes > 1);
    };
    open_lanes(batch.reads, batch.mates);

    BatchWriter writer(context);
    auto write = [&, output = outputs[i]](Reads& reads, Reads& mates, const Reference& names) {
      return p.output_format != 0 ? printToFile_sam(*context.sam, output, reads, mates, p, names, context.host)
                                  : printToFile(output, reads, mates, p, names, context.host);
    };
    // Maps one batch on lane `slot`: check, scoring passes, traceback, pairing; lines held.
    auto map_flight = [&](Flight& f, const RunContext& lane) {
      capture_progress(&f.lines);
      const unsigned now = mapping.fetch_add(1) + 1;
      {
        std::lock_guard<std::mutex> lock(most_mutex);
        most_at_once = std::max(most_at_once, now);
      }
      try {
        Reads& reads = f.batch.reads;
        Reads& mates = f.batch.mates;
        check_batch_memory(lane, reads, mates, p);
        // Mode 4: the mixed-mode hit table of this batch (2K lists per read).
        MixedHitTable mixed;
        if (p.mode == Mode::Mixed) mixed = make_mixed_table(reads, p);
        BatchScoring steps(lane, p, reads, mixed);
        run_passes(p, batches, static_cast<std::int64_t>(reads.max_length + p.corridor), steps);
        // Mode 4: keep the hits on which every scheme and kind agree.
        if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(reads, mixed)));
        say("\tCalc Output");
        CalcOutput3(lane, batches, reads, p);
        if (paired) {
          pairing.pair(batches, mates, reads, batches.named().names,
                       [&](Reads& b) { map_single_end(lane, p, batches, b); }, &lane);
        }
      } catch (...) {
        f.failure = std::current_exception();
      }
      mapping.fetch_sub(1);
      capture_progress(nullptr);
    };
    // In flight, in read order: at most `lanes` batches being mapped or waiting to be written.
    std::deque<std::unique_ptr<Flight>> flights;
    std::size_t started = 0;
    // Takes `b` into flight: the reader goes on with the batch after it, a lane maps it.
    auto launch = [&](ReadBatch b) {
      auto f = std::make_unique<Flight>();
      f->batch = std::move(b);
      f->received = f->batch.reads.sequences.size();
      f->read_ids = f->batch.reads.id_offset + static_cast<std::int32_t>(f->received);
      f->mate_ids = f->batch.mates.id_offset + static_cast<std::int32_t>(f->batch.mates.sequences.size());
      if (!f->batch.failure) {
        // A full batch is followed by another only when the reader found a further record.
        f->more = f->received >= p.reads_per_batch && f->batch.reads.next_position != -1;
        if (f->more) read_ahead.start(f->batch.reads, f->batch.mates);
        const RunContext& lane = lane_contexts[started % lanes];
        f->lane = std::thread([&map_flight, &lane, flight = f.get()] { map_flight(*flight, lane); });
      }
      ++started;
      flights.push_back(std::move(f));
    };
    auto land = [&] {  // waits for every lane and the reader: nothing of theirs is printed
      if (paired) pairing.stop();  // lanes waiting for an earlier batch's insert size go on
      for (auto& f : flights)
        if (f->lane.joinable()) f->lane.join();
      read_ahead.wait();
    };
    try {
      launch(std::move(batch));
      bool first = true;
      std::int32_t part = 0;
      while (!flights.empty()) {
        // Keep every lane busy with the batches that follow.
        while (flights.size() < lanes && flights.back()->more) {
          // Read ids run on from the batch before (its lane leaves these figures alone).
          const std::int32_t read_ids = flights.back()->read_ids, mate_ids = flights.back()->mate_ids;
          ReadBatch next = read_ahead.take();
          next.reads.id_offset = read_ids;
          if (paired) next.mates.id_offset = mate_ids;
          launch(std::move(next));
        }
        std::unique_ptr<Flight> f = std::move(flights.front());
        flights.pop_front();
        if (f->lane.joinable()) f->lane.join();
        if (!first) {
          // The batch before this one is written by now: its lines come before this batch's.
          writer.finish();
          say("Part: " + std::to_string(part));
          for (const std::string& line : f->batch.lines) say(line);
          if (f->batch.failure) std::rethrow_exception(f->batch.failure);
        }
        first = false;
        for (const std::string& line : f->lines) say(line);
        if (f->failure) std::rethrow_exception(f->failure);
        say("\tprinting to file");
        Reads& reads = f->batch.reads;
        Reads& mates = f->batch.mates;
        part = reads.part;
        const std::int32_t read_ids = reads.id_offset + static_cast<std::int32_t>(f->received);
        const std::int32_t mate_ids = mates.id_offset + static_cast<std::int32_t>(mates.sequences.size());
        // After a first visit the reference batches may be kept: more lanes from now on.
        if (lanes == 1 && flights.empty() && f->more) open_lanes(reads, mates);
        writer.start(std::move(f->batch), batches.named(), write);
        if (flights.empty() && f->more) {
          // The next batch of a single lane, taken once this one is on its way out.
          ReadBatch next = read_ahead.take();
          next.reads.id_offset = read_ids;
          if (paired) next.mates.id_offset = mate_ids;
          launch(std::move(next));
        }
      }
      writer.finish();
    } catch (...) {
      // What the writer printed and whether it failed come before the driver's failure.
      land();
      writer.finish();
      throw;
    }
    read_ahead.wait();
    if (p.output_format != 0) finish_sam_output(*context.sam, outputs[i]);
    if (paired) pairing.finish(reads_list[i], pairs[i]);
  }
  if (context.progress != nullptr) context.progress->set_lanes(lanes_run, most_at_once);
  say("cleaning up memory");
  references.clear();
  reads_list.clear();
  outputs.clear();
  say("closing the program");
}

}  // namespace tw
