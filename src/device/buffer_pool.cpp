/*
 * Keeps device and host buffers in two tables indexed directly by key; requests for either go
 * through obtain, which reuses, replaces or first allocates the slot's buffer. A new allocation
 * blanks the slot's note, so a note is written after the buffer is requested. The destructor
 * releases what the slots still hold.
 */
#include "device/buffer_pool.hpp"

namespace tw::device {

BufferPool::~BufferPool() {
  for (const Held& h : device_)
    if (h.ptr != nullptr) dev_.release(h.ptr);
  for (const Held& h : host_)
    if (h.ptr != nullptr) dev_.release_host(h.ptr);
}

Status BufferPool::obtain(std::vector<Held>& held, bool host, unsigned key, std::size_t bytes, void** ptr,
                          bool* fresh) {
  if (fresh != nullptr) *fresh = false;
  if (held.size() <= key) held.resize(key + 1);
  Held& h = held[key];
  // After a request for 100 bytes, one for 80 reuses the buffer, and one for 120 replaces it.
  if (h.ptr != nullptr && h.bytes >= bytes) {
    *ptr = h.ptr;
    return kSuccess;
  }
  if (h.ptr != nullptr) {
    const Status s = host ? dev_.release_host(h.ptr) : dev_.release(h.ptr);
    // Emptied before the status check, so that after a failed release the destructor does not
    // release the pointer again.
    h = Held{};
    if (s != kSuccess) return s;
  }
  void* p = nullptr;
  const Status s = host ? dev_.allocate_host(&p, bytes) : dev_.allocate(&p, bytes);
  if (s != kSuccess) return s;
  ++allocations_;
  h = Held{p, bytes, {}};
  *ptr = p;
  if (fresh != nullptr) *fresh = true;
  return kSuccess;
}

Status BufferPool::device_buffer(unsigned key, std::size_t bytes, void** ptr, bool* fresh) {
  return obtain(device_, false, key, bytes, ptr, fresh);
}

std::string& BufferPool::note(unsigned key) {
  // Growing the table can move its slots, so a reference returned earlier holds only until a
  // higher key is first used.
  if (device_.size() <= key) device_.resize(key + 1);
  return device_[key].note;
}

Status BufferPool::host_buffer(unsigned key, std::size_t bytes, void** ptr, bool* fresh) {
  return obtain(host_, true, key, bytes, ptr, fresh);
}

std::size_t BufferPool::device_bytes() const {
  std::size_t n = 0;
  for (const Held& h : device_) n += h.bytes;
  return n;
}

std::size_t BufferPool::host_bytes() const {
  std::size_t n = 0;
  for (const Held& h : host_) n += h.bytes;
  return n;
}

}  // namespace tw::device
