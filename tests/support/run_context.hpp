#pragma once
// Test support: a run context over the current device with a chosen number of host threads.
#include <memory>

#include "context/run_context.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"

namespace tw::test {

class Context {
 public:
  // `threads` host threads; 1 does the host work on the calling thread.
  explicit Context(unsigned threads = device::default_thread_count())
      : pool_(threads > 1 ? std::make_unique<device::WorkerPool>(threads) : nullptr),
        context_{device::current(), pool_.get()} {}
  operator const RunContext&() const { return context_; }

 private:
  std::unique_ptr<device::WorkerPool> pool_;
  RunContext context_;
};

}  // namespace tw::test
