#pragma once
// The reference batches of a run, visited in file order by every step that reads the reference
// (the scoring passes, the traceback, the pairing). Batches are read and keyed once and kept,
// with their key tables, when all of them fit the memory budget (judged first from the files'
// sizes, then from what the batches hold); otherwise every visit reads the files again and
// reuses one batch's storage.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "input/input.hpp"

namespace tw {

class ReferenceIndex;

class ReferenceBatches {
 public:
  // `budget`: bytes of sequence and key tables the kept batches may hold (0: none are kept). Key
  // tables are built on `host`'s threads (null: the calling thread).
  ReferenceBatches(std::vector<std::string> files, const Parameters& parameters, std::uint64_t budget,
                   HostExecutor* host = nullptr);

  // Called before the first batch of each file.
  using FileStart = std::function<void(const std::string& file)>;
  // Called for every batch; returning false ends the visit.
  using BatchVisit = std::function<bool(Reference& batch)>;

  // Visits every batch of every file, in order, cut with `overlap` (read length + corridor). The
  // batch handed over is what getNextScaff and, with `with_keys`, build_key_table would give: the
  // names of every scaffold so far, its sequences and origin, and its key table. Scaffold indices
  // run on across the files of one visit, as a visit starts from an empty name list.
  void for_each_reference_batch(std::int64_t overlap, bool with_keys, const FileStart& file_start,
                                const BatchVisit& visit);

  // Reads and keys every batch ahead of the first visit when all of them are expected to fit the
  // budget and every file can be read twice (regular files); returns whether they are now kept.
  // Prints nothing on success. `overlap` is a guess: kept batches without a cut scaffold serve any
  // overlap, and a visit with another one simply reads them again.
  bool prepare(std::int64_t overlap);
  // Forgets every kept batch and what the files' sizes told, as if no visit had been made.
  void reset();

  // Lets several threads visit at once: the kept batches become complete batches of their own
  // (sequences, key table, the names known up to them) that every visit hands over as they are
  // and that visitors only read. Only kept, keyed batches whose name copies stay small. Batches
  // without a cut scaffold serve every overlap; batches with one serve visits with the overlap
  // they were cut with, and a visit with another overlap reads and keys the files into batches of
  // its own (so they must be regular files, and not a saved index); returns whether visits are
  // now shared. Nothing else may be called meanwhile.
  bool share();
  bool shared() const { return !shared_.empty(); }

  // Takes every batch from a saved index of the (single) reference file instead of reading and
  // keying it: the sequences are decoded, the key tables are views of the mapped file, which must
  // outlive this object. Visits with the overlap the index was cut with (any overlap when no
  // scaffold was cut) hand them over; a visit with another overlap says once that the index does
  // not serve it and reads the reference file, unless `fallback` is false (the file is not at
  // hand), which refuses the run.
  void use_index(const ReferenceIndex& index, bool fallback);
  bool indexed() const { return index_ != nullptr; }

  const std::vector<std::string>& files() const { return files_; }
  // The names of every scaffold after the last visit that went through every batch, as a
  // reference without sequences (what the writers and the pairing need of it).
  const Reference& named() const { return named_; }
  Reference& named() { return named_; }
  // Whether the batches are kept (after a complete visit), and the bytes they hold.
  bool kept() const { return complete_; }
  std::uint64_t kept_bytes() const { return kept_bytes_; }

  // The default budget: a quarter of the memory this process may use (physical memory, rlimits
  // and the control group's limit, as under a batch scheduler).
  static std::uint64_t default_budget();
  // Bytes the kept batches of `files` would take at most, judged from the files' sizes (a file
  // whose size cannot be told counts as empty).
  static std::uint64_t estimate_bytes(const std::vector<std::string>& files, const Parameters& parameters);

 private:
  struct Batch {
    std::vector<std::string> sequences;
    std::int32_t first_scaffold = 0;
    std::int32_t first_offset = 0;
    std::size_t names_end = 0;  // scaffold names known once this batch is read
    bool keyed = false;
    KeyTable keys;
  };
  void key(Reference& batch);
  void drop_kept();
  static std::uint64_t bytes_of(const Batch& batch);
  // Bytes the kept batches of the files would take at most, from the files' sizes.
  std::uint64_t estimated_bytes() const;

  std::vector<std::string> files_;
  const Parameters& parameters_;
  std::uint64_t budget_;
  HostExecutor* host_;
  Reference current_;              // the batch being visited
  Reference named_;                // names only
  std::vector<Batch> batches_;     // kept batches, in visit order
  std::vector<Reference> shared_;  // the kept batches as visits hand them over (when shared)
  std::vector<std::size_t> file_batches_;  // kept batches per file
  std::int64_t kept_overlap_ = -1;
  bool kept_cut_ = false;          // a kept batch holds a cut scaffold (the overlap matters)
  bool complete_ = false;          // batches_ holds every batch of every file
  bool too_large_ = false;         // the batches exceed the budget: every visit reads them
  bool estimated_ = false;         // the files' sizes were weighed against the budget
  std::uint64_t kept_bytes_ = 0;
  const ReferenceIndex* index_ = nullptr;  // the kept batches come from this index
  bool index_fallback_ = true;
};

}  // namespace tw
