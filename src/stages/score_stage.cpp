#include "stages/score_stage.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "kernels/kernels.hpp"
#include "stages/device_search.hpp"
#include "stages/stage_device.hpp"

namespace tw {
namespace score {
namespace {

constexpr std::int64_t kMaxBlocks = 2250;
constexpr std::int64_t kMaxBlocksLongReads = 300;

using stage::kParamBytes;

}  // namespace

std::uint32_t call_blocks(const device::Device& dev, std::size_t read_count, std::uint32_t budget_blocks) {
  // A small read batch does not need the whole budget: about 16 candidates per read fill its
  // first launch, and a batch with more simply takes further launches (device_blocks also caps
  // host launches). The hits do not depend on the batch size; only memory and set-up time do.
  std::uint64_t wanted = (static_cast<std::uint64_t>(read_count) * 16 + device::kThreadsPerBlock - 1) /
                         device::kThreadsPerBlock;
  wanted = device_blocks(dev, static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, kMaxBlocks)));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget_blocks, std::max<std::uint64_t>(wanted, 1)));
}

LaunchSlots launch_slots(int filled, std::uint32_t max_blocks) {
  const std::size_t n = static_cast<std::size_t>(std::max(filled, 0));
  const std::uint32_t blocks = static_cast<std::uint32_t>(std::clamp<std::size_t>(
      (n + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock, 1, std::max<std::uint32_t>(max_blocks, 1)));
  return LaunchSlots{blocks, static_cast<std::size_t>(blocks) * device::kThreadsPerBlock, n};
}

std::uint32_t score_blocks(std::int64_t gpu_memory, std::uint64_t L, std::uint64_t B,
                           std::int32_t multiprocessor_count) {
  const std::int64_t per_block = 256 * static_cast<std::int64_t>(kernels::score_task_bytes(L, B));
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
  // A device with streams gets two slot sets, each with its own buffers and stream, so that the
  // copies of one batch run while the kernel of the other does; each set has half the budget. On
  // one queue (the host emulation) both batches share one set.
  const unsigned sets = dev.streams() >= 2 ? 2 : 1;
  stage::StageBuffers buffers(context);
  // On a device with memory of its own the reads in use and the reference batch go to the device
  // once per call, where they take at most a quarter of the budget; each launch then sends only its
  // slot records (12 bytes a slot instead of L + W) and cuts its slots there, as the pre-filter cuts
  // them on the host. The rest of the budget sizes the slot sets.
  const stage::ResidentBatches resident = stage::keep_call_batches(dev, buffers, reads, reference, parameters);
  // There the candidate search runs too (the key table and a round's working storage), in the card's
  // memory beyond the stage budget or in a quarter of the budget.
  std::optional<stage::DeviceSearch> search;
  const stage::DeviceSearch::Budget search_budget =
      resident.kept ? stage::DeviceSearch::budget(dev, parameters) : stage::DeviceSearch::Budget{};
  if (resident.kept) search.emplace(dev, buffers, search_budget.bytes);
  const std::int64_t slot_memory = parameters.gpu_memory - static_cast<std::int64_t>(resident.bytes) -
                                   (search_budget.from_stage_budget ? search_budget.bytes : 0);
  const std::uint32_t blocks = call_blocks(
      dev, reads.sequences.size(),
      score_blocks(slot_memory / sets, L, B, parameters.multiprocessor_count));
  const int capacity = static_cast<int>(blocks * device::kThreadsPerBlock);
  const std::size_t slots = static_cast<std::size_t>(capacity);

  // Buffers of the run's pool: allocated by the first call that needs them, reused after. Slots are
  // written by the pre-filter (or cut on the device) before they are used, so the read and window
  // buffers are not cleared.
  const std::array<float, kernels::kParamCount> block =
      kernels::make_param_block(static_cast<unsigned>(L), static_cast<unsigned>(B), stage::first_scheme(parameters));
  float* const param = buffers.device<float>(stage::kScoreParam, kernels::kParamCount);
  TW_STAGE(dev, dev.copy_to_device(param, block.data(), kParamBytes));
  stage::SlotSet set[2] = {};
  // On one queue (the host emulation) the pre-filter may fill the device's slots in place, without a
  // host copy; each of the pipeline's two batches then has slots of its own, since one is filled
  // while the kernel of the other reads its slots. The pipeline fills a batch only after the
  // post-processing of that batch's previous launch, which waited for its kernel.
  for (unsigned k = 0; k < sets; ++k)
    set[k] = stage::slot_set(dev, buffers, k, sets, L, W, B, slots, slots, resident.kept, sets == 1);
  const unsigned slot_sets = set[0].in_place ? 2 : sets;
  if (set[0].in_place) set[1] = stage::in_place_slots(dev, buffers, set[0], 1, L, W, slots);
  device::checkCUDAError(dev, "after memcpy");

  // Host work of the stage on the run's host threads; results do not depend on their number.
  device::HostExecutor* executor = context.host;

  ReadCursor cursor = make_cursor(reads, capacity, B);
  std::vector<BatchSlot> slots_a(slots + 1, BatchSlot{0, 0, 0});
  std::vector<BatchSlot> slots_b(slots + 1, BatchSlot{0, 0, 0});
  CandidateMap map;
  map.set_executor(executor);
  if (search) map.set_search(&*search);
  bool read_done = true;
  const bool bisulfite = parameters.mode == Mode::Bisulfite;

  auto pre_filter = [&](std::vector<BatchSlot>& slot_records, unsigned k) {
    const stage::SlotSet& t = set[k % slot_sets];
    // Slots cut on the device need only their records from the pre-filter.
    char* const read_slots = resident.kept ? nullptr : t.reads;
    char* const window_slots = resident.kept ? nullptr : t.windows;
    return bisulfite ? pre_filter_SW_BS(map, cursor, read_slots, window_slots, slot_records, reference, parameters,
                                        read_done, lookup)
                     : pre_filter_SW(map, cursor, read_slots, window_slots, slot_records, reference, parameters,
                                     read_done);
  };
  // Only the scores of the filled slots come back: with two sets they were queued behind the
  // kernel, and waiting for the set's stream leaves the other set's work running.
  auto post_process = [&](int& fill, const std::vector<BatchSlot>& slot_records, unsigned k) {
    const stage::SlotSet& t = set[k % slot_sets];
    if (sets > 1) stage::check_launch(dev, dev.stream_synchronize(t.stream), __LINE__);
    post_proc_SW(dev, t.scores, reads, reference, t.results_gpu, parameters, fill,
                 sets > 1 ? 0L : static_cast<long>(fill), slot_records, ag_pass, executor);
  };
  // The filled slots go to the device (or are cut there) and the kernel runs over the blocks that hold
  // them while the host goes on; the rest of the last block are the pre-filter's empty tasks.
  const stage::SlotCut cut{L, W, cursor.window_offset, reference.first_scaffold};
  auto launch = [&](int filled, unsigned k) {
    const stage::SlotSet& t = set[k % slot_sets];
    const LaunchSlots sent = launch_slots(filled, blocks);
    stage::send_slots(dev, executor, resident, cut, k == 0 ? slots_a : slots_b, t, sets > 1, sent.filled, sent.tasks,
                      sent.blocks);
    if (kernel != nullptr) {
      const device::Status s = kernels::launch(
          dev, *kernel, device::LaunchConfig{sent.blocks, kernels::kScoreSharedBytes, t.stream},
          kernels::ScoreArgs{.scaffold = t.windows_gpu, .reads = t.reads_gpu, .matrix = t.matrix_gpu,
                             .results = t.results_gpu, .param = param});
      stage::check_launch(dev, s, __LINE__);
    }
    if (sets > 1)
      stage::check_launch(
          dev, dev.copy_to_host_async(t.scores, t.results_gpu, sizeof(float) * sent.filled, t.stream), __LINE__);
  };

  const std::uint64_t total =
      two_slot_pipeline(cursor, capacity, slots_a, slots_b, pre_filter, post_process, launch, sets > 1);
  say("\t\t\t" + std::to_string(total) + " where calculated");

  map.clear();
  TW_STAGE(dev, dev.synchronize());
  device::checkCUDAError(dev, "after delete");
}

}  // namespace score

void Sw(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
        bool ag_pass, const BisulfiteLookup& lookup) {
  score::run(context, reference, reads, parameters, ag_pass, lookup, score::kernel_for(parameters.mode, ag_pass));
}

}  // namespace tw
