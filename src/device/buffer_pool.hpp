#pragma once
// Stage buffers kept for a whole run. Each buffer is named by a key; a call that needs more than the
// buffer holds replaces it by a larger one (its contents are dropped), a call that needs less uses it
// as it is. Nothing is shrunk, so after the first batches a run makes no allocation, no first touch
// of fresh pages and no page-sized clearing in its stages. Host buffers come from the device, so the
// CUDA backend hands out page-locked memory that copies move at full bus speed.
//
// One stage uses the pool at a time (the stages of a run follow each other).
#include <cstddef>
#include <string>
#include <vector>

#include "device/device.hpp"

namespace tw::device {

class BufferPool {
 public:
  explicit BufferPool(Device& dev) : dev_(dev) {}
  ~BufferPool();  // releases everything; statuses are not checked (stages check theirs before)
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Device& device() const { return dev_; }

  // Device buffer `key` of at least `bytes`. `fresh` (optional) is set when the buffer was
  // (re)allocated by this call, i.e. its contents are undefined.
  Status device_buffer(unsigned key, std::size_t bytes, void** ptr, bool* fresh = nullptr);
  // Host buffer `key` of at least `bytes`, left uninitialised when fresh.
  Status host_buffer(unsigned key, std::size_t bytes, void** ptr, bool* fresh = nullptr);

  // What device buffer `key` holds, as its user describes it (empty: nothing known), so that
  // contents sent once can serve later calls; emptied whenever the buffer is replaced.
  std::string& note(unsigned key);

  // Allocations made so far (device and host), for the tests and benchmarks.
  std::size_t allocations() const { return allocations_; }
  // Bytes held (device, host).
  std::size_t device_bytes() const;
  std::size_t host_bytes() const;

 private:
  struct Held {
    void* ptr = nullptr;
    std::size_t bytes = 0;
    std::string note;
  };
  Status obtain(std::vector<Held>& held, bool host, unsigned key, std::size_t bytes, void** ptr, bool* fresh);

  Device& dev_;
  std::vector<Held> device_;
  std::vector<Held> host_;
  std::size_t allocations_ = 0;
};

}  // namespace tw::device
