#pragma once
// What every stage uses to drive the device: buffers it allocates and releases in the order it
// prescribes, the check of each device operation and of each launch, and the parameter block of
// the first scoring scheme.
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "config/parameters.hpp"
#include "device/device.hpp"
#include "kernels/kernels.hpp"

namespace tw::stage {

// Wraps one device operation of a stage on `dev`: it is checked and synchronised; a failure prints
// the stage's device error line and ends the run with exit status 1.
#define TW_STAGE(dev, call) TW_DEVICE((dev), ::tw::device::kStageModule, (call))

// Bytes of the nine-float parameter block.
inline constexpr std::size_t kParamBytes = kernels::kParamCount * sizeof(float);  // 36

// The first value of every scoring list (all modes but the mixed one use only that scheme); an
// empty list counts as 0.
kernels::ScoreSet first_scheme(const Parameters& parameters);

// Checks the status a launch returned, without waiting for the launch: a launch the device refuses
// would leave its batch unscored without a word, so it ends the run like any other failed device
// operation (the device error line with `line`, exit status 1).
void check_launch(device::Device& dev, device::Status status, int line);

// A host buffer of slot data, left uninitialised. A batch buffer is a few hundred megabytes, and
// faulting it in 4 KB pages at every call costs more than filling it, so it comes from the large
// block allocator.
struct HostBuffer {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
  explicit HostBuffer(std::size_t bytes);
  char* get() const { return data.get(); }
};

// A device buffer that a stage allocates and releases explicitly; a failed operation ends the run
// with the stage's device error line.
struct DeviceBuffer {
  void* ptr = nullptr;
  void allocate(device::Device& dev, std::size_t bytes);
  void release(device::Device& dev);
};

}  // namespace tw::stage
