#include "stages/traceback_stage.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <functional>
#include <memory>

#include "kernels/kernels.hpp"
#include "stages/stage_device.hpp"

namespace tw {
namespace traceback {
namespace {

constexpr std::uint32_t kMaxBlocks = 1125;
constexpr std::uint32_t kMaxBlocksLongReads = 300;
constexpr char kBlank = ' ';
constexpr char kOutside = 'I';  // window filler outside the scaffold

// Read index and hit index of one task.
struct TaskRef {
  std::uint32_t read;
  std::uint32_t hit;
};

using stage::kParamBytes;

}  // namespace

const device::Kernel* kernel_for_mode(Mode mode) {
  switch (mode) {
    case Mode::Bisulfite: return &kernels::SW_CudaBS_Back2;
    case Mode::Local: return &kernels::SW_Cuda_Back2;
    case Mode::Global:
    case Mode::Mixed: return &kernels::Global_Cuda_Back2;
    default: return nullptr;
  }
}

std::uint32_t batch_blocks(const Parameters& parameters, std::uint64_t L) {
  const std::int64_t B = static_cast<std::int64_t>(parameters.corridor);
  const std::int64_t l = static_cast<std::int64_t>(L);
  const std::int64_t W = l + B;
  // Device bytes of one block of 256 tasks: read, band matrix, window, two rows, two positions and
  // one float per task; the parameter block is reserved once.
  const std::int64_t per_block = 256 * (l + 4 * l * B + W + 2 * W + 12);
  std::int64_t d = (parameters.gpu_memory - static_cast<std::int64_t>(kParamBytes)) / per_block;
  d = std::clamp<std::int64_t>(d, 0, std::numeric_limits<std::uint32_t>::max());
  const std::int64_t r = parameters.multiprocessor_count;
  // Room for whole rounds of one block per multiprocessor, less one round as reserve. Where the
  // budget holds fewer than two rounds there is no room for the reserve: one round when it fits,
  // else every block that fits, so that a large device never traces one block at a time.
  std::int64_t e = d;
  if (r > 0) e = d >= 2 * r ? d - d % r - r : std::min(d, r);
  std::uint32_t blocks = static_cast<std::uint32_t>(std::clamp<std::int64_t>(e, 1, kMaxBlocks));
  if (L > 200) {
    blocks >>= 1;
    if (L > 700 && blocks > kMaxBlocksLongReads) blocks = kMaxBlocksLongReads;
  }
  return std::max<std::uint32_t>(blocks, 1);
}

bool taken(const Match& hit, const Parameters& parameters) {
  return parameters.mode == Mode::Global || hit.score > parameters.min_score;
}

void cut_window(char* window, const std::string& sequence, std::int64_t start, std::size_t W) {
  tw::cut_window(window, sequence, start, W, kOutside);
}

RowCounts append_rows(const char* rows, std::size_t W, std::string& read_row, std::string& ref_row) {
  const char* rr = rows;
  const char* wr = rows + W;
  std::size_t k = 0;
  while (k < W && rr[k] == kBlank) ++k;  // the alignment is right-aligned
  const void* hash = std::memchr(rr + k, '#', W - k);
  const std::size_t end = hash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hash) - rr) : W;
  std::uint32_t read_chars = 0, columns = 0;
  if (std::memchr(rr + k, kBlank, end - k) == nullptr) {
    // The usual case: one unbroken run of columns.
    read_row.append(rr + k, end - k);
    ref_row.append(wr + k, end - k);
    for (std::size_t q = k; q < end; ++q) {
      const bool read_char = rr[q] != '-';
      read_chars += read_char;
      columns += read_char && wr[q] != '-';
    }
  } else {
    for (std::size_t q = k; q < end; ++q) {
      if (rr[q] == kBlank) continue;
      read_row.push_back(rr[q]);
      ref_row.push_back(wr[q]);
      const bool read_char = rr[q] != '-';
      read_chars += read_char;
      columns += read_char && wr[q] != '-';
    }
  }
  // Counted as integers: exact, and equal to counting in floats for rows shorter than 2^24.
  return RowCounts{static_cast<float>(read_chars), static_cast<float>(columns)};
}


void trace_hits(const RunContext& context, const std::vector<std::string>& references, Reads& reads,
                const Parameters& parameters, const device::Kernel* kernel) {
  ReferenceBatches batches(references, parameters, 0, context.host);
  trace_hits(context, batches, reads, parameters, kernel);
}

