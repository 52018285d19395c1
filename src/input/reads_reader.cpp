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

// `length` characters after `dropped` leading N's, `n_count` N's among them.
Fate fate_of(std::uint64_t n_count, std::uint64_t dropped, std::uint64_t length, bool named,
             const Parameters& p) {
  if (n_count <= p.max_n && length > p.key_length) return Fate::kStored;
  if (!named) return Fate::kNone;
  // An N-only record counts as too many N's when it holds more than max_n of them.
  const bool too_many_ns = n_count > p.max_n || (length == 0 && dropped > p.max_n);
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

// Hands the sequence lines of a simple record's text to line(const char*, size_t), as the general
// reader reads them (without their line ends).
template <class Line>
void for_each_sequence_line(std::string_view text, char format, Line&& line) {
  if (format == '@') {
    line(text.data(), text.size());
    return;
  }
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = next_newline(p, end);
    line(p, line_length(p, nl));
    p = nl + 1;
  }
}

// Gathers a simple record's sequence as the general reader does line by line: upper-cased,
// leading N's dropped and counted, inner N's counted.
void gather_sequence(std::string_view text, char format, PendingSequence& s) {
  for_each_sequence_line(text, format, [&s](const char* p, std::size_t n) {
    std::size_t i = 0;
    if (s.sequence.empty()) {
      while (i < n && input_detail::upper(p[i]) == 'N') ++i;
      s.dropped += i;
    }
    const std::size_t old = s.sequence.size();
    s.sequence.append(p + i, n - i);
    s.n_count += input_detail::upper_in_place(s.sequence.data() + old, n - i);
  });
}

// The counts gather_sequence arrives at, without keeping the sequence.
struct SequenceCounts {
  std::uint64_t n_count = 0;
  std::size_t dropped = 0;
  std::size_t length = 0;  // without the dropped N's
};
SequenceCounts count_sequence(std::string_view text, char format) {
  SequenceCounts c;
  for_each_sequence_line(text, format, [&c](const char* p, std::size_t n) {
    std::size_t i = 0;
    if (c.length == 0) {
      while (i < n && input_detail::upper(p[i]) == 'N') ++i;
      c.dropped += i;
    }
    std::uint64_t ns = 0;  // 'N' and 'n' (in a form the compiler vectorises)
    for (std::size_t k = i; k < n; ++k) ns += (static_cast<unsigned char>(p[k]) | 0x20) == 'n';
    c.n_count += ns;
    c.length += n - i;
  });
  return c;
}

// Makes `r` into a read of the batch in the given slots of its lists.
void place_read(Reads& reads, const SimpleRecord& r, char format, const Parameters& p,
                std::size_t sequence_slot, std::size_t reverse_slot, std::size_t quality_slot,
                std::size_t hits_slot, std::size_t leading_slot, std::size_t leading_quality_slot) {
  PendingSequence s;
  gather_sequence(r.sequence, format, s);
  if (format == '@') {
    std::string& quality = reads.qualities[quality_slot];
    quality.assign(r.quality);
    input_detail::fit_quality(quality, s, reads.leading_qualities[leading_quality_slot]);
  }
  reads.leading_ns[leading_slot] = static_cast<std::uint32_t>(s.dropped);
  Matches& hits = reads.hits[hits_slot];
  hits = sentinel_list(p.best_hits);
  hits.length = static_cast<std::int32_t>(s.sequence.size());
  hits.name.assign(r.name);
  input_detail::reverse_complement_into(s.sequence, reads.reverse_sequences[reverse_slot]);
  reads.sequences[sequence_slot] = std::move(s.sequence);
}

RefusedRead refused_record(const SimpleRecord& r, char format, Fate fate) {
  PendingSequence s;
  gather_sequence(r.sequence, format, s);
  const std::string quality(r.quality);
  return refused_read(fate, r.name, s, quality, format == '@');
}

// Grows `v` by n default entries; room for `ahead` entries past the old ones is made at once, so
// that the batch's lists are not moved again and again.
template <class T>
void grow(std::vector<T>& v, std::size_t n, std::size_t ahead) {
  const std::size_t at = v.size();
  if (v.capacity() < at + n) v.reserve(std::max(at + n, std::max(at + ahead, 2 * v.capacity())));
  v.resize(at + n);
}

}  // namespace

namespace input_detail {
void use_simple_records(bool on) { g_simple_records.store(on, std::memory_order_relaxed); }
}  // namespace input_detail

