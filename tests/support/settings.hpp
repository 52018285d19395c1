#pragma once
// Test support: settings made the way a run makes them, from a preset and NAME=VALUE overrides,
// parsed and derived (without the start-up lines and refusals). Device fields stay 0.
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/parameters.hpp"

namespace tw::test {

inline Parameters settings(std::string_view preset, std::initializer_list<std::string_view> overrides) {
  std::optional<ParameterValues> values = preset_values(preset);
  if (!values) throw std::invalid_argument("unknown preset " + std::string(preset));
  for (const std::string_view o : overrides) apply_setting(*values, o);
  Parameters p = parse_parameters(*values);
  derive_parameters(p);
  return p;
}

}  // namespace tw::test
