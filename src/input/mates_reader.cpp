// Mate batches: the mates of one read batch, found by name in the mate file.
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

// Records scanned without finding the mate of a read before it gets the placeholder.
constexpr int kMaxMisses = 200;

std::string_view name_key(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(0, slash);
}

[[noreturn]] void file_problem(const std::string& file_name) {
  report_file_problem(file_name);
  program_close(-1, kExitError);
}

}  // namespace

void getPartOfReads_paired(Reads& mates, const std::vector<Matches>& read_hits,
                           const Parameters& parameters, std::uint64_t read_count,
                           const std::vector<RefusedRead>& refused) {
  mates.max_length = 0;
  read_count = std::min<std::uint64_t>(read_count, read_hits.size());

  // The reads whose mates are sought, in file order: the kept ones and the refused ones between
  // them. A refused read's mate goes to mates.refused, not into the batch.
  struct Sought {
    std::string_view name;
    bool refused;
  };
  std::vector<Sought> sought;
  sought.reserve(read_count + refused.size());
  {
    std::size_t r = 0;
    for (std::uint64_t k = 0; k <= read_count; ++k) {
      for (; r < refused.size() && refused[r].before <= k; ++r) sought.push_back({refused[r].name, true});
      if (k < read_count) sought.push_back({read_hits[k].name, false});
    }
  }
  const std::uint64_t sought_count = sought.size();

  // `resume` is where scanning restarts after a placeholder and where the next call begins: just
  // after the marker of the record that follows the last stored mate (seek there minus one). The
  // bytes from there on are kept while the records after it are searched.
  const bool first = mates.format == ' ';
  std::int64_t resume = first ? 1 : mates.next_position;
  int c = input_detail::open_records(mates.stream, mates.file_name, mates.format,
                                     mates.next_position, parameters.gpu_id, 1);
  ByteReader& in = *mates.stream;
  in.keep_from(resume - 1);
  mates.next_position = -1;

  const char format = mates.format;
  std::uint64_t j = 0;       // read whose mate is sought
  int misses = 0;
  std::uint64_t stored = 0;
  bool matched = false;      // the record in hand is the mate of read j - 1
  std::string name;
  PendingSequence pending;
  std::string quality;
  std::string leading_quality;
  std::string skipped;  // the quality of a record nobody seeks
  bool has_quality = false;
  std::size_t other_length = 0;  // sequence characters of the record in hand when not sought

  auto store_pending = [&](bool at_end) {
    if (format == '@' && !has_quality) input_detail::missing_quality(in, name, at_end);
    matched = false;
    if (sought[j - 1].refused) {
      RefusedRead r;
      r.name = name;
      r.sequence.assign(pending.dropped, 'N');
      r.sequence += pending.sequence;
      if (has_quality && quality.size() == r.sequence.size()) r.quality = quality;
      mates.refused.push_back(std::move(r));
      return;
    }
    if (has_quality) {
      input_detail::fit_quality(quality, pending, leading_quality);
    } else {
      quality.clear();
      leading_quality.clear();
    }
    store_gathered_read(mates, 0, name, pending.sequence, quality,
                        static_cast<std::uint32_t>(pending.dropped), leading_quality);
    ++stored;
  };
  // The first record passed over since the last stored mate or placeholder. When a later record
  // is then taken as a mate, scanning never comes back to it: it would be lost from the output.
  std::string first_passed;

  // The mate of read j is missing: store the placeholder and scan again from the record after
  // the last stored mate.
  auto placeholder = [&] {
    if (sought[j].refused) {
      RefusedRead r;
      r.name = kPlaceholderMateName;
      mates.refused.push_back(std::move(r));
    } else {
      store_read(mates, Matches{}, std::string(kPlaceholderMateName), std::string(10, 'N'));
      ++stored;
    }
    ++j;
    misses = 0;
    first_passed.clear();
    name.clear();
    c = in.seek(resume - 1) ? in.get() : -1;
  };

  bool complete = sought_count == 0;  // no read, no mate to look for
  while (!complete) {
    while (c >= 0) {
      if (c == '+') {
        // FASTQ separator and quality line, in any record.
        in.skip_line();
        if (matched && format == '@') {
          const std::size_t characters = pending.dropped + pending.sequence.size();
          input_detail::read_quality(in, quality, characters);
          if (quality.size() != characters)
            input_detail::bad_quality(in, name, quality.size(), characters, in.peek() < 0);
          has_quality = true;
        } else if (format == '@') {
          // The quality of a record nobody seeks: as many characters as its sequence lines held.
          input_detail::read_quality(in, skipped, other_length);
        } else {
          in.skip_line();
        }
        c = in.get();
      } else if (c == format) {
        if (matched) {
          store_pending(false);
          resume = in.tell();
          in.keep_from(resume - 1);
          if (j == sought_count) {
            complete = true;
            break;
          }
        }
        name.clear();
        pending.reset();
        spare_string(mates, pending.sequence);  // the last ones were moved into the batch
        spare_string(mates, quality);
        has_quality = false;
        other_length = 0;
        input_detail::read_header_name(in, name);
        if (name_key(name) == name_key(sought[j].name)) {
          if (misses > 0)
            input_detail::input_fault(
                mates.file_name, "mate record " + first_passed + " is not the mate of read " +
                                     std::string(sought[j].name) +
                                     ", the next read without one: mates must come in the order of their reads "
                                     "(the record would be left out of the output)");
          matched = true;
          ++j;
          misses = 0;
          c = in.get();
        } else {
          if (misses == 0) first_passed = name;
          if (++misses > kMaxMisses) {
            placeholder();
            if (j == sought_count) complete = true;
            if (complete) break;
          } else {
            c = in.get();
          }
        }
      } else if (matched) {
        in.unget();
        input_detail::append_sequence_line(in, pending);
        c = in.get();
      } else {
        in.unget();
        // A line of a record nobody seeks: only its length is kept, to skip a wrapped quality.
        in.read_line([&other_length](const char*, std::size_t n) {
          other_length += n;
          return n;
        });
        c = in.get();
      }
    }
    if (complete) break;
    if (in.failed()) file_problem(mates.file_name);
    // End of the file: the mate in hand is complete, and the read sought now has no mate after
    // the last stored one.
    if (matched) {
      store_pending(true);
      resume = -1;
    }
    if (j >= sought_count) break;
    placeholder();
    if (j == sought_count) break;
  }
  mates.next_position = resume;
  if (resume == -1) mates.stream.reset();

  say("\tNumber of Pair:  total:" + std::to_string(stored) + " remain: " + std::to_string(stored) +
      " deleted: 0");
  say("\tLenght: " + std::to_string(mates.max_length));
}

void check_no_mates_left(Reads& mates) {
  if (mates.next_position == -1 || !mates.stream) return;
  ByteReader& in = *mates.stream;
  if (!in.seek(mates.next_position)) return;
  std::string name;
  input_detail::read_header_name(in, name);
  input_detail::input_fault(mates.file_name, "mate record " + name +
                                                 " is the mate of no read: the mate file holds more records than "
                                                 "the read file has reads (the record would be left out of the "
                                                 "output)");
}

}  // namespace tw