namespace {

// Host work per task (cutting windows, reading rows) is spread over worker threads; every task
// touches only its own slots and its own hit, so the results do not depend on the thread count.
void for_tasks(device::HostExecutor* pool, std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
  constexpr std::size_t kGrain = 2048;
  if (pool && n > kGrain) {
    pool->parallel_for(n, kGrain, fn);
  } else if (n > 0) {
    fn(0, n);
  }
}

// The hit lists are walked in parts of reads on the host threads (each part's tasks in read and
// list order, the parts joined in read order).
constexpr std::size_t kReadsPerPart = 8192;

// One call's traceback: the hits to trace become tasks, filled into batch slots reference batch
// by reference batch; every full batch (and the last one) is run and its results written into
// the hits.
class TracebackRun {
 public:
  TracebackRun(const RunContext& context, Reads& reads, const Parameters& p, const device::Kernel* kernel);

  void run(ReferenceBatches& references);

 private:
  using PartFn = std::function<void(std::size_t part, std::size_t begin, std::size_t end)>;
  // Runs fn(part, begin, end) for every part of the reads, on the host threads when several.
  void for_read_parts(const PartFn& fn) const;

  // Hits still to be traced; the reference is read only as far as they need.
  std::size_t pending_hits() const;
  // The hits on the loaded scaffolds of `ref`, in read order and list order, into chunk_tasks_.
  void collect_tasks(const Reference& ref);
  // A reference batch: its tasks filled into the batch slots, every batch that becomes full run.
  // True while hits are left for later reference batches.
  bool trace_reference_batch(Reference& ref);
  // Fills slots [base, base + end - begin) with chunk tasks [done + begin, done + end).
  void fill_slots(const Reference& ref, std::size_t done, std::size_t base, std::size_t begin, std::size_t end);

  // Runs the first `count` tasks and writes their results into the hits.
  void run_batch(std::size_t count);
  // Copies the batch of `count` tasks in `launch_blocks` blocks to the device, runs the kernel and
  // copies its results back.
  void launch(std::size_t count, std::uint32_t launch_blocks);
  // The results of tasks [begin, end) written into their hits: position, rows, identity, query
  // ends and the reference characters just outside the alignment.
  void store_results(std::size_t begin, std::size_t end);
  // Which of tasks [begin, end) now lie on their read's first hit.
  void mark_repeats(std::size_t begin, std::size_t end);

  const Parameters& p_;
  device::Device& dev_;
  device::HostExecutor* pool_;
  Reads& reads_;
  const device::Kernel* kernel_;
  const std::size_t L_, B_, W_;
  const bool bisulfite_;
  const std::size_t m_;       // tasks of a full batch
  const std::int32_t half_;   // B * 0.5, halves away from zero
  const std::size_t read_count_, read_parts_;

  // Buffers of the run's pool, reused by every batch and every call. The band matrix is not
  // cleared: the kernels write every cell before they read it.
  stage::StageBuffers buffers_;
  char* windows_ = nullptr;
  char* read_slots_ = nullptr;
  char* rows_ = nullptr;
  std::int32_t* positions_ = nullptr;
  float* matches_ = nullptr;
  std::uint8_t* strand_flags_ = nullptr;
  TaskRef* tasks_ = nullptr;
  std::uint8_t* repeats_first_ = nullptr;  // per task: the hit now lies on its read's first hit
  char* scaffold_gpu_ = nullptr;
  char* reads_gpu_ = nullptr;
  char* result_gpu_ = nullptr;
  float* parameters_gpu_ = nullptr;
  float* matrix_gpu_ = nullptr;
  std::int32_t* pos_gpu_ = nullptr;
  float* matches_gpu_ = nullptr;
  std::uint8_t* rev_gpu_ = nullptr;
  float* param_ = nullptr;
  // windows_, read_slots_ and rows_ are views of the device buffers. Every batch waits for its
  // kernel (the copies of its positions) before its rows are read or the next batch is filled.
  bool in_place_ = false;
  // On a device with memory of its own the read batch (both strands) and the reference batch are
  // kept there, and each launch sends only its slot records and cuts its slots there (Fill_Slots);
  // a launch then holds the tasks of one reference batch.
  bool cut_on_device_ = false;
  stage::ResidentBatches kept_;
  std::int32_t cut_first_scaffold_ = 0;
  const Reference* cut_ref_ = nullptr;  // the reference batch of the slots cut on the device
  std::vector<BatchSlot> records_;
  std::int32_t* records_host_ = nullptr;
  std::int32_t* records_gpu_ = nullptr;

