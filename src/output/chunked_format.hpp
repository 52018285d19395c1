#pragma once
// Records of a batch formatted read range by read range on the run's host workers, and written in
// read order: the bytes are those of one pass over the reads, whatever the thread count.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "config/core_budget.hpp"
#include "device/device.hpp"

namespace tw::output_format {

// Reads per formatting range.
inline constexpr std::size_t kReadsPerRange = 2048;

// Calls format(begin, end, chunk) for the ranges of [0, count) on the host workers (null: on the
// calling thread) and write(chunk) for each range in read order. Writing overlaps formatting: the
// worker that completes the next range to be written writes it, and every range after it that is
// ready, while the others format on. A ring of chunks, a few per thread, bounds the formatted text
// held at once; a chunk is reused for a later range once written, and format starts by emptying it.
// A failure in format or write (an exception) stops the ranges that have not started and reaches
// the caller; nothing after the failed range is written.
template <class Chunk, class Format, class Write>
void format_in_ranges(device::HostExecutor* workers, std::size_t count, Format&& format, Write&& write) {
  const std::size_t ranges = (count + kReadsPerRange - 1) / kReadsPerRange;
  auto bounds = [&](std::size_t range, Chunk& chunk) {
    format(range * kReadsPerRange, std::min(count, (range + 1) * kReadsPerRange), chunk);
  };
  if (workers == nullptr || workers->thread_count() <= 1 || ranges <= 1) {
    Chunk chunk;
    for (std::size_t range = 0; range < ranges; ++range) {
      bounds(range, chunk);
      write(chunk);
    }
    return;
  }

  const std::size_t slots = std::min(ranges, std::size_t{4} * workers->thread_count());
  std::vector<Chunk> chunks(slots);
  std::vector<char> ready(slots, 0);  // the slot's range is formatted and waits to be written
  std::mutex mutex;
  std::condition_variable slot_freed;
  std::size_t written = 0;  // ranges written, in order
  bool writing = false;     // a worker is writing ranges
  bool failed = false;

  std::atomic<std::size_t> next_range{0};
  workers->parallel_for(ranges, 1, [&](std::size_t, std::size_t) {
    // Ranges start in read order whatever order the executor calls in, so that the range to be
    // written next is always being formatted.
    const std::size_t range = next_range.fetch_add(1);
    const std::size_t slot = range % slots;
    try {
      {
        // The slot is free once the range `slots` before this one is written.
        std::unique_lock<std::mutex> lock(mutex);
        wait_without_core(slot_freed, lock, [&] { return failed || written + slots > range; });
        if (failed) return;
      }
      bounds(range, chunks[slot]);
      std::unique_lock<std::mutex> lock(mutex);
      ready[slot] = 1;
      if (writing || failed) return;  // the writing worker takes this range when its turn comes
      writing = true;
      while (!failed && ready[written % slots] != 0) {
        const std::size_t next = written % slots;
        lock.unlock();
        write(chunks[next]);
        lock.lock();
        ready[next] = 0;
        ++written;
        slot_freed.notify_all();
      }
      writing = false;
    } catch (...) {
      // Workers waiting for a slot would wait for a write that never comes.
      {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
      }
      slot_freed.notify_all();
      throw;
    }
  });
}

}  // namespace tw::output_format
