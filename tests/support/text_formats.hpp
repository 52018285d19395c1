#pragma once
// Test support: input files as text (FASTA, FASTQ) and the four lines of one output hit block.
#include <string>
#include <utility>
#include <vector>

namespace tw::test {

using Records = std::vector<std::pair<std::string, std::string>>;  // (name, sequence)

// FASTA text: a ">name" header per record followed by `description`, the sequence in lines of
// `width`.
inline std::string fasta(const Records& records, std::size_t width = 60,
                         const std::string& description = " description") {
  std::string t;
  for (const auto& [name, seq] : records) {
    t += ">" + name + description + "\n";
    for (std::size_t i = 0; i < seq.size(); i += width) t += seq.substr(i, width) + "\n";
  }
  return t;
}

struct FastqRead {
  std::string name, sequence, quality;
};

inline std::string fastq_with_qualities(const std::vector<FastqRead>& reads) {
  std::string t;
  for (const FastqRead& r : reads) t += "@" + r.name + "\n" + r.sequence + "\n+\n" + r.quality + "\n";
  return t;
}

// FASTQ text with quality 'I' throughout.
inline std::string fastq(const Records& reads) {
  std::vector<FastqRead> full;
  for (const auto& [name, seq] : reads) full.push_back({name, seq, std::string(seq.size(), 'I')});
  return fastq_with_qualities(full);
}

// The four lines of one hit block of the text output.
inline std::string hit_block(int seq_id, int match_id, const std::string& name, bool forward, int pos,
                             const std::string& scaffold, int score, int times, const char* identity,
                             const char* strand, int q_start, int q_end, const std::string& ref_row,
                             const std::string& read_row) {
  return "Seq ID: " + std::to_string(seq_id) + " Match ID: " + std::to_string(match_id) + " Name: " + name +
         (forward ? " forward " : " backward ") + " matches at: " + std::to_string(pos) +
         " at scaffold: " + scaffold + " Score: " + std::to_string(score) + "\ntimes: " +
         std::to_string(times) + " identity: " + identity + " " + strand + "  Q_start: " +
         std::to_string(q_start) + "  Q_end: " + std::to_string(q_end) + "\n" + ref_row + "\n" + read_row + "\n";
}

}  // namespace tw::test
