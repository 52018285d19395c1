// Key operations of read and reference batches: read keys, padding, the reference key table.
#include <algorithm>
#include <span>

#include "config/run_exit.hpp"
#include "input/input.hpp"

namespace tw {

namespace {

// Every read gets keys, also one whose kept hits are already perfect: its runner-up score and the
// order among its equally good places need every candidate.
bool needs_keys(const Matches*, const Parameters&) { return true; }

}  // namespace

void Reads::map_keys(bool forward_strand, const Parameters& parameters, HostExecutor* host) {
  const std::vector<std::string>& reads = forward_strand ? sequences : reverse_sequences;
  const std::uint64_t length = max_length;
  std::vector<std::vector<HashKey>> keys(reads.size());
  // Reads are independent: ranges of reads are keyed on the worker threads.
  constexpr std::size_t kReadsPerPart = 4096;
  const std::size_t parts = (reads.size() + kReadsPerPart - 1) / kReadsPerPart;
  for_each_part(host, parts, [&](std::size_t part) {
    const std::size_t end = std::min(reads.size(), (part + 1) * kReadsPerPart);
    for (std::size_t i = part * kReadsPerPart; i < end; ++i) {
      if (!needs_keys(i < hits.size() ? &hits[i] : nullptr, parameters)) continue;
      // Reads are padded to max_length; a shorter one simply has no windows past its end.
      append_read_keys(keys[i], reads[i], length, parameters);
    }
  });
  (forward_strand ? forward_keys : reverse_keys) = std::move(keys);
}

void Reads::fit_size(bool both) {
  const std::size_t length = max_length;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    const std::size_t n = sequences[i].size();
    if (both && i < reverse_sequences.size() && reverse_sequences[i].size() != n)
      say("Error back and front are not the same!");
    if (n < length) {
      sequences[i].append(length - n, '#');
      if (both && i < reverse_sequences.size()) reverse_sequences[i].append(length - n, '#');
    }
  }
}

void Reads::clear_keys() {
  forward_keys.clear();
  reverse_keys.clear();
}

void Reference::clear_scaff_keys() { keys.clear(); }

void build_key_table(Reference& reference, const Parameters& parameters, HostExecutor* host) {
  if (!build_key_table(reference.keys, reference.sequences, reference.first_scaffold,
                       parameters.key_length, reference.key_count, host)) {
    say("The reference batch of " + reference.file_name +
        " has more positions than the key table can hold; lower scaffold_batch_size.");
    program_close(parameters.gpu_id, kExitError);
  }
  reference.keys.set_bound(resolve_occurrence_bound(reference.keys.view(), parameters));
}

}  // namespace tw
