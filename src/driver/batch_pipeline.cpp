// The batch pipeline: a file's batches read ahead, mapped on lanes and written in input order (see
// batch_pipeline.hpp).
#include "driver/batch_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/core_budget.hpp"
#include "config/run_exit.hpp"
#include "device/worker_pool.hpp"
#include "seeding/seeding.hpp"

namespace tw {
namespace {

// Adds the time from its making to its end to a counter of nanoseconds.
class Spent {
 public:
  explicit Spent(std::atomic<std::int64_t>& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
  ~Spent() {
    into_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count(),
                    std::memory_order_relaxed);
  }
  Spent(const Spent&) = delete;
  Spent& operator=(const Spent&) = delete;

 private:
  std::atomic<std::int64_t>& into_;
  std::chrono::steady_clock::time_point start_;
};

// Adds the CPU time the calling thread spends from its making to its end (its own, not that of
// the workers it hands ranges to) to a counter of nanoseconds.
class ThreadSpent {
 public:
  explicit ThreadSpent(std::atomic<std::int64_t>& into) : into_(into), start_(now()) {}
  ~ThreadSpent() { into_.fetch_add(now() - start_, std::memory_order_relaxed); }
  ThreadSpent(const ThreadSpent&) = delete;
  ThreadSpent& operator=(const ThreadSpent&) = delete;

 private:
  static std::int64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  std::atomic<std::int64_t>& into_;
  std::int64_t start_;
};

// The reader's state of a batch (file, resume point, format, counters) without its reads: a
// batch object to read the following batch into.
Reads reader_state(Reads& batch) {
  Reads contents;
  const auto set_aside = [](Reads& to, Reads& from) {
    std::swap(to.sequences, from.sequences);
    std::swap(to.reverse_sequences, from.reverse_sequences);
    std::swap(to.qualities, from.qualities);
    std::swap(to.forward_keys, from.forward_keys);
    std::swap(to.reverse_keys, from.reverse_keys);
    std::swap(to.hits, from.hits);
    std::swap(to.leading_ns, from.leading_ns);
    std::swap(to.leading_qualities, from.leading_qualities);
    std::swap(to.refused, from.refused);
  };
  set_aside(contents, batch);
  Reads state = batch;
  set_aside(contents, batch);
  return state;
}

// Reads batch n + 1 on a thread of its own while batch n is mapped, into the storage of batch
// n - 1 (whatever is left of it is freed there). Its progress lines and any failure are held back
// until the pipeline takes the batch, so the run prints and ends as if it had read the batch then.
class BatchReadAhead {
 public:
  // `reading`: nanoseconds the reading thread spends reading.
  // `reading`: nanoseconds the reading thread spends reading; `cpu`: its own CPU time meanwhile.
  BatchReadAhead(BatchWork& work, std::atomic<std::int64_t>& reading, std::atomic<std::int64_t>& cpu)
      : work_(work), reading_(reading), cpu_(cpu) {}
  ~BatchReadAhead() { wait(); }
  BatchReadAhead(const BatchReadAhead&) = delete;
  BatchReadAhead& operator=(const BatchReadAhead&) = delete;

