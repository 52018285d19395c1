// Harnesses of the read and mate batch readers. The reader is driven the way the mapping driver
// drives it, over several small batches, and the batches together are compared with one batch
// of the whole file: resuming must neither lose, repeat nor change a read.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "harnesses.hpp"
#include "config/host_executor.hpp"
#include "input/input.hpp"
#include "input/record_parsing.hpp"
#include "reader_models.hpp"

namespace tw::fuzz {
namespace {

struct Record {
  std::string name;
  std::string sequence;
  std::string quality;
  bool operator==(const Record&) const = default;
};

std::string complement_model(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      default: c = 'N';
    }
  }
  return r;
}

bool has_lower_or_line_end(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '\n' || c == '\0'; });
}

// The two count lines every reader call prints; returns the remain and deleted counts.
void parse_counts(const Call& c, const std::string& label, std::uint64_t& remain,
                  std::uint64_t& deleted, std::uint64_t& length) {
  TW_FUZZ_CHECK(c.lines.size() >= 2, "count lines missing");
  const std::string& counts = c.lines[0];
  const std::string head = "\tNumber of " + label + " total:";
  TW_FUZZ_CHECK(counts.rfind(head, 0) == 0, "count line: " + counts);
  unsigned long long total = 0, r = 0, d = 0;
  const std::string format = head + "%llu remain: %llu deleted: %llu";
  TW_FUZZ_CHECK(std::sscanf(counts.c_str(), format.c_str(), &total, &r, &d) == 3,
                "count line: " + counts);
  TW_FUZZ_CHECK(total == r + d, "count line total: " + counts);
  unsigned long long l = 0;
  TW_FUZZ_CHECK(std::sscanf(c.lines[1].c_str(), "\tLenght: %llu", &l) == 1,
                "length line: " + c.lines[1]);
  remain = r;
  deleted = d;
  length = l;
}

// Checks one batch held by `reads` (entries from `from` on) and appends its records to `out`.
void check_batch(const Reads& reads, std::size_t from, const Parameters& p, bool mates,
                 std::vector<Record>& out) {
  const std::size_t n = reads.sequences.size();
  TW_FUZZ_CHECK(reads.reverse_sequences.size() == n, "reverse_sequences size");
  TW_FUZZ_CHECK(reads.hits.size() == n, "hits size");
  TW_FUZZ_CHECK(reads.qualities.size() == n, "qualities size");
  std::uint64_t longest = 0;
  for (std::size_t i = from; i < n; ++i) {
    const std::string& s = reads.sequences[i];
    const Matches& h = reads.hits[i];
    longest = std::max<std::uint64_t>(longest, s.size());
    TW_FUZZ_CHECK(h.length == static_cast<std::int32_t>(s.size()), "hit list length");
    TW_FUZZ_CHECK(reads.reverse_sequences[i] == complement_model(s), "reverse complement");
    TW_FUZZ_CHECK(!has_lower_or_line_end(s), "sequence holds lower case or a line end");
    TW_FUZZ_CHECK(reads.qualities[i].empty() || reads.qualities[i].size() == s.size(),
                  "quality length");
    TW_FUZZ_CHECK(reads.format == '@' || reads.qualities[i].empty(), "FASTA read with quality");
    TW_FUZZ_CHECK(h.name.find('\n') == std::string::npos, "name holds a newline");
    if (mates) {
      TW_FUZZ_CHECK(h.matches.empty(), "mate hit list not empty");
      if (h.name == "FAKE" && s == std::string(10, 'N')) {
        out.push_back({h.name, s, reads.qualities[i]});
        continue;
      }
    } else {
      TW_FUZZ_CHECK(h.matches.size() == static_cast<std::size_t>(std::max(p.best_hits, 0)),
                    "hit list size");
      for (const Match& m : h.matches)
        TW_FUZZ_CHECK(m.pos == -14 && m.score == -140000000.0f && m.scaffold == -1 &&
                          m.identity == -1.0f,
                      "hit list not filled with sentinels");
      TW_FUZZ_CHECK(s.size() > p.key_length, "read not longer than key_length");
      TW_FUZZ_CHECK(static_cast<std::uint64_t>(std::count(s.begin(), s.end(), 'N')) <= p.max_n,
                    "read with more than max_n N's");
      TW_FUZZ_CHECK(!h.name.empty(), "read with an empty name");
    }
    TW_FUZZ_CHECK(s.empty() || s[0] != 'N', "leading N kept");
    TW_FUZZ_CHECK(h.name.find_first_of(" \t") == std::string::npos, "blank or tab in a read name");
    out.push_back({h.name, s, reads.qualities[i]});
  }
  TW_FUZZ_CHECK(reads.max_length == longest, "max_length");
}

