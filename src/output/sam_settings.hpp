#pragma once
// Internal to the output writers: the SAM settings of the run and the @SQ index of a name.
#include <cstdint>
#include <string>

#include "output/output.hpp"

namespace tw::sam_detail {

const SamSettings& settings();
void index_references();
// Index of the @SQ line named `name`, or -1.
std::int32_t reference_index(const std::string& name);
// Back to "not configured" (unit tests run several configurations in one process).
void reset_for_tests();

}  // namespace tw::sam_detail
