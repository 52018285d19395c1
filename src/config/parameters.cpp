/*
 * Turns the settings of a run from text into checked Parameters, and words the refusals. A
 * ParameterValues holds one text line per setting with its origin; it is filled from a preset or a
 * parameter file, and apply_setting may then overwrite single lines. parse_parameters converts the
 * text, parameter_problem checks ranges and derive_parameters computes what follows from them, in
 * that order. settle_parameters runs the chain for a run and ends the process on a refusal, while
 * preset_parameters runs it silently and throws. Pair numbers count from 1 and index the setting
 * table, the preset lines and the values alike, so the order of all of these must agree.
 */
#include "config/parameters.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

#include "config/run_exit.hpp"

namespace tw {
namespace {

// Longest line accepted in a parameter file, description lines included; a '\r' before the newline
// counts towards it.
constexpr std::size_t kMaxParameterLine = 299;
// First length that is refused in a list file: 1999 characters pass, 2000 do not. A final '\r' is
// removed before counting.
constexpr std::size_t kMaxListLine = 2000;

// Pair numbers of the settings whose value lines the checks below refer to.
enum Pair : int {
  // Counting starts at 1, so kSettings and the preset lines are indexed with pair - 1. A new
  // setting needs its enumerator, its table entry and its preset values at the same position.
  kKeyLength = 1, kMatch, kMismatch, kGapRead, kGapRef, kMaxN, kCorridor, kBestHits, kMinScore,
  kScaffoldBatch, kReadsPerBatch, kKeyStep, kMode, kBsMatch, kBsConvert, kScoringApproach,
  kMinIdentity, kMinKeyHits, kGpuId, kForwardOnly, kOneBestHit, kBsStrands, kMaxEqualHits
};

const std::array<SettingInfo, kSettingCount> kSettings{{
    {"key_length", "key length k, 2 to 13: reads share keys of k letters with the reference"},
    {"match_scores", "score of a match (one value per scoring scheme, comma separated)"},
    {"mismatch_scores", "score of a mismatch (negative)"},
    {"gap_read_scores", "score of a read letter against a gap (negative)"},
    {"gap_ref_scores", "score of a reference letter against a gap (negative)"},
    {"max_n", "most N letters a read may hold; a negative value sets no limit"},
    {"corridor", "band width of the alignment, 1 to 65535"},
    {"best_hits", "hits kept per read, 1 to 10000"},
    {"min_score", "lowest alignment score reported"},
    {"scaffold_batch_size", "reference letters per reference batch"},
    {"reads_per_batch", "reads per read batch"},
    {"key_step", "distance between the keys of a read"},
    {"mode", "alignment mode: 0 bisulfite, 1 local, 2 global, 4 mixed"},
    {"bs_match_scores", "bisulfite: score of a converted letter on the same letter"},
    {"bs_convert_scores", "bisulfite: score of a converted letter on its source letter"},
    {"scoring_approach", "1: the score lists above (the only approach available)"},
    {"min_identity", "lowest identity reported, 0 to 1"},
    {"min_key_hits", "keys a candidate place must share with the read"},
    {"gpu_id", "number of the GPU to use"},
    {"forward_only", "1: map the reads as given only; 0: also their reverse complements"},
    {"one_best_hit", "1: print one hit of a read with best_hits 1; 0: every equally best hit"},
    {"bs_strands", "bisulfite: 0 both strands in both passes, 1 forward first, 2 reverse first"},
    {"max_equal_hits", "with best_hits 1: equally best hits kept per read"},
}};

// Value lines of the presets, pair 1 first (see preset_table for what each is for).
struct Preset {
  PresetInfo info;
  // Kept as text, just as a file would give it, so that presets pass through the same parsing and
  // checks as values from elsewhere.
  std::array<const char*, kSettingCount> lines;
};

// The table is built on the first call and lives until the process ends, so references into it
// stay valid.
const std::vector<Preset>& presets() {
  // Tuned so that a first run maps what bwa mem maps: simulated 100, 150 and 250 bp reads of a
  // bacterial genome (1% errors), and real-length-mix reads (40-354 bp, some with many N's) of a
  // phage. N's score 0, so no N limit is needed: the score and identity thresholds decide.
  static const std::vector<Preset> table{
      {{"local", "local alignment of 100-150 bp Illumina reads (also fine for 40-350 bp)"},
       {"12", "2", "-3", "-5", "-5", "-1", "16", "1", "60", "50000000", "200000", "4", "1", "2", "2", "1",
        "0.8", "2", "0", "0", "1", "0", "1"}},
      {{"global", "global alignment of the whole read, 100-150 bp Illumina reads"},
       {"12", "2", "-3", "-5", "-5", "-1", "16", "1", "0", "50000000", "200000", "4", "2", "2", "2", "1",
        "0.8", "2", "0", "0", "1", "0", "1"}},
      {{"bisulfite", "bisulfite-converted 100-150 bp reads, both strands in both passes"},
       {"12", "2", "-3", "-5", "-5", "-1", "16", "1", "60", "50000000", "200000", "4", "0", "2", "2", "1",
        "0.9", "2", "0", "0", "1", "0", "1"}},
      // Batches of 30,000 pairs: a paired batch in flight holds about 2 kB a pair with both ends,
      // a run holds lanes + 2 of them (and the allocator keeps what was freed for a while), and the
      // first batch is read and mapped sooner (measured on 1,000,000 pairs at -t 15: 200,000 pairs
      // per batch took 1.23 x the wall time of 50,000 and twice its peak memory; 30,000 takes the
      // wall time of 50,000 with 0.72 x its peak memory).
      {{"paired", "read pairs of 100-150 bp Illumina reads (with -p or a pair list)"},
       {"12", "2", "-3", "-5", "-5", "-1", "16", "1", "60", "50000000", "30000", "4", "1", "2", "2", "1",
        "0.8", "2", "0", "0", "1", "0", "16"}},
      {{"long", "local alignment of 250-300 bp reads: a wider band for their longer gaps"},
       {"12", "2", "-3", "-5", "-5", "-1", "32", "1", "100", "50000000", "100000", "4", "1", "2", "2", "1",
        "0.8", "2", "0", "0", "1", "0", "1"}},
  };
  return table;
}

// For refusals that need no second line. parse and check functions only throw or return the text;
// settle_parameters decides to end the run through here.
[[noreturn]] void refuse_line(const std::string& line) {
  say(line);
  end_run(kExitError);
}

// A value as shown in a message: bytes that are not printable as \xNN.
std::string shown(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    // char may be signed: without the cast, a byte such as 0xe9 would be negative and index before
    // the start of the hex digits below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High half first, then low half: a tab (0x09) becomes \x09. A UTF-8 letter is written byte
      // by byte.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Builds the common refusal line: pair 12 with value "0" gives "Refused setting key_step: 0 (must
// be at least 1)". `pair` must be from 1 to kSettingCount, since it is not checked before
// indexing.
std::string refusal(int pair, const std::string& value, const std::string& why) {
  return "Refused setting " + std::string(kSettings[static_cast<std::size_t>(pair - 1)].name) + ": " +
         shown(value) + " (" + why + ")";
}

// Opens `path` for reading as a regular file; on failure, the reason.
std::string open_regular(std::ifstream& in, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return describe_file_problem(path);
  // Asked before opening, because on Linux a directory can be opened for reading and fails only at
  // the first read, which would give a less clear reason.
  if (S_ISDIR(st.st_mode)) return "is a directory";
  in.open(path, std::ios::in | std::ios::binary);
  if (!in) return describe_file_problem(path);
  return "";
}

// Passes -1 where settle_parameters passes the GPU number, as no Parameters are at hand here.
// Callers rely on this not returning: they go on as if the file were good.
[[noreturn]] void file_refused(const std::string& path, const std::string& reason) {
  report_file_problem(path, reason);
  program_close(-1, kExitError);
}

// The result is a view into `text` and must not outlive it. '\r' is among the blanks so that
// values from files with CRLF line ends parse; blanks inside a value stay and make the number
// checks fail. A blank line gives an empty view, which those checks refuse too.
std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The tail of a message that tells where the value came from, such as "; preset local" or ";
// --set"; nothing when no origin was recorded.
std::string where(int pair, const ParameterValues& values) {
  const std::string& origin = values.origins[static_cast<std::size_t>(pair - 1)];
  return origin.empty() ? std::string() : "; " + origin;
}

// Drops one leading '+' (from_chars takes only '-'); false when the sign is not followed by a
// digit or a point.
bool drop_plus(std::string_view& t) {
  // "+5" becomes "5"; "+", "++5" and "+-5" return false. Without the sign test "+-5" would be read
  // as -5. Other text after the plus is left for from_chars to judge.
  if (t.empty() || t.front() != '+') return true;
  t.remove_prefix(1);
  return !t.empty() && t.front() != '-' && t.front() != '+';
}

// A whole base-10 integer (sign allowed) within the signed 32-bit range.
std::int32_t strict_int32(int pair, const std::string& line, const ParameterValues& values) {
  std::string_view t = trimmed(line);
  // Wider than the result, so that 3000000000 is still read and can be reported as out of range.
  std::int64_t v = 0;
  const bool signed_ok = drop_plus(t);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // from_chars stops at the first character it can't use, so "12x" and "1.5" are caught by the end
  // pointer. A number too long even for 64 bits is consumed whole with result_out_of_range; it is
  // let through here so that the next check names the right reason.
  if (!signed_ok || t.empty() || r.ptr != t.data() + t.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    throw SettingError{refusal(pair, line, "not a whole number" + where(pair, values))};
  if (r.ec == std::errc::result_out_of_range || v < INT32_MIN || v > INT32_MAX)
    throw SettingError{refusal(pair, line, "out of range" + where(pair, values))};
  return static_cast<std::int32_t>(v);
}

// A whole finite number that fits a 32-bit float.
float strict_float(int pair, std::string_view text, const std::string& line, const ParameterValues& values) {
  // `text` is the item to convert, `line` the whole value line for the message; they differ for an
  // item of a list.
  std::string_view t = trimmed(text);
  double v = 0;
  const bool signed_ok = drop_plus(t);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (!signed_ok || t.empty() || r.ptr != t.data() + t.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    throw SettingError{refusal(pair, line, "not a number" + where(pair, values))};
  // from_chars accepts "inf" and "nan" as numbers, so they have to be refused separately.
  if (!std::isfinite(v)) throw SettingError{refusal(pair, line, "not a finite number" + where(pair, values))};
  // Two cases: 1e400 does not fit a double and comes back as an error code, while 1e39 fits a
  // double but exceeds the largest float, about 3.4e38.
  if (r.ec == std::errc::result_out_of_range || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    throw SettingError{refusal(pair, line, "out of range" + where(pair, values))};
  return static_cast<float>(v);
}

// Splits at commas: "2,3" gives two values, a line without a comma gives one, so the list is never
// empty. An empty item, as in "2,,3" or "2,", is refused as not a number.
std::vector<float> strict_list(int pair, const ParameterValues& values) {
  const std::string& line = values[pair];
  std::vector<float> list;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    const std::string_view item = std::string_view(line).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    list.push_back(strict_float(pair, item, line, values));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

// An unsigned size setting: a whole number that is not negative.
std::uint64_t strict_size(int pair, const ParameterValues& values) {
  // Going through the signed parse limits sizes to 2147483647, and lets "-1" be refused as
  // negative instead of wrapping to a huge size.
  const std::int32_t v = strict_int32(pair, values[pair], values);
  if (v < 0) throw SettingError{refusal(pair, values[pair], "must not be negative")};
  return static_cast<std::uint64_t>(v);
}

std::int32_t int_at(int pair, const ParameterValues& values) { return strict_int32(pair, values[pair], values); }

}  // namespace

const std::array<SettingInfo, kSettingCount>& setting_table() { return kSettings; }

// Returns the pair number, or 0 for an unknown name, which is free because pairs start at 1. The
// comparison is exact, case included.
int setting_pair(std::string_view name) {
  for (int i = 0; i < kSettingCount; ++i)
    if (name == kSettings[static_cast<std::size_t>(i)].name) return i + 1;
  return 0;
}

const std::vector<PresetInfo>& preset_table() {
  // The infos are copied out of the presets once, so callers see names and descriptions without
  // the value lines.
  static const std::vector<PresetInfo> infos = [] {
    std::vector<PresetInfo> v;
    for (const Preset& p : presets()) v.push_back(p.info);
    return v;
  }();
  return infos;
}

// Gives a fresh copy that the caller may change with apply_setting; an unknown name gives nullopt
// and no message.
std::optional<ParameterValues> preset_values(std::string_view name) {
  for (const Preset& p : presets()) {
    if (name != p.info.name) continue;
    ParameterValues values;
    for (int i = 0; i < kSettingCount; ++i) {
      values.lines[static_cast<std::size_t>(i)] = p.lines[static_cast<std::size_t>(i)];
      // Recorded per line, so that after an override a message still tells preset values from
      // those set by hand.
      values.origins[static_cast<std::size_t>(i)] = "preset " + std::string(p.info.name);
    }
    return values;
  }
  return std::nullopt;
}

// Splits at the first '=' without trimming, so "key_step =4" is an unknown name. The value is only
// stored: whether it is a number shows in parse_parameters. When a setting is given twice, the
// later one wins.
void apply_setting(ParameterValues& values, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw SettingError{"Refused setting " + shown(assignment) + " (expected NAME=VALUE)"};
  const std::string name(assignment.substr(0, eq));
  const int pair = setting_pair(name);
  if (pair == 0)
    throw SettingError{"Refused setting " + shown(name) + ": unknown name (Tarnwick2 --help lists the settings)"};
  values[pair] = std::string(assignment.substr(eq + 1));
  values.origins[static_cast<std::size_t>(pair - 1)] = "--set";
}

// Reads description and value lines in turn and ends the run on a file problem. Reading stops
// after the last value, so further lines are ignored. The values keep their text unparsed.
ParameterValues read_parameter_values(const std::string& path) {
  std::ifstream in;
  const std::string problem = open_regular(in, path);
  if (!problem.empty()) file_refused(path, problem);
  ParameterValues values;
  std::string text;
  int line_number = 0;
  auto next_line = [&]() -> std::string {
    ++line_number;
    if (!std::getline(in, text)) {
      // A read error also makes getline fail; without this test it would be reported as a file
      // that is too short.
      if (in.bad()) file_refused(path, describe_file_problem(path));
      file_refused(path, line_number == 1 ? std::string("is empty")
                                          : "ends after line " + std::to_string(line_number - 1) +
                                                "; a parameter file has 46 lines");
    }
    if (text.size() > kMaxParameterLine)
      file_refused(path, "line " + std::to_string(line_number) + " is longer than 299 characters");
    return text;
  };
  for (int pair = 1; pair <= kSettingCount; ++pair) {
    next_line();  // the description, ignored
    values[pair] = next_line();
    values.origins[static_cast<std::size_t>(pair - 1)] = "line " + std::to_string(line_number) + " of " + path;
  }
  return values;
}

// Converts text to types and throws SettingError at the first value that is not a number or does
// not fit. Whether the numbers make sense together is left to parameter_problem, and key_count to
// derive_parameters.
Parameters parse_parameters(const ParameterValues& v) {
  Parameters p;
  {
    // Pair 1: a negative key length is kept as the huge unsigned value it widens to, which the
    // key length check refuses.
    const std::int32_t k = int_at(kKeyLength, v);
    p.key_length = static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
  }
  p.match_scores = strict_list(kMatch, v);
  p.mismatch_scores = strict_list(kMismatch, v);
  p.gap_read_scores = strict_list(kGapRead, v);
  p.gap_ref_scores = strict_list(kGapRef, v);
  // Pair 6: a negative N limit widens to the largest unsigned value, i.e. no limit.
  p.max_n = static_cast<std::uint64_t>(static_cast<std::int64_t>(int_at(kMaxN, v)));
  p.corridor = strict_size(kCorridor, v);
  // Kept signed, unlike the sizes, so that a negative count reaches settle_parameters, which has
  // its own lines for it.
  p.best_hits = int_at(kBestHits, v);
  p.min_score = strict_float(kMinScore, v[kMinScore], v[kMinScore], v);
  p.scaffold_batch_size = strict_size(kScaffoldBatch, v);
  p.reads_per_batch = strict_size(kReadsPerBatch, v);
  p.key_step = strict_size(kKeyStep, v);
  // The cast takes any number. parameter_problem turns down those below 0 or above 4, and
  // settle_parameters stops at Mode::Optimal.
  p.mode = static_cast<Mode>(int_at(kMode, v));
  // Parsed in every mode, so these two lines must hold valid numbers even when no bisulfite reads
  // are mapped.
  p.bs_match_scores = strict_list(kBsMatch, v);
  p.bs_convert_scores = strict_list(kBsConvert, v);
  p.scoring_approach = int_at(kScoringApproach, v) == 1;
  p.min_identity = strict_float(kMinIdentity, v[kMinIdentity], v[kMinIdentity], v);
  p.min_key_hits = int_at(kMinKeyHits, v);
  p.gpu_id = int_at(kGpuId, v);
  // The setting is the reverse of the member, and only 1 switches it off: 0, but also 2, maps both
  // strands. The next line works alike.
  p.both_strands = int_at(kForwardOnly, v) != 1;
  p.all_equal_hits = int_at(kOneBestHit, v) != 1;
  // Pair 22 is read only in mode 0; in every other mode its line is ignored, whatever it holds.
  p.bs_strands = p.mode == Mode::Bisulfite ? int_at(kBsStrands, v) : 0;
  p.max_equal_hits = int_at(kMaxEqualHits, v);
  return p;
}

// Returns the first refusal, or an empty string when none applies; it prints nothing and changes
// nothing. A key length above 13 and a negative best_hits pass here, because settle_parameters
// refuses them earlier with extra lines.
std::string parameter_problem(const Parameters& p) {
  const auto num = [](auto v) { return std::to_string(v); };
  if (p.key_length < 2)
    return refusal(kKeyLength, num(p.key_length),
                   "must be at least 2: shorter keys match nearly every reference place");
  if (const std::int32_t mode = static_cast<std::int32_t>(p.mode); mode < 0 || mode > 4)
    return refusal(kMode, num(mode), "must be 0, 1, 2 or 4");
  if (p.best_hits == 0) return refusal(kBestHits, "0", "at least one hit slot per read is needed");
  if (p.best_hits > kMaxBestHits) return refusal(kBestHits, num(p.best_hits), "at most 10000 hit slots per read");
  if (p.key_step == 0) return refusal(kKeyStep, "0", "must be at least 1");
  if (p.reads_per_batch == 0) return refusal(kReadsPerBatch, "0", "must be at least 1");
  if (p.scaffold_batch_size == 0) return refusal(kScaffoldBatch, "0", "must be at least 1");
  if (p.corridor == 0) return refusal(kCorridor, "0", "must be at least 1: the band needs one cell per row");
  if (p.corridor > kMaxCorridor) return refusal(kCorridor, num(p.corridor), "at most 65535");
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused as
  // well.
  if (!(p.min_identity >= 0.0f && p.min_identity <= 1.0f)) {
    char text[32];
    // to_chars gives the shortest form, 1.5, where std::to_string would show 1.500000.
    const auto r = std::to_chars(text, text + sizeof text, p.min_identity);
    return refusal(kMinIdentity, std::string(text, r.ptr),
                   "must be from 0 to 1: an identity is a share of the alignment");
  }
  if (p.mode == Mode::Bisulfite && (p.bs_strands < 0 || p.bs_strands > 2))
    return refusal(kBsStrands, num(p.bs_strands), "must be 0, 1 or 2");
  if (p.mode == Mode::Mixed) {
    // The match list sets the number of schemes: with match_scores "2,3" a mismatch_scores of "-3"
    // is refused as "1 values". Longer lists are accepted.
    const std::size_t schemes = p.match_scores.size();
    const std::pair<int, const std::vector<float>*> lists[] = {
        {kMismatch, &p.mismatch_scores}, {kGapRead, &p.gap_read_scores}, {kGapRef, &p.gap_ref_scores}};
    for (const auto& [pair, list] : lists)
      if (list->size() < schemes)
        return refusal(pair, num(list->size()) + " values", "mode 4 needs one per match score");
  }
  return "";
}

// Separate from parameter_problem because it needs the reads: `longest` is the longest read length
// of a batch. A step equal to it passes, and 0 skips the check.
std::string key_step_problem(const Parameters& p, std::uint64_t longest) {
  if (longest == 0 || p.key_step <= longest) return "";
  return refusal(kKeyStep, std::to_string(p.key_step),
                 "longer than the longest read of the batch, " + std::to_string(longest) +
                     " characters: each read would get one key at most");
}

void derive_parameters(Parameters& p) {
  // Four letters at two bits each make 4^k keys: 16777216 for k = 12 and 67108864 for k = 13. The
  // bound keeps the shift within 32 bits; a longer key gives 0.
  p.key_count = p.key_length <= 13 ? std::int32_t{1} << (2 * p.key_length) : 0;
}

// The order of the checks fixes which lines a refused run prints: key length and best_hits first,
// then the mode lines, the scoring approach and last the general checks. Returns only when
// everything was accepted.
Parameters settle_parameters(const ParameterValues& values) {
  Parameters p;
  try {
    p = parse_parameters(values);
  } catch (const SettingError& e) {
    refuse_line(e.line);
  }
  // Every refused setting gets its "Refused setting" line; the established line of the refusal,
  // where it has one, follows it.
  if (p.key_length > 13) {
    // Shows the text given and not p.key_length, since -1 has become 18446744073709551615 by now.
    say(refusal(kKeyLength, std::string(trimmed(values[kKeyLength])), "must be from 2 to 13"));
    say("Sorry wont work in this version.");
    end_run(kExitError);
  }
  if (p.best_hits < 0) {
    say(refusal(kBestHits, std::string(trimmed(values[kBestHits])), "must not be negative"));
    say("Error wrong parameter for # best hits");
    end_run(kExitError);
  }
  if (p.mode == Mode::Bisulfite) say("BS mode");
  switch (p.mode) {
    case Mode::Bisulfite: say("Smith Waterman approach for BS mapping is chosen"); break;
    case Mode::Local: say("Smith Waterman approach is chosen"); break;
    case Mode::Global: say("global alignment approach is chosen"); break;
    // Needs no break, since end_run does not return.
    case Mode::Optimal:
      say(refusal(kMode, std::string(trimmed(values[kMode])), "optimal alignment is not available"));
      say("optimal alignment is chosen, this is currently not available");
      end_run(kExitError);
    case Mode::Mixed: say("Mixed alignment is chosen"); break;
    // Numbers without a mode print nothing here; parameter_problem refuses them below.
    default: break;
  }
  if (!p.scoring_approach) {
    say(refusal(kScoringApproach, std::string(trimmed(values[kScoringApproach])),
                "must be 1: the match/mismatch approach is not available"));
    say("Match Mismatch approach is chosen");
    say("This is currently not available");
    program_close(p.gpu_id, kExitError);
  }
  const std::string problem = parameter_problem(p);
  if (!problem.empty()) refuse_line(problem);
  derive_parameters(p);
  return p;
}

// Neither settle_parameters nor preset_parameters applies this rule, so a caller that needs it has
// to ask.
std::string mixed_hits_problem(const Parameters& p) {
  if (p.mode != Mode::Mixed || p.best_hits == 1) return "";
  return refusal(kBestHits, std::to_string(p.best_hits), "mode 4 keeps one hit per read: must be 1");
}

Parameters readParameters(const std::string& path) { return settle_parameters(read_parameter_values(path)); }

// Reports through exceptions and prints nothing: invalid_argument for an unknown name, logic_error
// for a preset that fails the checks, and SettingError from parsing passes through.
Parameters preset_parameters(std::string_view name) {
  const std::optional<ParameterValues> values = preset_values(name);
  if (!values) throw std::invalid_argument("unknown preset " + std::string(name));
  Parameters p = parse_parameters(*values);
  const std::string problem = parameter_problem(p);
  if (!problem.empty()) throw std::logic_error(problem);
  derive_parameters(p);
  // Set here only; the same preset taken through settle_parameters keeps the member's default.
  p.equal_hits_by_read = true;
  return p;
}

// Writes the two-line layout that read_parameter_values reads back, description first. Values are
// written as they stand, unchecked.
std::string parameter_file_text(const ParameterValues& values, std::string_view title) {
  std::string text;
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[static_cast<std::size_t>(i)];
    text += s.name;
    text += ": ";
    text += s.description;
    // The title joins the first description, which the reader ignores; a line of its own would
    // shift every value by one.
    if (i == 0 && !title.empty()) {
      text += "   [";
      text.append(title);
      text += "; every value stands on the line below its description]";
    }
    text += '\n';
    text += values.lines[static_cast<std::size_t>(i)];
    text += '\n';
  }
  return text;
}

std::vector<std::string> parse_files(const std::string& path) {
  std::ifstream in;
  const std::string problem = open_regular(in, path);
  if (!problem.empty()) file_refused(path, problem);
  std::vector<std::string> names;
  std::string text;
  std::size_t line_number = 0;
  while (std::getline(in, text)) {
    ++line_number;
    // Done before the length and end tests, so that a lone '\r' at the end of the file counts as
    // an empty tail.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() >= kMaxListLine)
      file_refused(path, "line " + std::to_string(line_number) + " is longer than 1999 characters");
    // A last line without a newline still names a file; an empty tail after the last newline
    // names nothing.
    if (in.eof() && text.empty()) break;
    // The length 3 is given because the NUL would otherwise end the set. Only the first word is
    // kept: "a.fq  note" gives "a.fq". A blank line before the end adds an empty name, so entry i
    // still belongs to line i + 1.
    const std::size_t end = text.find_first_of(std::string_view(" \t\0", 3));
    names.push_back(text.substr(0, end));
  }
  // The loop ends the same way at the end of the file and on a read error; without this test a
  // partly read list would be returned as complete.
  if (in.bad()) file_refused(path, describe_file_problem(path));
  return names;
}

}  // namespace tw