  std::vector<std::uint64_t> duplicates_;  // reads whose later hit lies on their first hit, once per such hit
  std::size_t filled_ = 0;                 // slots of the batch filled so far
  std::size_t pending_ = 0;
  std::vector<std::vector<TaskRef>> part_tasks_;
  std::vector<TaskRef> chunk_tasks_;
};

TracebackRun::TracebackRun(const RunContext& context, Reads& reads, const Parameters& p, const device::Kernel* kernel)
    : p_(p), dev_(context.device), pool_(context.host), reads_(reads), kernel_(kernel), L_(reads.max_length),
      B_(p.corridor), W_(L_ + B_), bisulfite_(p.mode == Mode::Bisulfite),
      m_(static_cast<std::size_t>(std::min(batch_blocks(p, L_), dev_.max_launch_blocks())) * device::kThreadsPerBlock),
      half_(static_cast<std::int32_t>((B_ + 1) / 2)), read_count_(reads.hits.size()),
      read_parts_((read_count_ + kReadsPerPart - 1) / kReadsPerPart), buffers_(context), part_tasks_(read_parts_) {
  const std::size_t m = m_, L = L_, B = B_, W = W_;
  scaffold_gpu_ = buffers_.device<char>(stage::kBackWindows, m * W);
  reads_gpu_ = buffers_.device<char>(stage::kBackReads, m * L);
  result_gpu_ = buffers_.device<char>(stage::kBackRows, 2 * m * W);
  // Where the device lends views of its memory (the host emulation), the slots are filled and the
  // rows read where the kernel reads and writes them; otherwise through host buffers and copies.
  windows_ = static_cast<char*>(dev_.host_view(scaffold_gpu_, m * W));
  read_slots_ = static_cast<char*>(dev_.host_view(reads_gpu_, m * L));
  rows_ = static_cast<char*>(dev_.host_view(result_gpu_, 2 * m * W));
  in_place_ = windows_ != nullptr && read_slots_ != nullptr && rows_ != nullptr;
  if (!in_place_) {
    windows_ = buffers_.host<char>(stage::kBackHostWindows, m * W);
    read_slots_ = buffers_.host<char>(stage::kBackHostReads, m * L);
    rows_ = buffers_.host<char>(stage::kBackHostRows, 2 * m * W);
  }
  positions_ = buffers_.host<std::int32_t>(stage::kBackHostPositions, 2 * m);
  matches_ = buffers_.host<float>(stage::kBackHostMatches, m);
  strand_flags_ = buffers_.host<std::uint8_t>(stage::kBackHostStrands, bisulfite_ ? m : 0);
  tasks_ = buffers_.host<TaskRef>(stage::kBackHostTasks, m);
  repeats_first_ = buffers_.host<std::uint8_t>(stage::kBackHostRepeats, m);

  parameters_gpu_ = buffers_.device<float>(stage::kBackParameters, kernels::kParamCount);
  matrix_gpu_ = buffers_.device<float>(stage::kBackMatrix, L * B * m);
  device::checkCUDAError(dev_, "malloc 1");
  pos_gpu_ = buffers_.device<std::int32_t>(stage::kBackPositions, 2 * m);
  matches_gpu_ = buffers_.device<float>(stage::kBackMatches, m);
  rev_gpu_ = buffers_.device<std::uint8_t>(stage::kBackStrands, bisulfite_ ? m : 0);
  device::checkCUDAError(dev_, "malloc 1");
  const auto block =
      kernels::make_param_block(static_cast<unsigned>(L), static_cast<unsigned>(B), stage::first_scheme(p));
  param_ = buffers_.device<float>(stage::kBackParam, kernels::kParamCount);
  TW_STAGE(dev_, dev_.copy_to_device(param_, block.data(), kParamBytes));
  device::checkCUDAError(dev_, "memcpy");
  cut_on_device_ = dev_.separate_memory() && reads_.reverse_sequences.size() == reads_.sequences.size();
  if (cut_on_device_) {
    const std::size_t words = kernels::kFillParamCount + kernels::kRecordWords * m;
    records_host_ = buffers_.host<std::int32_t>(stage::kBackHostRecords, words);
    records_gpu_ = buffers_.device<std::int32_t>(stage::kBackRecords, words);
    records_.resize(m + 1);
  }
}

void TracebackRun::for_read_parts(const PartFn& fn) const {
  const auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t part = first; part < last; ++part)
      fn(part, part * kReadsPerPart, std::min(read_count_, (part + 1) * kReadsPerPart));
  };
  if (pool_ && read_parts_ > 1) pool_->parallel_for(read_parts_, 1, run);
  else run(0, read_parts_);
}

