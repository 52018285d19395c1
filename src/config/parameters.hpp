#pragma once
// Settings of a run: the Parameters record, where its values come from (parameter file, preset,
// --set overrides), how they are parsed, checked and derived, and the list files.
//
// The steps are kept apart: value lines (ParameterValues) come from a file or a preset and may be
// overridden by name; parse_parameters turns them into a record without printing anything;
// parameter_problem names the first setting the mapper cannot run with; derive_parameters fills what
// follows from the others. settle_parameters runs them in order with the start-up messages and
// refusals, and readParameters is that for a parameter file.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Alignment mode (pair 13). Optimal (3) is refused at start-up; a value outside 0..4 is refused too.
enum class Mode : std::int32_t {
  Bisulfite = 0,  // local alignment with the bisulfite rules, two passes
  Local = 1,      // Smith-Waterman
  Global = 2,     // global alignment of the whole read
  Optimal = 3,
  Mixed = 4,      // several scoring schemes, local and global
};

// Prints the mode's number, as the parameter file gives it.
inline std::ostream& operator<<(std::ostream& out, Mode mode) {
  return out << static_cast<std::int32_t>(mode);
}

struct Parameters {
  std::uint64_t key_length = 0;         // pair 1: k, 2..13
  std::vector<float> match_scores;      // pair 2, one value per scoring scheme
  std::vector<float> mismatch_scores;   // pair 3
  std::vector<float> gap_read_scores;   // pair 4
  std::vector<float> gap_ref_scores;    // pair 5
  std::vector<float> bs_match_scores;   // pair 14
  std::vector<float> bs_convert_scores; // pair 15
  std::uint64_t max_n = 0;              // pair 6
  std::uint64_t corridor = 0;           // pair 7
  std::int32_t best_hits = 0;           // pair 8
  float min_score = 0.0f;               // pair 9
  float min_identity = 0.0f;            // pair 17
  std::uint64_t scaffold_batch_size = 0;// pair 10
  std::uint64_t reads_per_batch = 0;    // pair 11
  std::uint64_t key_step = 0;           // pair 12
  Mode mode = Mode::Bisulfite;          // pair 13
  bool scoring_approach = false;        // pair 16 (value 1)
  std::int32_t min_key_hits = 0;        // pair 18
  std::int32_t gpu_id = 0;              // pair 19
  bool both_strands = false;            // pair 20 (value != 1)
  bool all_equal_hits = false;          // pair 21 (value != 1)
  std::int32_t bs_strands = 0;          // pair 22, mode 0 only
  std::int32_t max_equal_hits = 0;      // pair 23
  // Filled at start-up from the selected device.
  std::int32_t key_count = 0;
  std::int32_t multiprocessor_count = 0;
  std::int64_t gpu_memory = 0;
  // Not in the parameter file (--batch-memory, or derived at start-up from the threads and the
  // memory the run may use): a read batch ends before its reads and hit lists would hold more
  // than this many bytes (as read_storage_bytes counts them), even short of reads_per_batch;
  // 0: reads_per_batch alone. The hits do not depend on it.
  std::uint64_t batch_bytes = 0;
  // Not in the parameter file: 0 text output, otherwise SAM.
  std::int32_t output_format = 0;
  // Not in the parameter file (--insert-size): the library's fragment length, median and spread;
  // 0 estimates them from the first confidently paired batch.
  double insert_median = 0.0;
  double insert_spread = 0.0;
  // Not in the parameter file (--max-occurrences): a key listed at more places of a reference
  // batch than the bound is frequent, and reads look it up only when their other keys give no
  // candidate. max_key_occurrences > 0 is the bound itself; otherwise frequent_key_share > 0
  // derives it from the batch's own key counts (the most frequent share of its key values, but
  // never below kMinDerivedBound); both 0: no bound, every list is expanded in full.
  std::uint32_t max_key_occurrences = 0;
  double frequent_key_share = 0.0;
  // Not in the parameter file (set with a preset): which of a read's equally good places its list
  // keeps when there are more than max_equal_hits of them. False: the first ones in place order,
  // as a parameter file asks. True: those of the smallest tie order (a hash of the read's name and
  // the place), so that the copies of a repeat share the reads.
  bool equal_hits_by_read = false;
};

