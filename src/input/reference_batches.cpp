#include "input/reference_batches.hpp"

#include "config/run_exit.hpp"
#include "config/usable_memory.hpp"
#include "input/reference_index.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tw {
namespace {
constexpr std::uint64_t kSharedNameBytes = 64ull << 20;  // name copies of shared batches
}  // namespace

ReferenceBatches::ReferenceBatches(std::vector<std::string> files, const Parameters& parameters,
                                   std::uint64_t budget, HostExecutor* host)
    : files_(std::move(files)), parameters_(parameters), budget_(budget), host_(host) {}

std::uint64_t ReferenceBatches::default_budget() {
  const std::uint64_t usable = usable_memory();
  return usable == ~std::uint64_t{0} ? 0 : usable / 4;
}

std::uint64_t ReferenceBatches::bytes_of(const Batch& batch) {
  std::uint64_t bytes = batch.keys.memory_bytes();
  for (const std::string& s : batch.sequences) bytes += s.capacity();
  return bytes;
}

std::uint64_t ReferenceBatches::estimate_bytes(const std::vector<std::string>& files, const Parameters& parameters) {
  // A file holds at most one character per byte; every batch has its slots (dense tables) and
  // every character its sequence byte and its place in a list.
  std::uint64_t characters = 0;
  for (const std::string& file : files) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) characters += size;
  }
  const std::uint64_t batch = std::max<std::uint64_t>(parameters.scaffold_batch_size, 1);
  const std::uint64_t batches = files.size() + characters / batch;
  return reference_memory_bytes(characters, batches, parameters.key_length);
}

std::uint64_t ReferenceBatches::estimated_bytes() const { return estimate_bytes(files_, parameters_); }

void ReferenceBatches::key(Reference& batch) { build_key_table(batch, parameters_, host_); }

bool ReferenceBatches::prepare(std::int64_t overlap) {
  if (complete_ || budget_ == 0 || estimated_bytes() > budget_) return false;
  for (const std::string& file : files_) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error) || error) return false;
  }
  for_each_reference_batch(overlap, true, [](const std::string&) {}, [](Reference&) { return true; });
  return complete_;
}

void ReferenceBatches::use_index(const ReferenceIndex& index, bool fallback) {
  drop_kept();
  shared_.clear();
  const auto& saved = index.batches();
  batches_.resize(saved.size());
  kept_bytes_ = 0;
  for (std::size_t b = 0; b < saved.size(); ++b) {
    Batch& batch = batches_[b];
    index.load_batch(b, batch.sequences, batch.keys, host_);
    // The bound of frequent keys follows the run's settings, as for a table built now.
    const KeyCounts* counts = index.key_counts(b);
    batch.keys.set_bound(counts ? resolve_occurrence_bound(batch.keys.view(), *counts, parameters_)
                                : resolve_occurrence_bound(batch.keys.view(), parameters_));
    batch.first_scaffold = saved[b].first_scaffold;
    batch.first_offset = saved[b].first_offset;
    batch.names_end = saved[b].names_end;
    batch.keyed = true;
    for (const std::string& s : batch.sequences) kept_bytes_ += s.capacity();
  }
  file_batches_.assign(1, saved.size());
  named_ = Reference{};
  named_.names = index.names();
  kept_overlap_ = index.settings().overlap;
  kept_cut_ = index.settings().cut;
  complete_ = true;
  estimated_ = true;
  too_large_ = false;
  index_ = &index;
  index_fallback_ = fallback;
}

void ReferenceBatches::reset() {
  if (index_ != nullptr) return;  // the index's batches stay: nothing was read to forget
  drop_kept();
  current_ = Reference{};
  named_ = Reference{};
  kept_overlap_ = -1;
  too_large_ = false;
  estimated_ = false;
}

bool ReferenceBatches::share() {
  if (shared()) return true;
  if (!complete_ || batches_.empty()) return false;
  if (kept_cut_) {
    // Batches cut for another overlap are read again by the visit that needs them, on its own:
    // the files must be there to read again. A saved index cut for another overlap gives way to
    // the reference file once, with a line saying so, which only one visit at a time can do.
    if (index_ != nullptr) return false;
    for (const std::string& file : files_) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(file, error) || error) return false;
    }
  }
  // Every batch holds the names up to its own: bounded, as many scaffolds in many batches
  // would copy the names over and over.
  std::uint64_t name_bytes = 0;
  for (const Batch& b : batches_) {
    if (!b.keyed) return false;
    for (std::size_t i = 0; i < b.names_end; ++i) name_bytes += named_.names[i].size() + sizeof(std::string);
  }
  if (name_bytes > kSharedNameBytes) return false;
  std::size_t at = 0;
  for (std::size_t f = 0; f < files_.size(); ++f) {
    for (std::size_t n = 0; n < file_batches_[f]; ++n) {
      Batch& b = batches_[at++];
      Reference r;
      r.file_name = files_[f];
      r.key_count = parameters_.key_count;
      r.overlap = kept_overlap_;
      r.first_scaffold = b.first_scaffold;
      r.first_offset = b.first_offset;
      r.next_position = -1;
      r.names.assign(named_.names.begin(), named_.names.begin() + static_cast<std::ptrdiff_t>(b.names_end));
      r.sequences = std::move(b.sequences);
      r.keys = std::move(b.keys);
      shared_.push_back(std::move(r));
    }
  }
  return true;
}