// An executor of several threads that runs the ranges one after the other, last range first, on
// the calling thread: a reader that does not keep the file's order under parallel work shows it.
class BackwardsExecutor final : public HostExecutor {
 public:
  unsigned thread_count() const override { return 4; }
  void parallel_for(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& fn) override {
    grain = std::max<std::size_t>(1, std::min<std::size_t>(grain, 3));
    for (std::size_t end = n; end > 0;) {
      const std::size_t begin = end > grain ? end - grain : 0;
      fn(begin, end);
      end = begin;
    }
  }
};

// Everything one reader call printed and put into its batch.
struct Snapshot {
  Call call;
  std::vector<std::string> sequences, reverse, qualities, names, leading_qualities;
  std::vector<std::uint32_t> leading_ns;
  std::vector<std::string> refused;  // every field of each refused read
  std::uint64_t max_length = 0;
  std::int64_t next_position = 0;
  bool operator==(const Snapshot& o) const {
    return call.ended == o.call.ended && call.exit.gpu == o.call.exit.gpu &&
           call.exit.status == o.call.exit.status && call.lines == o.call.lines &&
           sequences == o.sequences && reverse == o.reverse && qualities == o.qualities &&
           names == o.names && leading_qualities == o.leading_qualities && leading_ns == o.leading_ns &&
           refused == o.refused && max_length == o.max_length && next_position == o.next_position;
  }
};

// The batches of `path` read as the driver reads them, with simple records taken from the
// reader's buffer or not, and made into reads on `host` or on the calling thread.
std::vector<Snapshot> read_batches(const std::string& path, const Parameters& p, bool simple,
                                   HostExecutor* host) {
  input_detail::use_simple_records(simple);
  std::vector<Snapshot> out;
  Reads reads;
  reads.file_name = path;
  for (std::size_t calls = 0; calls < 64; ++calls) {
    reads.clear_reads();
    reads.clear_hits();
    Snapshot s;
    s.call = call([&] { getPartOfReads(reads, p, host); });
    s.sequences = reads.sequences;
    s.reverse = reads.reverse_sequences;
    s.qualities = reads.qualities;
    for (const Matches& h : reads.hits) {
      s.names.push_back(h.name + "/" + std::to_string(h.length) + "/" + std::to_string(h.matches.size()));
    }
    s.leading_qualities = reads.leading_qualities;
    s.leading_ns = reads.leading_ns;
    for (const RefusedRead& r : reads.refused)
      s.refused.push_back(std::to_string(r.before) + "/" + std::to_string(static_cast<int>(r.reason)) + "/" +
                          r.name + "/" + r.sequence + "/" + r.quality);
    s.max_length = reads.max_length;
    s.next_position = reads.next_position;
    const bool last = s.call.ended || reads.next_position == -1;
    out.push_back(std::move(s));
    if (last) break;
  }
  input_detail::use_simple_records(true);
  return out;
}

// Simple records taken from the buffer, serially and on several threads, give what the general
// reader gives, call for call.
void check_simple_records(const std::string& path, const Parameters& p) {
  const std::vector<Snapshot> general = read_batches(path, p, false, nullptr);
  BackwardsExecutor backwards;
  TW_FUZZ_CHECK(read_batches(path, p, true, nullptr) == general,
                "simple records differ from the general reader");
  TW_FUZZ_CHECK(read_batches(path, p, true, &backwards) == general,
                "simple records made into reads on several threads differ from the general reader");
}

// A stored resume position lies just after a record marker.
void check_resume(std::int64_t position, std::string_view file, char format) {
  if (position == -1) return;
  TW_FUZZ_CHECK(position > 0 && static_cast<std::uint64_t>(position) <= file.size(),
                "resume position outside the file: " + std::to_string(position));
  TW_FUZZ_CHECK(file[static_cast<std::size_t>(position) - 1] == format,
                "resume position not after a record marker");
}

