#pragma once
// The bisulfite lookup: for a key, the related keys that a read key may also stand for in the
// reference. Pass false (T/C): every key obtained by reading a non-empty set of the key's T letters
// as C. Pass true (A/G): every key obtained by reading a non-empty set of its A letters as G.
//
// The full table would list 5^k - 4^k keys (over a billion for k = 13), so the related keys are
// produced on demand from the key itself. An explicit table can be given instead (any lists of
// valid key values), which the pre-filter treats the same way.
#include <cstdint>
#include <vector>

#include "config/parameters.hpp"

namespace tw {

class BisulfiteLookup {
 public:
  // Lists nothing for any key.
  BisulfiteLookup() = default;
  // Related keys of `key_length`-letter keys under the conversion rule of the pass.
  BisulfiteLookup(std::uint64_t key_length, bool ag_pass);
  // An explicit table: entry v lists the keys related to key v; keys beyond it list nothing.
  explicit BisulfiteLookup(std::vector<std::vector<std::int32_t>> table);

  // Calls visit(related) for every key related to `key`, in ascending order of the converted
  // letter set (for the generated rule) or in table order.
  template <class Visit>
  void for_each_related(std::int32_t key, Visit&& visit) const {
    if (key < 0) return;
    if (!table_.empty()) {
      if (static_cast<std::size_t>(key) < table_.size())
        for (const std::int32_t v : table_[static_cast<std::size_t>(key)]) visit(v);
      return;
    }
    if (key_length_ == 0) return;
    const std::uint32_t k = static_cast<std::uint32_t>(key);
    if (k > key_mask_) return;
    // Bit 2i + 1 of `flip` is set for every letter i that the rule may convert: T (11) loses its
    // high bit to become C (01); A (00) gains it to become G (10).
    const std::uint32_t low = ag_pass_ ? (~k & ~(k >> 1)) : (k & (k >> 1));
    const std::uint32_t flip = (low & kLowBits & key_mask_) << 1;
    // Non-empty subsets of `flip` in ascending order.
    for (std::uint32_t sub = (0u - flip) & flip; sub != 0; sub = (sub - flip) & flip)
      visit(static_cast<std::int32_t>(ag_pass_ ? (k | sub) : (k & ~sub)));
  }

  // The related keys of `key` as a list.
  std::vector<std::int32_t> related(std::int32_t key) const;

  bool generated() const { return table_.empty() && key_length_ != 0; }
  std::uint64_t key_length() const { return key_length_; }
  bool ag_pass() const { return ag_pass_; }

 private:
  static constexpr std::uint32_t kLowBits = 0x55555555u;
  std::uint64_t key_length_ = 0;
  std::uint32_t key_mask_ = 0;  // 4^k - 1
  bool ag_pass_ = false;
  std::vector<std::vector<std::int32_t>> table_;
};

// The lookup of a bisulfite pass: T/C related keys when `ag_pass` is false, A/G when true, for
// keys of `key_length` letters (at most 13: keys are codes below 4^13).
BisulfiteLookup parseLookup(const Parameters& parameters, bool ag_pass);

}  // namespace tw
