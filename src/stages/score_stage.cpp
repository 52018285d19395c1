#include "stages/score_stage.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "kernels/kernels.hpp"
#include "stages/stage_device.hpp"

namespace tw {
namespace score {
namespace {

constexpr std::int64_t kMaxBlocks = 2250;
constexpr std::int64_t kMaxBlocksLongReads = 300;

using stage::DeviceBuffer;
using stage::HostBuffer;
using stage::kParamBytes;

}  // namespace

std::uint32_t score_blocks(std::int64_t gpu_memory, std::uint64_t L, std::uint64_t B,
                           std::int32_t multiprocessor_count) {
  const std::int64_t l = static_cast<std::int64_t>(L);
  const std::int64_t b = static_cast<std::int64_t>(B);
  const std::int64_t per_block = 256 * (l + 8 * b + (l + b) + 4);
  std::int64_t blocks = (gpu_memory - static_cast<std::int64_t>(kParamBytes)) / per_block -
                        multiprocessor_count;
  // A budget below one block per multiprocessor still gets one block (not the 2250 an unsigned
  // reading of the negative count would give).
  blocks = std::clamp<std::int64_t>(blocks, 1, kMaxBlocks);
  if (L > 200) {
    blocks /= 2;
    if (L > 700 && blocks > kMaxBlocksLongReads) blocks = kMaxBlocksLongReads;
  }
  return static_cast<std::uint32_t>(std::max<std::int64_t>(blocks, 1));
}

const device::Kernel* kernel_for(Mode mode, bool ag_pass) {
  switch (mode) {
    case Mode::Bisulfite: return ag_pass ? &kernels::SW_CudaBS_AG : &kernels::SW_CudaBS_TC;
    case Mode::Local: return &kernels::SW_Cuda2;
    case Mode::Global: return &kernels::Global_Cuda2;
    default: return nullptr;
  }
}

std::uint32_t device_blocks(const device::Device& dev, std::uint32_t blocks) {
  return std::min<std::uint32_t>(blocks, dev.max_launch_blocks());
}

void run(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
         bool ag_pass, const BisulfiteLookup& lookup, const device::Kernel* kernel) {
  device::Device& dev = context.device;
  const std::uint64_t L = reads.max_length;
  const std::uint64_t B = parameters.corridor;
  const std::size_t W = static_cast<std::size_t>(L + B);
  // A small read batch does not need the whole budget: about 16 candidates per read fill its
  // first launch, and a batch with more simply takes further launches (device_blocks also caps
  // host launches). The hits do not depend on the batch size; only memory and set-up time do.
  std::uint64_t wanted = (static_cast<std::uint64_t>(reads.sequences.size()) * 16 +
                          device::kThreadsPerBlock - 1) / device::kThreadsPerBlock;
  wanted = device_blocks(dev, static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, kMaxBlocks)));
  const std::uint32_t blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      score_blocks(parameters.gpu_memory, L, B, parameters.multiprocessor_count),
      std::max<std::uint64_t>(wanted, 1)));
  const int capacity = static_cast<int>(blocks * device::kThreadsPerBlock);
  const std::size_t slots = static_cast<std::size_t>(capacity);

  // Host buffers.
  // Slots are written by the pre-filter before they are sent, so the read and window buffers
  // start uninitialised.
  const HostBuffer read_buffer(static_cast<std::size_t>(L) * slots);
  const HostBuffer window_buffer(W * slots);
  std::vector<float> scores(slots);
  std::memset(scores.data(), 255, slots * sizeof(float));
  const std::array<float, kernels::kParamCount> block =
      kernels::make_param_block(static_cast<unsigned>(L), static_cast<unsigned>(B), stage::first_scheme(parameters));

  // Device buffers.
  DeviceBuffer param, scaffold_gpu, reads_gpu, results_gpu, matrix_gpu;
  param.allocate(dev, kParamBytes);
  TW_STAGE(dev, dev.copy_to_device(param.ptr, block.data(), kParamBytes));
  scaffold_gpu.allocate(dev, W * slots);
  reads_gpu.allocate(dev, static_cast<std::size_t>(L) * slots);
  results_gpu.allocate(dev, sizeof(float) * slots);
  matrix_gpu.allocate(dev, 8 * static_cast<std::size_t>(B) * slots);
  device::checkCUDAError(dev, "after mallocs");
  TW_STAGE(dev, dev.fill(matrix_gpu.ptr, 0, 8 * static_cast<std::size_t>(B) * slots));
  TW_STAGE(dev, dev.fill(results_gpu.ptr, 255, sizeof(float) * slots));
  device::checkCUDAError(dev, "after memcpy");

  // Host work of the stage on the run's host threads; results do not depend on their number.
  device::HostExecutor* executor = context.host;

  ReadCursor cursor = make_cursor(reads, capacity, B);
  std::vector<BatchSlot> slots_a(slots + 1, BatchSlot{0, 0, 0});
  std::vector<BatchSlot> slots_b(slots + 1, BatchSlot{0, 0, 0});
  CandidateMap map;
  map.set_executor(executor);
  bool read_done = true;
  const bool bisulfite = parameters.mode == Mode::Bisulfite;

  auto pre_filter = [&](std::vector<BatchSlot>& slot_records) {
    return bisulfite
               ? pre_filter_SW_BS(map, cursor, read_buffer.get(), window_buffer.get(),
                                  slot_records, reference, parameters, read_done, lookup)
               : pre_filter_SW(map, cursor, read_buffer.get(), window_buffer.get(),
                               slot_records, reference, parameters, read_done);
  };
  auto post_process = [&](int& fill, const std::vector<BatchSlot>& slot_records) {
    post_proc_SW(dev, scores.data(), reads, reference, static_cast<const float*>(results_gpu.ptr),
                 parameters, fill, static_cast<long>(capacity), slot_records, ag_pass, executor);
  };
  // The whole buffers go to the device, filled or not; the kernel runs while the host goes on.
  auto launch = [&] {
    TW_STAGE(dev, dev.copy_to_device(scaffold_gpu.ptr, window_buffer.get(), W * slots));
    TW_STAGE(dev, dev.copy_to_device(reads_gpu.ptr, read_buffer.get(),
                                static_cast<std::size_t>(L) * slots));
    if (kernel != nullptr) {
      const device::Status s = kernels::launch(
          dev, *kernel, device::LaunchConfig{blocks, kernels::kScoreSharedBytes},
          kernels::ScoreArgs{.scaffold = scaffold_gpu.ptr, .reads = reads_gpu.ptr, .matrix = matrix_gpu.ptr,
                             .results = results_gpu.ptr, .param = param.ptr});
      stage::check_launch(dev, s, __LINE__);
    }
  };

  const std::uint64_t total =
      two_slot_pipeline(cursor, capacity, slots_a, slots_b, pre_filter, post_process, launch);
  say("\t\t\t" + std::to_string(total) + " where calculated");

  map.clear();
  matrix_gpu.release(dev);
  results_gpu.release(dev);
  reads_gpu.release(dev);
  scaffold_gpu.release(dev);
  param.release(dev);
  device::checkCUDAError(dev, "after delete");
}

}  // namespace score

void Sw(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
        bool ag_pass, const BisulfiteLookup& lookup) {
  score::run(context, reference, reads, parameters, ag_pass, lookup, score::kernel_for(parameters.mode, ag_pass));
}

}  // namespace tw
