#pragma once
// The mapping driver: maps every read file against every reference file.
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "context/run_context.hpp"

namespace tw {

// Maps read file i (with mate file i in a paired run) against all reference files and writes
// output file i, with the run's device and host threads. Lists are taken by value: the driver owns
// its copies.
void alignment_SW(const RunContext& context, Parameters parameters, std::vector<std::string> references,
                  std::vector<std::string> reads, std::vector<std::string> outputs,
                  std::vector<std::string> pairs);

}  // namespace tw
