#pragma once
// The key table of a reference batch: for every key value, the places where it starts.
//
// Layout. A table is a handful of plain arrays of 32-bit unsigned integers (little-endian on every
// host this builds for) and a few scalars, with no pointers inside them, so that it can be written
// to a file as it is and used again as a view over the mapped file (KeyTableView), or built and
// owned by a KeyTable. Positions are batch positions: the batch's sequences laid end to end, in
// batch order, sequence j covering [sequence_starts[j], sequence_starts[j + 1]).
//
//   scalars          key_count       key values covered: a key value v is valid when v < key_count
//                    first_scaffold  scaffold index (into Reference::names) of sequence 0
//                    compact         0 dense, 1 compact (see `values`)
//                    index_shift     compact only: value >> index_shift is its bucket in `index`
//                    bound           the occurrence bound resolved for the run (0: none); not part
//                                    of what the reference determines
//   slots            dense: key_count slots, slot v for key value v;
//                    compact: one slot per entry of `values`, slot i for key value values[i].
//                    A slot is
//                      0xFFFFFFFF        the key does not occur (dense only),
//                      0x80000000 | p    the key occurs once, at batch position p (p < 0x7FFFFFFF):
//                                        no entries, so such a key costs one memory access,
//                      e (below 2^31)    the key's list starts at entries[e]: entries[e] = n, the
//                                        number of places (n >= 2, or 1 for a single place at a
//                                        batch position that does not fit a slot), followed by the
//                                        n batch positions in ascending order.
//   entries          the lists, one after another in ascending key value (the count ahead of
//                    each list); every key value owns at most one list.
//   values           compact only: the key values that occur, ascending (empty when dense).
//   index            compact only: (1 << index_bits) + 1 values: bucket b holds values[index[b] ..
//                    index[b + 1]), the values whose value >> index_shift is b (empty when dense).
//   sequence_starts  sequences + 1 values: batch position of each sequence's first character, then
//                    the batch's number of characters.
//   block_sequences  one value per block of 2^kSequenceBlockShift batch positions: the index of
//                    the sequence holding the block's first position. With sequence_starts it finds
//                    the sequence of any batch position in a step or two (locate()).
//
// A place of key v is (position within its sequence, scaffold) = (p - sequence_starts[j],
// first_scaffold + j) for the sequence j that holds batch position p; places are listed sequence by
// sequence and, within one, in ascending position, which is ascending batch position.
//
// Memory: 4 bytes per keyed position (one less for keys that occur once), 4 bytes per key that
// occurs twice or more, and 4 * key_count bytes of slots per dense batch; the batch's sequence
// itself takes one byte per character beside it (see reference_memory_bytes()).
//
// Key counts: occurrences(v) is the number of places of v in this batch; the bound of frequent keys
// is resolved from them (resolve_occurrence_bound in seeding.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tw {

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
inline constexpr std::uint32_t kInlineSlot = 0x80000000u;
// Largest batch position a slot holds inline.
inline constexpr std::uint32_t kMaxInlinePosition = 0x7FFFFFFEu;
// Entries are indexed by slots below 2^31.
inline constexpr std::uint64_t kMaxTableEntries = std::uint64_t{1} << 31;
inline constexpr unsigned kSequenceBlockShift = 12;

void* allocate_large_block(std::size_t bytes);

// Allocator for the key table's large arrays: blocks of 2 MiB and more are 2 MiB aligned and
// marked for huge pages, and growing them leaves elements uninitialised. The lookups land at random
// places, and with 4 kB pages each one also misses the TLB; measured on a bacterial genome, the
// pre-filter's expansion takes about 30 % less CPU and a whole run about 12 % less time, the first
// touch (where the system compacts memory for the request) included.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  // Growing the arrays leaves new elements uninitialised: the builder writes every one.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const { return true; }
};

// One place where a key starts: position within the batch sequence, and the scaffold's index in
// Reference::names.
struct KeyOccurrence {
  std::int32_t position;
  std::int32_t scaffold;
  bool operator==(const KeyOccurrence&) const = default;
};

// The places of one key: count batch positions, at `positions` or, for a single place held in its
// slot, `single`.
struct KeyList {
  const std::uint32_t* positions = nullptr;
  std::uint32_t count = 0;
  std::uint32_t single = 0;
  std::uint32_t operator[](std::uint32_t i) const { return positions != nullptr ? positions[i] : single; }
  bool empty() const { return count == 0; }
};

// A key table as spans over its arrays (owned by a KeyTable, or by a mapped file).
struct KeyTableView {
  std::uint32_t key_count = 0;
  std::int32_t first_scaffold = 0;
  std::uint32_t compact = 0;
  std::uint32_t index_shift = 0;
  std::uint32_t bound = 0;
  std::span<const std::uint32_t> slots;
  std::span<const std::uint32_t> entries;
  std::span<const std::uint32_t> values;
  std::span<const std::uint32_t> index;
  std::span<const std::uint32_t> sequence_starts;
  std::span<const std::uint32_t> block_sequences;

  bool empty() const { return key_count == 0; }
  bool valid(std::int64_t value) const { return value >= 0 && value < static_cast<std::int64_t>(key_count); }
  std::size_t sequence_count() const { return sequence_starts.empty() ? 0 : sequence_starts.size() - 1; }
  std::uint64_t characters() const { return sequence_starts.empty() ? 0 : sequence_starts.back(); }

