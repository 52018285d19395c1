#pragma once
// The mixed-mode score stage (alignment mode 4): every candidate of a read batch is scored under K
// scoring schemes (the s-th values of the four score lists), each as a local and as a global
// alignment, in one kernel. Each read keeps 2K best-hit lists in a table of its own; after the
// passes the driver keeps a read's hit only where all 2K lists agree on its position.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "input/input.hpp"

namespace tw {

// One hit of a mixed-mode list: the fields that the driver carries over into a read's hit list.
struct MixedHit {
  std::int32_t pos = 0;           // position on the whole scaffold
  float score = -100000000.0f;    // the initial hit scores below every alignment score
  std::int32_t scaffold = -1;
  bool forward = false;
  bool ag_pass = false;
};

// One best-hit list of a read under one scheme and kind: its first hit, always present, and the
// further hits of the same score. A list that shrinks keeps its storage, so a read's list costs no
// allocation after its first tie.
struct MixedHitList {
  MixedHit first;
  std::vector<MixedHit> more;

  std::size_t size() const { return 1 + more.size(); }
  const MixedHit& operator[](std::size_t i) const { return i == 0 ? first : more[i - 1]; }
};

// The mixed-mode hit table of a read batch: 2K lists per read, list 2s for the local score of
// scheme s and 2s + 1 for its global score, each starting with one initial hit. Stored flat, read
// after read.
class MixedHitTable {
 public:
  MixedHitTable() = default;
  MixedHitTable(std::size_t reads, std::size_t schemes)
      : reads_(reads), lists_per_read_(2 * schemes), lists_(reads * 2 * schemes) {}

  std::size_t read_count() const { return reads_; }
  std::size_t lists_per_read() const { return lists_per_read_; }  // 2K
  // The lists of read r; empty when the table has no entry for it.
  std::span<MixedHitList> lists(std::size_t r) {
    if (r >= reads_) return {};
    return {lists_.data() + r * lists_per_read_, lists_per_read_};
  }
  std::span<const MixedHitList> lists(std::size_t r) const {
    if (r >= reads_) return {};
    return {lists_.data() + r * lists_per_read_, lists_per_read_};
  }

 private:
  std::size_t reads_ = 0;
  std::size_t lists_per_read_ = 0;
  std::vector<MixedHitList> lists_;
};

// The table for the reads of `reads` under the schemes of `parameters` (K = number of match
// scores).
MixedHitTable make_mixed_table(const Reads& reads, const Parameters& parameters);

// True when every list holds, at `index`, a hit at the position of the first list's hit there
// (a single list always agrees). Only positions are compared.
bool check_position(std::span<const MixedHitList> lists, std::size_t index);

// Replaces every read's hit list by the hits on which all of its table lists agree (position,
// score, scaffold and flags of the first list's hit; no alignment rows). Returns the number of
// hits of the first lists that were dropped.
std::uint64_t combine_mixed_hits(Reads& reads, const MixedHitTable& table);

// Copies `float_count` scores of a scored batch (2K per slot) from `results_gpu` into `scores`,
// waiting for its kernel, and offers score 2K*k + j of each of the first `fill_count` slots to
// list j of the slot's read: a better score replaces the list by one hit, an equal one joins it
// unless a kept hit of the same scaffold, strand and pass lies within corridor/2 (rounded).
// Mixed mode keeps one best hit per list: with best_hits other than 1 the run ends after
// "curr not available ". Sets fill_count to 0.
void post_proc_Double(device::Device& dev, float* scores, const Reference& reference, const float* results_gpu,
                      const Parameters& parameters, int& fill_count, long float_count,
                      const std::vector<BatchSlot>& slots, bool ag_pass, MixedHitTable& table,
                      bool forward);

// Scores the reads of `reads` (the strand its `forward` flag selects) against `reference` under
// every scheme with Score_Calc_Double, offers the scores to `table` and prints
// "\t\t\t<candidates> where calculated"; warns "DO NOT USE JET!!" when min_key_hits is below 1.
void Sw_double(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
               bool ag_pass, MixedHitTable& table);

namespace mixed {

// Number of scoring schemes: the values of match_scores.
std::size_t scheme_count(const Parameters& parameters);

// Blocks of 256 tasks per launch: the score stage's rule with the integer parameter block
// (16 bytes) and the scheme table (16K bytes) set aside.
std::uint32_t mixed_blocks(const Parameters& parameters, std::uint64_t L);

// The scheme table (match, mismatch, gap_read, gap_ref per scheme); the integer parameter block
// beside it is kernels::make_mixed_param_block.
std::vector<float> scheme_table(const Parameters& parameters);

// Sw_double with an explicit kernel (null: batches are copied but nothing is launched).
void run(const RunContext& context, const Reference& reference, Reads& reads, const Parameters& parameters,
         bool ag_pass, MixedHitTable& table, const device::Kernel* kernel);

}  // namespace mixed
}  // namespace tw
