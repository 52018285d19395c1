/*
 * Moves stage data between host and device and lays out the buffers that launches read and write.
 * keep_call_batches tries to leave whole read and reference batches on the device; slot_set
 * prepares the slots, and send_slots then chooses between cutting them there from the kept
 * batches, queued copies and waited copies. Buffers come from a pool by key, so a key used twice
 * within a call can mean the same memory, and its first use must be over before the second.
 * Failures go to TW_STAGE or check_launch, which end the run, so callers get no error to handle.
 */
#include "stages/stage_device.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace tw::stage {
namespace {

float first_or_zero(const std::vector<float>& values) { return values.empty() ? 0.0f : values.front(); }

// Parts of a split copy or fill: large enough that a part's set-up is small against its bytes.
constexpr std::size_t kSplitPart = std::size_t{1} << 20;
// 4 MiB. The test in split is `<=`, so exactly 4 MiB is still one operation; one byte more gives
// five parts, the last of a single byte.
constexpr std::size_t kSplitAbove = 4 * kSplitPart;

// Runs op(offset, length) over `bytes` in parts on the host threads when the device's memory is the
// host's; otherwise op(0, bytes) on this thread.
template <typename Op>
device::Status split(device::Device& dev, device::HostExecutor* pool, std::size_t bytes, Op&& op) {
  // With fewer than two threads there is nothing to share out, and a device with its own memory
  // gets its one operation whatever the size.
  if (pool == nullptr || pool->thread_count() < 2 || bytes <= kSplitAbove ||
      !dev.is_host())
    return op(std::size_t{0}, bytes);
  // The parts run on other threads, which do not wait for this thread's launches.
  if (const device::Status s = dev.synchronize(); s != device::kSuccess) return s;
  // Holds the first failure to be recorded in time, which need not be the one at the lowest
  // offset.
  std::atomic<device::Status> first{device::kSuccess};
  const std::size_t parts = (bytes + kSplitPart - 1) / kSplitPart;
  // The body captures locals by reference, so it relies on parallel_for returning only when all
  // the parts are done; `first` is read right after it.
  pool->parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t at = k * kSplitPart;
      // The last part takes what is left: for 4.5 MiB there are 5 parts, and part 4 starts at 4
      // MiB with 0.5 MiB.
      const device::Status s = op(at, std::min(kSplitPart, bytes - at));
      // Set anew for each part, because a failed compare_exchange_strong writes the current value
      // of `first` into `none`; reused, it could let a later failure replace the first.
      device::Status none = device::kSuccess;
      // A failure does not stop the other parts; they still run, and the caller sees one status
      // for the whole range.
      if (s != device::kSuccess) first.compare_exchange_strong(none, s);
    }
  });
  return first.load();
}


}  // namespace

kernels::ScoreSet first_scheme(const Parameters& p) {
  // The values go in by position, so this order has to follow the fields of ScoreSet.
  return kernels::ScoreSet{first_or_zero(p.match_scores),    first_or_zero(p.mismatch_scores),
                           first_or_zero(p.gap_read_scores), first_or_zero(p.gap_ref_scores),
                           first_or_zero(p.bs_match_scores), first_or_zero(p.bs_convert_scores)};
}

device::Status copy_to_device(device::Device& dev, device::HostExecutor* pool, void* dst, const void* src,
                              std::size_t bytes) {
  return split(dev, pool, bytes, [&](std::size_t at, std::size_t n) {
    return dev.copy_to_device(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at, n);
  });
}

device::Status copy_to_host(device::Device& dev, device::HostExecutor* pool, void* dst, const void* src,
                            std::size_t bytes) {
  return split(dev, pool, bytes, [&](std::size_t at, std::size_t n) {
    return dev.copy_to_host(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at, n);
  });
}

device::Status fill(device::Device& dev, device::HostExecutor* pool, void* ptr, int value, std::size_t bytes) {
  // `value` is written to each byte, so the result does not depend on where the parts meet.
  return split(dev, pool, bytes,
               [&](std::size_t at, std::size_t n) { return dev.fill(static_cast<char*>(ptr) + at, value, n); });
}

