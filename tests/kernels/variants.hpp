#pragma once
// The ways the host emulation can compute a launch: the per-task definitions alone, or the vector
// versions of each instruction set the processor has, with and without the 16-bit integer lanes.
#include <string>
#include <vector>

#include "kernels/kernels.hpp"

namespace tw::kernels::testing {

struct Variant {
  std::string name;
  HostOptions options;
};

inline std::vector<Variant> all_variants() {
  std::vector<Variant> v{{"definition", HostOptions{Isa::Portable, false, false}}};
  for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
    if (!isa_supported(isa)) continue;
    v.push_back({std::string(isa_name(isa)) + "_float", HostOptions{isa, true, false}});
    if (isa != Isa::Portable) v.push_back({std::string(isa_name(isa)) + "_int16", HostOptions{isa, true, true}});
  }
  return v;
}

inline std::vector<Variant> fast_variants() {
  std::vector<Variant> v = all_variants();
  v.erase(v.begin());
  return v;
}

inline std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

}  // namespace tw::kernels::testing
