#include <array>
#include <string_view>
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

void reverse_complement_into(std::string_view sequence, std::string& out) {
  const std::size_t n = sequence.size();
  out.resize(n);
  // Local pointers: stores through char* could otherwise alias the string object itself and
  // force a reload of its data pointer for every character.
  const unsigned char* src = reinterpret_cast<const unsigned char*>(sequence.data()) + n;
  char* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) dst[i] = kComplement[*--src];
}

}  // namespace

std::string reverse_comp(std::string sequence) {
  std::string out;
  reverse_complement_into(sequence, out);
  return out;
}

void check_file(const std::istream& stream, const std::string& file_name) {
  if (stream.good()) return;
  report_file_problem(file_name);
  program_close(-1, kExitError);
}

void store_read(Reads& reads, Matches hits, std::string name, std::string sequence,
                std::string quality, std::uint32_t leading_ns, std::string leading_quality) {
  if (sequence.size() > reads.max_length) reads.max_length = sequence.size();
  hits.length = static_cast<std::int32_t>(sequence.size());
  hits.name = std::move(name);
  reads.hits.push_back(std::move(hits));
  std::string reverse;
  reverse_complement_into(sequence, reverse);
  reads.reverse_sequences.push_back(std::move(reverse));
  reads.sequences.push_back(std::move(sequence));
  reads.qualities.push_back(std::move(quality));
  reads.leading_ns.push_back(leading_ns);
  reads.leading_qualities.push_back(std::move(leading_quality));
}

void Reads::clear_reads() {
  sequences.clear();
  reverse_sequences.clear();
  qualities.clear();
  leading_ns.clear();
  leading_qualities.clear();
  refused.clear();
}

}  // namespace tw
