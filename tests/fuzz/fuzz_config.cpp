// Harnesses of the parameter file and list file readers. Each result is compared with a model of
// the file's rules written here from the line layout: 23 description/value pairs, values parsed
// strictly (the whole line a number); list files one name per line up to the first blank.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "fuzz_support.hpp"
#include "harnesses.hpp"

namespace tw::fuzz {
namespace {

// Lines as std::getline yields them: split at '\n', a last line without a newline included when
// it is not empty.
std::vector<std::string> getline_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string trim(const std::string& line) {
  const char* blanks = " \t\r\v\f";
  const std::size_t first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// Strict integers: the whole value line apart from surrounding blanks, one optional sign, then
// digits only, within the signed 32-bit range.
std::optional<long long> integer(const std::string& line) {
  const std::string t = trim(line);
  std::size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (k == t.size()) return std::nullopt;
  for (std::size_t i = k; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

// Strict floats: the whole text is a decimal number (no hex, no nan or inf), finite as a float.
// A value so small that it underflows may be taken as 0 or refused: the model accepts both.
enum class Verdict { No, Yes, Either };
Verdict real(const std::string& text, float* out = nullptr) {
  const std::string t = trim(text);
  if (t.empty() || t.find_first_of("xXnN") != std::string::npos) return Verdict::No;
  std::size_t k = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) return Verdict::No;
  if (t.find('\0') != std::string::npos) return Verdict::No;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return Verdict::No;
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return Verdict::No;
  if (out != nullptr) *out = static_cast<float>(v);
  if (errno == ERANGE) return Verdict::Either;
  return Verdict::Yes;
}

Verdict list(const std::string& line) {
  Verdict all = Verdict::Yes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    const Verdict one = real(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (one == Verdict::No) return Verdict::No;
    if (one == Verdict::Either) all = Verdict::Either;
    if (comma == std::string::npos) return all;
    start = comma + 1;
  }
}

std::size_t list_size(const std::string& line) {
  return 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
}

// Whether the reader must accept the file: every one of the 46 lines present and at most 299
// characters, every value a whole number of its kind, every value in the range the mapper can run
// with. Either: the file holds a value that underflows, which may be refused.
Verdict acceptable(const std::vector<std::string>& lines) {
  if (lines.size() < 46) return Verdict::No;
  for (std::size_t i = 0; i < 46; ++i)
    if (lines[i].size() > 299) return Verdict::No;
  auto value = [&](int pair) { return lines[2 * pair - 1]; };
  Verdict verdict = Verdict::Yes;
  for (int pair : {2, 3, 4, 5, 14, 15}) {
    const Verdict one = list(value(pair));
    if (one == Verdict::No) return Verdict::No;
    if (one == Verdict::Either) verdict = Verdict::Either;
  }
  for (int pair : {9, 17}) {
    const Verdict one = real(value(pair));
    if (one == Verdict::No) return Verdict::No;
    if (one == Verdict::Either) verdict = Verdict::Either;
  }
  for (int pair : {1, 6, 7, 8, 10, 11, 12, 13, 16, 18, 19, 20, 21, 23})
    if (!integer(value(pair))) return Verdict::No;
  auto v = [&](int pair) { return *integer(value(pair)); };
  const long long mode = v(13);
  if (mode == 0 && !integer(value(22))) return Verdict::No;
  if (v(1) < 2 || v(1) > 13) return Verdict::No;
  for (int pair : {7, 10, 11, 12})
    if (v(pair) < 0) return Verdict::No;
  if (mode == 3) return Verdict::No;
  if (v(16) != 1) return Verdict::No;
  if (mode < 0 || mode > 4) return Verdict::No;
  if (v(8) < 1 || v(8) > kMaxBestHits) return Verdict::No;
  if (v(12) == 0 || v(11) == 0 || v(10) == 0 || v(7) == 0) return Verdict::No;
  if (static_cast<unsigned long long>(v(7)) > kMaxCorridor) return Verdict::No;
  float identity = 0;
  real(value(17), &identity);
  if (!(identity >= 0.0f && identity <= 1.0f)) return Verdict::No;
  if (mode == 0 && (v(22) < 0 || v(22) > 2)) return Verdict::No;
  if (mode == 4) {
    const std::size_t schemes = list_size(value(2));
    for (int pair : {3, 4, 5})
      if (list_size(value(pair)) < schemes) return Verdict::No;
  }
  return verdict;
}

}  // namespace

void fuzz_parameters(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ScratchFile& file = ScratchFile::get();
  file.write(text);
  Parameters p;
  const Call c = call([&] { p = readParameters(file.path()); });
  const std::vector<std::string> lines = getline_lines(text);
  const Verdict verdict = acceptable(lines);
  if (c.ended) {
    TW_FUZZ_CHECK(verdict != Verdict::Yes, "an acceptable parameter file was refused");
    TW_FUZZ_CHECK(c.exit.status == kExitError, "refusal with status " + std::to_string(c.exit.status));
    TW_FUZZ_CHECK(!c.lines.empty(), "refused without a message");
    return;
  }
  TW_FUZZ_CHECK(verdict != Verdict::No, "a parameter file that cannot run was accepted");
  auto value = [&](int pair) { return lines[2 * pair - 1]; };
  auto v = [&](int pair) { return *integer(value(pair)); };
  TW_FUZZ_CHECK(p.key_length == static_cast<std::uint64_t>(v(1)), "key_length");
  TW_FUZZ_CHECK(p.match_scores.size() == list_size(value(2)), "match_scores size");
  TW_FUZZ_CHECK(p.mismatch_scores.size() == list_size(value(3)), "mismatch_scores size");
  TW_FUZZ_CHECK(p.gap_read_scores.size() == list_size(value(4)), "gap_read_scores size");
  TW_FUZZ_CHECK(p.gap_ref_scores.size() == list_size(value(5)), "gap_ref_scores size");
  TW_FUZZ_CHECK(p.bs_match_scores.size() == list_size(value(14)), "bs_match_scores size");
  TW_FUZZ_CHECK(p.bs_convert_scores.size() == list_size(value(15)), "bs_convert_scores size");
  TW_FUZZ_CHECK(p.max_n == static_cast<std::uint64_t>(v(6)), "max_n");
  TW_FUZZ_CHECK(p.corridor == static_cast<std::uint64_t>(v(7)), "corridor");
  TW_FUZZ_CHECK(p.best_hits == v(8), "best_hits");
  TW_FUZZ_CHECK(p.scaffold_batch_size == static_cast<std::uint64_t>(v(10)), "scaffold_batch_size");
  TW_FUZZ_CHECK(p.reads_per_batch == static_cast<std::uint64_t>(v(11)), "reads_per_batch");
  TW_FUZZ_CHECK(p.key_step == static_cast<std::uint64_t>(v(12)), "key_step");
  TW_FUZZ_CHECK(static_cast<long long>(p.mode) == v(13), "mode");
  TW_FUZZ_CHECK(p.scoring_approach, "scoring_approach");
  TW_FUZZ_CHECK(p.min_key_hits == v(18), "min_key_hits");
  TW_FUZZ_CHECK(p.gpu_id == v(19), "gpu_id");
  TW_FUZZ_CHECK(p.both_strands == (v(20) != 1), "both_strands");
  TW_FUZZ_CHECK(p.all_equal_hits == (v(21) != 1), "all_equal_hits");
  TW_FUZZ_CHECK(p.bs_strands == (p.mode == Mode::Bisulfite ? v(22) : 0), "bs_strands");
  TW_FUZZ_CHECK(p.max_equal_hits == v(23), "max_equal_hits");
  float min_score = 0;
  real(value(9), &min_score);
  TW_FUZZ_CHECK(p.min_score == min_score, "min_score");
  // Messages: "BS mode" in mode 0, then the mode line.
  const std::vector<std::string> expected_mode_line = {
      "Smith Waterman approach for BS mapping is chosen", "Smith Waterman approach is chosen",
      "global alignment approach is chosen", "", "Mixed alignment is chosen"};
  std::vector<std::string> expected;
  if (p.mode == Mode::Bisulfite) expected.push_back("BS mode");
  expected.push_back(expected_mode_line[static_cast<std::size_t>(p.mode)]);
  TW_FUZZ_CHECK(c.lines == expected, "messages of an accepted parameter file");
}

void fuzz_list_files(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ScratchFile& file = ScratchFile::get();
  file.write(text);
  std::vector<std::string> names;
  const Call c = call([&] { names = parse_files(file.path()); });

  // The model: a carriage return before the newline belongs to the line end; a line of 2000 or
  // more characters refuses the file; a last line without a newline names a file unless empty.
  std::optional<std::vector<std::string>> expected{std::vector<std::string>{}};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string line(text.substr(pos, last ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2000) {
      expected.reset();
      break;
    }
    if (last && line.empty()) break;
    expected->push_back(line.substr(0, line.find_first_of(std::string_view(" \t\0", 3))));
    if (last) break;
    pos = nl + 1;
  }
  if (!expected) {
    TW_FUZZ_CHECK(c.ended, "a list file with an overlong line was accepted");
    TW_FUZZ_CHECK(c.exit.status == kExitError && c.exit.gpu == -1, "exit of a refused list file");
    TW_FUZZ_CHECK(c.lines.size() == 3 && c.lines[0] == "There is a problem with the file: " + file.path() &&
                      c.lines[1].rfind(file.path() + ": line ", 0) == 0 && c.lines[2] == "Program shuts down.",
                  "messages of a refused list file");
    return;
  }
  TW_FUZZ_CHECK(!c.ended, "a readable list file was refused");
  TW_FUZZ_CHECK(c.lines.empty(), "a list file was read with messages");
  TW_FUZZ_CHECK(names == *expected, "list file names differ from the model");
}

}  // namespace tw::fuzz
