/*
 * Opens or resumes a record file and reads the quality of FASTQ records. The caller carries
 * reader, format and position from call to call: a blank format marks the first call, which
 * detects the format, and later calls return to a record marker. The fault reports take the file
 * name from the reader's stream, so the reader must still be open.
 */
#include <string>

#include "config/run_exit.hpp"
#include "input/record_parsing.hpp"

namespace tw::input_detail {

namespace {
bool open_half(ByteReader& in, const std::string& file, int half, OpenFailure* why) {
  std::unique_ptr<InputStream> stream = open_interleaved_half(file, half, why);
  if (!stream) return false;
  in.open(std::move(stream));
  return true;
}
}  // namespace

int open_records(std::shared_ptr<ByteReader>& in, const std::string& file, char& format,
                 std::int64_t position, int gpu, int half) {
  const bool first = format == ' ';
  if (!first && position == -1) {  // the previous call reached the end: nothing to read
    // Callers get a reader object even when nothing is left to read.
    if (!in) in = std::make_shared<ByteReader>();
    return -1;
  }
  if (first || !in) {
    in = std::make_shared<ByteReader>();
    OpenFailure why = OpenFailure::kNone;
    const bool opened = half >= 0 && is_interleaved(file) ? open_half(*in, file, half, &why) : in->open(file, &why);
    if (!opened) {
      in.reset();
      if (why == OpenFailure::kEndlessDevice) input_fault(file, open_failure_text(why));
      report_file_problem(file);
      program_close(-1, kExitError);
    }
  }
  in->keep_from(-1);
  if (first) {
    const int c = in->get();
    if (c != '>' && c != '@') {
      // A failed read gives no marker either, so it is told apart from a wrong format first.
      if (in->failed()) {
        report_file_problem(file);
        program_close(-1, kExitError);
      }
      say("unknown format!");
      program_close(gpu, kExitError);
    }
    format = static_cast<char>(c);
    return c;
  }
  if (in->beyond_end(position - 1)) {
    report_file_problem(file);
    program_close(-1, kExitError);
  }
  // Position 101 seeks to byte 100 and returns the marker there.
  return in->seek(position - 1) ? in->get() : -1;
}

void read_quality(ByteReader& in, std::string& quality, std::size_t sequence_length) {
  quality.clear();
  // Length alone ends the quality, as its lines may begin with '@': for 150 letters, lines of 60,
  // 60 and 30 are joined. The result can still be short at the file's end, or too long.
  in.read_line_into(quality);
  while (quality.size() < sequence_length && in.peek() >= 0) in.read_line_into(quality);
}

namespace {
std::string record_text(const std::string& record, bool at_end) {
  return at_end ? "the file ends inside record " + record : "record " + record;
}
}  // namespace

void bad_quality(const ByteReader& in, const std::string& record, std::size_t quality,
                 std::size_t sequence, bool at_end) {
  input_fault(in.stream()->name(), record_text(record, at_end) + ": its quality holds " +
                                       std::to_string(quality) + " characters for " +
                                       std::to_string(sequence) + " sequence characters");
}

void missing_quality(const ByteReader& in, const std::string& record, bool at_end) {
  input_fault(in.stream()->name(), record_text(record, at_end) + ": no quality line ('+' line)");
}

}  // namespace tw::input_detail