std::size_t TracebackRun::pending_hits() const {
  std::vector<std::size_t> part_pending(read_parts_, 0);
  for_read_parts([&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (const Match& h : reads_.hits[i].matches) part_pending[part] += (h.scaffold >= 0 && taken(h, p_)) ? 1 : 0;
  });
  std::size_t pending = 0;
  for (const std::size_t n : part_pending) pending += n;
  return pending;
}

void TracebackRun::collect_tasks(const Reference& ref) {
  const std::int64_t first = ref.first_scaffold;
  const std::int64_t name_count = static_cast<std::int64_t>(ref.names.size());
  const std::int64_t loaded = static_cast<std::int64_t>(ref.sequences.size());
  for_read_parts([&](std::size_t part, std::size_t begin, std::size_t end) {
    std::vector<TaskRef>& out = part_tasks_[part];
    out.clear();
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<Match>& list = reads_.hits[i].matches;
      for (std::size_t j = 0; j < list.size(); ++j) {
        const Match& h = list[j];
        if (h.scaffold < first || h.scaffold >= name_count || h.scaffold - first >= loaded) continue;
        if (taken(h, p_)) out.push_back(TaskRef{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      }
    }
  });
  chunk_tasks_.clear();
  for (const std::vector<TaskRef>& t : part_tasks_) chunk_tasks_.insert(chunk_tasks_.end(), t.begin(), t.end());
}

void TracebackRun::fill_slots(const Reference& ref, std::size_t done, std::size_t base, std::size_t begin,
                              std::size_t end) {
  const std::int64_t first = ref.first_scaffold;
  for (std::size_t q = begin; q < end; ++q) {
    const std::size_t t = base + q;
    const TaskRef task = chunk_tasks_[done + q];
    Match& h = reads_.hits[task.read].matches[task.hit];
    h.pos = static_cast<std::int32_t>(static_cast<std::int64_t>(h.pos) - half_);
    tasks_[t] = task;
    if (bisulfite_) strand_flags_[t] = h.ag_pass ? 1 : 0;
    const std::int64_t start = h.scaffold == first ? static_cast<std::int64_t>(h.pos) - ref.first_offset
                                                    : static_cast<std::int64_t>(h.pos);
    if (kept_.kept) {  // the slot is cut on the device from the kept batches
      const std::int64_t read = h.forward ? task.read : static_cast<std::int64_t>(read_count_) + task.read;
      records_[t] = BatchSlot{static_cast<std::int32_t>(read), static_cast<std::int32_t>(start), h.scaffold};
      continue;
    }
    const std::string& read = h.forward ? reads_.sequences[task.read] : reads_.reverse_sequences[task.read];
    char* slot = read_slots_ + t * L_;
    const std::size_t len = std::min(read.size(), L_);
    std::memcpy(slot, read.data(), len);
    std::memset(slot + len, '#', L_ - len);  // as the padding would have filled it
    cut_window(windows_ + t * W_, ref.sequences[static_cast<std::size_t>(h.scaffold - first)], start, W_);
  }
}

bool TracebackRun::trace_reference_batch(Reference& ref) {
  collect_tasks(ref);
  pending_ -= std::min(pending_, chunk_tasks_.size());
  if (cut_on_device_) {
    // The batches of the reads and of this reference batch on the device, within a quarter of the
    // budget (the reference batch found there when an earlier call sent it); else the host cuts.
    kept_ = {};
    if (!chunk_tasks_.empty()) {
      const std::vector<std::string>* lists[] = {&reads_.sequences, &reads_.reverse_sequences};
      kept_ = stage::keep_batches(dev_, buffers_, lists, ref.sequences, p_.gpu_memory / 4,
                                  stage::sequences_identity(ref));
    }
    cut_first_scaffold_ = ref.first_scaffold;
    cut_ref_ = &ref;
  }
  // Fill them into the batch slots, running every batch that becomes full.
  for (std::size_t done = 0; done < chunk_tasks_.size();) {
    const std::size_t n = std::min(chunk_tasks_.size() - done, m_ - filled_);
    const std::size_t base = filled_;
    for_tasks(pool_, n, [this, &ref, done, base](std::size_t begin, std::size_t end) {
      fill_slots(ref, done, base, begin, end);
    });
    done += n;
    filled_ += n;
    if (filled_ == m_) {
      run_batch(filled_);
      filled_ = 0;
    }
  }
  // Slots cut on the device name this reference batch: they are run before the next one is kept.
  if (kept_.kept && filled_ > 0) {
    run_batch(filled_);
    filled_ = 0;
  }
  return pending_ > 0;
}

void TracebackRun::launch(std::size_t count, std::uint32_t launch_blocks) {
  const std::size_t L = L_, W = W_;
  const std::size_t slots = static_cast<std::size_t>(launch_blocks) * device::kThreadsPerBlock;
  device::Device& dev = dev_;
  if (bisulfite_) std::memset(strand_flags_ + count, 0, slots - count);
  if (kept_.kept) {
    // Fill_Slots cuts the filled slots and blanks the other read slots; the windows of the empty
    // tasks are blanked as the host cut leaves them.
    const stage::SlotCut cut{L, W, 0, cut_first_scaffold_, 'I'};
    stage::cut_slots_on_device(dev, kept_, cut, records_, count, launch_blocks, records_host_, records_gpu_,
                               reads_gpu_, scaffold_gpu_, 0);
    if (slots > count) TW_STAGE(dev, dev.fill(scaffold_gpu_ + count * W, kBlank, (slots - count) * W));
  } else {
    std::memset(windows_ + count * W, kBlank, (slots - count) * W);
    std::memset(read_slots_ + count * L, kBlank, (slots - count) * L);
  }
  if (!in_place_ && !kept_.kept) {
    TW_STAGE(dev, stage::copy_to_device(dev, pool_, scaffold_gpu_, windows_, slots * W));
    TW_STAGE(dev, stage::copy_to_device(dev, pool_, reads_gpu_, read_slots_, slots * L));
  }
  TW_STAGE(dev, stage::fill(dev, pool_, result_gpu_, kBlank, slots * 2 * W));
  TW_STAGE(dev, dev.fill(pos_gpu_, 0, slots * 2 * sizeof(std::int32_t)));
  TW_STAGE(dev, dev.copy_to_device(rev_gpu_, strand_flags_, bisulfite_ ? slots : 0));
  if (kernel_ != nullptr) {
    const device::LaunchConfig config{launch_blocks, kernels::kTracebackSharedBytes};
    const device::Status status =
        bisulfite_
            ? kernels::launch(dev, *kernel_, config,
                              kernels::BsBackArgs{.scaffold = scaffold_gpu_, .reads = reads_gpu_,
                                                  .matrix = matrix_gpu_, .result = result_gpu_,
                                                  .parameters = parameters_gpu_, .pos = pos_gpu_,
                                                  .matches = matches_gpu_, .rev = rev_gpu_, .param = param_})
            : kernels::launch(dev, *kernel_, config,
                              kernels::BackArgs{.scaffold = scaffold_gpu_, .reads = reads_gpu_,
                                                .matrix = matrix_gpu_, .result = result_gpu_,
                                                .parameters = parameters_gpu_, .pos = pos_gpu_,
                                                .matches = matches_gpu_, .param = param_});
    stage::check_launch(dev, status, __LINE__);
  }
  // This copy waits for the kernel, also for the rows read in place.
  TW_STAGE(dev, dev.copy_to_host(positions_, pos_gpu_, count * 2 * sizeof(std::int32_t)));
  if (!in_place_) TW_STAGE(dev, stage::copy_to_host(dev, pool_, rows_, result_gpu_, count * 2 * W));
  TW_STAGE(dev, dev.copy_to_host(matches_, matches_gpu_, count * sizeof(float)));
}

void TracebackRun::store_results(std::size_t begin, std::size_t end) {
  const std::size_t W = W_;
  for (std::size_t k = begin; k < end; ++k) {
    const TaskRef ref = tasks_[k];
    Matches& list = reads_.hits[ref.read];
    Match& h = list.matches[ref.hit];
    h.pos = static_cast<std::int32_t>(static_cast<std::int64_t>(h.pos) + positions_[2 * k]);
    const RowCounts c = append_rows(rows_ + 2 * k * W, W, h.read_row, h.ref_row);
    // No aligned column (no positive cell, or no kernel): identity 0 instead of 0/0.
    h.identity = c.columns > 0.0f ? matches_[k] / c.columns : 0.0f;
    h.q_start = positions_[2 * k + 1];
    h.q_end = static_cast<std::int32_t>(static_cast<float>(list.length) -
                                        (static_cast<float>(h.q_start) + c.read_chars));
    // The reference characters just outside the alignment, for calls whose context runs past it.
    const std::int64_t from = positions_[2 * k];
    std::int64_t to = from;
    for (const char r : h.ref_row) to += r != '-';
    const auto at = [&](std::int64_t j) -> char {
      if (j < 0 || j >= static_cast<std::int64_t>(W)) return '\0';
      if (!kept_.kept) return windows_[k * W + static_cast<std::size_t>(j)];
      // A slot cut on the device: its window character from the reference batch itself.
      const BatchSlot& slot = records_[k];
      const std::string& sequence = cut_ref_->sequences[static_cast<std::size_t>(slot.scaffold - cut_ref_->first_scaffold)];
      const std::int64_t q = slot.pos + j;
      return q >= 0 && q < static_cast<std::int64_t>(sequence.size()) ? sequence[static_cast<std::size_t>(q)] : 'I';
    };
    h.flanks = {at(from - 2), at(from - 1), at(to), at(to + 1)};
  }
}

void TracebackRun::mark_repeats(std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) {
    const TaskRef ref = tasks_[k];
    const std::vector<Match>& list = reads_.hits[ref.read].matches;
    const Match& h = list[ref.hit];
    const Match& first = list.front();
    repeats_first_[k] = ref.hit != 0 && h.pos == first.pos && h.forward == first.forward &&
                        h.ag_pass == first.ag_pass && h.scaffold == first.scaffold;
  }
}

