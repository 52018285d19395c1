// Read batches from a FASTA or FASTQ file.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "config/run_exit.hpp"
#include "input/byte_reader.hpp"
#include "input/input.hpp"
#include "input/record_parsing.hpp"

namespace tw {

using input_detail::ByteReader;
using input_detail::PendingSequence;

namespace {

[[noreturn]] void file_problem(const std::string& file_name) {
  report_file_problem(file_name);
  program_close(-1, kExitError);
}

}  // namespace

void getPartOfReads(Reads& reads, const Parameters& parameters) {
  int c = input_detail::open_records(reads.stream, reads.file_name, reads.format,
                                     reads.next_position, parameters.gpu_id);
  ByteReader& in = *reads.stream;
  reads.max_length = 0;

  reads.next_position = -1;

  const std::size_t stored_before = reads.sequences.size();
  auto stored = [&] { return reads.sequences.size() - stored_before; };
  std::uint64_t deleted = 0;
  std::string name;
  PendingSequence pending;
  std::string quality;
  std::string leading_quality;
  bool has_quality = false;

  auto close_record = [&](bool at_end) {
    if (reads.format == '@' && !name.empty() && !has_quality)
      input_detail::missing_quality(in, name, at_end);
    const std::uint64_t length = pending.sequence.size();
    if (pending.n_count <= parameters.max_n && length > parameters.key_length) {
      if (has_quality) {
        input_detail::fit_quality(quality, pending, leading_quality);
      } else {
        quality.clear();
        leading_quality.clear();
      }
      store_gathered_read(reads, parameters.best_hits, name, pending.sequence, quality,
                          static_cast<std::uint32_t>(pending.dropped), leading_quality);
      return;
    }
    if (name.empty()) return;  // no record yet
    if (length > 0) ++deleted;
    // Kept aside whole, with its reason: an N-only record counts as too many N's when it holds
    // more than max_n of them.
    RefusedRead r;
    r.before = stored();
    const bool too_many_ns =
        pending.n_count > parameters.max_n || (length == 0 && pending.dropped > parameters.max_n);
    r.reason = too_many_ns ? RefusedRead::Reason::TooManyNs : RefusedRead::Reason::TooShort;
    r.name = name;
    r.sequence.assign(pending.dropped, 'N');
    r.sequence += pending.sequence;
    if (has_quality && quality.size() == r.sequence.size()) r.quality = quality;
    reads.refused.push_back(std::move(r));
  };

  while (c >= 0) {
    if (c == '+') {
      // FASTQ separator: skip it and the line after it, which is the quality line.
      in.skip_line();
      if (reads.format == '@' && !name.empty()) {
        const std::size_t characters = pending.dropped + pending.sequence.size();
        input_detail::read_quality(in, quality, characters);
        if (quality.size() != characters)
          input_detail::bad_quality(in, name, quality.size(), characters, in.peek() < 0);
        has_quality = true;
      } else {
        in.skip_line();
      }
      c = in.get();
    } else if (c == reads.format) {
      close_record(false);
      if (stored() == parameters.reads_per_batch) {
        reads.next_position = in.tell();  // just after this marker
        in.keep_from(reads.next_position - 1);
        break;
      }
      name.clear();
      pending.reset();
      spare_string(reads, pending.sequence);  // the last ones were moved into the batch
      spare_string(reads, quality);
      has_quality = false;
      input_detail::read_header_name(in, name);
      c = in.get();
    } else if (!name.empty()) {
      in.unget();
      input_detail::append_sequence_line(in, pending);
      c = in.get();
    } else {
      c = in.get();  // no header yet, or a header with an empty name: ignored
    }
  }
  if (c < 0) {
    if (in.failed()) file_problem(reads.file_name);
    close_record(true);
    reads.stream.reset();  // the end of the file: nothing more is read from it
  }

  say("\tNumber of Reads: total:" + std::to_string(stored() + deleted) +
      " remain: " + std::to_string(stored()) + " deleted: " + std::to_string(deleted));
  say("\tLenght: " + std::to_string(reads.max_length));
  // A batch of refused reads only can follow earlier batches at the end of a file: those reads
  // still get their records. A file whose first batch holds nothing to map is refused.
  if (stored() == 0 && (reads.part <= 1 || reads.refused.empty())) {
    say("no sequences read in!");
    program_close(parameters.gpu_id, kExitError);
  }
}

}  // namespace tw
