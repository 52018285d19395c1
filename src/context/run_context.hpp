#pragma once
// The run context: what start-up sets up once for the whole run and hands down to the driver and
// the stages, in place of process-wide state.
#include "config/run_progress.hpp"
#include "device/buffer_pool.hpp"
#include "device/device.hpp"

namespace tw {

class SamOutput;
class ReferenceIndex;

struct RunContext {
  device::Device& device;                 // the accelerator, or its host emulation
  device::HostExecutor* host = nullptr;   // threads for all host-side work; null: the calling thread
  RunProgress* progress = nullptr;        // the run's figures and live progress line; null: none kept
  const SamOutput* sam = nullptr;         // the SAM settings of a run with SAM output; null: text output
  device::BufferPool* buffers = nullptr;  // the stages' buffers kept for the run; null: per call
  // The saved index of the run's one reference file, checked against it and the settings; null:
  // the reference is read and keyed. `index_fallback`: the reference file itself is at hand.
  const ReferenceIndex* reference_index = nullptr;
  bool index_fallback = true;
};

}  // namespace tw