void check_launch(device::Device& dev, device::Status status, int line) {
  // An accepted launch runs on; a failure while it runs shows at the next checked operation.
  if (status != device::kSuccess) device::checked(dev, status, device::kStageModule, line);
}

// Overwrites `ptr` without releasing what it held, so a buffer in use has to be released before it
// is allocated again. There is no destructor to do it.
void DeviceBuffer::allocate(device::Device& dev, std::size_t bytes) { TW_STAGE(dev, dev.allocate(&ptr, bytes)); }

void DeviceBuffer::release(device::Device& dev) {
  TW_STAGE(dev, dev.release(ptr));
  ptr = nullptr;
}

// Without a pool in the context, own_ holds one that lives as long as this object; its buffers and
// notes then last for this call and not for the run.
StageBuffers::StageBuffers(const RunContext& context) : pool_(context.buffers) {
  if (pool_ == nullptr) pool_ = &own_.emplace(context.device);
}

void* StageBuffers::device_bytes(unsigned key, std::size_t bytes, bool* fresh) {
  void* p = nullptr;
  TW_STAGE(pool_->device(), pool_->device_buffer(key, bytes, &p, fresh));
  return p;
}

void* StageBuffers::host_bytes(unsigned key, std::size_t bytes, bool* fresh) {
  void* p = nullptr;
  TW_STAGE(pool_->device(), pool_->host_buffer(key, bytes, &p, fresh));
  return p;
}

namespace {

// Counts characters alone: the entries are joined without separators or terminators, and the
// offsets mark where each one ends.
std::size_t joined_bytes(const std::vector<std::string>& list) {
  std::size_t n = 0;
  for (const std::string& s : list) n += s.size();
  return n;
}

// Copies the lists, one after the other, to device buffers `bytes_key` and `offsets_key` through the
// page-locked host buffers; nothing when `identity` names what the buffers hold already (lists sent
// by an earlier call).
void send_joined(device::Device& dev, StageBuffers& buffers, std::span<const std::vector<std::string>* const> lists,
                 unsigned bytes_key, unsigned offsets_key, const char*& bytes_out, const std::uint64_t*& offsets_out,
                 const std::string& identity = {}) {
  std::size_t total = 0, entries = 0;
  for (const std::vector<std::string>* list : lists) {
    total += joined_bytes(*list);
    entries += list->size();
  }
  // At least one byte is requested, so a batch with no characters still asks for a buffer of
  // nonzero size.
  const std::size_t n = std::max<std::size_t>(total, 1);
  if (!identity.empty()) {
    char* bytes = buffers.device<char>(bytes_key, n);
    std::uint64_t* dev_offsets = buffers.device<std::uint64_t>(offsets_key, entries + 1);
    // Both notes must match, since bytes and offsets are usable only as a pair from the same
    // lists.
    if (buffers.note(bytes_key) == identity && buffers.note(offsets_key) == identity) {
      bytes_out = bytes;
      offsets_out = dev_offsets;
      return;
    }
  }
  // The notes are cleared before the contents change and written again after both copies, so that
  // no note names a batch that is only partly there.
  buffers.note(bytes_key).clear();
  buffers.note(offsets_key).clear();
  // These staging buffers serve the reads and the reference in turn. The copies below are waited
  // for, which is what lets the next call overwrite them.
  char* host = buffers.host<char>(kResidentHostBytes, n);
  std::uint64_t* offsets = buffers.host<std::uint64_t>(kResidentHostOffsets, entries + 1);
  std::uint64_t at = 0;
  std::size_t k = 0;
  for (const std::vector<std::string>* list : lists)
    for (const std::string& s : *list) {
      // For "ACG", "" and "TT" the offsets become 0, 3, 3 and, after the loop, 5: an empty entry
      // shares its start with the next one.
      offsets[k++] = at;
      if (!s.empty()) std::memcpy(host + at, s.data(), s.size());
      at += s.size();
    }
  // The closing offset gives the last entry its length too: entry i runs from offsets[i] to
  // offsets[i + 1].
  offsets[entries] = at;
  char* bytes = buffers.device<char>(bytes_key, n);
  std::uint64_t* dev_offsets = buffers.device<std::uint64_t>(offsets_key, entries + 1);
  TW_STAGE(dev, dev.copy_to_device(bytes, host, at));
  TW_STAGE(dev, dev.copy_to_device(dev_offsets, offsets, sizeof(std::uint64_t) * (entries + 1)));
  bytes_out = bytes;
  offsets_out = dev_offsets;
  // With an empty identity the notes stay empty, so these lists are sent again next time.
  buffers.note(bytes_key) = identity;
  buffers.note(offsets_key) = identity;
}

}  // namespace

