/*
 * Splits each allocation in two: a range of addresses inside a reserved mapping, which serves as
 * the handle, and a malloc block with the contents. free_ tracks the unused handle ranges by
 * offset and blocks_ the live allocations by handle; allocate moves a range from the first to the
 * second and release moves it back. host turns a handle into a contents address through blocks_. A
 * mutex guards both maps, so threads may call in any order.
 */
#include "device/checked_memory.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tw::device {
namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kCanary = 64;
constexpr unsigned char kCanaryByte = 0xA5;
constexpr std::size_t kSpace = std::size_t{1} << 38;  // 256 GiB of address space, never backed
}  // namespace

CheckedMemory::CheckedMemory() {
  void* p = ::mmap(nullptr, kSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) {
    space_ = static_cast<char*>(p);
    space_size_ = kSpace;
    // The first page stays unused, so that no handle is the start of the range.
    free_.emplace(kPage, kSpace - kPage);
  }
}

CheckedMemory::~CheckedMemory() {
  for (auto& [handle, block] : blocks_) std::free(block.data - kCanary);
  if (space_ != nullptr) ::munmap(space_, space_size_);
}

void* CheckedMemory::allocate(std::size_t bytes) {
  // Bounding the size first keeps the sums below from overflowing. If the reservation failed,
  // space_size_ is 0 and free_ is empty, so no request succeeds.
  if (bytes > space_size_ / 2) return nullptr;
  // One page more than the contents need: a handle one past an allocation is never another one.
  const std::size_t span = (bytes + kPage - 1) / kPage * kPage + kPage;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = free_.begin();
  while (it != free_.end() && it->second < span) ++it;
  if (it == free_.end()) return nullptr;
  // Allocated before free_ is changed, so a failure here leaves the maps as they were.
  char* frame = static_cast<char*>(std::malloc(bytes + 2 * kCanary));
  if (frame == nullptr) return nullptr;
  std::memset(frame, kCanaryByte, kCanary);
  std::memset(frame + kCanary + bytes, kCanaryByte, kCanary);
  const std::size_t offset = it->first, length = it->second;
  free_.erase(it);
  // For 5000 bytes the span is 12288, two pages for the contents and the spare one; what the range
  // has beyond that stays free.
  if (length > span) free_.emplace(offset + span, length - span);
  const auto handle = reinterpret_cast<std::uintptr_t>(space_ + offset);
  blocks_.emplace(handle, Block{bytes, span, frame + kCanary});
  return space_ + offset;
}

bool CheckedMemory::release(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == blocks_.end()) return false;
  std::free(it->second.data - kCanary);
  std::size_t offset = static_cast<std::size_t>(static_cast<char*>(handle) - space_);
  std::size_t length = it->second.span;
  blocks_.erase(it);
  // Merge with the free neighbours.
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    next = free_.erase(next);
  }
  // Whether or not the following range was absorbed, next stands at the first free range after
  // this one, so only its predecessor can end exactly at offset.
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      length += prev->second;
      free_.erase(prev);
    }
  }
  free_.emplace(offset, length);
  return true;
}

char* CheckedMemory::host(const void* handle, std::size_t bytes, std::size_t* available) {
  const auto address = reinterpret_cast<std::uintptr_t>(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  // Finds the first block starting above the address; the one before it is the only block that can
  // contain it. A null handle lies below every block and ends at the check for begin.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return nullptr;
  --it;
  const std::size_t offset = address - it->first;
  const Block& b = it->second;
  // Comparing with the remainder avoids an overflow in offset + bytes. In a 100-byte block, offset
  // 40 allows up to 60 bytes, and offset 100 is accepted only for an empty range.
  if (offset > b.bytes || bytes > b.bytes - offset) return nullptr;
  if (available != nullptr) *available = b.bytes - offset;
  return b.data + offset;
}

bool CheckedMemory::intact(const Block& b) {
  for (std::size_t k = 0; k < kCanary; ++k)
    if (static_cast<unsigned char>(b.data[-1 - static_cast<std::ptrdiff_t>(k)]) != kCanaryByte ||
        static_cast<unsigned char>(b.data[b.bytes + k]) != kCanaryByte)
      return false;
  return true;
}

bool CheckedMemory::canaries_intact() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [handle, block] : blocks_)
    if (!intact(block)) return false;
  return true;
}

}  // namespace tw::device
