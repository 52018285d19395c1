#pragma once
// The kernels of the candidate search on the device (per-task definitions: candidate_search.hpp),
// as the stages launch them through the device layer. All three take SearchArgs, one task per read
// of the round.
#include <cstddef>
#include <cstdint>

#include "device/device.hpp"
#include "kernels/candidate_search.hpp"
#include "kernels/kernel_args.hpp"

namespace tw::kernels {

struct SearchArgs {
  static constexpr unsigned kFamily = 7;
  DevicePtr<const std::uint32_t> table;        // the key table's arrays and the converted lists
  DevicePtr<const std::uint32_t> items;        // kItemWords words per lookup item
  DevicePtr<std::uint32_t> resolved;           // kResolvedWords words per lookup item (Count_Places)
  DevicePtr<const std::uint32_t> item_starts;  // read r owns items [r], [r + 1]
  DevicePtr<std::uint64_t> starts;             // units a read needs, then their first unit (reads + 1)
  DevicePtr<std::uint64_t> region;             // gathered starts, one unit each
  DevicePtr<std::int32_t> places;              // candidates of each read, three words a unit
  DevicePtr<std::uint32_t> counts;             // candidates of each read, then their first record (reads + 1)
  DevicePtr<std::int32_t> records;             // the round's candidates one after the other, three words each
  DevicePtr<const std::uint32_t> param;        // the integer block (SearchParamIndex)
};

extern const device::Kernel Count_Places;
extern const device::Kernel Expand_Candidates;
extern const device::Kernel Compact_Candidates;

// Device bytes each argument needs, from the parameter block: a launch covers at least its reads.
template <>
inline bool extents_hold<SearchArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  if (n[9] < kSearchParamCount * sizeof(std::uint32_t)) return false;
  const auto* p = static_cast<const std::uint32_t*>(a[9]);
  const std::size_t reads = p[kSearchReads];
  if (config.tasks() < reads) return false;
  const std::uint64_t units = (static_cast<std::uint64_t>(p[kSearchUnitsHigh]) << 32) | p[kSearchUnitsLow];
  return detail::holds(n, {{0, std::size_t{p[kSearchTableWords]} * 4},
                           {1, std::size_t{p[kSearchItems]} * kItemWords * 4},
                           {2, std::size_t{p[kSearchItems]} * kResolvedWords * 4},
                           {3, (reads + 1) * 4},
                           {4, (reads + 1) * 8},
                           {5, static_cast<std::size_t>(units) * 8},
                           {6, static_cast<std::size_t>(units) * kCandidateWords * 4},
                           {7, (reads + 1) * 4},
                           {8, std::size_t{p[kSearchCandidates]} * kCandidateWords * 4}});
}

}  // namespace tw::kernels