std::size_t resident_bytes(const std::vector<std::string>& reads, const std::vector<std::string>& sequences) {
  // The 2 stands for the closing offset of each list. Reads {"ACGT"} with sequences {"AC", "G"}
  // take 7 + 8 * (1 + 2 + 2) = 47 bytes.
  return joined_bytes(reads) + joined_bytes(sequences) + sizeof(std::uint64_t) * (reads.size() + sequences.size() + 2);
}

ResidentBatches keep_batches(device::Device& dev, StageBuffers& buffers, const std::vector<std::string>& reads,
                             const std::vector<std::string>& sequences, std::int64_t budget,
                             const std::string& sequences_identity) {
  const std::vector<std::string>* lists[] = {&reads};
  return keep_batches(dev, buffers, lists, sequences, budget, sequences_identity);
}

ResidentBatches keep_batches(device::Device& dev, StageBuffers& buffers,
                             std::span<const std::vector<std::string>* const> read_lists,
                             const std::vector<std::string>& sequences, std::int64_t budget,
                             const std::string& sequences_identity) {
  ResidentBatches r;
  constexpr std::size_t kMaxEntries = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Starts with the sequences and both closing offsets, one for the joined reads and one for the
  // reference.
  std::size_t read_count = 0, bytes = resident_bytes({}, sequences);
  for (const std::vector<std::string>* list : read_lists) {
    read_count += list->size();
    // Takes off the two closing offsets counted at the start, because all read lists share one
    // offsets buffer. Lists of 2 and 3 reads with 1 sequence need 2 + 3 + 1 + 2 = 8 offsets.
    bytes += resident_bytes(*list, {}) - 2 * sizeof(std::uint64_t);
  }
  // The entry limits keep the int32 counts below from overflowing. A budget of zero or less must
  // be turned away here, since the next test casts it to unsigned and a negative one would look
  // huge.
  if (!dev.separate_memory() || budget <= 0 || read_count >= kMaxEntries || sequences.size() >= kMaxEntries)
    return r;
  if (bytes > static_cast<std::uint64_t>(budget)) return r;
  // The reads carry no identity and are therefore sent on every call; the reference below may be
  // found on the device.
  send_joined(dev, buffers, read_lists, kResidentReads, kResidentReadOffsets, r.read_bytes, r.read_offsets);
  const std::vector<std::string>* reference[] = {&sequences};
  send_joined(dev, buffers, reference, kResidentReference, kResidentReferenceOffsets, r.reference_bytes,
              r.reference_offsets, sequences_identity);
  // Set once all four pointers are filled in; the early returns leave `kept` false and the
  // pointers null.
  r.kept = true;
  r.bytes = bytes;
  r.read_count = static_cast<std::int32_t>(read_count);
  r.scaffold_count = static_cast<std::int32_t>(sequences.size());
  return r;
}

std::string sequences_identity(const Reference& reference) {
  const std::string identity = table_identity(reference, reference.keys.view());
  // An unknown identity must stay empty: with the suffix added it would look known, and
  // send_joined could match it against a note.
  if (identity.empty()) return identity;
  std::uint64_t bytes = 0;
  for (const std::string& s : reference.sequences) bytes += s.size();
  return identity + " sequences " + std::to_string(bytes);
}

