// Records formatted range by range on the workers and written in read order: every range once,
// in order, for any thread and read count; a failure while formatting or writing reaches the
// caller (no worker is left waiting), and nothing after the failed range is written.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/worker_pool.hpp"
#include "output/chunked_format.hpp"

namespace tw {
namespace {

using output_format::format_in_ranges;
using output_format::kReadsPerRange;

struct Chunk {
  std::size_t begin = 0, end = 0;
  std::string text;
};

std::unique_ptr<device::WorkerPool> pool_of(unsigned threads) {
  return threads > 0 ? std::make_unique<device::WorkerPool>(threads) : nullptr;
}

TEST(ChunkedFormat, EveryRangeOnceInReadOrder) {
  const std::size_t counts[] = {0, 1, kReadsPerRange - 1, kReadsPerRange, kReadsPerRange + 1,
                                100 * kReadsPerRange + 3};
  for (const unsigned threads : {0u, 1u, 2u, 4u, 8u}) {
    const auto pool = pool_of(threads);
    for (const std::size_t count : counts) {
      std::vector<std::pair<std::size_t, std::size_t>> written;
      std::string joined;
      format_in_ranges<Chunk>(
          pool.get(), count,
          [](std::size_t begin, std::size_t end, Chunk& chunk) {
            chunk.text.clear();  // a reused chunk holds an earlier range's text
            chunk.begin = begin;
            chunk.end = end;
            for (std::size_t i = begin; i < end; ++i) chunk.text += std::to_string(i) + '\n';
          },
          [&](const Chunk& chunk) {
            written.emplace_back(chunk.begin, chunk.end);
            joined += chunk.text;
          });
      std::string expected;
      for (std::size_t i = 0; i < count; ++i) expected += std::to_string(i) + '\n';
      EXPECT_EQ(joined, expected) << threads << " threads, " << count << " reads";
      ASSERT_EQ(written.size(), (count + kReadsPerRange - 1) / kReadsPerRange) << threads << " threads, " << count;
      for (std::size_t k = 0; k < written.size(); ++k) {
        EXPECT_EQ(written[k].first, k * kReadsPerRange);
        EXPECT_EQ(written[k].second, std::min(count, (k + 1) * kReadsPerRange));
      }
    }
  }
}

TEST(ChunkedFormat, AFailureReachesTheCallerAndNothingAfterItIsWritten) {
  const std::size_t ranges = 200, failing = 37;
  for (const bool in_write : {false, true}) {
    for (const unsigned threads : {0u, 3u, 8u}) {
      const auto pool = pool_of(threads);
      std::vector<std::size_t> written;
      auto run = [&] {
        format_in_ranges<Chunk>(
            pool.get(), ranges * kReadsPerRange,
            [&](std::size_t begin, std::size_t, Chunk& chunk) {
              chunk.begin = begin;
              if (!in_write && begin / kReadsPerRange == failing) throw std::runtime_error("format");
            },
            [&](const Chunk& chunk) {
              if (in_write && chunk.begin / kReadsPerRange == failing) throw std::runtime_error("write");
              written.push_back(chunk.begin / kReadsPerRange);
            });
      };
      EXPECT_THROW(run(), std::runtime_error) << threads << " threads, in write: " << in_write;
      // Written: the ranges before the failed one, in order (on the calling thread all of them;
      // with workers the failure may stop ranges still formatting).
      if (threads <= 1) {
        EXPECT_EQ(written.size(), failing);
      }
      ASSERT_LE(written.size(), failing) << threads << " threads, in write: " << in_write;
      for (std::size_t k = 0; k < written.size(); ++k) EXPECT_EQ(written[k], k);
    }
  }
}

}  // namespace
}  // namespace tw
