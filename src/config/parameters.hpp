#pragma once
// Settings of a run: the Parameters record, the positional parameter file and the list files.
#include <cstdint>
#include <ostream>
#include <string>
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
  std::uint64_t key_length = 0;         // pair 1: k, 0..13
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
  // Not in the parameter file: 0 text output, otherwise SAM.
  std::int32_t output_format = 0;
  // Not in the parameter file (--insert-size): the library's fragment length, median and spread;
  // 0 estimates them from the first confidently paired batch.
  double insert_median = 0.0;
  double insert_spread = 0.0;
};

// Upper bounds beyond which a setting cannot be served (memory per read slot and per task).
inline constexpr std::uint64_t kMaxCorridor = 65535;
inline constexpr std::int32_t kMaxBestHits = 10000;

// Reads the 23 description/value pairs of the parameter file at `path`, prints the mode lines and
// refuses what cannot run (through RunExit). Device-derived fields and output_format stay unset.
Parameters readParameters(const std::string& path);

// Reads a list file: one file name per line, the name ending at the first blank.
std::vector<std::string> parse_files(const std::string& path);

// Parsing rules of value lines, shared with the reader.
std::int64_t parse_integer_value(const std::string& line);  // base 10, stops at the first non-digit
std::vector<float> parse_float_list(const std::string& line);

}  // namespace tw
