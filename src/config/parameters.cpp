#include "config/parameters.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sys/stat.h>

#include "config/run_exit.hpp"

namespace tw {
namespace {

constexpr std::size_t kMaxParameterLine = 299;
constexpr std::size_t kMaxListLine = 2000;

[[noreturn]] void refuse(const std::string& setting, const std::string& value, const char* why) {
  say("Refused setting " + setting + ": " + value + " (" + why + ")");
  end_run(kExitError);
}

// Opens `path` for reading as a regular file (a directory opens but cannot be read as one).
bool open_regular(std::ifstream& in, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  in.open(path, std::ios::in | std::ios::binary);
  return static_cast<bool>(in);
}

class ParameterFile {
 public:
  explicit ParameterFile(const std::string& path) : path_(path) {
    if (!open_regular(in_, path)) bad();
  }

  // Reads the next line; a missing line or one longer than the line buffer refuses the file.
  std::string line() {
    std::string text;
    if (!std::getline(in_, text)) bad();
    if (text.size() > kMaxParameterLine) bad();
    return text;
  }

  // One description/value pair: the description is ignored, the value line returned.
  std::string value() {
    line();
    return line();
  }

 private:
  [[noreturn]] void bad() {
    report_file_problem(path_);
    program_close(-1, kExitError);
  }

  std::string path_;
  std::ifstream in_;
};

std::int32_t to_int32(const std::string& setting, const std::string& text) {
  const std::int64_t v = parse_integer_value(text);
  if (v < INT32_MIN || v > INT32_MAX) refuse(setting, text, "out of range");
  return static_cast<std::int32_t>(v);
}

// An unsigned size setting: the parsed 32-bit number must not be negative.
std::uint64_t to_size(const std::string& setting, const std::string& text) {
  const std::int32_t v = to_int32(setting, text);
  if (v < 0) refuse(setting, text, "must not be negative");
  return static_cast<std::uint64_t>(v);
}

float to_float(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

}  // namespace

std::int64_t parse_integer_value(const std::string& line) {
  errno = 0;
  const long long v = std::strtoll(line.c_str(), nullptr, 10);
  return static_cast<std::int64_t>(v);
}

std::vector<float> parse_float_list(const std::string& line) {
  std::vector<float> values;
  values.push_back(to_float(line));
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ',') values.push_back(to_float(line.substr(i + 1)));
  }
  return values;
}

