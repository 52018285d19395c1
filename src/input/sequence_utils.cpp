#include <array>
#include <iterator>
#include <string>
#include <vector>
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

namespace {

// Strings no longer than this live inside the string object: keeping them saves nothing.
const std::size_t kInlineCapacity = std::string().capacity();

// A string with the storage of a spare one when there is one, holding `text`.
std::string spare_string(SpareStorage& spare, std::string_view text) {
  if (text.size() <= kInlineCapacity || spare.strings.empty()) return std::string(text);
  std::string s = std::move(spare.strings.back());
  spare.strings.pop_back();
  s.assign(text);
  return s;
}

// A reverse complement of `sequence` in the storage of a spare string.
std::string spare_reverse(SpareStorage& spare, std::string_view sequence) {
  std::string s;
  if (sequence.size() > kInlineCapacity && !spare.strings.empty()) {
    s = std::move(spare.strings.back());
    spare.strings.pop_back();
  }
  reverse_complement_into(sequence, s);
  return s;
}

void keep_strings(std::vector<std::string>& from, SpareStorage& spare) {
  for (std::string& s : from)
    if (s.capacity() > kInlineCapacity) spare.strings.push_back(std::move(s));
  from.clear();
}

// A list of `best_hits` sentinel hits in the storage of a spare list: every field as
// sentinel_list gives it, only the buffers of its vectors and strings are reused.
Matches spare_hit_list(SpareStorage& spare, std::int32_t best_hits) {
  if (spare.hits.empty()) return sentinel_list(best_hits);
  Matches used = std::move(spare.hits.back());
  spare.hits.pop_back();
  std::vector<Match> matches = std::move(used.matches);
  std::string name = std::move(used.name);
  std::vector<HitPlace> tied = std::move(used.seen.tied);
  Matches list;
  if (best_hits > 0) {
    matches.assign(static_cast<std::size_t>(best_hits), sentinel_match());
  } else {
    matches.clear();
  }
  name.clear();
  tied.clear();
  list.matches = std::move(matches);
  list.name = std::move(name);
  list.seen.tied = std::move(tied);
  return list;
}

// Moves the elements of `from` to the end of `to`, or takes `from` whole when `to` is empty.
template <class T>
void append_spare(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    std::swap(to, from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

// Takes an emptied vector of more capacity.
template <class T>
void take_capacity(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty() && from.empty() && from.capacity() > to.capacity()) std::swap(to, from);
}

}  // namespace

void store_read(Reads& reads, std::int32_t best_hits, std::string_view name, std::string_view sequence,
                std::string_view quality, std::uint32_t leading_ns, std::string_view leading_quality) {
  SpareStorage& spare = reads.spare;
  if (sequence.size() > reads.max_length) reads.max_length = sequence.size();
  Matches hits = spare_hit_list(spare, best_hits);
  hits.length = static_cast<std::int32_t>(sequence.size());
  hits.name.assign(name);
  reads.hits.push_back(std::move(hits));
  reads.reverse_sequences.push_back(spare_reverse(spare, sequence));
  reads.sequences.push_back(spare_string(spare, sequence));
  reads.qualities.push_back(spare_string(spare, quality));
  reads.leading_ns.push_back(leading_ns);
  reads.leading_qualities.push_back(spare_string(spare, leading_quality));
}

void Reads::clear_reads() {
  keep_strings(sequences, spare);
  keep_strings(reverse_sequences, spare);
  keep_strings(qualities, spare);
  keep_strings(leading_qualities, spare);
  leading_ns.clear();
  refused.clear();
}

void Reads::clear_hits() { append_spare(spare.hits, hits); }

void Reads::reuse_storage(Reads& done) {
  done.clear_reads();
  done.clear_hits();
  append_spare(spare.strings, done.spare.strings);
  append_spare(spare.hits, done.spare.hits);
  take_capacity(sequences, done.sequences);
  take_capacity(reverse_sequences, done.reverse_sequences);
  take_capacity(qualities, done.qualities);
  take_capacity(leading_qualities, done.leading_qualities);
  take_capacity(leading_ns, done.leading_ns);
  take_capacity(hits, done.hits);
}

}  // namespace tw
