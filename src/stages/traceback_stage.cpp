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

void trace_hits(const RunContext& context, ReferenceBatches& references, Reads& reads,
                const Parameters& parameters, const device::Kernel* kernel) {
  const Parameters& p = parameters;
  device::Device& dev = context.device;
  const std::size_t L = reads.max_length;
  const std::size_t B = p.corridor;
  const std::size_t W = L + B;
  const bool bisulfite = p.mode == Mode::Bisulfite;
  const std::uint32_t blocks = batch_blocks(p, L);
  const std::size_t m = static_cast<std::size_t>(blocks) * device::kThreadsPerBlock;

  // Buffers of the run's pool, reused by every batch and every call. The band matrix is not
  // cleared: the kernels write every cell before they read it.
  stage::StageBuffers buffers(context);
  char* const windows = buffers.host<char>(stage::kBackHostWindows, m * W);
  char* const read_slots = buffers.host<char>(stage::kBackHostReads, m * L);
  char* const rows = buffers.host<char>(stage::kBackHostRows, 2 * m * W);
  std::int32_t* const positions = buffers.host<std::int32_t>(stage::kBackHostPositions, 2 * m);
  float* const matches = buffers.host<float>(stage::kBackHostMatches, m);
  std::uint8_t* const strand_flags = buffers.host<std::uint8_t>(stage::kBackHostStrands, bisulfite ? m : 0);
  TaskRef* const tasks = buffers.host<TaskRef>(stage::kBackHostTasks, m);
  // Per task: the hit now lies on its read's first hit.
  std::uint8_t* const repeats_first = buffers.host<std::uint8_t>(stage::kBackHostRepeats, m);

  char* const scaffold_gpu = buffers.device<char>(stage::kBackWindows, m * W);
  char* const reads_gpu = buffers.device<char>(stage::kBackReads, m * L);
  char* const result_gpu = buffers.device<char>(stage::kBackRows, 2 * m * W);
  float* const parameters_gpu = buffers.device<float>(stage::kBackParameters, kernels::kParamCount);
  float* const matrix_gpu = buffers.device<float>(stage::kBackMatrix, L * B * m);
  device::checkCUDAError(dev, "malloc 1");
  std::int32_t* const pos_gpu = buffers.device<std::int32_t>(stage::kBackPositions, 2 * m);
  float* const matches_gpu = buffers.device<float>(stage::kBackMatches, m);
  std::uint8_t* const rev_gpu = buffers.device<std::uint8_t>(stage::kBackStrands, bisulfite ? m : 0);
  device::checkCUDAError(dev, "malloc 1");
  const auto block =
      kernels::make_param_block(static_cast<unsigned>(L), static_cast<unsigned>(B), stage::first_scheme(p));
  const std::int32_t half = static_cast<std::int32_t>((B + 1) / 2);  // B * 0.5, halves away from zero
  float* const param = buffers.device<float>(stage::kBackParam, kernels::kParamCount);
  TW_STAGE(dev, dev.copy_to_device(param, block.data(), kParamBytes));
  device::checkCUDAError(dev, "memcpy");

  // Host work per task (cutting windows, reading rows) is spread over worker threads; every task
  // touches only its own slots and its own hit, so the results do not depend on the thread count.
  device::HostExecutor* pool = context.host;
  auto for_tasks = [&](std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
    constexpr std::size_t kGrain = 2048;
    if (pool && n > kGrain) {
      pool->parallel_for(n, kGrain, fn);
    } else if (n > 0) {
      fn(0, n);
    }
  };

  std::vector<std::uint64_t> duplicates;
  std::size_t filled = 0;

  // Runs the first `count` tasks and writes their results into the hits.
  auto run_batch = [&](std::size_t count) {
    // Only whole blocks that hold tasks are launched; their unused slots are empty tasks.
    const std::uint32_t launch_blocks =
        static_cast<std::uint32_t>((count + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock);
    const std::size_t slots = static_cast<std::size_t>(launch_blocks) * device::kThreadsPerBlock;
    std::memset(windows + count * W, kBlank, (slots - count) * W);
    std::memset(read_slots + count * L, kBlank, (slots - count) * L);
    if (bisulfite) std::memset(strand_flags + count, 0, slots - count);
    TW_STAGE(dev, stage::copy_to_device(dev, pool, scaffold_gpu, windows, slots * W));
    TW_STAGE(dev, stage::copy_to_device(dev, pool, reads_gpu, read_slots, slots * L));
    TW_STAGE(dev, stage::fill(dev, pool, result_gpu, kBlank, slots * 2 * W));
    TW_STAGE(dev, dev.fill(pos_gpu, 0, slots * 2 * sizeof(std::int32_t)));
    TW_STAGE(dev, dev.copy_to_device(rev_gpu, strand_flags, bisulfite ? slots : 0));
    if (kernel != nullptr) {
      const device::LaunchConfig config{launch_blocks, kernels::kTracebackSharedBytes};
      const device::Status status =
          bisulfite
              ? kernels::launch(dev, *kernel, config,
                                kernels::BsBackArgs{.scaffold = scaffold_gpu, .reads = reads_gpu,
                                                    .matrix = matrix_gpu, .result = result_gpu,
                                                    .parameters = parameters_gpu, .pos = pos_gpu,
                                                    .matches = matches_gpu, .rev = rev_gpu,
                                                    .param = param})
              : kernels::launch(dev, *kernel, config,
                                kernels::BackArgs{.scaffold = scaffold_gpu, .reads = reads_gpu,
                                                  .matrix = matrix_gpu, .result = result_gpu,
                                                  .parameters = parameters_gpu, .pos = pos_gpu,
                                                  .matches = matches_gpu, .param = param});
      stage::check_launch(dev, status, __LINE__);
    }
    TW_STAGE(dev, dev.copy_to_host(positions, pos_gpu, count * 2 * sizeof(std::int32_t)));
    TW_STAGE(dev, stage::copy_to_host(dev, pool, rows, result_gpu, count * 2 * W));
    TW_STAGE(dev, dev.copy_to_host(matches, matches_gpu, count * sizeof(float)));

    for_tasks(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const TaskRef ref = tasks[k];
        Matches& list = reads.hits[ref.read];
        Match& h = list.matches[ref.hit];
        h.pos = static_cast<std::int32_t>(static_cast<std::int64_t>(h.pos) + positions[2 * k]);
        const RowCounts c = append_rows(rows + 2 * k * W, W, h.read_row, h.ref_row);
        // No aligned column (no positive cell, or no kernel): identity 0 instead of 0/0.
        h.identity = c.columns > 0.0f ? matches[k] / c.columns : 0.0f;
        h.q_start = positions[2 * k + 1];
        h.q_end = static_cast<std::int32_t>(static_cast<float>(list.length) -
                                            (static_cast<float>(h.q_start) + c.read_chars));
        // The reference characters just outside the alignment, for calls whose context runs past it.
        const char* window = windows + k * W;
        const std::int64_t from = positions[2 * k];
        std::int64_t to = from;
        for (const char r : h.ref_row) to += r != '-';
        auto at = [&](std::int64_t j) { return j >= 0 && j < static_cast<std::int64_t>(W) ? window[j] : '\0'; };
        h.flanks = {at(from - 2), at(from - 1), at(to), at(to + 1)};
      }
    });
    // Once every position of the batch is final: which later hits now lie on their read's first
    // hit. A first hit traced in this call was traced in this batch or an earlier one, since it
    // comes first in its read's list; one on another scaffold can never be equal.
    for_tasks(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const TaskRef ref = tasks[k];
        const std::vector<Match>& list = reads.hits[ref.read].matches;
        const Match& h = list[ref.hit];
        const Match& first = list.front();
        repeats_first[k] = ref.hit != 0 && h.pos == first.pos && h.forward == first.forward &&
                           h.ag_pass == first.ag_pass && h.scaffold == first.scaffold;
      }
    });
    for (std::size_t k = 0; k < count; ++k)
      if (repeats_first[k]) duplicates.push_back(tasks[k].read);
  };

  // The hit lists are walked in parts of reads on the host threads (each part's tasks in read and
  // list order, the parts joined in read order).
  constexpr std::size_t kReadsPerPart = 8192;
  const std::size_t read_count = reads.hits.size();
  const std::size_t read_parts = (read_count + kReadsPerPart - 1) / kReadsPerPart;
  auto for_read_parts = [&](const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) {
    auto run = [&](std::size_t first, std::size_t last) {
      for (std::size_t part = first; part < last; ++part)
        fn(part, part * kReadsPerPart, std::min(read_count, (part + 1) * kReadsPerPart));
    };
    if (pool && read_parts > 1) pool->parallel_for(read_parts, 1, run);
    else run(0, read_parts);
  };
  std::vector<std::vector<TaskRef>> part_tasks(read_parts);

  // Hits still to be traced; the reference is read only as far as they need.
  std::vector<std::size_t> part_pending(read_parts, 0);
  for_read_parts([&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (const Match& h : reads.hits[i].matches) part_pending[part] += (h.scaffold >= 0 && taken(h, p)) ? 1 : 0;
  });
  std::size_t pending = 0;
  for (const std::size_t n : part_pending) pending += n;

  std::vector<TaskRef> chunk_tasks;
  if (pending > 0)
    references.for_each_reference_batch(static_cast<std::int64_t>(L + B), false, [](const std::string&) {},
                                        [&](Reference& ref) {
      const std::int64_t first = ref.first_scaffold;
      const std::int64_t name_count = static_cast<std::int64_t>(ref.names.size());
      const std::int64_t loaded = static_cast<std::int64_t>(ref.sequences.size());
      // The hits of this chunk, in read order and list order.
      for_read_parts([&](std::size_t part, std::size_t begin, std::size_t end) {
        std::vector<TaskRef>& out = part_tasks[part];
        out.clear();
        for (std::size_t i = begin; i < end; ++i) {
          const std::vector<Match>& list = reads.hits[i].matches;
          for (std::size_t j = 0; j < list.size(); ++j) {
            const Match& h = list[j];
            if (h.scaffold < first || h.scaffold >= name_count || h.scaffold - first >= loaded) continue;
            if (taken(h, p)) out.push_back(TaskRef{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
          }
        }
      });
      chunk_tasks.clear();
      for (const std::vector<TaskRef>& t : part_tasks) chunk_tasks.insert(chunk_tasks.end(), t.begin(), t.end());
      pending -= std::min(pending, chunk_tasks.size());
      // Fill them into the batch slots, running every batch that becomes full.
      for (std::size_t done = 0; done < chunk_tasks.size();) {
        const std::size_t n = std::min(chunk_tasks.size() - done, m - filled);
        const std::size_t base = filled;
        for_tasks(n, [&](std::size_t begin, std::size_t end) {
          for (std::size_t q = begin; q < end; ++q) {
            const std::size_t t = base + q;
            const TaskRef task = chunk_tasks[done + q];
            Match& h = reads.hits[task.read].matches[task.hit];
            h.pos = static_cast<std::int32_t>(static_cast<std::int64_t>(h.pos) - half);
            tasks[t] = task;
            if (bisulfite) strand_flags[t] = h.ag_pass ? 1 : 0;
            const std::string& read = h.forward ? reads.sequences[task.read] : reads.reverse_sequences[task.read];
            char* slot = read_slots + t * L;
            const std::size_t len = std::min(read.size(), L);
            std::memcpy(slot, read.data(), len);
            std::memset(slot + len, '#', L - len);  // as the padding would have filled it
            const std::int64_t start = h.scaffold == first ? static_cast<std::int64_t>(h.pos) - ref.first_offset
                                                            : static_cast<std::int64_t>(h.pos);
            cut_window(windows + t * W, ref.sequences[static_cast<std::size_t>(h.scaffold - first)], start, W);
          }
        });
        done += n;
        filled += n;
        if (filled == m) {
          run_batch(filled);
          filled = 0;
        }
      }
      return pending > 0;
    });
  if (filled > 0) run_batch(filled);

  // A read whose later hit now lies on its first hit loses its first hit, once per such hit.
  for (const std::uint64_t i : duplicates) {
    std::vector<Match>& list = reads.hits[i].matches;
    if (!list.empty()) list.erase(list.begin());
  }

  TW_STAGE(dev, dev.synchronize());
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