void fuzz_reads(const std::uint8_t* data, std::size_t size, char marker) {
  Control control(data, size);
  Parameters p;
  // Every reader call allocates its buffer afresh, so the batch size is chosen from the number
  // of batches wanted (1 to 8) rather than directly: few calls per input, resumes still tested.
  const std::size_t batches = 1 + control.byte() % 8;
  p.key_length = control.byte() % 14;
  const std::uint8_t max_n = control.byte();
  p.max_n = max_n >= 250 ? std::numeric_limits<std::uint64_t>::max() : max_n % 8;
  p.best_hits = control.byte() % 4;
  const std::uint8_t pad = control.byte();
  p.gpu_id = 3;
  p.key_step = 1;
  // Padding: a record with an empty name holding only a '+' line and the line after it, which
  // the reader skips (or reads as a quality) whole.
  const std::size_t filler = padding_length(pad, 6);
  const std::string file = (filler > 0 ? marker + ("\n+\n" + std::string(filler, 'I') + "\n")
                                       : std::string()) +
                           marker + std::string(control.rest());
  ScratchFile& scratch = ScratchFile::get();
  scratch.write(file);
  const ModelReads model = model_reads(file, p.key_length, p.max_n);
  p.reads_per_batch = std::max<std::uint64_t>(1, (model.stored.size() + batches - 1) / batches);
  const std::string batched_path = batched_file(file, size);
  check_simple_records(batched_path, p);

  if (!model.fault.empty()) {
    // A refused file: the batches end the run with the refusal line, and so does one batch.
    Reads reads;
    reads.file_name = batched_path;
    bool refused = false;
    for (std::size_t call_no = 0; call_no < file.size() + 2 && !refused; ++call_no) {
      reads.clear_reads();
      const Call c = call([&] { getPartOfReads(reads, p); });
      TW_FUZZ_CHECK(!c.ended || c.said(fault_line(batched_path, model.fault)),
                    "refusal: " + (c.lines.empty() ? std::string() : c.lines.front()) + ", model " + model.fault);
      refused = c.ended;
    }
    TW_FUZZ_CHECK(refused, "a file the model refuses was read: " + model.fault);
    Reads all;
    all.file_name = scratch.path();
    Parameters one = p;
    one.reads_per_batch = std::numeric_limits<std::uint64_t>::max();
    const Call c = call([&] { getPartOfReads(all, one); });
    TW_FUZZ_CHECK(c.ended && c.said(fault_line(scratch.path(), model.fault)), "refusal of one batch");
    return;
  }

  // Several batches, as the driver reads them: another batch follows a full one.
  std::vector<Record> batched;
  std::uint64_t deleted_batched = 0;
  Reads reads;
  reads.file_name = batched_path;
  const std::size_t max_calls = file.size() + 2;  // each full batch consumes a marker
  bool finished = false;
  for (std::size_t call_no = 0; call_no < max_calls && !finished; ++call_no) {
    reads.clear_reads();
    reads.clear_hits();
    const Call c = call([&] { getPartOfReads(reads, p); });
    std::uint64_t remain = 0, deleted = 0, length = 0;
    parse_counts(c, "Reads:", remain, deleted, length);
    deleted_batched += deleted;
    TW_FUZZ_CHECK(reads.format == marker, "format not detected");
    if (c.ended) {
      TW_FUZZ_CHECK(remain == 0, "run ended after reads were stored");
      TW_FUZZ_CHECK(c.lines.size() == 4 && c.lines[2] == "no sequences read in!" &&
                        c.lines[3] == "Program shuts down.",
                    "messages of an empty batch");
      TW_FUZZ_CHECK(c.exit.gpu == p.gpu_id && c.exit.status == kExitError, "exit of an empty batch");
      finished = true;
      break;
    }
    TW_FUZZ_CHECK(c.lines.size() == 2, "extra messages: " + c.lines.back());
    const std::size_t n = reads.sequences.size();
    TW_FUZZ_CHECK(n == remain && n >= 1 && n <= p.reads_per_batch, "batch size");
    TW_FUZZ_CHECK(length == reads.max_length, "printed length");
    check_batch(reads, 0, p, false, batched);
    check_resume(reads.next_position, file, marker);
    TW_FUZZ_CHECK(reads.next_position == -1 || n == p.reads_per_batch,
                  "a batch that is not full has a successor");
    if (n < p.reads_per_batch) finished = true;
  }
  TW_FUZZ_CHECK(finished, "the reader did not reach the end of the file");

  // The whole file as one batch.
  std::vector<Record> whole;
  Reads all;
  all.file_name = scratch.path();
  Parameters one = p;
  one.reads_per_batch = std::numeric_limits<std::uint64_t>::max();
  const Call c = call([&] { getPartOfReads(all, one); });
  std::uint64_t remain = 0, deleted = 0, length = 0;
  parse_counts(c, "Reads:", remain, deleted, length);
  if (c.ended) {
    TW_FUZZ_CHECK(remain == 0, "run ended after reads were stored");
  } else {
    check_batch(all, 0, one, false, whole);
    TW_FUZZ_CHECK(all.next_position == -1, "one batch of the whole file has a successor");
  }
  TW_FUZZ_CHECK(batched == whole, "batches differ from one batch of the whole file");
  TW_FUZZ_CHECK(deleted_batched == deleted, "deleted counts differ between batch sizes");

  TW_FUZZ_CHECK(model.stored.size() == whole.size(),
                "reads stored: " + std::to_string(whole.size()) + ", model " +
                    std::to_string(model.stored.size()));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const ModelRead& m = model.stored[i];
    TW_FUZZ_CHECK(m.name == whole[i].name, "name of read " + std::to_string(i));
    TW_FUZZ_CHECK(m.sequence == whole[i].sequence, "sequence of read " + std::to_string(i));
    TW_FUZZ_CHECK(m.quality == whole[i].quality, "quality of read " + std::to_string(i));
  }
  TW_FUZZ_CHECK(model.deleted == deleted, "deleted count differs from the model");
}

