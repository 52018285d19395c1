#include <array>
#include <utility>

#include "config/run_exit.hpp"
#include "input/input.hpp"

namespace tw {
namespace {

constexpr std::array<char, 256> kComplement = [] {
  std::array<char, 256> t{};
  for (auto& c : t) c = 'N';
  t['A'] = 'T';
  t['C'] = 'G';
  t['G'] = 'C';
  t['T'] = 'A';
  return t;
}();

}  // namespace

std::string reverse_comp(std::string sequence) {
  const std::size_t n = sequence.size();
  for (std::size_t i = 0, j = n; i < j--; ++i) {
    const char a = kComplement[static_cast<unsigned char>(sequence[i])];
    const char b = kComplement[static_cast<unsigned char>(sequence[j])];
    sequence[i] = b;
    sequence[j] = a;
  }
  return sequence;
}

void check_file(const std::istream& stream, const std::string& file_name) {
  if (stream.good()) return;
  report_file_problem(file_name);
  program_close(-1, kExitError);
}

void store_read(Reads& reads, Matches hits, std::string name, std::string sequence,
                std::string quality) {
  if (sequence.size() > reads.max_length) reads.max_length = sequence.size();
  hits.length = static_cast<std::int32_t>(sequence.size());
  hits.name = std::move(name);
  reads.hits.push_back(std::move(hits));
  reads.reverse_sequences.push_back(reverse_comp(sequence));
  reads.sequences.push_back(std::move(sequence));
  reads.qualities.push_back(std::move(quality));
}

void Reads::clear_reads() {
  sequences.clear();
  reverse_sequences.clear();
  qualities.clear();
}

}  // namespace tw
