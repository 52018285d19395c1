#pragma once
// Figures of a run gathered batch by batch as the writers write them, the live progress line on a
// terminal, and the end-of-run summary (standard error) and its JSON form (--stats FILE).
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_exit.hpp"

namespace tw {

// What one written batch holds. Every read of the batch is counted once: mapped, not mapped for
// one cause, or refused by the reader.
struct BatchFigures {
  std::uint64_t reads = 0;         // kept reads of the batch (refused ones not included)
  std::uint64_t mapped = 0;        // reads written as aligned
  std::uint64_t no_hit = 0;        // kept reads without any hit
  std::uint64_t low_score = 0;     // best hit below min_score
  std::uint64_t low_identity = 0;  // best hit reaches min_score but not min_identity
  std::uint64_t too_short = 0;     // refused by the reader: not longer than key_length
  std::uint64_t too_many_ns = 0;   // refused by the reader: more N's than max_n
  std::uint64_t pairs = 0;         // read pairs of the batch (0 in a single-end run)
  std::uint64_t pairs_mapped = 0;  // pairs written with both ends aligned
  std::uint64_t placeholder_mates = 0;  // reads whose mate the mate file did not hold in order
  std::uint64_t mates = 0;         // paired runs: second reads written, one per pair
  std::uint64_t mates_mapped = 0;  // second reads written as aligned
  void add(const BatchFigures& other);
  // Every read written, both ends of a pair each counted (as samtools flagstat counts primary
  // records), and those written as aligned.
  std::uint64_t all_reads() const { return reads + too_short + too_many_ns + mates; }
  std::uint64_t all_mapped() const { return mapped + mates_mapped; }
};

class RunProgress : public LiveLine {
 public:
  // `live`: show the progress line (only if standard error is a terminal as well). A live line
  // keeps a line of its own: the lines said while it is shown go through print_line.
  explicit RunProgress(bool live);
  ~RunProgress() override;
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // A said line: the live line is cleared before it and drawn again after it when both go to one
  // terminal.
  void print_line(std::FILE* out, std::string_view line) override;

  // The read files of the run, whose sizes give the share of the input read (0 when unknown).
  void set_read_files(const std::vector<std::string>& files);

  // One batch written; `file` is its read file, `next_position` where its next batch starts (-1
  // when the file is done).
  void batch_written(const BatchFigures& figures, const std::string& file, std::int64_t next_position);

  BatchFigures totals() const;

  // How the driver mapped: the lanes it ran (read batches mapped at once at most) and the most
  // batches that were in fact being mapped at the same moment.
  void set_lanes(unsigned lanes, unsigned most_at_once);

  // Where the batch pipeline's time went, added over the read files: seconds the reading thread
  // read, the lanes mapped (summed over the lanes) and the writer wrote, and seconds the pipeline
  // waited for a batch to be read, for the oldest lane to finish and for the writer; and the CPU
  // time of the reading and of the writer's threads themselves (without the host threads they
  // hand ranges to: at -t 1 all of the reading and writing).
  struct PipelineSeconds {
    double reading = 0, mapping = 0, writing = 0;
    double waiting_for_reader = 0, waiting_for_lanes = 0, waiting_for_writer = 0;
    double reader_cpu = 0, writer_cpu = 0;
  };
  void add_pipeline_seconds(const PipelineSeconds& seconds);

  // The summary lines and the JSON text of the figures so far.
  std::vector<std::string> summary_lines() const;
  std::string json() const;

  // Clears the live line (before other output, and at the end).
  void clear_line();

 private:
  double seconds() const;
  void draw_locked();

  mutable std::mutex mutex_;
  bool live_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  BatchFigures totals_;
  std::map<std::string, std::uint64_t> sizes_;  // read file sizes (regular files only)
  std::map<std::string, std::uint64_t> done_;   // bytes of each read file behind its last batch
  std::uint64_t input_bytes_ = 0;
  unsigned lanes_ = 1;
  unsigned most_at_once_ = 0;
  PipelineSeconds pipeline_;
};

// Peak resident memory of the process so far, in bytes.
std::uint64_t peak_memory_bytes();

}  // namespace tw
