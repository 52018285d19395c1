// Read batches from a FASTA or FASTQ file.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

std::atomic<bool> g_simple_records{true};

// What becomes of a whole record: a read of the batch, a refused read, or nothing (no name).
enum class Fate : char { kStored, kTooManyNs, kTooShort, kNone };

Fate fate_of(const PendingSequence& s, bool named, const Parameters& p) {
  const std::uint64_t length = s.sequence.size();
  if (s.n_count <= p.max_n && length > p.key_length) return Fate::kStored;
  if (!named) return Fate::kNone;
  // An N-only record counts as too many N's when it holds more than max_n of them.
  const bool too_many_ns = s.n_count > p.max_n || (length == 0 && s.dropped > p.max_n);
  return too_many_ns ? Fate::kTooManyNs : Fate::kTooShort;
}

// A refused record kept aside whole, with its reason.
RefusedRead refused_read(Fate fate, std::string_view name, const PendingSequence& s,
                         const std::string& quality, bool has_quality) {
  RefusedRead r;
  r.reason = fate == Fate::kTooManyNs ? RefusedRead::Reason::TooManyNs : RefusedRead::Reason::TooShort;
  r.name = name;
  r.sequence.reserve(s.dropped + s.sequence.size());
  r.sequence.assign(s.dropped, 'N');
  r.sequence += s.sequence;
  if (has_quality && quality.size() == r.sequence.size()) r.quality = quality;
  return r;
}

// A record of one of the common shapes, lying whole in the reader's buffer and followed there by
// the next record's marker: a FASTQ record of a header, one sequence line, a '+' line and one
// quality line as long as the sequence; a FASTA record of a header and its sequence lines (none
// starting with '+'). The general reader gives such a record exactly what the views say.
struct SimpleRecord {
  std::string_view name;
  std::string_view sequence;  // FASTA: every line with its line end
  std::string_view quality;   // FASTQ only
};

// The line [p, nl) without the carriage return that ends it, as the reader's lines end.
std::size_t line_length(const char* p, const char* nl) {
  const std::size_t n = static_cast<std::size_t>(nl - p);
  return n > 0 && p[n - 1] == '\r' ? n - 1 : n;
}

const char* next_newline(const char* p, const char* end) {
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// Finds up to `most` simple records in `text`, which starts just after a record marker; the
// text of each ends with the next record's marker. Stops at the first record that is not
// simple or not whole in `text`. Returns the bytes the records found take.
std::size_t scan_simple(std::string_view text, char format, std::uint64_t most,
                        std::vector<SimpleRecord>& out) {
  out.clear();
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (out.size() < most) {
    const char* nl = next_newline(p, end);
    if (nl == nullptr) break;
    // The header's name: its first word, after any blanks.
    const char* name_end = p + line_length(p, nl);
    const char* a = p;
    while (a < name_end && (*a == ' ' || *a == '\t')) ++a;
    const char* b = a;
    while (b < name_end && *b != ' ' && *b != '\t') ++b;
    if (b == a) break;
    SimpleRecord r;
    r.name = {a, static_cast<std::size_t>(b - a)};
    const char* s = nl + 1;
    const char* next = nullptr;  // the next record's marker
    if (format == '@') {
      if (s >= end || *s == '+' || *s == '@' || *s == '\n') break;
      const char* s_nl = next_newline(s, end);
      if (s_nl == nullptr) break;
      const char* plus = s_nl + 1;
      if (plus >= end || *plus != '+') break;
      const char* plus_nl = next_newline(plus, end);
      if (plus_nl == nullptr) break;
      const char* q = plus_nl + 1;
      const char* q_nl = q < end ? next_newline(q, end) : nullptr;
      if (q_nl == nullptr || q_nl + 1 >= end || q_nl[1] != '@') break;
      const std::size_t length = line_length(s, s_nl);
      if (length == 0 || line_length(q, q_nl) != length) break;
      r.sequence = {s, length};
      r.quality = {q, length};
      next = q_nl + 1;
    } else {
      const char* line = s;
      while (line < end && *line != '>' && *line != '+') {
        const char* line_nl = next_newline(line, end);
        if (line_nl == nullptr) break;
        line = line_nl + 1;
      }
      if (line >= end || *line != '>') break;
      r.sequence = {s, static_cast<std::size_t>(line - s)};
      next = line;
    }
    out.push_back(r);
    p = next + 1;
  }
  return static_cast<std::size_t>(p - begin);
}

// Gathers a simple record's sequence as the general reader does line by line: upper-cased,
// leading N's dropped and counted, inner N's counted.
void gather_sequence(std::string_view text, char format, PendingSequence& s) {
  auto append = [&s](const char* p, std::size_t n) {
    std::size_t i = 0;
    if (s.sequence.empty()) {
      while (i < n && input_detail::upper(p[i]) == 'N') ++i;
      s.dropped += i;
    }
    const std::size_t old = s.sequence.size();
    s.sequence.append(p + i, n - i);
    s.n_count += input_detail::upper_in_place(s.sequence.data() + old, n - i);
  };
  if (format == '@') {
    append(text.data(), text.size());
    return;
  }
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = next_newline(p, end);
    append(p, line_length(p, nl));
    p = nl + 1;
  }
}