void getPartOfReads(Reads& reads, const Parameters& parameters, HostExecutor* host) {
  int c = input_detail::open_records(reads.stream, reads.file_name, reads.format,
                                     reads.next_position, parameters.gpu_id, 0);
  ByteReader& in = *reads.stream;
  reads.max_length = 0;

  reads.next_position = -1;

  const std::size_t stored_before = reads.sequences.size();
  auto stored = [&] { return reads.sequences.size() - stored_before; };
  // Full at reads_per_batch reads, or earlier where the memory bound holds fewer reads of the
  // longest length of the file's earlier batches: one count for the whole batch, so that every
  // way of reading the records cuts the same batches.
  const std::uint64_t limit = batch_read_limit(parameters, reads.longest_before);
  auto full = [&] { return stored() >= limit; };
  std::uint64_t deleted = 0;
  std::string name;
  PendingSequence pending;
  std::string quality;
  std::string leading_quality;
  bool has_quality = false;

  auto close_record = [&](bool at_end) {
    if (reads.format == '@' && !name.empty() && !has_quality)
      input_detail::missing_quality(in, name, at_end);
    const Fate fate = fate_of(pending.n_count, pending.dropped, pending.sequence.size(), !name.empty(), parameters);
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
  std::vector<SequenceCounts> counts;
  std::vector<Fate> fates;
  std::vector<std::size_t> places;
  const bool parallel = host != nullptr && host->thread_count() > 1;
  // The threads allocate the reads' storage themselves: storage kept from an earlier batch would
  // not be taken again, only grow.
  if (parallel) reads.spare = SpareStorage();
  auto take_simple_records = [&]() -> bool {
    if (!g_simple_records.load(std::memory_order_relaxed)) return false;
    constexpr std::size_t kLow = std::size_t{64} << 10;  // read on when less is held
    constexpr std::size_t kParallelPiece = std::size_t{8} << 20;
    for (;;) {
      const std::uint64_t most = limit - stored();
      // With threads to share the work, pieces of up to 8 MiB: fewer hand-offs to the workers.
      const std::size_t used = scan_simple(in.buffered(kLow, parallel ? kParallelPiece : 0), reads.format, most, simple);
      if (simple.empty()) return false;
      if (parallel) {
        // Counted on the workers while the batch's lists grow by as many entries (their first
        // touch of new memory is spread over the threads too), then each record made straight
        // into its place; entries left over by refused records are dropped.
        const std::size_t n = simple.size();
        const std::size_t grain = std::max<std::size_t>(64, n / (2 * host->thread_count()) + 1);
        const std::size_t parts = (n + grain - 1) / grain;
        const std::size_t ahead = std::min<std::uint64_t>(most, 64 * n);
        const std::size_t kept_before = stored();
        const std::size_t at[6] = {reads.sequences.size(), reads.reverse_sequences.size(),
                                   reads.qualities.size(), reads.hits.size(),
                                   reads.leading_ns.size(), reads.leading_qualities.size()};
        counts.resize(n);
        host->parallel_for(parts + 6, 1, [&](std::size_t from, std::size_t to) {
          for (std::size_t j = from; j < to; ++j) {
            switch (j < parts ? 6 : j - parts) {
              case 0: grow(reads.sequences, n, ahead); break;
              case 1: grow(reads.reverse_sequences, n, ahead); break;
              case 2: grow(reads.qualities, n, ahead); break;
              case 3: grow(reads.hits, n, ahead); break;
              case 4: grow(reads.leading_ns, n, ahead); break;
              case 5: grow(reads.leading_qualities, n, ahead); break;
              default:
                for (std::size_t i = j * grain; i < std::min(n, (j + 1) * grain); ++i)
                  counts[i] = count_sequence(simple[i].sequence, reads.format);
            }
          }
        });
        fates.resize(n);
        places.resize(n);
        std::size_t kept = 0, refused = 0;
        for (std::size_t i = 0; i < n; ++i) {
          fates[i] = fate_of(counts[i].n_count, counts[i].dropped, counts[i].length, true, parameters);
          if (fates[i] == Fate::kStored) {
            places[i] = kept++;
            reads.max_length = std::max<std::uint64_t>(reads.max_length, counts[i].length);
          } else {
            places[i] = refused++;
            if (counts[i].length > 0) ++deleted;
          }
        }
        const std::size_t refused_at = reads.refused.size();
        reads.refused.resize(refused_at + refused);
        host->parallel_for(n, grain, [&](std::size_t from, std::size_t to) {
          for (std::size_t i = from; i < to; ++i) {
            const std::size_t k = places[i];
            if (fates[i] == Fate::kStored) {
              place_read(reads, simple[i], reads.format, parameters, at[0] + k, at[1] + k, at[2] + k,
                         at[3] + k, at[4] + k, at[5] + k);
            } else {
              RefusedRead& r = reads.refused[refused_at + k];
              r = refused_record(simple[i], reads.format, fates[i]);
              r.before = kept_before + (i - k);  // the records before it not refused
            }
          }
        });
        if (kept < n) {
          reads.sequences.resize(at[0] + kept);
          reads.reverse_sequences.resize(at[1] + kept);
          reads.qualities.resize(at[2] + kept);
          reads.hits.resize(at[3] + kept);
          reads.leading_ns.resize(at[4] + kept);
          reads.leading_qualities.resize(at[5] + kept);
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
      if (full()) return true;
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
      if (full() || take_simple_records()) {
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

  reads.longest_before = std::max(reads.longest_before, reads.max_length);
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