void cut_slots_on_device(device::Device& dev, const ResidentBatches& kept, const SlotCut& cut,
                         const std::vector<BatchSlot>& records, std::size_t filled, unsigned blocks,
                         std::int32_t* records_host, std::int32_t* records_gpu, char* reads_gpu, char* windows_gpu,
                         unsigned stream) {
  // The records are copied as raw int32 words, so BatchSlot must have no padding or extra field.
  static_assert(sizeof(BatchSlot) == kernels::kRecordWords * sizeof(std::int32_t));
  records_host[kernels::kFillReadLength] = static_cast<std::int32_t>(cut.L);
  records_host[kernels::kFillWindowLength] = static_cast<std::int32_t>(cut.W);
  records_host[kernels::kFillWindowOffset] = cut.window_offset;
  records_host[kernels::kFillFirstScaffold] = cut.first_scaffold;
  records_host[kernels::kFillFilled] = static_cast<std::int32_t>(filled);
  records_host[kernels::kFillReadCount] = kept.read_count;
  records_host[kernels::kFillScaffoldCount] = kept.scaffold_count;
  records_host[kernels::kFillFiller] = cut.filler;
  // The records follow the fill block directly, in one buffer, so a single copy carries both; the
  // launch gets the two addresses kFillParamCount words apart.
  std::memcpy(records_host + kernels::kFillParamCount, records.data(), sizeof(BatchSlot) * filled);
  const std::size_t bytes = sizeof(std::int32_t) * kernels::kFillParamCount + sizeof(BatchSlot) * filled;
  // The copy and the launch use the same stream, which makes the kernel start after its records
  // have arrived.
  check_launch(dev, dev.copy_to_device_async(records_gpu, records_host, bytes, stream), __LINE__);
  // The factor turns score blocks of kThreadsPerBlock slots into fill blocks of
  // kFillSlotsPerBlock. The division comes first, so the one must be a multiple of the other. The
  // const_casts merely fit the argument types: later launches cut from the same batches, so the
  // kernel must leave them unchanged.
  const device::Status s = kernels::launch(
      dev, kernels::Fill_Slots,
      device::LaunchConfig{blocks * (device::kThreadsPerBlock / kernels::kFillSlotsPerBlock), 0, stream},
      kernels::SlotFillArgs{.read_bytes = const_cast<char*>(kept.read_bytes),
                            .read_offsets = const_cast<std::uint64_t*>(kept.read_offsets),
                            .reference_bytes = const_cast<char*>(kept.reference_bytes),
                            .reference_offsets = const_cast<std::uint64_t*>(kept.reference_offsets),
                            .records = records_gpu + kernels::kFillParamCount,
                            .reads = reads_gpu,
                            .windows = windows_gpu,
                            .param = records_gpu});
  check_launch(dev, s, __LINE__);
}

void send_slots(device::Device& dev, device::HostExecutor* pool, const ResidentBatches& kept, const SlotCut& cut,
                const std::vector<BatchSlot>& records, const SlotSet& t, bool queued, std::size_t filled,
                std::size_t tasks, unsigned blocks) {
  if (t.in_place) return;  // the pre-filter wrote them where the kernel reads them
  if (kept.kept) {
    cut_slots_on_device(dev, kept, cut, records, filled, blocks, t.records, t.records_gpu, t.reads_gpu, t.windows_gpu,
                        t.stream);
  } else if (queued) {
    // Queued copies read the host slots later, so these must stay as they are until the stream has
    // passed them. Windows go by `filled` and reads by `tasks`, as the two counts can differ.
    check_launch(dev, dev.copy_to_device_async(t.windows_gpu, t.windows, cut.W * filled, t.stream), __LINE__);
    check_launch(dev, dev.copy_to_device_async(t.reads_gpu, t.reads, static_cast<std::size_t>(cut.L) * tasks, t.stream),
                 __LINE__);
  } else {
    // These copies are waited for, so the host slots may be refilled on return.
    TW_STAGE(dev, copy_to_device(dev, pool, t.windows_gpu, t.windows, cut.W * filled));
    TW_STAGE(dev, copy_to_device(dev, pool, t.reads_gpu, t.reads, static_cast<std::size_t>(cut.L) * tasks));
  }
}

ResidentBatches keep_call_batches(device::Device& dev, StageBuffers& buffers, const Reads& reads,
                                  const Reference& reference, const Parameters& parameters) {
  const std::vector<std::string>& in_use = reads.forward ? reads.sequences : reads.reverse_sequences;
  // Without one entry per read, a read's index would not find its sequence in the kept batch. The
  // empty result has `kept` false, which makes send_slots copy host slots instead.
  if (in_use.size() != reads.sequences.size()) return {};
  // The reference batch stays on the device from one call to the next on the same batch.
  return keep_batches(dev, buffers, in_use, reference.sequences, parameters.gpu_memory / 4,
                      sequences_identity(reference));
}