  // The slot of key `value` (valid(value)); kEmptySlot when it does not occur.
  std::uint32_t slot(std::uint32_t value) const {
    if (compact == 0) return slots[value];
    const std::uint32_t b = value >> index_shift;
    const std::uint32_t* lo = values.data() + index[b];
    const std::uint32_t* hi = values.data() + index[b + 1];
    while (lo < hi && *lo < value) ++lo;  // a bucket holds a few values
    if (lo == hi || *lo != value) return kEmptySlot;
    return slots[static_cast<std::size_t>(lo - values.data())];
  }
  KeyList list_of_slot(std::uint32_t s) const {
    if (s == kEmptySlot) return {};
    if (s & kInlineSlot) return {nullptr, 1, s & ~kInlineSlot};
    return {entries.data() + s + 1, entries[s], 0};
  }
  KeyList list(std::uint32_t value) const { return list_of_slot(slot(value)); }
  // Number of places of key `value` in the batch.
  std::uint32_t occurrences(std::uint32_t value) const { return list(value).count; }
  static std::uint32_t slot_count_of(std::uint32_t s, const std::uint32_t* entries) {
    return s == kEmptySlot ? 0 : (s & kInlineSlot) ? 1 : entries[s];
  }

  // Brings the slot of key `value` towards the cache.
  void prefetch(std::uint32_t value) const {
    if (compact == 0) __builtin_prefetch(slots.data() + value);
    else __builtin_prefetch(index.data() + (value >> index_shift));
  }
  // Brings the start of the list of slot `s` towards the cache (nothing for an inline or empty one).
  void prefetch_list(std::uint32_t s) const {
    if ((s & kInlineSlot) == 0) __builtin_prefetch(entries.data() + s);
  }

  // Index of the sequence holding batch position p (< characters()).
  std::uint32_t locate(std::uint32_t p) const {
    std::uint32_t j = block_sequences[p >> kSequenceBlockShift];
    while (sequence_starts[j + 1] <= p) ++j;
    return j;
  }
  KeyOccurrence place(std::uint32_t p) const {
    const std::uint32_t j = locate(p);
    return {static_cast<std::int32_t>(p - sequence_starts[j]),
            static_cast<std::int32_t>(first_scaffold + static_cast<std::int64_t>(j))};
  }

  // Lists that may hold places: list i has key value list_value(i) and slot list_slot(i); lists
  // without a place may be among them.
  std::size_t list_count() const { return compact != 0 ? values.size() : key_count; }
  std::uint32_t list_value(std::size_t i) const { return compact != 0 ? values[i] : static_cast<std::uint32_t>(i); }
  std::uint32_t list_slot(std::size_t i) const { return slots[i]; }

  std::size_t memory_bytes() const {
    return (slots.size() + entries.size() + values.size() + index.size() + sequence_starts.size() +
            block_sequences.size()) *
           sizeof(std::uint32_t);
  }
};

// A key table that owns its arrays (built by build_key_table, or assembled from lists), or a view
// over arrays owned elsewhere (adopt()).
class KeyTable {
 public:
  template <class T>
  using Array = std::vector<T, LargeBlockAllocator<T>>;

  KeyTableView view() const;
  // Uses arrays owned elsewhere (a mapped file, kept alive by `owner`); the own arrays are released.
  void adopt(const KeyTableView& view, std::shared_ptr<const void> owner);
  // The same, with the number of listed positions already known (counted by whoever checked the
  // arrays), so that they are not walked once more.
  void adopt(const KeyTableView& view, std::shared_ptr<const void> owner, std::uint64_t positions);

  std::size_t key_count() const { return view().key_count; }
  bool empty() const { return key_count() == 0; }
  bool compact() const { return view().compact != 0; }
  // The places of key `value` as (position, scaffold), in list order (for tests and checks; the
  // pre-filters read view().list()).
  std::vector<KeyOccurrence> operator[](std::size_t value) const;
  std::uint32_t occurrences(std::uint32_t value) const { return view().occurrences(value); }
  std::size_t memory_bytes() const;
  // Number of batch positions listed (inline ones included).
  std::uint64_t positions() const { return positions_; }

  // The bound of frequent keys for the run (0: none).
  std::uint32_t bound() const { return bound_; }
  void set_bound(std::uint32_t bound) { bound_ = bound; }

  // Empties the table and releases its memory.
  void clear();

  // Own arrays, as the builders fill them.
  Array<std::uint32_t> slots;
  Array<std::uint32_t> entries;
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> sequence_starts;
  std::vector<std::uint32_t> block_sequences;
  std::uint32_t keys = 0;
  std::int32_t first_scaffold = 0;
  std::uint32_t index_shift = 0;
  bool is_compact = false;
  std::uint64_t positions_ = 0;

 private:
  std::uint32_t bound_ = 0;
  std::optional<KeyTableView> external_;
  std::shared_ptr<const void> owner_;
};

// Fills sequence_starts and block_sequences of `table` for sequences of the given lengths; false
// when they hold more characters than 32-bit batch positions address.
bool set_sequence_layout(KeyTable& table, std::span<const std::uint64_t> lengths);

// A table of `key_count` lists from lists of batch positions (list v for key value v, each in
// ascending order) over sequences of the given lengths, dense or compact; the reference builder
// of the layout, for checks. False when the batch is too large for the layout.
bool assemble_key_table(KeyTable& table, std::uint32_t key_count,
                        const std::vector<std::vector<std::uint32_t>>& lists,
                        std::span<const std::uint64_t> lengths, std::int32_t first_scaffold, bool compact);

// Bytes a run holds for reference batches of `characters` characters in `batches` dense batches with
// keys of key_length letters: one byte of sequence and four of table per character (an upper bound:
// keys that occur once cost less, and the counts of the lists are far fewer than the places), and
// the slots of each batch.
std::uint64_t reference_memory_bytes(std::uint64_t characters, std::uint64_t batches, std::uint64_t key_length);

}  // namespace tw