  // Starts reading the batch that follows `reads` and `mates`; the batch handed to release()
  // is freed meanwhile.
  void start(Reads& reads, Reads& mates) {
    wait();
    next_ = std::make_unique<ReadBatch>();
    next_->reads = reader_state(reads);
    next_->mates = reader_state(mates);
    thread_ = std::thread(&BatchReadAhead::read_next, this, std::move(retired_));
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
  void wait() { join_without_core(thread_); }

 private:
  // The reading thread: the batch done with lends its storage to the one read now.
  void read_next(std::unique_ptr<ReadBatch> done) {
    name_this_thread("tw-read");
    // Every lane waits for the reader in turn: its sections go first on the host threads.
    device::WorkerPool::set_urgent_thread(true);
    const CoreHold core;
    ReadBatch& b = *next_;
    if (done) {
      b.reads.reuse_storage(done->reads);
      b.mates.reuse_storage(done->mates);
    }
    done.reset();
    capture_progress(&b.lines);
    try {
      const Spent spent(reading_);
      const ThreadSpent cpu(cpu_);
      work_.read(b);
    } catch (...) {
      b.failure = std::current_exception();
    }
    capture_progress(nullptr);
  }

  BatchWork& work_;
  std::atomic<std::int64_t>& reading_;
  std::atomic<std::int64_t>& cpu_;
  std::unique_ptr<ReadBatch> next_;
  std::unique_ptr<ReadBatch> retired_;
  std::thread thread_;
};

// Writes a mapped batch on a thread of its own while the next one is mapped, and frees it there.
// The lines the writer prints are held back, and so are those the pipeline prints meanwhile: when
// the writer is waited for, its lines come first, then the batch is reported, then the pipeline's
// lines, so the run prints as if it had written the batch before going on. A writer's failure
// is raised there, before anything the pipeline did after it.
class BatchWriter {
 public:
  // `writing`: nanoseconds the writer's thread spends writing.
  // `writing`: nanoseconds the writer's thread spends writing; `cpu`: its own CPU time meanwhile.
  BatchWriter(const RunContext& context, BatchWork& work, std::atomic<std::int64_t>& writing,
              std::atomic<std::int64_t>& cpu)
      : context_(context), work_(work), writing_(writing), cpu_(cpu) {}
  ~BatchWriter() {
    join_without_core(thread_);
    capture_progress(nullptr);
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Starts writing `batch` against the scaffold names of `names`.
  void start(ReadBatch batch, const Reference& names) {
    finish();
    job_ = std::make_unique<Job>();
    job_->batch = std::move(batch);
    job_->names.names = names.names;
    capture_progress(&held_);
    thread_ = std::thread(&BatchWriter::write, &work_, job_.get(), &writing_, &cpu_);
  }

  // Waits for the batch being written (if any): prints its lines, reports it, prints the lines
  // held meanwhile; raises the writer's failure instead of the held lines.
  void finish() {
    if (!thread_.joinable()) return;
    join_without_core(thread_);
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

  // The writer's thread: writes the job's batch, keeps what the report needs and frees the batch.
  static void write(BatchWork* work, Job* job, std::atomic<std::int64_t>* writing, std::atomic<std::int64_t>* cpu) {
    name_this_thread("tw-write");
    const CoreHold core;
    capture_progress(&job->lines);
    try {
      const Spent spent(*writing);
      const ThreadSpent own(*cpu);
      job->figures = work->write(job->batch.reads, job->batch.mates, job->names);
      job->figures.placeholder_mates = job->batch.placeholder_mates;
    } catch (...) {
      job->failure = std::current_exception();
    }
    capture_progress(nullptr);
    job->file_name = job->batch.reads.file_name;
    job->next_position = job->batch.reads.next_position;
    job->batch = ReadBatch{};
  }

  const RunContext& context_;
  BatchWork& work_;
  std::atomic<std::int64_t>& writing_;
  std::atomic<std::int64_t>& cpu_;
  std::unique_ptr<Job> job_;
  std::vector<std::string> held_;  // the pipeline's lines while a batch is written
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

}  // namespace

unsigned wanted_lanes(const RunContext& context, bool paired) {
  if (!context.device.is_host()) return 1;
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

ReferencePreparation::ReferencePreparation(ReferenceBatches& batches, std::int64_t overlap) : batches_(batches) {
  thread_ = std::thread([this, overlap] {
    name_this_thread("tw-reference");
    const CoreHold core;
    capture_progress(&lines_);
    try {
      batches_.prepare(overlap);
    } catch (...) {
      failed_ = true;
    }
    capture_progress(nullptr);
  });
}

void ReferencePreparation::finish() {
  if (!thread_.joinable()) return;
  join_without_core(thread_);
  if (failed_ || !lines_.empty()) batches_.reset();
}

// One read file through the pipeline: in flight, in read order, at most `lanes_` batches being
// mapped or waiting to be written.
class BatchPipeline::FileRun {
 public:
  FileRun(BatchPipeline& pipeline, BatchWork& work)
      : pipeline_(pipeline),
        work_(work),
        read_ahead_(work, pipeline.spent_[0], pipeline.spent_[6]),
        writer_(pipeline.context_, work, pipeline.spent_[2], pipeline.spent_[7]) {}

  void run(ReadBatch first) {
    lanes_ = pipeline_.open_lanes(work_, first, lanes_);
    try {
      launch(std::move(first));
      while (!flights_.empty()) {
        fill_lanes();
        write_oldest();
      }
      writer_.finish();
    } catch (...) {
      // What the writer printed and whether it failed come before the pipeline's failure.
      land();
      writer_.finish();
      throw;
    }
    read_ahead_.wait();
  }

 private:
  // Takes `b` into flight: the reader goes on with the batch after it, a lane maps it.
  void launch(ReadBatch b) {
    auto f = std::make_unique<Flight>();
    f->batch = std::move(b);
    f->received = f->batch.reads.sequences.size();
    f->read_ids = f->batch.reads.id_offset + static_cast<std::int32_t>(f->received);
    f->mate_ids = f->batch.mates.id_offset + static_cast<std::int32_t>(f->batch.mates.sequences.size());
    if (!f->batch.failure) {
      // A full batch (its read count, or its memory bound) is followed by another only when the
      // reader found a further record; the reader stops before one only when the batch is full.
      f->more = f->batch.reads.next_position != -1;
      if (f->more) read_ahead_.start(f->batch.reads, f->batch.mates);
      const RunContext& lane = pipeline_.lane_contexts_[started_ % lanes_];
      f->lane = std::thread(&FileRun::map, this, f.get(), &lane);
    }
    ++started_;
    flights_.push_back(std::move(f));
  }

  // The batch read ahead, its read ids running on from the batch before (whose lane leaves
  // these figures alone).
  ReadBatch next_batch(std::int32_t read_ids, std::int32_t mate_ids) {
    ReadBatch next = [&] {
      const Spent waiting(pipeline_.spent_[3]);
      return read_ahead_.take();
    }();
    next.reads.id_offset = read_ids;
    if (pipeline_.paired_) next.mates.id_offset = mate_ids;
    return next;
  }

  // Keeps every lane busy with the batches that follow.
  void fill_lanes() {
    while (flights_.size() < lanes_ && flights_.back()->more)
      launch(next_batch(flights_.back()->read_ids, flights_.back()->mate_ids));
  }

  // A lane's thread: maps the flight's batch, its lines held.
  void map(Flight* f, const RunContext* lane) {
    name_this_thread("tw-lane");
    const CoreHold core;
    capture_progress(&f->lines);
    pipeline_.count_mapping(true);
    try {
      const Spent spent(pipeline_.spent_[1]);
      work_.map(f->batch, *lane);
    } catch (...) {
      f->failure = std::current_exception();
    }
    pipeline_.count_mapping(false);
    capture_progress(nullptr);
  }

  // Waits for the oldest batch in flight, prints what its reading and mapping printed (after the
  // batch before it is written), raises its failure, or starts writing it.
  void write_oldest() {
    std::unique_ptr<Flight> f = std::move(flights_.front());
    flights_.pop_front();
    {
      const Spent waiting(pipeline_.spent_[4]);
      join_without_core(f->lane);
    }
    if (!first_) {
      // The batch before this one is written by now: its lines come before this batch's.
      {
        const Spent waiting(pipeline_.spent_[5]);
        writer_.finish();
      }
      say("Part: " + std::to_string(part_));
      for (const std::string& line : f->batch.lines) say(line);
      if (f->batch.failure) std::rethrow_exception(f->batch.failure);
    }
    first_ = false;
    for (const std::string& line : f->lines) say(line);
    if (f->failure) std::rethrow_exception(f->failure);
    say("\tprinting to file");
    Reads& reads = f->batch.reads;
    Reads& mates = f->batch.mates;
    part_ = reads.part;
    const std::int32_t read_ids = reads.id_offset + static_cast<std::int32_t>(f->received);
    const std::int32_t mate_ids = mates.id_offset + static_cast<std::int32_t>(mates.sequences.size());
    // After a first visit the reference batches may be kept: more lanes from now on.
    if (lanes_ == 1 && flights_.empty() && f->more) lanes_ = pipeline_.open_lanes(work_, f->batch, lanes_);
    writer_.start(std::move(f->batch), work_.names());
    // The next batch of a single lane, taken once this one is on its way out.
    if (flights_.empty() && f->more) launch(next_batch(read_ids, mate_ids));
  }

  // Waits for every lane and the reader: nothing of theirs is printed.
  void land() {
    work_.stop();  // lanes waiting for an earlier batch go on
    for (auto& f : flights_) join_without_core(f->lane);
    read_ahead_.wait();
  }

  BatchPipeline& pipeline_;
  BatchWork& work_;
  BatchReadAhead read_ahead_;
  BatchWriter writer_;
  std::deque<std::unique_ptr<Flight>> flights_;
  std::size_t started_ = 0;
  unsigned lanes_ = 1;
  bool first_ = true;       // no batch of the file written yet
  std::int32_t part_ = 0;  // the number of the batch written last
};

BatchPipeline::BatchPipeline(const RunContext& context, unsigned wanted, bool paired)
    : context_(context), wanted_(std::clamp(wanted, 1u, 8u)), paired_(paired) {
  lane_contexts_.push_back(context);
}

BatchPipeline::~BatchPipeline() = default;

void BatchPipeline::run(BatchWork& work, ReadBatch first) {
  FileRun file(*this, work);
  file.run(std::move(first));
}

unsigned BatchPipeline::open_lanes(BatchWork& work, const ReadBatch& batch, unsigned lanes) {
  lanes = std::clamp(work.open_lanes(batch, wanted_, lanes), 1u, wanted_);
  while (lane_contexts_.size() < lanes) {
    lane_buffers_.push_back(std::make_unique<device::BufferPool>(context_.device));
    RunContext lane = context_;
    lane.buffers = lane_buffers_.back().get();
    lane_contexts_.push_back(lane);
  }
  lanes_run_ = std::max(lanes_run_, lanes);
  return lanes;
}

RunProgress::PipelineSeconds BatchPipeline::seconds() const {
  auto s = [this](int i) { return static_cast<double>(spent_[i].load(std::memory_order_relaxed)) / 1e9; };
  return {s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7)};
}

void BatchPipeline::count_mapping(bool started) {
  if (!started) {
    mapping_.fetch_sub(1);
    return;
  }
  const unsigned now = mapping_.fetch_add(1) + 1;
  std::lock_guard<std::mutex> lock(most_mutex_);
  most_at_once_ = std::max(most_at_once_, now);
}

}  // namespace tw
