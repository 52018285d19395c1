#pragma once
// Device memory that host code cannot reach by accident: allocations are handed out as handles into a
// reserved, inaccessible address range, so a host dereference of a device pointer faults at once.
// Their contents live in separate host blocks framed by canaries; the owner translates a handle
// (plus a byte count) into the host address of its contents before copying or launching, and checks
// the canaries after every launch.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace tw::device {

class CheckedMemory {
 public:
  CheckedMemory();
  ~CheckedMemory();
  CheckedMemory(const CheckedMemory&) = delete;
  CheckedMemory& operator=(const CheckedMemory&) = delete;

  // A handle to `bytes` fresh bytes; null when memory or handle space runs out.
  void* allocate(std::size_t bytes);
  // False when `handle` is not the start of a live allocation.
  bool release(void* handle);
  // Host address of [handle, handle + bytes) when that range lies inside one live allocation, else
  // null. `available`, when given, receives the bytes from `handle` to the end of its allocation.
  char* host(const void* handle, std::size_t bytes, std::size_t* available = nullptr);
  // Whether every live allocation's canaries are intact.
  bool canaries_intact();

 private:
  struct Block {
    std::size_t bytes;
    std::size_t span;  // handle range taken, a whole number of pages
    char* data;        // contents; canaries on both sides
  };
  static bool intact(const Block& b);

  std::mutex mutex_;
  char* space_ = nullptr;  // reserved, inaccessible handle range
  std::size_t space_size_ = 0;
  std::map<std::uintptr_t, Block> blocks_;       // by handle
  std::map<std::size_t, std::size_t> free_;      // free handle ranges: offset -> length
};

}  // namespace tw::device
