#pragma once
// Records of a batch formatted read range by read range on the run's host workers, and written in
// read order: the bytes are those of one pass over the reads, whatever the thread count.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "device/device.hpp"

namespace tw::output_format {

// Reads per formatting range.
inline constexpr std::size_t kReadsPerRange = 2048;

// Calls format(begin, end, chunk) for the ranges of [0, count), a round of ranges at a time on
// the host workers (null: on the calling thread), and then write(chunk) for each range of the
// round in order. A Chunk is reused from round to round; format starts by emptying it.
template <class Chunk, class Format, class Write>
void format_in_ranges(device::HostExecutor* workers, std::size_t count, Format&& format, Write&& write) {
  const std::size_t ranges = (count + kReadsPerRange - 1) / kReadsPerRange;
  const std::size_t per_round = workers != nullptr ? std::size_t{4} * workers->thread_count() : 1;
  std::vector<Chunk> chunks(std::min(ranges, per_round));
  for (std::size_t first = 0; first < ranges; first += chunks.size()) {
    const std::size_t n = std::min(chunks.size(), ranges - first);
    auto run = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t range = first + k;
        format(range * kReadsPerRange, std::min(count, (range + 1) * kReadsPerRange), chunks[k]);
      }
    };
    if (workers != nullptr && n > 1)
      workers->parallel_for(n, 1, run);
    else
      run(0, n);
    for (std::size_t k = 0; k < n; ++k) write(chunks[k]);
  }
}

}  // namespace tw::output_format