Parameters readParameters(const std::string& path) {
  ParameterFile file(path);
  Parameters p;

  {
    // Pair 1: a negative key length reads as a huge unsigned value and is refused the same way.
    const std::string text = file.value();
    const std::int64_t v = parse_integer_value(text);
    if (v < 0 || v > 13) {
      say("Sorry wont work in this version.");
      end_run(kExitError);
    }
    p.key_length = static_cast<std::uint64_t>(v);
  }
  p.match_scores = parse_float_list(file.value());     // pair 2
  p.mismatch_scores = parse_float_list(file.value());  // pair 3
  p.gap_read_scores = parse_float_list(file.value());  // pair 4
  p.gap_ref_scores = parse_float_list(file.value());   // pair 5
  {
    // Pair 6: a negative N limit widens to the largest unsigned value, i.e. no limit.
    p.max_n = static_cast<std::uint64_t>(static_cast<std::int64_t>(to_int32("max_n", file.value())));
  }
  p.corridor = to_size("corridor", file.value());  // pair 7
  {
    const std::string text = file.value();  // pair 8
    p.best_hits = to_int32("best_hits", text);
    if (p.best_hits < 0) {
      say("Error wrong parameter for # best hits");
      end_run(kExitError);
    }
  }
  p.min_score = to_float(file.value());                                  // pair 9
  p.scaffold_batch_size = to_size("scaffold_batch_size", file.value());  // pair 10
  p.reads_per_batch = to_size("reads_per_batch", file.value());          // pair 11
  p.key_step = to_size("key_step", file.value());                        // pair 12
  p.mode = static_cast<Mode>(to_int32("mode", file.value()));                               // pair 13
  p.bs_match_scores = parse_float_list(file.value());                    // pair 14
  p.bs_convert_scores = parse_float_list(file.value());                  // pair 15
  p.scoring_approach = parse_integer_value(file.value()) == 1;           // pair 16
  p.min_identity = to_float(file.value());                               // pair 17
  p.min_key_hits = to_int32("min_key_hits", file.value());               // pair 18
  p.gpu_id = to_int32("gpu_id", file.value());                           // pair 19
  p.both_strands = parse_integer_value(file.value()) != 1;               // pair 20
  p.all_equal_hits = parse_integer_value(file.value()) != 1;             // pair 21
  {
    const std::string text = file.value();  // pair 22
    if (p.mode == Mode::Bisulfite) {
      say("BS mode");
      p.bs_strands = to_int32("bs_strands", text);
    } else {
      p.bs_strands = 0;
    }
  }
  p.max_equal_hits = to_int32("max_equal_hits", file.value());  // pair 23

  switch (p.mode) {
    case Mode::Bisulfite: say("Smith Waterman approach for BS mapping is chosen"); break;
    case Mode::Local: say("Smith Waterman approach is chosen"); break;
    case Mode::Global: say("global alignment approach is chosen"); break;
    case Mode::Optimal:
      say("optimal alignment is chosen, this is currently not available");
      end_run(kExitError);
    case Mode::Mixed: say("Mixed alignment is chosen"); break;
    default: break;
  }
  if (!p.scoring_approach) {
    say("Match Mismatch approach is chosen");
    say("This is currently not available");
    program_close(p.gpu_id, kExitError);
  }

  // Settings the mapper cannot run with.
  if (const std::int32_t mode = static_cast<std::int32_t>(p.mode); mode < 0 || mode > 4)
    refuse("mode", std::to_string(mode), "must be 0, 1, 2 or 4");
  if (p.best_hits == 0) refuse("best_hits", "0", "at least one hit slot per read is needed");
  if (p.best_hits > kMaxBestHits)
    refuse("best_hits", std::to_string(p.best_hits), "at most 10000 hit slots per read");
  if (p.key_step == 0) refuse("key_step", "0", "must be at least 1");
  if (p.reads_per_batch == 0) refuse("reads_per_batch", "0", "must be at least 1");
  if (p.scaffold_batch_size == 0) refuse("scaffold_batch_size", "0", "must be at least 1");
  if (p.corridor > kMaxCorridor)
    refuse("corridor", std::to_string(p.corridor), "at most 65535");
  if (p.mode == Mode::Bisulfite && (p.bs_strands < 0 || p.bs_strands > 2))
    refuse("bs_strands", std::to_string(p.bs_strands), "must be 0, 1 or 2");
  if (p.mode == Mode::Mixed) {
    const std::size_t schemes = p.match_scores.size();
    if (p.mismatch_scores.size() < schemes)
      refuse("mismatch_scores", std::to_string(p.mismatch_scores.size()) + " values",
             "mode 4 needs one per match score");
    if (p.gap_read_scores.size() < schemes)
      refuse("gap_read_scores", std::to_string(p.gap_read_scores.size()) + " values",
             "mode 4 needs one per match score");
    if (p.gap_ref_scores.size() < schemes)
      refuse("gap_ref_scores", std::to_string(p.gap_ref_scores.size()) + " values",
             "mode 4 needs one per match score");
  }
  return p;
}

std::vector<std::string> parse_files(const std::string& path) {
  std::ifstream in;
  if (!open_regular(in, path)) {
    report_file_problem(path);
    program_close(-1, kExitError);
  }
  std::vector<std::string> names;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() >= kMaxListLine) {
      report_file_problem(path);
      program_close(-1, kExitError);
    }
    // A last line without a newline still names a file; an empty tail after the last newline
    // names nothing.
    if (in.eof() && text.empty()) break;
    const std::size_t end = text.find_first_of(std::string_view(" \t\0", 3));
    names.push_back(text.substr(0, end));
  }
  if (in.bad()) {
    report_file_problem(path);
    program_close(-1, kExitError);
  }
  return names;
}

}  // namespace tw