void TracebackRun::run_batch(std::size_t count) {
  // Only whole blocks that hold tasks are launched; their unused slots are empty tasks.
  const std::uint32_t launch_blocks =
      static_cast<std::uint32_t>((count + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock);
  launch(count, launch_blocks);
  for_tasks(pool_, count, [this](std::size_t begin, std::size_t end) { store_results(begin, end); });
  // Once every position of the batch is final: which later hits now lie on their read's first
  // hit. A first hit traced in this call was traced in this batch or an earlier one, since it
  // comes first in its read's list; one on another scaffold can never be equal.
  for_tasks(pool_, count, [this](std::size_t begin, std::size_t end) { mark_repeats(begin, end); });
  for (std::size_t k = 0; k < count; ++k)
    if (repeats_first_[k]) duplicates_.push_back(tasks_[k].read);
}

void TracebackRun::run(ReferenceBatches& references) {
  pending_ = pending_hits();
  if (pending_ > 0)
    references.for_each_reference_batch(static_cast<std::int64_t>(L_ + B_), false, [](const std::string&) {},
                                        [this](Reference& ref) { return trace_reference_batch(ref); });
  if (filled_ > 0) run_batch(filled_);

  // A read whose later hit now lies on its first hit loses its first hit, once per such hit.
  for (const std::uint64_t i : duplicates_) {
    std::vector<Match>& list = reads_.hits[i].matches;
    if (!list.empty()) list.erase(list.begin());
  }

  TW_STAGE(dev_, dev_.synchronize());
}

}  // namespace

void trace_hits(const RunContext& context, ReferenceBatches& references, Reads& reads,
                const Parameters& parameters, const device::Kernel* kernel) {
  TracebackRun(context, reads, parameters, kernel).run(references);
}

}  // namespace traceback

void CalcOutput3(const RunContext& context, const std::vector<std::string>& references, Reads& reads,
                 const Parameters& parameters) {
  traceback::trace_hits(context, references, reads, parameters, traceback::kernel_for_mode(parameters.mode));
}

void CalcOutput3(const RunContext& context, ReferenceBatches& references, Reads& reads,
                 const Parameters& parameters) {
  traceback::trace_hits(context, references, reads, parameters, traceback::kernel_for_mode(parameters.mode));
}

}  // namespace tw