// A simple record made into what the batch keeps of it, off the reading thread.
struct ConvertedRead {
  Fate fate = Fate::kNone;
  bool counted = false;  // a refused record with sequence characters besides leading N's
  std::uint32_t leading_ns = 0;
  Matches hits;
  std::string sequence, reverse, quality, leading_quality;
  RefusedRead refused;
};

void convert(const SimpleRecord& r, char format, const Parameters& p, ConvertedRead& out) {
  PendingSequence s;
  gather_sequence(r.sequence, format, s);
  const bool has_quality = format == '@';
  if (has_quality) out.quality.assign(r.quality);
  out.fate = fate_of(s, true, p);
  if (out.fate != Fate::kStored) {
    out.counted = !s.sequence.empty();
    out.refused = refused_read(out.fate, r.name, s, out.quality, has_quality);
    return;
  }
  if (has_quality) input_detail::fit_quality(out.quality, s, out.leading_quality);
  out.leading_ns = static_cast<std::uint32_t>(s.dropped);
  out.hits = sentinel_list(p.best_hits);
  out.hits.length = static_cast<std::int32_t>(s.sequence.size());
  out.hits.name.assign(r.name);
  input_detail::reverse_complement_into(s.sequence, out.reverse);
  out.sequence = std::move(s.sequence);
}

}  // namespace

namespace input_detail {
void use_simple_records(bool on) { g_simple_records.store(on, std::memory_order_relaxed); }
}  // namespace input_detail

void getPartOfReads(Reads& reads, const Parameters& parameters, HostExecutor* host) {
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
    const Fate fate = fate_of(pending, !name.empty(), parameters);
    if (fate == Fate::kStored) {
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
    if (fate == Fate::kNone) return;  // no record yet
    if (!pending.sequence.empty()) ++deleted;
    RefusedRead r = refused_read(fate, name, pending, quality, has_quality);
    r.before = stored();
    reads.refused.push_back(std::move(r));
  };

  // Simple records from the reader's buffer, found and gathered without the general loop. With
  // several host threads, each piece of the buffer is scanned on this thread and its records
  // converted in order-keeping ranges on the others. True when the batch is full.
  std::vector<SimpleRecord> simple;
  std::vector<ConvertedRead> converted;
  const bool parallel = host != nullptr && host->thread_count() > 1;
  auto take_simple_records = [&]() -> bool {
    if (!g_simple_records.load(std::memory_order_relaxed)) return false;
    constexpr std::size_t kLow = std::size_t{64} << 10;  // read on when less is held
    for (;;) {
      const std::uint64_t most = parameters.reads_per_batch - stored();
      const std::size_t used = scan_simple(in.buffered(kLow), reads.format, most, simple);
      if (simple.empty()) return false;
      if (parallel) {
        const std::size_t n = simple.size();
        if (converted.size() < n) converted.resize(n);
        const std::size_t grain = std::max<std::size_t>(32, n / (4 * host->thread_count()) + 1);
        host->parallel_for(n, grain, [&](std::size_t from, std::size_t to) {
          for (std::size_t i = from; i < to; ++i) convert(simple[i], reads.format, parameters, converted[i]);
        });
        for (std::size_t i = 0; i < n; ++i) {
          ConvertedRead& r = converted[i];
          if (r.fate == Fate::kStored) {
            reads.max_length = std::max<std::uint64_t>(reads.max_length, r.sequence.size());
            reads.hits.push_back(std::move(r.hits));
            reads.reverse_sequences.push_back(std::move(r.reverse));
            reads.sequences.push_back(std::move(r.sequence));
            reads.qualities.push_back(std::move(r.quality));
            reads.leading_ns.push_back(r.leading_ns);
            reads.leading_qualities.push_back(std::move(r.leading_quality));
          } else {
            if (r.counted) ++deleted;
            r.refused.before = stored();
            reads.refused.push_back(std::move(r.refused));
          }
          r = ConvertedRead();
        }
      } else {
        for (const SimpleRecord& r : simple) {
          name.assign(r.name);
          pending.reset();
          spare_string(reads, pending.sequence);
          spare_string(reads, quality);
          gather_sequence(r.sequence, reads.format, pending);
          has_quality = reads.format == '@';
          if (has_quality) quality.assign(r.quality);
          close_record(false);
        }
      }
      in.skip(used);
      if (stored() == parameters.reads_per_batch) return true;
    }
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
      if (stored() == parameters.reads_per_batch || take_simple_records()) {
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