std::string_view key(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(0, slash);
}

}  // namespace

void fuzz_reads_fasta(const std::uint8_t* data, std::size_t size) { fuzz_reads(data, size, '>'); }
void fuzz_reads_fastq(const std::uint8_t* data, std::size_t size) { fuzz_reads(data, size, '@'); }

void fuzz_mates(const std::uint8_t* data, std::size_t size) {
  Control control(data, size);
  const std::size_t batches = 1 + control.byte() % 6;  // few reader calls per input
  const char marker = (control.byte() & 1) ? '@' : '>';
  const std::uint8_t pad = control.byte();
  std::string_view rest = control.rest();
  // Read names, one per line, up to an empty line.
  std::vector<Matches> reads;
  while (!rest.empty() && reads.size() < 64) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) break;
    Matches m;
    m.name = std::string(line);
    reads.push_back(m);
  }
  if (reads.empty()) return;
  const std::size_t batch = (reads.size() + batches - 1) / batches;
  // Padding: a record no read is named after, whose lines the reader skips.
  const std::size_t filler = padding_length(pad, 8);
  const std::string file =
      (filler > 0 ? marker + ("~pad\n" + std::string(filler, 'A') + "\n") : std::string()) +
      marker + std::string(rest);
  ScratchFile& scratch = ScratchFile::get();
  scratch.write(file);
  Parameters p;
  p.gpu_id = 1;

  // A refusal (NUL byte, malformed FASTQ) may be met by one pass and not by another, which stops
  // looking earlier; it must name the file and say why.
  bool refused = false;
  auto check_mates = [&](const Reads& mates, const Call& c, std::size_t first, std::size_t count,
                         std::vector<Record>& out) {
    if (c.ended && !c.lines.empty() && c.lines.front().rfind("Input file " + mates.file_name + ": ", 0) == 0 &&
        (c.lines.front().find(": it holds a NUL byte at byte ") != std::string::npos ||
         c.lines.front().find(": its lines end in carriage returns only") != std::string::npos ||
         c.lines.front().find("record ") != std::string::npos)) {
      refused = true;
      return;
    }
    TW_FUZZ_CHECK(!c.ended, "the mate reader ended the run: " + (c.lines.empty() ? std::string() : c.lines.front()));
    std::uint64_t remain = 0, deleted = 0, length = 0;
    parse_counts(c, "Pair: ", remain, deleted, length);
    TW_FUZZ_CHECK(c.lines.size() == 2, "extra messages: " + c.lines.front());
    TW_FUZZ_CHECK(deleted == 0, "deleted mates");
    TW_FUZZ_CHECK(mates.sequences.size() == count && remain == count,
                  "not one mate per read: " + std::to_string(mates.sequences.size()) + " for " +
                      std::to_string(count));
    TW_FUZZ_CHECK(length == mates.max_length, "printed length");
    const std::size_t before = out.size();
    check_batch(mates, 0, p, true, out);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = out[before + i].name;
      TW_FUZZ_CHECK(name == "FAKE" || key(name) == key(reads[first + i].name),
                    "mate " + std::to_string(first + i) + " named " + name + " for read " +
                        reads[first + i].name);
    }
    check_resume(mates.next_position, file, marker);
  };

  std::vector<Record> batched;
  Reads mates;
  mates.file_name = batched_file(file, size);
  for (std::size_t first = 0; first < reads.size() && !refused; first += batch) {
    const std::size_t count = std::min(batch, reads.size() - first);
    const std::vector<Matches> slice(reads.begin() + first, reads.begin() + first + count);
    mates.clear_reads();
    mates.clear_hits();
    const Call c = call([&] { getPartOfReads_paired(mates, slice, p, count); });
    check_mates(mates, c, first, count, batched);
  }

  std::vector<Record> whole;
  Reads all;
  all.file_name = scratch.path();
  const Call c = call([&] { getPartOfReads_paired(all, reads, p, reads.size()); });
  const bool batches_refused = refused;
  refused = false;
  check_mates(all, c, 0, reads.size(), whole);
  if (batches_refused || refused) return;
  TW_FUZZ_CHECK(batched == whole, "mate batches differ from one batch of all reads");
}

}  // namespace tw::fuzz
