// Reference batches: whole scaffolds up to scaffold_batch_size characters, long scaffolds cut into
// pieces that overlap by overlap + 1 characters.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/run_exit.hpp"
#include "input/byte_reader.hpp"
#include "input/input.hpp"
#include "input/record_parsing.hpp"

namespace tw {

using input_detail::ByteReader;

namespace {

// A new scaffold starts in a batch only while more than this much room is left.
constexpr std::int64_t kMinRoom = 300;
// Pieces are cut, and resume points stored, only once a piece is longer than this.
constexpr std::int64_t kMinPiece = 200;

// Reads a scaffold name (after its '>'): up to a blank or line end; after a blank the rest of the
// line is skipped.
void read_scaffold_name(ByteReader& in, std::string& name) {
  for (;;) {
    const int c = in.get();
    if (c < 0 || c == '\n') return;
    if (c == '\r' && in.peek() == '\n') {
      in.get();
      return;
    }
    if (c == ' ') {
      in.skip_line();
      return;
    }
    name.push_back(static_cast<char>(c));
  }
}

// At the start of a line: a blank, a newline, or a carriage return ending an empty line is
// skipped (consumed, with the carriage return's newline).
bool skipped_at_line_start(ByteReader& in, int c) {
  if (c == ' ' || c == '\n') return true;
  if (c == '\r' && in.peek() == '\n') {
    in.get();
    return true;
  }
  return false;
}

// Pipes and other inputs that can be read only once, read into memory on first use and read
// from there on every later pass.
std::mutex g_kept_mutex;
std::map<std::string, std::shared_ptr<const std::string>> g_kept;

[[noreturn]] void fatal(const std::string& line, const Parameters& parameters) {
  say(line);
  program_close(parameters.gpu_id, kExitError);
}

}  // namespace

namespace input_detail {

bool open_reference(ByteReader& in, const std::string& file) {
  {
    std::lock_guard lock(g_kept_mutex);
    if (auto it = g_kept.find(file); it != g_kept.end()) {
      in.open(memory_input(file, it->second));
      return true;
    }
  }
  OpenFailure why = OpenFailure::kNone;
  std::unique_ptr<InputStream> stream = open_input(file, &why);
  if (!stream) {
    if (why == OpenFailure::kEndlessDevice) input_fault(file, open_failure_text(why));
    return false;
  }
  if (!stream->reopenable()) {
    std::shared_ptr<const std::string> bytes = read_all(*stream);
    {
      std::lock_guard lock(g_kept_mutex);
      g_kept[file] = bytes;
    }
    in.open(memory_input(file, std::move(bytes)));
    return true;
  }
  in.open(std::move(stream));
  return true;
}

}  // namespace input_detail

std::vector<ScaffoldLength> scaffold_lengths(const std::string& file) {
  ByteReader in;
  if (!input_detail::open_reference(in, file)) {
    report_file_problem(file);
    program_close(-1, kExitError);
  }
  std::vector<ScaffoldLength> out;
  bool named = false;
  ScaffoldLength current;
  auto finish = [&] {
    if (named && current.length > 0) out.push_back(std::move(current));
    current = ScaffoldLength{};
  };
  for (int c = in.get(); c >= 0;) {
    if (c == '>') {
      finish();
      named = true;
      read_scaffold_name(in, current.name);
    } else if (!skipped_at_line_start(in, c)) {
      in.unget();
      if (named) {
        in.read_line([&current](const char*, std::size_t n) {
          current.length += static_cast<std::int64_t>(n);
          return n;
        });
      } else {
        in.skip_line();  // text before the first header
      }
    }
    c = in.get();
  }
  if (in.failed()) {
    report_file_problem(file);
    program_close(-1, kExitError);
  }
  finish();
  return out;
}

void getNextScaff(Reference& ref, const Parameters& parameters) {
  const std::int64_t m = static_cast<std::int64_t>(
      std::min<std::uint64_t>(parameters.scaffold_batch_size,
                              std::numeric_limits<std::int64_t>::max() / 4));
  const bool continuation = ref.cut;

  // 1. Where this batch's first sequence lies.
  if (continuation) {
    const std::int64_t cut_length = ref.sequences.empty() ? 0 : ref.sequences.back().size();
    const std::int64_t step = cut_length - 1 - ref.overlap;
    if (ref.names.size() == static_cast<std::size_t>(ref.first_scaffold) + 1 &&
        ref.first_offset != 0) {
      ref.cut_again = true;  // the continuation piece was cut again
      ref.first_offset = static_cast<std::int32_t>(ref.first_offset + step);
    } else {
      ref.first_offset = static_cast<std::int32_t>(step);
    }
    ref.first_scaffold = static_cast<std::int32_t>(ref.names.size());
    ref.names.push_back(ref.names.empty() ? std::string() : ref.names.back());
  } else {
    ref.first_offset = 0;
    ref.first_scaffold = static_cast<std::int32_t>(ref.names.size());
  }
  ref.sequences.clear();

  // 2. Open (next_position 0), or resume one byte before the stored position.
  int c = -1;
  if (ref.next_position == 0 || (ref.next_position > 0 && !ref.stream)) {
    ref.stream = std::make_shared<ByteReader>();
    if (!input_detail::open_reference(*ref.stream, ref.file_name)) {
      ref.stream.reset();
      fatal(ref.next_position == 0 ? "The reference file does not exist! "
                                   : "The reference File seems to be deleted! ",
            parameters);
    }
  }
  if (!ref.stream) ref.stream = std::make_shared<ByteReader>();  // after the end: nothing to read
  ByteReader& in = *ref.stream;
  in.keep_from(-1);
  if (ref.next_position == 0) {
    c = in.get();
  } else if (ref.next_position > 0) {
    // A resume point past the end, or a seek that fails, means the file changed under us.
    if (!in.seek(ref.next_position - 1)) fatal("The reference File seems to be deleted! ", parameters);
    c = in.get();
  }
  // next_position -1: the previous call reached the end; nothing is read.

  // 3. Scan. A scaffold is `open` once it has a sequence character (its name is then in names);
  // a header without sequence characters gives neither a name nor a sequence, so sequence j
  // always belongs to names[first_scaffold + j] and no batch begins with an empty sequence.
  enum class Scaffold { kNone, kNamed, kOpen };
  Scaffold state = continuation ? Scaffold::kOpen : Scaffold::kNone;
  enum class Stop { kNo, kCut, kDeferred };
  Stop stop = Stop::kNo;
  std::string current;
  std::string name;
  std::int64_t s = 0;                // characters of the scaffolds finished in this batch
  std::int64_t header_end = -1;      // just after the '>' of the open scaffold
  bool resume_stored = false;        // this piece has a resume point for the next piece

  auto sink = [&](const char* p, std::size_t n) -> std::size_t {
    if (stop != Stop::kNo) return 0;
    const std::int64_t resume_at = m - s - ref.overlap;  // piece length with the resume point
    const std::int64_t cut_at = m - s;                   // piece length at the cut
    std::size_t i = 0;
    while (i < n) {
      const std::int64_t l = static_cast<std::int64_t>(current.size());
      std::int64_t target = std::numeric_limits<std::int64_t>::max();
      if (resume_at > l && resume_at > kMinPiece) target = resume_at;
      if (cut_at > l && cut_at > kMinPiece) target = std::min(target, cut_at);
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n - i), target - l));
      const std::size_t old = current.size();
      current.resize(old + take);
      std::memcpy(current.data() + old, p + i, take);
      input_detail::upper_in_place(current.data() + old, take);
      i += take;
      const std::int64_t now = l + static_cast<std::int64_t>(take);
      if (now != target) continue;
      if (now == resume_at) {
        ref.next_position = in.offset_of(p + i);  // just after this character
        in.keep_from(ref.next_position - 1);
        resume_stored = true;
      }
      if (now == cut_at) {
        if (resume_stored) {
          stop = Stop::kCut;
          return i;
        }
        if (s > 0) {  // no resume point: the scaffold starts the next batch instead
          stop = Stop::kDeferred;
          return i;
        }
        // First in its batch and no resume point possible: it stays whole.
      }
    }
    return n;
  };

  // A cut scaffold resumes inside a sequence line: the byte read again there is a sequence
  // character whatever it is, so a blank or a '>' within the line is not taken for a line start.
  bool mid_line = continuation && c >= 0;
  while (c >= 0) {
    if (c == '>' && !mid_line) {
      const std::int64_t marker_end = in.tell();
      if (state == Scaffold::kOpen) {
        s += static_cast<std::int64_t>(current.size());
        ref.sequences.push_back(std::move(current));
        current.clear();
        state = Scaffold::kNone;
        if (s + kMinRoom >= m) {
          ref.next_position = marker_end;  // the scaffold of this header starts the next batch
          in.keep_from(marker_end - 1);
          ref.cut = false;
          return;
        }
      }
      // While another scaffold precedes it in the batch, this one may yet be deferred to the
      // next batch, which then starts at this header.
      in.keep_from(s > 0 ? marker_end - 1 : -1);
      name.clear();
      read_scaffold_name(in, name);
      state = Scaffold::kNamed;
      header_end = marker_end;
      resume_stored = false;
      c = in.get();
      continue;
    }
    if (!mid_line && skipped_at_line_start(in, c)) {
      c = in.get();
      continue;
    }
    mid_line = false;
    in.unget();
    if (state == Scaffold::kNone) {  // text before the first header
      in.skip_line();
      c = in.get();
      continue;
    }
    if (state == Scaffold::kNamed) {
      ref.names.push_back(name);
      state = Scaffold::kOpen;
    }
    in.read_line(sink);
    if (stop == Stop::kCut) {
      ref.sequences.push_back(std::move(current));
      ref.cut = true;
      return;
    }
    if (stop == Stop::kDeferred) {
      ref.names.pop_back();
      ref.next_position = header_end;
      ref.cut = false;
      return;
    }
    c = in.get();
  }

  // 4. End of the file (or nothing to read).
  if (in.failed()) fatal("Error " + ref.file_name, parameters);
  ref.next_position = -1;
  ref.stream.reset();
  ref.cut = false;
  if (state == Scaffold::kOpen && !current.empty()) ref.sequences.push_back(std::move(current));
  if (ref.sequences.empty()) ref.sequences.emplace_back();  // the end-of-file signal
}

}  // namespace tw
