#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace input_detail {

// Through a small buffer: appending writes each byte once, where resizing would zero the string
// first.
void reverse_complement_into(std::string_view sequence, std::string& out) {
  out.clear();
  constexpr std::size_t kChunk = 256;
  alignas(16) char chunk[kChunk];
  const unsigned char* src = reinterpret_cast<const unsigned char*>(sequence.data()) + sequence.size();
  for (std::size_t left = sequence.size(); left > 0;) {
    const std::size_t k = std::min(left, kChunk);
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 bytes at a time: reversed by swapping the bytes of each 16-bit word and reversing the
    // words, then A, C, G, T exchanged and every other byte made 'N'.
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'),
                  t = _mm_set1_epi8('T'), n = _mm_set1_epi8('N');
    for (; i + 16 <= k; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src - i - 16));
      v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
      v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
      v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
      const __m128i is_a = _mm_cmpeq_epi8(v, a), is_c = _mm_cmpeq_epi8(v, c);
      const __m128i is_g = _mm_cmpeq_epi8(v, g), is_t = _mm_cmpeq_epi8(v, t);
      const __m128i base = _mm_or_si128(_mm_or_si128(is_a, is_c), _mm_or_si128(is_g, is_t));
      __m128i r = _mm_or_si128(_mm_or_si128(_mm_and_si128(is_a, t), _mm_and_si128(is_c, g)),
                               _mm_or_si128(_mm_and_si128(is_g, c), _mm_and_si128(is_t, a)));
      r = _mm_or_si128(r, _mm_andnot_si128(base, n));
      _mm_store_si128(reinterpret_cast<__m128i*>(chunk + i), r);
    }
#endif
    for (; i < k; ++i) chunk[i] = kComplement[*(src - i - 1)];
    out.append(chunk, k);
    src -= k;
    left -= k;
  }
}

}  // namespace input_detail

using input_detail::reverse_complement_into;

std::string reverse_comp(std::string sequence) {
  std::string out;
  reverse_complement_into(sequence, out);
  return out;
}

namespace {

// Heap bytes of a string of `n` characters (short ones live in the object).
constexpr std::uint64_t string_heap(std::uint64_t n) { return n < 16 ? 0 : (n + 1 + 15) / 16 * 16; }

}  // namespace

std::uint64_t read_storage_bytes(std::uint64_t length, const Parameters& p) {
  std::uint64_t slots = static_cast<std::uint64_t>(std::max<std::int32_t>(p.best_hits, 0));
  if (p.best_hits == 1 && p.max_equal_hits > 1) slots = static_cast<std::uint64_t>(p.max_equal_hits);
  constexpr std::uint64_t kName = 48;  // a typical name's heap bytes
  const std::uint64_t letters = 3 * string_heap(length);
  const std::uint64_t entries = sizeof(Matches) + 4 * sizeof(std::string) + sizeof(std::uint32_t);
  const std::uint64_t rows = 2 * string_heap(length + p.corridor / 2);
  const std::uint64_t keys = (length / std::max<std::uint64_t>(p.key_step, 1) + 1) * sizeof(HashKey);
  return letters + entries + kName + slots * sizeof(Match) + rows + keys;
}

std::uint64_t batch_read_limit(const Parameters& p, std::uint64_t longest) {
  if (p.batch_bytes == 0) return p.reads_per_batch;
  constexpr std::uint64_t kAssumedLength = 150;
  const std::uint64_t per_read = read_storage_bytes(longest != 0 ? longest : kAssumedLength, p);
  return std::clamp<std::uint64_t>(p.batch_bytes / per_read, 1, std::max<std::uint64_t>(p.reads_per_batch, 1));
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

// Spare entries this far ahead of the one taken are fetched into the cache: their memory was
// last touched a batch ago.
constexpr std::size_t kPrefetchAhead = 32;

// A string with the storage of a spare one when there is one, holding `text`.
std::string spare_copy(SpareStorage& spare, std::string_view text) {
  std::string s;
  if (text.size() > kInlineCapacity) spare.take(s);
  s.assign(text);
  return s;
}

// A reverse complement of `sequence` in the storage of a spare string.
std::string spare_reverse(SpareStorage& spare, std::string_view sequence) {
  std::string s;
  if (sequence.size() > kInlineCapacity) spare.take(s);
  reverse_complement_into(sequence, s);
  return s;
}

// A list of `best_hits` sentinel hits in the storage of a spare list: every field as
// sentinel_list gives it; only the buffers of its hit vector and name are reused. The hits'
// alignment rows and the tied places are freed, so that a kept list holds no more than a new one.
Matches spare_hit_list(SpareStorage& spare, std::int32_t best_hits) {
  Matches used;
  if (!spare.take(used)) return sentinel_list(best_hits);
  Matches list;
  list.matches = std::move(used.matches);
  list.matches.clear();
  if (best_hits > 0) list.matches.assign(static_cast<std::size_t>(best_hits), sentinel_match());
  list.name = std::move(used.name);
  list.name.clear();
  return list;
}

// Takes an emptied vector of more capacity.
template <class T>
void take_capacity(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty() && from.empty() && from.capacity() > to.capacity()) std::swap(to, from);
}

}  // namespace

