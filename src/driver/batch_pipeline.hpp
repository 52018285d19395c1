#pragma once
// The batch pipeline of a read file: batch n + 1 is read on a thread of its own while batch n is
// mapped, several batches are mapped at once on lanes (threads with stage buffers of their own),
// and a writer thread writes each mapped batch while the next ones are mapped. Whatever the
// lanes, the batches are written in input order, and the lines each step printed and the failure
// that ended it come out as a serial run prints and fails: a batch's lines and failure follow
// everything of the batches before it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/parameters.hpp"
#include "config/run_progress.hpp"
#include "context/run_context.hpp"
#include "device/buffer_pool.hpp"
#include "driver/paired_driving.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw {

// One read batch (with its mate batch) as the reader gives it, with the progress lines it printed
// and the failure that ended the reading, if any.
struct ReadBatch {
  Reads reads, mates;
  std::uint64_t placeholder_mates = 0;  // paired runs: mates the mate file did not hold
  std::vector<std::string> lines;
  std::exception_ptr failure;
};

// What a read file's batches go through; the pipeline decides when, and on which thread.
class BatchWork {
 public:
  virtual ~BatchWork() = default;
  // Reads the batch that follows the one `batch` held into it (its reader state is the batch
  // before's, its reads are gone). For the first batch of a file the caller calls it; then the
  // reading thread, one batch at a time in file order, while earlier batches are mapped.
  virtual void read(ReadBatch& batch) = 0;
  // The lanes the file's batches may take from `batch` on (the first batch, or the first one that
  // found a single lane), at most `wanted`; `lanes` so far. Called between batches.
  virtual unsigned open_lanes(const ReadBatch& batch, unsigned wanted, unsigned lanes) = 0;
  // Maps `batch` on the thread of a lane, with the lane's run context; what it prints is held.
  virtual void map(ReadBatch& batch, const RunContext& lane) = 0;
  // The scaffold names a batch is written against (copied when its writing starts).
  virtual const Reference& names() = 0;
  // Writes a mapped batch on the writer's thread; the batch is freed there afterwards.
  virtual BatchFigures write(Reads& reads, Reads& mates, const Reference& names) = 0;
  // A failing file: lanes that wait for each other go on, so that they can end.
  virtual void stop() {}
};

// The mapping lanes of a run: each maps a different read batch at the same time, so that the
// serial steps of one overlap the parallel sections of the others. Only on the host emulation
// (the CUDA backend's streams belong to one stage at a time), and only once the reference batches
// are kept and shared (visits that change nothing). TW_LANES sets the number (for measurements
// and tests, 1 to 8); by default it follows the threads and the kind of run.
unsigned wanted_lanes(const RunContext& context, bool paired);

// Reads the next batch after `batch.reads`: its reads (made into reads on `host`'s threads), then
// (paired) their mates.
void read_batch(ReadBatch& batch, const Parameters& p, PairedRun* pairing, HostExecutor* host);

// Reads and keys the reference batches on a thread of their own while the first read batch is
// read. Its progress lines are held back; a failure, or any line it printed, makes the batches
// forget what it did, so that the first visit reads them again and prints and fails as it would
// have without it.
class ReferencePreparation {
 public:
  ReferencePreparation(ReferenceBatches& batches, std::int64_t overlap);
  ~ReferencePreparation() { finish(); }
  ReferencePreparation(const ReferencePreparation&) = delete;
  ReferencePreparation& operator=(const ReferencePreparation&) = delete;

  // Waits for the thread; the batches are then as a first visit would find them.
  void finish();

 private:
  ReferenceBatches& batches_;
  std::vector<std::string> lines_;
  bool failed_ = false;
  std::thread thread_;
};

// The lanes of a run and the pipeline that takes each read file's batches through them.
class BatchPipeline {
 public:
  // `wanted` lanes at the most (1 to 8); a batch is followed by another when its reader stopped
  // before a further record (next_position != -1); `paired`: the batches carry mate batches.
  BatchPipeline(const RunContext& context, unsigned wanted, bool paired);
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;
  ~BatchPipeline();

  // Maps and writes the batches of one file, from `first` (read already) to the last, and reports
  // each written batch to the run's progress. Raises the first failure in input order, once every
  // batch before it is written and what they printed is printed; nothing of a later batch is
  // then printed or written.
  void run(BatchWork& work, ReadBatch first);

  unsigned wanted() const { return wanted_; }
  // The most lanes a file took, and the most batches mapped at the same moment.
  unsigned lanes_run() const { return lanes_run_; }
  unsigned most_at_once() const { return most_at_once_; }
  // Where the files' time went so far (see RunProgress::PipelineSeconds).
  RunProgress::PipelineSeconds seconds() const;

 private:
  class FileRun;

  // The lanes `work` may take from `batch` on, their run contexts made.
  unsigned open_lanes(BatchWork& work, const ReadBatch& batch, unsigned lanes);
  // A batch's lane has started (true) or ended (false) its mapping.
  void count_mapping(bool started);

  const RunContext& context_;
  const unsigned wanted_;
  const bool paired_;
  // Lanes beyond the first take stage buffers of their own (the stages key theirs per run).
  std::vector<std::unique_ptr<device::BufferPool>> lane_buffers_;
  std::deque<RunContext> lane_contexts_;  // lanes hold references to their contexts
  std::atomic<unsigned> mapping_{0};
  // Nanoseconds: reading, mapping, writing, waiting for the reader, the lanes, the writer, and
  // the CPU time of the reading and of the writer's threads.
  std::atomic<std::int64_t> spent_[8] = {};
  std::mutex most_mutex_;
  unsigned most_at_once_ = 0;
  unsigned lanes_run_ = 1;
};

}  // namespace tw