// The derived occurrence bound is at least this: expanding a list this long costs a hundred
// candidates at most, and small genomes' repeats (rRNA operons, insertion elements) stay below it
// (a bacterial genome maps to the same bytes as without a bound). On repeat-rich genomes the floor
// is the bound (the most frequent 0.02 % of a batch's key values lie far above it); at 500 the
// reads inside repeat families each kept hundreds of candidates from keys just below it.
inline constexpr std::uint32_t kMinDerivedBound = 100;
// The share the presets use: the most frequent 0.02 % of a batch's key values.
inline constexpr double kPresetFrequentKeyShare = 0.0002;

// Upper bounds beyond which a setting cannot be served (memory per read slot and per task).
inline constexpr std::uint64_t kMaxCorridor = 65535;
inline constexpr std::int32_t kMaxBestHits = 10000;

// The parameter file holds this many description/value line pairs.
inline constexpr int kSettingCount = 23;

// One setting of the parameter file: its stable short name (used by --set and in messages), the
// description written above its value, and what its value line holds.
struct SettingInfo {
  const char* name;
  const char* description;
};
// Settings in file order: entry i is pair i + 1.
const std::array<SettingInfo, kSettingCount>& setting_table();
// The pair number (1..23) of a setting name, or 0 for an unknown name.
int setting_pair(std::string_view name);

// The value lines of the 23 pairs, pair 1 first, and where each came from ("line 2 of p.par",
// "preset local", "--set"), so that a refusal can say which text it refuses.
struct ParameterValues {
  std::array<std::string, kSettingCount> lines;
  std::array<std::string, kSettingCount> origins;
  std::string& operator[](int pair) { return lines[static_cast<std::size_t>(pair - 1)]; }
  const std::string& operator[](int pair) const { return lines[static_cast<std::size_t>(pair - 1)]; }
};

// A setting whose text is not a value of its kind (or is out of range): the "Refused setting" line.
struct SettingError {
  std::string line;
};

// Reads the value lines of a parameter file. A file that cannot be opened, is not a regular file,
// ends before its 46th line or holds a line longer than 299 characters is refused with the
// "There is a problem with the file" line and its reason, through the shutdown routine.
ParameterValues read_parameter_values(const std::string& path);

// Built-in settings for common read sets, by name; nullopt for an unknown name.
std::optional<ParameterValues> preset_values(std::string_view name);
struct PresetInfo {
  const char* name;
  const char* summary;  // one line for --help and the written parameter file
};
const std::vector<PresetInfo>& preset_table();

// Applies one "NAME=VALUE" override. An unknown name or a missing "=" throws SettingError.
void apply_setting(ParameterValues& values, std::string_view assignment);

// Converts the value lines into a record, without printing. Integers and floats must be the whole
// value line apart from surrounding blanks; list values are separated by commas. A text that is
// not a number of the setting's kind (e.g. "1OO", "12abc", "1e99" for an integer, "nan", "inf"),
// or is out of range, throws SettingError naming the setting. Pair 22 is read only in mode 0.
Parameters parse_parameters(const ParameterValues& values);

// The "Refused setting" line of the first setting the mapper cannot run with, or "" when the
// settings can run. The file's own checks (key_length above 13, negative best_hits, mode 3, the
// match/mismatch approach) are made by settle_parameters with their own lines, before this.
std::string parameter_problem(const Parameters& p);
// The refusal line of a run whose mode 4 settings keep more than one hit per read (empty when
// none): the mixed score stage keeps one.
std::string mixed_hits_problem(const Parameters& p);

// Refusal of a key step that leaves every read of a batch with at most one key (the longest read of
// the batch is `longest` characters): "" when the step fits.
std::string key_step_problem(const Parameters& p, std::uint64_t longest);

// Fields that follow from the others: key_count = 4^key_length.
void derive_parameters(Parameters& p);

// Parses, prints the mode lines and refuses what cannot run (through RunExit), then derives.
// Device-derived fields and output_format stay unset.
Parameters settle_parameters(const ParameterValues& values);

// Reads the 23 description/value pairs of the parameter file at `path` and settles them.
Parameters readParameters(const std::string& path);

// The settings of a preset, settled without any message: for tests and benches.
Parameters preset_parameters(std::string_view name);

// A parameter file holding `values`, each value under a description line that names its setting,
// readable by readParameters as it is. `title` goes into the first description line.
std::string parameter_file_text(const ParameterValues& values, std::string_view title);

// Reads a list file: one file name per line, the name ending at the first blank.
std::vector<std::string> parse_files(const std::string& path);

}  // namespace tw
