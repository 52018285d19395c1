#pragma once
// Test support: a run context over the current device with a chosen number of host threads, and a
// buffer pool of its own (the stages reuse its buffers from call to call, as in a run).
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
        buffers_(std::make_unique<device::BufferPool>(device::current())),
        context_{.device = device::current(), .host = pool_.get(), .buffers = buffers_.get()} {}
  operator const RunContext&() const { return context_; }
  device::BufferPool& buffers() const { return *buffers_; }

 private:
  std::unique_ptr<device::WorkerPool> pool_;
  std::unique_ptr<device::BufferPool> buffers_;
  RunContext context_;
};

}  // namespace tw::test