bool SpareStorage::take(std::string& s) {
  if (next_string_ == strings_.size()) return false;
  if (next_string_ + kPrefetchAhead < strings_.size())
  {
    const char* ahead = strings_[next_string_ + kPrefetchAhead].data();
    __builtin_prefetch(ahead, 1);
    __builtin_prefetch(ahead + 64, 1);
    __builtin_prefetch(ahead + 128, 1);
  }
  s = std::move(strings_[next_string_++]);
  s.clear();
  return true;
}

bool SpareStorage::take(Matches& m) {
  if (next_hits_ == hits_.size()) return false;
  if (next_hits_ + kPrefetchAhead < hits_.size()) {
    __builtin_prefetch(hits_[next_hits_ + kPrefetchAhead].matches.data(), 1);
    __builtin_prefetch(hits_[next_hits_ + kPrefetchAhead].name.data(), 1);
  }
  m = std::move(hits_[next_hits_++]);
  return true;
}

void SpareStorage::make_room() {
  strings_.erase(strings_.begin(), strings_.begin() + static_cast<std::ptrdiff_t>(next_string_));
  next_string_ = 0;
  hits_.erase(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(next_hits_));
  next_hits_ = 0;
}

void SpareStorage::keep(std::vector<std::string>& from, std::size_t i) {
  if (i < from.size() && from[i].capacity() > kInlineCapacity) strings_.push_back(std::move(from[i]));
}

void SpareStorage::keep(std::vector<Matches>& from) {
  make_room();
  if (hits_.empty()) {
    std::swap(hits_, from);
  } else {
    hits_.insert(hits_.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

void SpareStorage::keep(SpareStorage& other) {
  make_room();
  other.make_room();
  if (strings_.empty()) {
    std::swap(strings_, other.strings_);
  } else {
    strings_.insert(strings_.end(), std::make_move_iterator(other.strings_.begin()),
                    std::make_move_iterator(other.strings_.end()));
  }
  other.strings_.clear();
  keep(other.hits_);
}

void spare_string(Reads& reads, std::string& s) {
  s.clear();
  if (s.capacity() <= kInlineCapacity) reads.spare.take(s);
}

void store_gathered_read(Reads& reads, std::int32_t best_hits, std::string_view name,
                         std::string& sequence, std::string& quality, std::uint32_t leading_ns,
                         std::string_view leading_quality) {
  SpareStorage& spare = reads.spare;
  if (sequence.size() > reads.max_length) reads.max_length = sequence.size();
  Matches hits = spare_hit_list(spare, best_hits);
  hits.length = static_cast<std::int32_t>(sequence.size());
  hits.name.assign(name);
  reads.hits.push_back(std::move(hits));
  reads.reverse_sequences.push_back(spare_reverse(spare, sequence));
  reads.sequences.push_back(std::move(sequence));
  // An empty quality keeps its storage for the next record.
  reads.qualities.push_back(quality.empty() ? std::string() : std::move(quality));
  reads.leading_ns.push_back(leading_ns);
  reads.leading_qualities.push_back(spare_copy(spare, leading_quality));
}

void Reads::clear_reads() {
  // Kept read by read, in the order the reader takes them again: sequence, quality, reverse
  // complement, leading quality.
  spare.make_room();
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    spare.keep(sequences, i);
    spare.keep(qualities, i);
    spare.keep(reverse_sequences, i);
    spare.keep(leading_qualities, i);
  }
  sequences.clear();
  reverse_sequences.clear();
  qualities.clear();
  leading_qualities.clear();
  leading_ns.clear();
  refused.clear();
}

void Reads::clear_hits() { spare.keep(hits); }

void Reads::reuse_storage(Reads& done) {
  done.clear_reads();
  done.clear_hits();
  spare.keep(done.spare);
  take_capacity(sequences, done.sequences);
  take_capacity(reverse_sequences, done.reverse_sequences);
  take_capacity(qualities, done.qualities);
  take_capacity(leading_qualities, done.leading_qualities);
  take_capacity(leading_ns, done.leading_ns);
  take_capacity(hits, done.hits);
}

}  // namespace tw
