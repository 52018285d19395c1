#include "driver/batch_memory.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "config/run_exit.hpp"
#include "device/device.hpp"
#include "hits/hits.hpp"
#include "input/reference_batches.hpp"
#include "seeding/seeding.hpp"

namespace tw {
namespace {

constexpr std::uint64_t kTasksPerBlock = 256;
// Hit slots of read batches held at once: the batch being mapped, the next one read ahead, and the
// batch before, being written and then freed (its memory the allocator keeps for the next) (measured: a run's peak
// resident memory is about three batches' hit slots when they dominate).
constexpr std::uint64_t kBatchesHeld = 3;

[[noreturn]] void refuse(const std::string& setting, std::uint64_t value, const std::string& why) {
  say("Refused setting " + setting + ": " + std::to_string(value) + " (" + why + ")");
  end_run(kExitError);
}

std::uint64_t reference_characters(const Parameters& p, const std::vector<std::string>& references) {
  std::uint64_t bytes = 0;
  for (const std::string& file : references) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return p.scaffold_batch_size;
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return std::min<std::uint64_t>(bytes, p.scaffold_batch_size);
}

// Host bytes of one read of a batch beyond its hit slots: sequence, reverse complement and
// quality, keys, alignment rows and the strings' own records (measured: about 1 kB for 100-letter
// reads).
constexpr std::uint64_t kReadBytes = 1500;

// Whether every reference file is a regular file (a stream is read once and kept).
bool regular_files(const std::vector<std::string>& references) {
  for (const std::string& file : references) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

std::string memory_text(std::uint64_t bytes) {
  char text[64];
  if (bytes >= 1000000000ull)
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  else if (bytes >= 1000000ull)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::uint64_t hit_slot_bytes(const Parameters& parameters) {
  std::uint64_t slots = static_cast<std::uint64_t>(std::max<std::int32_t>(parameters.best_hits, 0));
  // With one best hit, a read keeps up to max_equal_hits hits of the best score.
  if (parameters.best_hits == 1 && parameters.max_equal_hits > 1)
    slots = static_cast<std::uint64_t>(parameters.max_equal_hits);
  return slots * sizeof(Match) + sizeof(Matches);
}

std::uint64_t key_table_bytes(const Parameters& parameters, std::uint64_t characters) {
  return reference_memory_bytes(characters, 1, parameters.key_length);
}

// The stages' own sizing of one block: read slots, windows of read length + corridor, and the
// band matrix (two floats per corridor cell for scoring, one int per read x corridor cell for the
// traceback).
std::uint64_t score_launch_bytes(std::uint64_t read_length, std::uint64_t corridor) {
  const std::uint64_t l = read_length, b = corridor;
  return kTasksPerBlock * (l + 8 * b + (l + b) + 4);
}

std::uint64_t traceback_launch_bytes(std::uint64_t read_length, std::uint64_t corridor) {
  const std::uint64_t l = read_length, b = corridor, w = l + b;
  return kTasksPerBlock * (l + 4 * l * b + w + 2 * w + 12);
}

std::uint64_t default_batch_bytes(unsigned threads) {
  constexpr std::uint64_t kBase = 16000000, kPerThread = 2000000, kMost = 64000000;
  return std::min<std::uint64_t>(kBase + kPerThread * std::max(threads, 1u), kMost);
}

void fit_batches_to_memory(Parameters& p, const std::vector<std::string>& references, bool paired,
                           std::uint64_t reference_budget, const BatchMemory& memory) {
  const std::uint64_t budget = usable_memory() / 2;
  const std::uint64_t reference = ReferenceBatches::estimate_bytes(references, p);
  const bool read_again = reference > reference_budget && regular_files(references);
  p.batch_bytes = 0;
  if (read_again) {
    // Every read batch passes over the whole reference: give each pass the reads that the memory
    // the kept batches would have had can hold.
    const std::uint64_t per_read = (hit_slot_bytes(p) + kReadBytes) * (paired ? 2 : 1) * kBatchesHeld;
    const std::uint64_t reads = std::min<std::uint64_t>(reference_budget / per_read, 0x7fffffff);
    if (reads > p.reads_per_batch) {
      say("reads_per_batch raised to " + std::to_string(reads) + ": the reference batches need about " +
          memory_text(reference) + ", more than the " + memory_text(reference_budget) +
          " kept for them, so every read batch reads and keys them again (the hits do not depend on the batch size)");
      p.reads_per_batch = reads;
    }
  }
  const std::uint64_t keys = key_table_bytes(p, reference_characters(p, references));
  if (keys > budget) {
    const std::string why = "the key table of a reference batch needs " + memory_text(keys) +
                            ", more than half of the " + memory_text(budget * 2) + " this run can use";
    if (key_table_bytes(p, 0) > budget / 2) refuse("key_length", p.key_length, why);
    refuse("scaffold_batch_size", p.scaffold_batch_size, why);
  }
  const std::uint64_t per_read = hit_slot_bytes(p) * (paired ? 2 : 1) * kBatchesHeld;
  if (per_read > budget - keys) {
    // Not even batches of one read fit: refused now rather than failing in the middle of the run.
    const bool equal_hits = p.best_hits == 1 && p.max_equal_hits > 1;
    refuse(equal_hits ? "max_equal_hits" : "best_hits",
           static_cast<std::uint64_t>(equal_hits ? p.max_equal_hits : p.best_hits),
           "the hits one read may keep need " + memory_text(per_read) + " (one batch mapped, one read ahead, one "
           "being freed), more than the " + memory_text(budget - keys) + " of memory left for them");
  }
  const std::uint64_t fitting = std::max<std::uint64_t>((budget - keys) / per_read, 1);
  if (p.reads_per_batch > fitting) {
    say("reads_per_batch lowered to " + std::to_string(fitting) + ": the hit slots of batches of " +
        std::to_string(p.reads_per_batch) + " reads (best_hits " + std::to_string(p.best_hits) +
        (p.best_hits == 1 && p.max_equal_hits > 1 ? ", max_equal_hits " + std::to_string(p.max_equal_hits) : "") +
        "; one mapped, one read ahead, one being freed) need " +
        memory_text(p.reads_per_batch > ~std::uint64_t{0} / per_read ? ~std::uint64_t{0} : p.reads_per_batch * per_read) +
        ", more than half of the " + memory_text(budget * 2) + " this run can use");
    p.reads_per_batch = fitting;
  }
  std::uint64_t batch = 0;
  if (memory.requested > 0) batch = static_cast<std::uint64_t>(memory.requested);
  // Paired runs take no derived bound: their insert size is estimated from the first batch with
  // enough confident pairs, so their batches stay those of reads_per_batch whatever the threads.
  if (memory.requested == -2 && !read_again && !paired) batch = default_batch_bytes(memory.threads);
  if (batch != 0) {
    // Never more than each batch held at once may take beside the key table.
    batch = std::min(batch, (budget - keys) / kBatchesHeld);
    p.batch_bytes = std::max<std::uint64_t>(paired ? batch / 2 : batch, 1);
  }
}

// The memory one batch's smallest launches need on the device, and what the device can give
// (on the host emulation both come from host memory); the text names the limit.
struct LaunchMemory {
  std::uint64_t need = 0;
  std::uint64_t score = 0;
  std::uint64_t limit = 0;
  std::string limit_text;
  bool known = true;  // false: the device's memory could not be asked
};

LaunchMemory launch_memory(const RunContext& context, std::uint64_t length, const Parameters& p) {
  LaunchMemory m;
  const std::uint64_t traceback = traceback_launch_bytes(length, p.corridor);
  m.score = score_launch_bytes(length, p.corridor);
  device::Device& dev = context.device;
  const bool host = dev.is_host();
  if (host) {
    // The emulated device memory and the traceback's host buffers both come from the host.
    m.limit = usable_memory() / 2;
    m.limit_text = "half of the " + memory_text(m.limit * 2) + " of memory this run can use";
  } else {
    device::Properties props;
    if (dev.properties(p.gpu_id, props) != device::kSuccess) {
      m.known = false;
      return m;
    }
    m.limit = static_cast<std::uint64_t>(std::max<std::int64_t>(device::memory_budget(props.total_memory), 0));
    m.limit_text = "the " + memory_text(m.limit) + " the device can give";
  }
  const std::uint64_t host_buffers = host ? kTasksPerBlock * (length + 3 * (length + p.corridor)) : 0;
  m.need = std::max(traceback + host_buffers, m.score);
  return m;
}

void check_batch_memory(const RunContext& context, const Reads& reads, const Reads& mates, const Parameters& p) {
  const std::uint64_t length = std::max(reads.max_length, mates.max_length);
  const LaunchMemory m = launch_memory(context, length, p);
  if (!m.known || m.need <= m.limit) return;
  refuse("corridor", p.corridor,
         "reads of " + std::to_string(length) + " characters need " + memory_text(m.need) + " for one " +
             (m.need == m.score ? "scoring" : "traceback") + " launch, more than " + m.limit_text);
}

unsigned lanes_that_fit(const RunContext& context, const Parameters& p, const std::vector<std::string>& references,
                        bool paired, std::uint64_t read_length, unsigned wanted) {
  const std::uint64_t budget = usable_memory() / 2;
  const std::uint64_t keys = key_table_bytes(p, reference_characters(p, references));
  const std::uint64_t per_read = std::max<std::uint64_t>(hit_slot_bytes(p), 1);
  const LaunchMemory m = launch_memory(context, read_length, p);
  // The reads of a batch as its memory bound lets them (reads_per_batch without one).
  const std::uint64_t batch_reads = batch_read_limit(p, read_length);
  unsigned lanes = std::max(wanted, 1u);
  auto fits = [&](std::uint64_t k) {
    // Read batches' hit lists: one more per lane beyond the first; a paired run holds the mates
    // of each, and with lanes its reader reads the next reads while a batch's mates are read.
    const std::uint64_t batches = kBatchesHeld + k - 1;
    const std::uint64_t lists = paired ? 2 * batches + 1 : batches;
    const bool slots = keys <= budget && lists <= (budget - keys) / per_read / std::max<std::uint64_t>(batch_reads, 1);
    const bool launches = !m.known || k * m.need <= m.limit;
    return slots && launches;
  };
  while (lanes > 1 && !fits(lanes)) --lanes;
  return lanes;
}

}  // namespace tw
