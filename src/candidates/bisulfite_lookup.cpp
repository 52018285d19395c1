/*
 * Builds a lookup that either derives related keys from a length mask or reads them from a
 * moved-in table.
 */
#include "candidates/bisulfite_lookup.hpp"

#include <utility>

namespace tw {

// Length 3 gives mask 63; length 16 is special-cased because shifting a 32-bit value by 32 is
// undefined.
BisulfiteLookup::BisulfiteLookup(std::uint64_t key_length, bool ag_pass)
    : key_length_(key_length), ag_pass_(ag_pass) {
  // Codes use 2 bits per letter; beyond 16 letters they no longer fit 32 bits.
  key_mask_ = key_length >= 16 ? 0xFFFFFFFFu : (1u << (2 * key_length)) - 1u;
}

// Key length stays 0, so an empty table lists nothing.
BisulfiteLookup::BisulfiteLookup(std::vector<std::vector<std::int32_t>> table)
    : table_(std::move(table)) {}

std::vector<std::int32_t> BisulfiteLookup::related(std::int32_t key) const {
  std::vector<std::int32_t> out;
  for_each_related(key, [&](std::int32_t v) { out.push_back(v); });
  return out;
}

BisulfiteLookup parseLookup(const Parameters& parameters, bool ag_pass) {
  return BisulfiteLookup(parameters.key_length, ag_pass);
}

}  // namespace tw
