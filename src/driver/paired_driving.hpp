#pragma once
// The driver's steps of a paired-end run: the mate batch read in step with each read batch, the
// search of the mates next to the reads' hits, the ends mapped on their own when that finds
// nothing, the search of a read next to its mate's own hits, and then the pair decision
// (pair_decision.hpp) of each pair.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "driver/pair_decision.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw {

// Maps a batch single-end against every reference batch and traces its hits (the driver's stages),
// under the given settings.
using MapSingleEnd = std::function<void(Reads&, const Parameters&)>;

// One read file of a paired run: its mate batches, the pairing of every batch and the run's
// counts. The insert size is taken from the parameters when set, else estimated once, from the
// first batch in file order that has enough confident pairs.
//
// read_mates is called in file order from one thread at a time. pair() may run for several
// batches at once (each on its own reads, mates and run context): a batch waits at its insert
// size step until every earlier batch of the file is past its own, unless an estimate is known,
// so every batch decides with the estimate a serial run gives it.
class PairedRun {
 public:
  PairedRun(const RunContext& context, const Parameters& parameters);
  ~PairedRun();  // waits for reads being read ahead
  PairedRun(const PairedRun&) = delete;
  PairedRun& operator=(const PairedRun&) = delete;

  // Reads the batch `reads` (emptied and numbered by the caller) as getPartOfReads does. When
  // read_mates of the batch before read it ahead, that batch is taken: its lines are printed and
  // its failure is raised here, where reading it would have printed and failed.
  void read_reads(Reads& reads);

  // Reads the mates of the batch `reads` (its first `read_count` reads) into `mates`, pads a short
  // mate batch with empty mates, gives both batches the larger of their max_lengths, and prints
  // "\tPlaceholder mates: N" (mates missing from the mate file, placeholders and padding).
  // Returns N, the batch's placeholder mates. `mates.part` numbers the batch in the file.
  // With read-ahead on, the next read batch is read on a thread of its own while the mates are
  // read (when `reads` is full and its file holds a further record), for the next read_reads.
  std::uint64_t read_mates(Reads& mates, Reads& reads, std::size_t read_count);

  // Read-ahead of the next reads while the mates are read: it holds one more read batch, and
  // pays when several batches are mapped at once (the reading is then what the lanes wait for).
  void read_reads_ahead(bool on) { read_ahead_on_ = on; }

  // After the reads' traceback: searches the mates next to the reads' hits and traces them; maps
  // the mates left without a hit on their own (`map_single`), searches their reads next to those
  // hits, and decides every pair by the pair score (decide_pairs). `names` are the run's
  // reference names, indexed like the hits' scaffolds. `context` is the run context of the
  // batch's lane (the one of the constructor when null).
  void pair(ReferenceBatches& references, Reads& mates, Reads& reads, const std::vector<std::string>& names,
            const MapSingleEnd& map_single, const RunContext* context = nullptr);

  // At the end of the read file: prints "Placeholder mates: N of M pairs" and, when more than
  // 5 % of the mates are missing, a warning on standard error that the files look out of order.
  void finish(const std::string& read_file, const std::string& mate_file) const;

  // The estimate so far (or the set insert size).
  InsertSize insert_size() const;

  // A failing run: batches waiting at their insert size step go on without waiting (their
  // results are not written), so that their lanes can end.
  void stop();

 private:
  // Pairs whose kept hits make no proper combination: each end is searched again next to the
  // other end's hits, within the library's insert bound, and what it finds joins its list (a
  // better scoring place farther away can hide the proper one from the first search). Then every
  // pair is decided as decide_pairs decides it (the others at once, as they are checked).
  void search_within_insert_and_decide(const RunContext& context, ReferenceBatches& references, Reads& mates,
                                       Reads& reads, const std::vector<std::string>& names,
                                       const InsertSize& insert);

  // The insert size batch `part` decides with: estimated from its pairs when no earlier batch
  // gave an estimate (waiting for the earlier batches first).
  InsertSize settle_insert_size(const RunContext& context, std::int32_t part, const Reads& reads,
                                const Reads& mates, const std::vector<std::string>& names);
  // Batch `part` is past its insert size step (also when it failed before it).
  void settled(std::int32_t part);

  // Starts reading the batch after `reads` on the read-ahead thread.
  void start_reading_ahead(Reads& reads);

  // The read batch read ahead: where it starts (file, position, number), its reads, the lines it
  // printed and the failure that ended its reading.
  struct ReadAhead {
    std::string file_name;
    std::int64_t position = 0;
    std::int32_t part = 0;
    Reads reads;
    std::vector<std::string> lines;
    std::exception_ptr failure;
  };

  const RunContext& context_;
  Parameters parameters_;
  std::atomic<bool> read_ahead_on_{false};
  std::unique_ptr<ReadAhead> ahead_;
  std::thread ahead_thread_;
  bool estimate_ = true;  // no insert size set: estimate one from the first confident batch
  // Counts of the batches read (the reading thread's).
  std::uint64_t pairs_ = 0;
  std::uint64_t placeholders_ = 0;
  bool first_read_ = true;
  // The insert size and the batches past their insert size step, in file order: every batch
  // before `next_to_settle_` (whose `part` numbers start at `first_part_`).
  mutable std::mutex mutex_;
  std::condition_variable settled_cv_;
  InsertSize insert_;
  std::int32_t first_part_ = 0;
  std::int32_t next_to_settle_ = 0;
  std::vector<std::int32_t> settled_early_;  // parts settled before an earlier one
  bool stopped_ = false;
};

}  // namespace tw