void ReferenceBatches::drop_kept() {
  shared_.clear();
  shared_.shrink_to_fit();
  batches_.clear();
  batches_.shrink_to_fit();
  file_batches_.clear();
  complete_ = false;
  kept_cut_ = false;
  kept_bytes_ = 0;
}

void ReferenceBatches::for_each_reference_batch(std::int64_t overlap, bool with_keys,
                                                const FileStart& file_start,
                                                const BatchVisit& visit) {
  if (shared()) {  // read-only: nothing of this object changes
    if (kept_cut_ && overlap != kept_overlap_) {
      // Cut for another overlap: this visit reads and keys its own batches, as a visit without
      // kept batches does.
      Reference own;
      own.key_count = parameters_.key_count;
      own.overlap = overlap;
      for (const std::string& file : files_) {
        own.file_name = file;
        own.cut_again = true;
        own.first_offset = 0;
        own.next_position = 0;
        file_start(file);
        for (;;) {
          getNextScaff(own, parameters_);
          if (own.sequences.empty() || own.sequences.front().empty()) break;
          if (with_keys) key(own);
          if (!visit(own)) return;
        }
      }
      return;
    }
    std::size_t at = 0;
    for (std::size_t f = 0; f < files_.size(); ++f) {
      file_start(files_[f]);
      for (std::size_t n = 0; n < file_batches_[f]; ++n)
        if (!visit(shared_[at++])) return;
    }
    return;
  }
  // A batch list cut with another overlap is of no use, unless no scaffold was cut at all.
  if (complete_ && kept_cut_ && overlap != kept_overlap_) {
    if (index_ != nullptr) {
      const std::string why = "its batches were cut for reads of " +
                              std::to_string(kept_overlap_ - static_cast<std::int64_t>(parameters_.corridor)) +
                              " letters, these reads are " +
                              std::to_string(overlap - static_cast<std::int64_t>(parameters_.corridor)) + " long";
      if (!index_fallback_) {
        say("Refused index " + files_.front() + ": " + why + ", and its reference file is not at hand");
        end_run(kExitError);
      }
      say("Index not used from here on: " + why + "; reading " + files_.front());
      index_ = nullptr;
    }
    drop_kept();
  }

  // The key table storage of the last streamed batch serves the next one.
  KeyTable spare = std::move(current_.keys);
  current_ = Reference{};
  current_.key_count = parameters_.key_count;
  current_.overlap = overlap;

  if (complete_) {
    std::size_t at = 0;
    bool go = true;
    for (std::size_t f = 0; f < files_.size() && go; ++f) {
      current_.file_name = files_[f];
      file_start(files_[f]);
      for (std::size_t n = 0; n < file_batches_[f] && go; ++n) {
        Batch& b = batches_[at++];
        current_.names.insert(current_.names.end(),
                              named_.names.begin() + static_cast<std::ptrdiff_t>(current_.names.size()),
                              named_.names.begin() + static_cast<std::ptrdiff_t>(b.names_end));
        current_.first_scaffold = b.first_scaffold;
        current_.first_offset = b.first_offset;
        std::swap(current_.sequences, b.sequences);
        if (with_keys && !b.keyed) {
          key(current_);
          b.keys = std::move(current_.keys);
          b.keyed = true;
          kept_bytes_ += b.keys.memory_bytes();
        }
        std::swap(current_.keys, b.keys);
        go = visit(current_);
        std::swap(current_.sequences, b.sequences);
        std::swap(current_.keys, b.keys);
      }
    }
    current_.next_position = -1;
    // Key tables added to kept batches may leave them beyond the budget: later visits read again.
    if (index_ == nullptr && kept_bytes_ > budget_) {
      drop_kept();
      too_large_ = true;
    }
    return;
  }

  if (!estimated_) {
    // References that cannot fit are read again from the start, without filling memory first.
    estimated_ = true;
    if (estimated_bytes() > budget_) too_large_ = true;
  }
  const bool keep = budget_ > 0 && !too_large_;
  if (keep) {
    drop_kept();
    kept_overlap_ = overlap;
  } else {
    current_.keys = std::move(spare);
  }
  bool keeping = keep;
  for (const std::string& file : files_) {
    current_.file_name = file;
    current_.cut_again = true;
    current_.first_offset = 0;
    current_.next_position = 0;
    file_start(file);
    if (keeping) file_batches_.push_back(0);
    for (;;) {
      getNextScaff(current_, parameters_);
      if (current_.sequences.empty() || current_.sequences.front().empty()) break;
      if (with_keys) key(current_);
      const bool go = visit(current_);
      if (keeping) {
        Batch b;
        b.first_scaffold = current_.first_scaffold;
        b.first_offset = current_.first_offset;
        b.names_end = current_.names.size();
        b.keyed = with_keys;
        b.keys = std::move(current_.keys);
        b.sequences = std::move(current_.sequences);
        // The next batch of a cut scaffold starts from the length of its last piece.
        if (current_.cut) current_.sequences.push_back(b.sequences.back());
        kept_cut_ = kept_cut_ || current_.cut || b.first_offset != 0;
        kept_bytes_ += bytes_of(b);
        batches_.push_back(std::move(b));
        ++file_batches_.back();
        if (kept_bytes_ > budget_) {  // they do not all fit: read them again on every visit
          drop_kept();
          too_large_ = true;
          keeping = false;
        }
      }
      if (!go) {
        if (keeping) drop_kept();  // an incomplete list is not kept
        return;
      }
    }
  }
  named_.names = current_.names;
  complete_ = keeping;
}

}  // namespace tw
