#pragma once
// The memory this process may use, as the machine and the limits it runs under allow.
#include <cstdint>

namespace tw {

// The physical memory, lowered to the process's address-space and data limits and to the memory
// limit of its control group (cgroup v2, or v1's memory controller), as a batch scheduler sets them.
std::uint64_t usable_memory();

}  // namespace tw
