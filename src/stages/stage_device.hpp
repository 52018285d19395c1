#pragma once
// What every stage uses to drive the device: buffers it allocates and releases in the order it
// prescribes, the check of each device operation and of each launch, and the parameter block of
// the first scoring scheme.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "device/buffer_pool.hpp"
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

// Copies and fills of a stage's slot buffers. On the host emulation, where device memory is host
// memory, one of more than a few megabytes is cut into parts done at once on the run's host
// threads (`pool`, may be null): the calling thread first waits for its own launches, as the single
// operation would, and each part is the device's own checked operation on its range. Other devices
// get the single operation. The returned status is the first failure of a part, or success.
device::Status copy_to_device(device::Device& dev, device::HostExecutor* pool, void* dst, const void* src,
                              std::size_t bytes);
device::Status copy_to_host(device::Device& dev, device::HostExecutor* pool, void* dst, const void* src,
                            std::size_t bytes);
device::Status fill(device::Device& dev, device::HostExecutor* pool, void* ptr, int value, std::size_t bytes);

// A device buffer that a stage allocates and releases explicitly; a failed operation ends the run
// with the stage's device error line.
struct DeviceBuffer {
  void* ptr = nullptr;
  void allocate(device::Device& dev, std::size_t bytes);
  void release(device::Device& dev);
};

// The buffers of the stages in the run's pool. The score and mixed stages share the slot buffers
// (they never run in one run), the traceback has its own, so a run that alternates scoring and
// tracing keeps both sets without regrowing either.
enum PoolKey : unsigned {
  kScoreParam,
  kMixedParam,
  kMixedSchemes,
  kSlotWindows,
  kSlotReads,
  kSlotResults,
  kSlotMatrix,
  kSlotHostWindows,
  kSlotHostReads,
  kSlotHostScores,
  kBackParam,
  kBackParameters,
  kBackWindows,
  kBackReads,
  kBackRows,
  kBackPositions,
  kBackMatches,
  kBackStrands,
  kBackMatrix,
  kBackHostWindows,
  kBackHostReads,
  kBackHostRows,
  kBackHostPositions,
  kBackHostMatches,
  kBackHostStrands,
  kBackHostTasks,
  kBackHostRepeats,
  kResidentReads,
  kResidentReadOffsets,
  kResidentReference,
  kResidentReferenceOffsets,
  kResidentHostBytes,
  kResidentHostOffsets,
  kSlotRecords,
  kSlotHostRecords,
  kBackRecords,
  kBackHostRecords,
  kSearchBufferTable,
  kSearchBufferParam,
  kSearchBufferItems,
  kSearchBufferResolved,
  kSearchBufferItemStarts,
  kSearchBufferStarts,
  kSearchBufferRegion,
  kSearchBufferPlaces,
  kSearchBufferCounts,
  kSearchBufferRecords,
  kPoolKeyCount,
};

// Key `key` of slot set `set` (a stage with two slot sets keeps a buffer of each).
inline unsigned in_set(PoolKey key, unsigned set) { return key + set * kPoolKeyCount; }

// A stage's view of the run's buffer pool, or of a pool of its own for the call when the run keeps
// none. A failed allocation ends the run with the stage's device error line.
class StageBuffers {
 public:
  explicit StageBuffers(const RunContext& context);
  // `count` elements of T in device buffer `key`; `fresh` as in BufferPool.
  template <class T>
  T* device(unsigned key, std::size_t count, bool* fresh = nullptr) {
    return static_cast<T*>(device_bytes(key, count * sizeof(T), fresh));
  }
  template <class T>
  T* host(unsigned key, std::size_t count, bool* fresh = nullptr) {
    return static_cast<T*>(host_bytes(key, count * sizeof(T), fresh));
  }
  // What device buffer `key` holds (BufferPool::note); kept for the run when the pool is.
  std::string& note(unsigned key) { return pool_->note(key); }

 private:
  void* device_bytes(unsigned key, std::size_t bytes, bool* fresh);
  void* host_bytes(unsigned key, std::size_t bytes, bool* fresh);
  std::optional<device::BufferPool> own_;
  device::BufferPool* pool_;
};

// The read batch and the reference batch kept on the device for one stage call (a device with memory
// of its own: Device::separate_memory), so that each launch sends only its slot records and cuts its
// slots there (kernels::Fill_Slots).
struct ResidentBatches {
  bool kept = false;
  std::size_t bytes = 0;  // device bytes they take
  const char* read_bytes = nullptr;
  const std::uint64_t* read_offsets = nullptr;
  const char* reference_bytes = nullptr;
  const std::uint64_t* reference_offsets = nullptr;
  std::int32_t read_count = 0;
  std::int32_t scaffold_count = 0;
};

// Device bytes that keep_batches needs for these reads and sequences.
std::size_t resident_bytes(const std::vector<std::string>& reads, const std::vector<std::string>& sequences);

