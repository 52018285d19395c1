#include "stages/mixed_stage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config/run_exit.hpp"
#include "hits/hits.hpp"
#include "kernels/kernels.hpp"
#include "stages/device_search.hpp"
#include "stages/score_stage.hpp"
#include "stages/stage_device.hpp"

namespace tw {
namespace {

float value_or_zero(const std::vector<float>& values, std::size_t i) {
  return i < values.size() ? values[i] : 0.0f;
}

// Offers one score to one list of the table.
void offer_mixed(MixedHitList& list, const MixedHit& hit, std::int32_t tolerance) {
  if (hit.score > list.first.score) {
    list.more.clear();
    list.first = hit;
  } else if (hit.score == list.first.score) {
    auto place_of = [](const MixedHit& h) { return HitPlace{h.scaffold, h.pos, h.forward, h.ag_pass}; };
    const HitPlace place = place_of(hit);
    if (same_place(PieceOrigin{}, place_of(list.first), place, tolerance)) return;
    for (const MixedHit& kept : list.more)
      if (same_place(PieceOrigin{}, place_of(kept), place, tolerance)) return;
    list.more.push_back(hit);
  }
  // A lower score, or one that is not a number, changes nothing.
}

}  // namespace

MixedHitTable make_mixed_table(const Reads& reads, const Parameters& parameters) {
  return MixedHitTable(reads.sequences.size(), mixed::scheme_count(parameters));
}

bool check_position(std::span<const MixedHitList> lists, std::size_t index) {
  if (lists.size() <= 1) return true;
  if (index >= lists[0].size()) return false;
  const std::int32_t pos = lists[0][index].pos;
  for (std::size_t l = 1; l < lists.size(); ++l)
    if (index >= lists[l].size() || lists[l][index].pos != pos) return false;
  return true;
}

std::uint64_t combine_mixed_hits(Reads& reads, const MixedHitTable& table) {
  std::uint64_t erased = 0;
  for (std::size_t r = 0; r < reads.hits.size(); ++r) {
    std::vector<Match>& out = reads.hits[r].matches;
    out.clear();
    const std::span<const MixedHitList> lists = table.lists(r);
    if (lists.empty()) continue;
    for (std::size_t j = 0; j < lists[0].size(); ++j) {
      if (!check_position(lists, j)) {
        ++erased;
        continue;
      }
      const MixedHit& h = lists[0][j];
      Match m;
      m.pos = h.pos;
      m.score = h.score;
      m.scaffold = h.scaffold;
      m.forward = h.forward;
      m.ag_pass = h.ag_pass;
      out.push_back(std::move(m));
    }
  }
  return erased;
}

void post_proc_Double(device::Device& dev, float* scores, const Reference& reference, const float* results_gpu,
                      const Parameters& parameters, int& fill_count, long float_count,
                      const std::vector<BatchSlot>& slots, bool ag_pass, MixedHitTable& table,
                      bool forward) {
  // The copy waits for the batch's kernel.
  TW_DEVICE(dev, device::kProcessingModule,
            dev.copy_to_host(scores, results_gpu, static_cast<std::size_t>(std::max(float_count, 0L)) * sizeof(float)));
  const std::size_t n = static_cast<std::size_t>(std::max(fill_count, 0));
  const std::size_t per_slot = table.lists_per_read();
  const std::int32_t tolerance = duplicate_tolerance(static_cast<std::int32_t>(parameters.corridor));
  const PieceOrigin origin = reference.origin();
  for (std::size_t k = 0; k < n; ++k) {
    const BatchSlot& slot = slots[k];
    const std::span<MixedHitList> lists = table.lists(static_cast<std::size_t>(slot.read_id));
    if (lists.empty()) continue;
    // Mixed mode keeps exactly one best hit per list.
    if (parameters.best_hits != 1) {
      say("curr not available ");
      end_run(kExitError);
    }
    const MixedHit base{scaffold_position(origin, slot.pos, slot.scaffold), 0.0f, slot.scaffold,
                        forward, ag_pass};
    const float* v = scores + per_slot * k;
    for (std::size_t j = 0; j < lists.size(); ++j) {
      MixedHit hit = base;
      hit.score = v[j];
      offer_mixed(lists[j], hit, tolerance);
    }
  }
  fill_count = 0;
}

namespace mixed {

std::size_t scheme_count(const Parameters& parameters) { return parameters.match_scores.size(); }

std::uint32_t mixed_blocks(const Parameters& parameters, std::uint64_t L) {
  const auto K = static_cast<std::int64_t>(scheme_count(parameters));
  // score_blocks sets 36 bytes aside for the float parameter block; this stage needs 16 + 16K.
  const std::int64_t memory = parameters.gpu_memory - 16 - 16 * K + 36;
  return score::score_blocks(memory, L, parameters.corridor, parameters.multiprocessor_count);
}

std::vector<float> scheme_table(const Parameters& p) {
  const std::size_t K = scheme_count(p);
  std::vector<float> table(4 * K);
  for (std::size_t s = 0; s < K; ++s) {
    table[4 * s + kernels::kSchemeMatch] = p.match_scores[s];
    table[4 * s + kernels::kSchemeMismatch] = value_or_zero(p.mismatch_scores, s);
    table[4 * s + kernels::kSchemeGapRead] = value_or_zero(p.gap_read_scores, s);
    table[4 * s + kernels::kSchemeGapRef] = value_or_zero(p.gap_ref_scores, s);
  }
  return table;
}

void run(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
         bool ag_pass, MixedHitTable& table, const device::Kernel* kernel) {
  device::Device& dev = context.device;
  const std::uint64_t L = reads.max_length;
  const std::uint64_t B = parameters.corridor;
  const std::size_t W = static_cast<std::size_t>(L + B);
  const std::size_t K = scheme_count(parameters);
  // As in the score stage: on a device with streams two slot sets, each with its own buffers, stream
  // and half the budget, so that the copies of one batch overlap the kernel of the other; on a
  // device with memory of its own the reads in use and the reference batch are kept there and the
  // slots cut on the device. The host emulation keeps one set and cuts the slots on the host.
  const unsigned sets = dev.streams() >= 2 ? 2 : 1;
  stage::StageBuffers buffers(context);
  const stage::ResidentBatches resident = stage::keep_call_batches(dev, buffers, reads, reference, parameters);
  Parameters sizing = parameters;
  // There the candidate search runs too, in the card's memory beyond the stage budget or in a quarter
  // of the budget.
  std::optional<stage::DeviceSearch> search;
  const stage::DeviceSearch::Budget search_budget =
      resident.kept ? stage::DeviceSearch::budget(dev, parameters) : stage::DeviceSearch::Budget{};
  if (resident.kept) search.emplace(dev, buffers, search_budget.bytes);
  sizing.gpu_memory = (parameters.gpu_memory - static_cast<std::int64_t>(resident.bytes) -
                       (search_budget.from_stage_budget ? search_budget.bytes : 0)) /
                      sets;
  // Sized like the score stage's batches: a small read batch does not take the whole budget.
  const std::uint32_t blocks = score::call_blocks(dev, reads.sequences.size(), mixed_blocks(sizing, L));
  const int capacity = static_cast<int>(blocks * device::kThreadsPerBlock);
  const std::size_t slots = static_cast<std::size_t>(capacity);
  const std::size_t per_slot = 2 * K;  // 2K scores per slot
  const std::size_t score_count = per_slot * slots;

  // Buffers of the run's pool (shared with the score stage); the pre-filter (or the device) writes
  // every slot before it is used.
  const std::array<std::uint32_t, 4> int_block = kernels::make_mixed_param_block(
      static_cast<unsigned>(L), static_cast<unsigned>(B), static_cast<unsigned>(K));
  const std::vector<float> schemes = scheme_table(parameters);

  // Device buffers: the parameter block and the scheme table, then the slot buffers.
  std::uint32_t* const param = buffers.device<std::uint32_t>(stage::kMixedParam, int_block.size());
  TW_STAGE(dev, dev.copy_to_device(param, int_block.data(), int_block.size() * sizeof(std::uint32_t)));
  float* const scheme_gpu = buffers.device<float>(stage::kMixedSchemes, schemes.size());
  TW_STAGE(dev, dev.copy_to_device(scheme_gpu, schemes.data(), schemes.size() * sizeof(float)));
  stage::SlotSet set[2] = {};
  for (unsigned k = 0; k < sets; ++k) set[k] = stage::slot_set(dev, buffers, k, sets, L, W, B, slots, score_count, resident.kept);
  device::checkCUDAError(dev, "after memcpy");

  // The run's host threads expand reads ahead of the pre-filter; results do not depend on their number.

  ReadCursor cursor = make_cursor(reads, capacity, B);
  std::vector<BatchSlot> slots_a(slots + 1, BatchSlot{0, 0, 0});
  std::vector<BatchSlot> slots_b(slots + 1, BatchSlot{0, 0, 0});
  CandidateMap map;
  map.set_executor(context.host);
  if (search) map.set_search(&*search);
  bool read_done = true;
  const bool forward = reads.forward;

  // With no key-hit threshold every candidate passes the pre-filter.
  if (parameters.min_key_hits < 1) say("DO NOT USE JET!!");

  auto pre_filter = [&](std::vector<BatchSlot>& slot_records, unsigned k) {
    const stage::SlotSet& t = set[k % sets];
    // Slots cut on the device need only their records from the pre-filter.
    return pre_filter_SW(map, cursor, resident.kept ? nullptr : t.reads, resident.kept ? nullptr : t.windows,
                         slot_records, reference, parameters, read_done);
  };
  // Only the scores of the filled slots come back: with two sets they were queued behind the kernel.
  auto post_process = [&](int& fill, const std::vector<BatchSlot>& slot_records, unsigned k) {
    const stage::SlotSet& t = set[k % sets];
    if (sets > 1) stage::check_launch(dev, dev.stream_synchronize(t.stream), __LINE__);
    const long floats = static_cast<long>(per_slot * static_cast<std::size_t>(std::max(fill, 0)));
    post_proc_Double(dev, t.scores, reference, t.results_gpu, parameters, fill, sets > 1 ? 0L : floats, slot_records,
                     ag_pass, table, forward);
  };
  const stage::SlotCut cut{L, W, cursor.window_offset, reference.first_scaffold};
  auto launch = [&](int filled, unsigned k) {
    const stage::SlotSet& t = set[k % sets];
    const score::LaunchSlots sent = score::launch_slots(filled, blocks);
    stage::send_slots(dev, context.host, resident, cut, k == 0 ? slots_a : slots_b, t, sets > 1, sent.filled, sent.tasks,
                      sent.blocks);
    if (kernel != nullptr) {
      const device::Status s = kernels::launch(
          dev, *kernel, device::LaunchConfig{sent.blocks, kernels::kScoreSharedBytes, t.stream},
          kernels::MixedArgs{.scaffold = t.windows_gpu, .reads = t.reads_gpu, .matrix = t.matrix_gpu,
                             .results = t.results_gpu, .param = param, .scores = scheme_gpu});
      stage::check_launch(dev, s, __LINE__);
    }
    if (sets > 1)
      stage::check_launch(dev,
                          dev.copy_to_host_async(t.scores, t.results_gpu, sizeof(float) * per_slot * sent.filled,
                                                 t.stream),
                          __LINE__);
  };

  const std::uint64_t total =
      score::two_slot_pipeline(cursor, capacity, slots_a, slots_b, pre_filter, post_process, launch, sets > 1);
  say("\t\t\t" + std::to_string(total) + " where calculated");

  map.clear();
  TW_STAGE(dev, dev.synchronize());
  device::checkCUDAError(dev, "after delete");
}

}  // namespace mixed

void Sw_double(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
               bool ag_pass, MixedHitTable& table) {
  mixed::run(context, reference, reads, parameters, ag_pass, table, &kernels::Score_Calc_Double);
}

}  // namespace tw
