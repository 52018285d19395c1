#pragma once
// Test support: a parameter file built from its 23 value lines.
#include <array>
#include <string>

namespace tw::test {

struct ParameterFile {
  // Value lines in file order (pair 1 first); defaults describe a plain local-alignment run.
  std::array<std::string, 23> values{
      "11",        // 1 key_length
      "2",         // 2 match_scores
      "-3",        // 3 mismatch_scores
      "-5",        // 4 gap_read_scores
      "-5",        // 5 gap_ref_scores
      "5",         // 6 max_n
      "16",        // 7 corridor
      "3",         // 8 best_hits
      "100",       // 9 min_score
      "50000000",  // 10 scaffold_batch_size
      "10000",     // 11 reads_per_batch
      "4",         // 12 key_step
      "1",         // 13 mode
      "2",         // 14 bs_match_scores
      "2",         // 15 bs_convert_scores
      "1",         // 16 scoring_approach
      "0.9",       // 17 min_identity
      "2",         // 18 min_key_hits
      "0",         // 19 gpu_id
      "0",         // 20 both_strands (1 = forward only)
      "1",         // 21 all_equal_hits (1 = one hit)
      "0",         // 22 bs_strands
      "1",         // 23 max_equal_hits
  };
  std::string& operator[](int pair) { return values[pair - 1]; }  // by pair number, from 1

  std::string text() const {
    std::string t;
    for (std::size_t i = 0; i < values.size(); ++i) {
      t += "setting " + std::to_string(i + 1) + "\n";
      t += values[i] + "\n";
    }
    return t;
  }
};

// The local run most end-to-end tests start from: keys of 8 every 2 bases, corridor 10, one best
// hit with score 60 and identity 0.9 or more, one hit printed.
inline ParameterFile local_parameters() {
  ParameterFile p;
  p[1] = "8";     // key_length
  p[7] = "10";    // corridor
  p[8] = "1";     // best_hits
  p[9] = "60";    // min_score
  p[12] = "2";    // key_step
  p[17] = "0.9";  // min_identity
  p[18] = "2";    // min_key_hits
  p[21] = "1";    // one hit printed
  return p;
}

}  // namespace tw::test