// Copies `reads` and `sequences` to the device, each as its bytes one after the other and the
// offsets of its entries; not kept (kept false, nothing copied) when the device shares the host's
// memory, or when they need more than `budget` bytes or more entries than an int32 counts.
// `sequences_identity` (table_identity of their reference batch; empty: unknown) lets a later call on
// the same batch find its sequences on the device and send only the reads.
ResidentBatches keep_batches(device::Device& dev, StageBuffers& buffers, const std::vector<std::string>& reads,
                             const std::vector<std::string>& sequences, std::int64_t budget,
                             const std::string& sequences_identity = {});
// The same with the reads of several lists one after the other (read r of list 1 is read
// size of list 0 + r).
ResidentBatches keep_batches(device::Device& dev, StageBuffers& buffers,
                             std::span<const std::vector<std::string>* const> read_lists,
                             const std::vector<std::string>& sequences, std::int64_t budget,
                             const std::string& sequences_identity);
// The identity of the sequences of `reference` for keep_batches (empty: unknown).
std::string sequences_identity(const Reference& reference);
// keep_batches for a score or mixed call: the reads of the strand in use (when there is one for every
// read of the batch) and the reference batch, within a quarter of the device budget.
ResidentBatches keep_call_batches(device::Device& dev, StageBuffers& buffers, const Reads& reads,
                                  const Reference& reference, const Parameters& parameters);

// One launch's slots cut on the device from kept batches: sends the fill block and the records of the
// `filled` slots (through the page-locked `records_host`, which must stay untouched until the copy
// has run) and queues Fill_Slots over the read slots of `blocks` score blocks, on `stream`.
struct SlotCut {
  std::uint64_t L;          // read slot length
  std::size_t W;            // window slot length
  int window_offset;        // the cursor's: window start = implied read start - this
  std::int32_t first_scaffold;
  char filler = 'N';        // window character outside the scaffold
};
void cut_slots_on_device(device::Device& dev, const ResidentBatches& kept, const SlotCut& cut,
                         const std::vector<BatchSlot>& records, std::size_t filled, unsigned blocks,
                         std::int32_t* records_host, std::int32_t* records_gpu, char* reads_gpu, char* windows_gpu,
                         unsigned stream);

// Slot set `k` of the score or mixed stage (two sets on a device with streams, else one), from the
// run's pool: the host and device read and window slots (no host copies when the slots are cut on
// the device, `cut_on_device`), `scores` results a side, the band matrix, and for the device cut the
// fill block and slot records. A fresh matrix is cleared once, so that its contents never depend on
// what the allocator handed out (the kernels write every cell before they read it); the results are
// set to "not a number" every call, so that a batch without a kernel offers no score.
struct SlotSet {
  char* reads = nullptr;
  char* windows = nullptr;
  float* scores = nullptr;
  char* reads_gpu = nullptr;
  char* windows_gpu = nullptr;
  float* results_gpu = nullptr;
  float* matrix_gpu = nullptr;
  std::int32_t* records = nullptr;  // page-locked: the fill block, then the slot records
  std::int32_t* records_gpu = nullptr;
  unsigned stream = 0;
  bool in_place = false;  // `reads` and `windows` are host views of `reads_gpu` and `windows_gpu`
};
// With `in_place`, a device that lends host views of its memory (Device::host_view) gets no host
// read and window slots: `reads` and `windows` are the device buffers themselves, filled where the
// kernel reads them, and send_slots copies nothing. The caller must then fill a set only once the
// launches that read its slots have finished.
SlotSet slot_set(device::Device& dev, StageBuffers& buffers, unsigned k, unsigned sets, std::uint64_t L,
                 std::size_t W, std::uint64_t B, std::size_t slots, std::size_t scores, bool cut_on_device,
                 bool in_place = false);
// A second batch's read and window slots (buffers of set `k`) beside an in-place set `shared`, whose
// results, matrix and stream it shares: on one queue the pipeline fills one batch while the kernel of
// the other reads its slots, so in place each batch needs slots of its own.
SlotSet in_place_slots(device::Device& dev, StageBuffers& buffers, const SlotSet& shared, unsigned k,
                       std::uint64_t L, std::size_t W, std::size_t slots);

// Sends one launch's slots to set `t` of the device: cut there from `kept` batches when they are
// kept, else the `filled` window slots and the read slots of `tasks` tasks copied, queued on the
// set's stream when `queued` (two sets), otherwise at once (in parts on the host emulation); nothing
// for a set filled in place.
void send_slots(device::Device& dev, device::HostExecutor* pool, const ResidentBatches& kept, const SlotCut& cut,
                const std::vector<BatchSlot>& records, const SlotSet& t, bool queued, std::size_t filled,
                std::size_t tasks, unsigned blocks);

}  // namespace tw::stage