SlotSet slot_set(device::Device& dev, StageBuffers& buffers, unsigned k, unsigned sets, std::uint64_t L,
                 std::size_t W, std::uint64_t B, std::size_t slots, std::size_t scores, bool cut_on_device,
                 bool in_place) {
  SlotSet t;
  t.windows_gpu = buffers.device<char>(in_set(kSlotWindows, k), W * slots);
  t.reads_gpu = buffers.device<char>(in_set(kSlotReads, k), static_cast<std::size_t>(L) * slots);
  if (!cut_on_device && in_place) {
    t.reads = static_cast<char*>(dev.host_view(t.reads_gpu, static_cast<std::size_t>(L) * slots));
    t.windows = static_cast<char*>(dev.host_view(t.windows_gpu, W * slots));
    // Both views are needed; if one is null, the block below replaces both pointers with host
    // buffers.
    t.in_place = t.reads != nullptr && t.windows != nullptr;
  }
  if (!cut_on_device && !t.in_place) {
    t.reads = buffers.host<char>(in_set(kSlotHostReads, k), static_cast<std::size_t>(L) * slots);
    t.windows = buffers.host<char>(in_set(kSlotHostWindows, k), W * slots);
  }
  t.scores = buffers.host<float>(in_set(kSlotHostScores, k), scores);
  t.results_gpu = buffers.device<float>(in_set(kSlotResults, k), scores);
  bool fresh_matrix = false;
  // Two rows of B floats for each slot: B = 10 and 256 slots give 5120 floats, which the clearing
  // below counts as 8 * 10 * 256 = 20480 bytes.
  t.matrix_gpu = buffers.device<float>(in_set(kSlotMatrix, k), 2 * static_cast<std::size_t>(B) * slots, &fresh_matrix);
  if (cut_on_device) {
    const std::size_t words = kernels::kFillParamCount + kernels::kRecordWords * slots;
    t.records = buffers.host<std::int32_t>(in_set(kSlotHostRecords, k), words);
    t.records_gpu = buffers.device<std::int32_t>(in_set(kSlotRecords, k), words);
  }
  // Several sets get streams 1, 2 and so on, so their work can overlap; a lone set uses stream 0.
  t.stream = sets > 1 ? k + 1 : 0;
  device::checkCUDAError(dev, "after mallocs");
  if (fresh_matrix) TW_STAGE(dev, dev.fill(t.matrix_gpu, 0, 8 * static_cast<std::size_t>(B) * slots));
  // Byte 255 throughout sets all the bits of each float, which is a NaN; ordinary comparisons with
  // it are false, so an unwritten result cannot pass a score threshold.
  TW_STAGE(dev, dev.fill(t.results_gpu, 255, sizeof(float) * scores));
  return t;
}

SlotSet in_place_slots(device::Device& dev, StageBuffers& buffers, const SlotSet& shared, unsigned k,
                       std::uint64_t L, std::size_t W, std::size_t slots) {
  // Copies the whole set, including in_place and the stream, then replaces the four slot pointers.
  // `k` must differ from the set number of `shared`, or both batches would get the same buffers.
  SlotSet t = shared;
  t.windows_gpu = buffers.device<char>(in_set(kSlotWindows, k), W * slots);
  t.reads_gpu = buffers.device<char>(in_set(kSlotReads, k), static_cast<std::size_t>(L) * slots);
  t.reads = static_cast<char*>(dev.host_view(t.reads_gpu, static_cast<std::size_t>(L) * slots));
  t.windows = static_cast<char*>(dev.host_view(t.windows_gpu, W * slots));
  // The device lent views of the first set's buffers, so it lends them of these.
  if (t.reads == nullptr || t.windows == nullptr)
    device::checked(dev, device::kErrorInvalidValue, device::kStageModule, __LINE__);
  return t;
}

}  // namespace tw::stage
