#include "stages/paired_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "config/run_exit.hpp"
#include "kernels/kernels.hpp"
#include "stages/score_stage.hpp"
#include "stages/stage_device.hpp"

namespace tw {
namespace paired {
namespace {

constexpr char kBlank = ' ';
// Searches whose candidates are collected together (on the worker threads) before they are
// placed in order, and searches per worker range. Rounds only group the collecting (the slots
// follow search order whatever their size); large ones wait less often for their slowest range.
constexpr std::size_t kSearchesPerRound = 65536;
constexpr std::size_t kSearchesPerRange = 64;
// Reads per range when the searches of a chunk are gathered.
constexpr std::size_t kReadsPerSearchRange = 4096;

using stage::DeviceBuffer;
using stage::kParamBytes;

// One search of a chunk: the mate of hit `hit` of read `read`, on piece `piece`.
struct Search {
  std::uint32_t read;
  std::uint32_t hit;
  std::int32_t piece;
};

}  // namespace

const device::Kernel* kernel_for(Mode mode) {
  switch (mode) {
    case Mode::Local: return &kernels::SW_Cuda2;
    case Mode::Global: return &kernels::Global_Cuda2;
    default: return nullptr;
  }
}

namespace {

// The buffers of one call, and the launch of a filled batch. The slot buffers are the score
// stage's in the run's buffer pool (the same sizes: a batch of the score stage's sizing), so the
// pairing adds none. Two slot records alternate: the host fills one batch while the kernel of the
// other runs; the scores of a batch become mate hits (collect) before the next batch is launched,
// so in batch order.
class PairBatch {
 public:
  // `names` names the slots' scaffold indices.
  PairBatch(const RunContext& context, const Parameters& p, std::size_t L, const device::Kernel* kernel,
            bool bisulfite, const std::vector<std::string>* names)
      : dev_(context.device), buffers_(context), kernel_(kernel), bisulfite_(bisulfite), L_(L), B_(p.corridor),
        W_(L + p.corridor), executor_(context.host), names_(names) {
    // The score stage's sizing; a budget below one block per multiprocessor still gets one block.
    const std::uint32_t blocks =
        score::device_blocks(dev_, score::score_blocks(p.gpu_memory, L_, B_, p.multiprocessor_count));
    m_ = static_cast<std::size_t>(blocks) * device::kThreadsPerBlock;
    // Slots are written by the placement before they are sent, so they are not cleared.
    read_slots_ = buffers_.host<char>(stage::kSlotHostReads, m_ * L_);
    windows_ = buffers_.host<char>(stage::kSlotHostWindows, m_ * W_);
    scores_ = buffers_.host<float>(stage::kSlotHostScores, m_);
    std::memset(scores_, 0xFF, m_ * sizeof(float));
    strand_flags_.resize(bisulfite_ ? m_ : 0);
    const auto block =
        kernels::make_param_block(static_cast<unsigned>(L_), static_cast<unsigned>(B_), stage::first_scheme(p));
    param_ = buffers_.device<float>(stage::kScoreParam, kernels::kParamCount);
    TW_STAGE(dev_, dev_.copy_to_device(param_, block.data(), kParamBytes));
    scaffold_gpu_ = buffers_.device<char>(stage::kSlotWindows, W_ * m_);
    reads_gpu_ = buffers_.device<char>(stage::kSlotReads, L_ * m_);
    results_gpu_ = buffers_.device<float>(stage::kSlotResults, m_);
    bool fresh_matrix = false;
    matrix_gpu_ = buffers_.device<float>(stage::kSlotMatrix, 2 * B_ * m_, &fresh_matrix);
    if (bisulfite_) bs_gpu_.allocate(dev_, m_);
    device::checkCUDAError(dev_, "after mallocs");
    // The kernels write every score cell before they read it; a fresh matrix is cleared once so
    // that its contents never depend on what the allocator handed out.
    if (fresh_matrix) TW_STAGE(dev_, dev_.fill(matrix_gpu_, 0, 8 * B_ * m_));
    // Scores of a batch without a kernel stay "not a number", which the post-processing never offers.
    TW_STAGE(dev_, dev_.fill(results_gpu_, 0xFF, sizeof(float) * m_));
    device::checkCUDAError(dev_, "after memcpy");
    for (std::vector<MateSlot>& s : slots_) s.resize(m_ + 1);
  }

  std::size_t capacity() const { return m_; }
  std::size_t window_length() const { return W_; }
  // The slot records being filled.
  std::vector<MateSlot>& slots() { return slots_[filling_]; }
  char* read_slots() { return read_slots_; }
  char* windows() { return windows_; }
  std::uint8_t* strand_flags() { return bisulfite_ ? strand_flags_.data() : nullptr; }

  // Sends the first `count` slots (whole blocks covering them; their other read slots blank) and
  // launches their kernel; the scores of the batch launched before become mate hits of `mates`
  // first.
  void launch(std::size_t count, Reads& mates) {
    collect(mates);
    const std::uint32_t launch_blocks =
        static_cast<std::uint32_t>((count + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock);
    const std::size_t tasks = static_cast<std::size_t>(launch_blocks) * device::kThreadsPerBlock;
    std::memset(read_slots_ + count * L_, kBlank, (tasks - count) * L_);
    if (bisulfite_) std::memset(strand_flags_.data() + count, 0, tasks - count);
    TW_STAGE(dev_, dev_.copy_to_device(scaffold_gpu_, windows_, tasks * W_));
    TW_STAGE(dev_, dev_.copy_to_device(reads_gpu_, read_slots_, tasks * L_));
    if (bisulfite_) TW_STAGE(dev_, dev_.copy_to_device(bs_gpu_.ptr, strand_flags_.data(), tasks));
    if (kernel_ != nullptr) {
      const device::LaunchConfig config{launch_blocks, kernels::kScoreSharedBytes};
      const device::Status status =
          bisulfite_
              ? kernels::launch(dev_, *kernel_, config,
                                kernels::PairScoreArgs{.scaffold = scaffold_gpu_, .reads = reads_gpu_,
                                                       .matrix = matrix_gpu_, .results = results_gpu_,
                                                       .param = param_, .bs = bs_gpu_.ptr})
              : kernels::launch(dev_, *kernel_, config,
                                kernels::ScoreArgs{.scaffold = scaffold_gpu_, .reads = reads_gpu_,
                                                   .matrix = matrix_gpu_, .results = results_gpu_,
                                                   .param = param_});
      stage::check_launch(dev_, status, __LINE__);
    }
    in_flight_ = static_cast<long>(count);
    in_flight_tasks_ = static_cast<long>(tasks);
    filling_ ^= 1;
  }

  // Turns the scores of the batch in flight (waiting for its kernel) into mate hits of `mates`.
  void collect(Reads& mates) {
    if (in_flight_tasks_ == 0) return;
    post_proc_pair(dev_, slots_[filling_ ^ 1], mates, in_flight_, scores_, results_gpu_, in_flight_tasks_, B_,
                   executor_, names_);
    in_flight_tasks_ = 0;
  }

  // The pool keeps the slot buffers for the next call; only the strand flags are the call's own.
  void release() {
    std::vector<std::uint8_t>().swap(strand_flags_);
    if (bisulfite_) bs_gpu_.release(dev_);
    device::checkCUDAError(dev_, "after delete");
  }

 private:
  device::Device& dev_;
  stage::StageBuffers buffers_;
  const device::Kernel* kernel_;
  bool bisulfite_;
  std::size_t L_, B_, W_;
  std::size_t m_ = 0;
  char* read_slots_ = nullptr;
  char* windows_ = nullptr;
  float* scores_ = nullptr;
  std::vector<std::uint8_t> strand_flags_;
  device::HostExecutor* executor_;
  const std::vector<std::string>* names_;
  std::vector<MateSlot> slots_[2];
  int filling_ = 0;
  long in_flight_ = 0;        // filled slots of the batch in flight
  long in_flight_tasks_ = 0;  // its tasks (0: none in flight)
  char* scaffold_gpu_ = nullptr;
  char* reads_gpu_ = nullptr;
  float* results_gpu_ = nullptr;
  float* matrix_gpu_ = nullptr;
  float* param_ = nullptr;
  DeviceBuffer bs_gpu_;
};

// The pieces of the loaded chunk ordered by name (then index), to find a hit's pieces quickly.
void order_pieces_by_name(const Reference& ref, std::vector<std::int32_t>& pieces) {
  const std::int32_t first_piece = ref.first_scaffold;
  const std::int32_t end_piece = static_cast<std::int32_t>(
      std::min<std::size_t>(ref.names.size(), static_cast<std::size_t>(first_piece) + ref.sequences.size()));
  pieces.clear();
  for (std::int32_t j = first_piece; j < end_piece; ++j) pieces.push_back(j);
  std::sort(pieces.begin(), pieces.end(), [&](std::int32_t a, std::int32_t b) {
    const int c = ref.names[static_cast<std::size_t>(a)].compare(ref.names[static_cast<std::size_t>(b)]);
    return c != 0 ? c < 0 : a < b;
  });
}

// Every search of the loaded chunk, in read order, hit order and piece order: the pieces of a
// good hit's scaffold on the pair's side. `hit_names` names the hits' scaffold indices. Ranges of
// reads are gathered on `pool` (when given) into `parts` and joined in read order.
void chunk_searches(const Reads& first, const Reads& mates, const Parameters& p, const Reference& ref,
                    const std::vector<std::string>& hit_names, const std::vector<std::int32_t>& pieces,
                    device::HostExecutor* pool, std::vector<std::vector<Search>>& parts,
                    std::vector<Search>& searches) {
  static const std::string no_name;
  searches.clear();
  const std::size_t mate_count = std::min({mates.hits.size(), mates.sequences.size(), mates.reverse_sequences.size()});
  const std::size_t reads = std::min(first.hits.size(), mate_count);
  const std::size_t ranges = (reads + kReadsPerSearchRange - 1) / kReadsPerSearchRange;
  if (parts.size() < ranges) parts.resize(ranges);
  auto gather = [&](std::size_t first_range, std::size_t end_range) {
    for (std::size_t range = first_range; range < end_range; ++range) {
      std::vector<Search>& out = parts[range];
      out.clear();
      for (std::size_t i = range * kReadsPerSearchRange; i < std::min(reads, (range + 1) * kReadsPerSearchRange); ++i) {
        const std::vector<Match>& list = first.hits[i].matches;
        for (std::size_t k = 0; k < list.size(); ++k) {
          const Match& h = list[k];
          if (!(h.identity > p.min_identity && h.score > p.min_score)) continue;
          const std::string& name = h.scaffold >= 0 && static_cast<std::size_t>(h.scaffold) < hit_names.size()
                                        ? hit_names[static_cast<std::size_t>(h.scaffold)]
                                        : no_name;
          const auto lo = std::lower_bound(pieces.begin(), pieces.end(), name, [&](std::int32_t a, const std::string& v) {
            return ref.names[static_cast<std::size_t>(a)] < v;
          });
          const auto hi = std::upper_bound(lo, pieces.end(), name, [&](const std::string& v, std::int32_t b) {
            return v < ref.names[static_cast<std::size_t>(b)];
          });
          for (auto j = lo; j != hi; ++j)
            if (h.forward ? *j >= h.scaffold : *j <= h.scaffold)
              out.push_back(Search{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k), *j});
        }
      }
    }
  };
  if (pool != nullptr && ranges > 1)
    pool->parallel_for(ranges, 1, gather);
  else
    gather(0, ranges);
  for (std::size_t range = 0; range < ranges; ++range) searches.insert(searches.end(), parts[range].begin(), parts[range].end());
}

// One run of a search's slots: `count` of its placeable candidates from the `skip`-th on, into
// slots from `slot` on; `outside` is 'I' in the batch where the search starts and 'N' in the
// batches that continue it.
struct Placement {
  std::uint32_t search;
  std::uint32_t skip, count;
  long slot;
  char outside;
};

// One call of the paired stage: every counted hit of the first batch becomes a search of its mate
// on the pieces of the hit's scaffold; the searches are run in rounds, each chunk of the reference
// at a time, and every batch that fills up is launched.
class MateSearchRun {
 public:
  MateSearchRun(const RunContext& context, Reads& mates, const Parameters& p, const Reads& first,
                const device::Kernel* kernel, const BisulfiteLookup* tc_lookup, const BisulfiteLookup* ag_lookup,
                const std::vector<std::string>* hit_names, std::int64_t max_distance);

  void run(const std::vector<std::string>& references, ReferenceBatches* batches);

 private:
  // The search record of search `s` (everything but its keys).
  MateSearch describe(const Search& s) const;
  const BisulfiteLookup* lookup_of(const Match& h) const {
    return !bisulfite_ ? nullptr : h.ag_pass ? ag_lookup_ : tc_lookup_;
  }
  // The chunk's searches, then its rounds.
  void visit_chunk(const Reference& chunk);
  // Rounds: collect the candidates of many searches at once, plan their slots in search order,
  // and fill the planned slots (all on the workers); a batch that fills up is launched while the
  // next one is filled.
  void search_rounds(const Reference& ref);
  // The placeable candidates of chunks [first_chunk, end_chunk) of the round's `n` searches.
  void collect(const Reference& ref, std::size_t round, std::size_t n, std::size_t first_chunk, std::size_t end_chunk);
  // The placeable candidates of search q of the round.
  std::span<const PairCandidate> placeable_of(std::size_t q) const {
    return std::span<const PairCandidate>(chunk_candidates_[q / kSearchesPerRange].data() + first_placeable_[q],
                                          placeable_[q]);
  }
  // Plans the slots of search q of the round, launching every batch that fills up.
  void plan_search(const Reference& ref, std::size_t round, std::size_t q);
  // Fills the planned slots, then forgets the plan.
  void fill_plan(const Reference& ref, std::size_t round);
  void fill(const Reference& ref, std::size_t round, std::size_t begin, std::size_t end);

  const RunContext& context_;
  const Parameters& p_;
  Reads& mates_;
  const Reads& first_;
  const bool bisulfite_;
  const BisulfiteLookup* tc_lookup_;
  const BisulfiteLookup* ag_lookup_;
  // Candidates are collected, placed and post-processed on the run's host threads.
  device::HostExecutor* pool_;
  Reference ref_;
  // Without the run's names, a hit is known by the names read so far: a hit on a later piece of a
  // cut scaffold then finds no earlier piece.
  const std::vector<std::string>& names_of_hits_;
  PairBatch batch_;
  const std::size_t m_;
  MateSearch search_;  // fields of every search

  std::uint64_t computed_ = 0;
  std::vector<Search> searches_;
  std::vector<std::vector<Search>> search_parts_;
  std::vector<std::int32_t> pieces_by_name_;
  // The placeable candidates of a round (at least min_key_hits key hits), one flat list per chunk
  // of kSearchesPerRange searches: search q's are `placeable_[q]` from `first_placeable_[q]` on in
  // the list of its chunk. A search's raw candidates (tens, most merged or below the threshold) go
  // to a scratch list of its worker, so a round holds only what is placed.
  std::vector<PairCandidates> chunk_candidates_;
  std::vector<std::uint32_t> first_placeable_;
  std::vector<std::uint32_t> placeable_;
  std::vector<Placement> plan_;
  long filled_ = 0;  // slots of the batch being filled
};

MateSearchRun::MateSearchRun(const RunContext& context, Reads& mates, const Parameters& p, const Reads& first,
                             const device::Kernel* kernel, const BisulfiteLookup* tc_lookup,
                             const BisulfiteLookup* ag_lookup, const std::vector<std::string>* hit_names,
                             std::int64_t max_distance)
    : context_(context), p_(p), mates_(mates), first_(first), bisulfite_(tc_lookup != nullptr && ag_lookup != nullptr),
      tc_lookup_(tc_lookup), ag_lookup_(ag_lookup), pool_(context.host),
      names_of_hits_(hit_names != nullptr ? *hit_names : ref_.names),
      batch_(context, p, first.max_length, kernel, bisulfite_, &names_of_hits_), m_(batch_.capacity()),
      chunk_candidates_((kSearchesPerRound + kSearchesPerRange - 1) / kSearchesPerRange),
      first_placeable_(kSearchesPerRound), placeable_(kSearchesPerRound) {
  const std::size_t L = first.max_length;
  const std::size_t B = p.corridor;
  ref_.overlap = static_cast<std::int64_t>(L + B);
  ref_.key_count = p.key_count;
  search_.near_distance = static_cast<std::uint32_t>(std::lround(static_cast<double>(B) / 3.0));
  search_.window_offset = static_cast<std::int32_t>(std::lround(static_cast<double>(B) * 0.5));
  search_.capacity = static_cast<std::int64_t>(m_);
  search_.read_length = L;  // the slot length; the driver gives both batches the same max_length
  search_.window_length = batch_.window_length();
  search_.max_distance = max_distance;
}

MateSearch MateSearchRun::describe(const Search& s) const {
  MateSearch it = search_;
  const Match& h = first_.hits[s.read].matches[s.hit];
  it.first_hit = &h;
  it.read_index = s.read;
  const std::string& mate = h.forward ? mates_.reverse_sequences[s.read] : mates_.sequences[s.read];
  it.sequence = mate;
  it.forward = !h.forward;
  it.ag_pass = h.ag_pass;
  it.scaffold = s.piece;
  return it;
}

void MateSearchRun::collect(const Reference& ref, std::size_t round, std::size_t n, std::size_t first_chunk,
                            std::size_t end_chunk) {
  std::vector<HashKey> keys;
  PairCandidates found;
  for (std::size_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
    PairCandidates& kept = chunk_candidates_[chunk];
    kept.clear();
    for (std::size_t q = chunk * kSearchesPerRange; q < std::min(n, (chunk + 1) * kSearchesPerRange); ++q) {
      MateSearch it = describe(searches_[round + q]);
      hash_read_into(keys, it.sequence, p_);
      it.keys_begin = keys.data();
      it.keys_end = keys.data() + keys.size();
      collect_pair_candidates(found, it, ref, lookup_of(*it.first_hit));
      first_placeable_[q] = static_cast<std::uint32_t>(kept.size());
      for (const PairCandidate& c : found)
        if (c.second >= p_.min_key_hits) kept.push_back(c);
      placeable_[q] = static_cast<std::uint32_t>(kept.size() - first_placeable_[q]);
    }
  }
}

void MateSearchRun::fill(const Reference& ref, std::size_t round, std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) {
    const Placement& t = plan_[k];
    place_pair_range(placeable_of(t.search), t.skip, t.count, t.slot, describe(searches_[round + t.search]),
                     batch_.slots(), batch_.read_slots(), batch_.windows(), ref, p_, t.outside,
                     batch_.strand_flags());
  }
}

void MateSearchRun::fill_plan(const Reference& ref, std::size_t round) {
  if (pool_ && plan_.size() > kSearchesPerRange)
    pool_->parallel_for(plan_.size(), kSearchesPerRange,
                        [this, &ref, round](std::size_t begin, std::size_t end) { fill(ref, round, begin, end); });
  else
    fill(ref, round, 0, plan_.size());
  plan_.clear();
}

void MateSearchRun::plan_search(const Reference& ref, std::size_t round, std::size_t q) {
  std::uint32_t skip = 0;
  char outside = 'I';
  for (std::uint32_t left = placeable_[q]; left > 0;) {
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(left, m_ - static_cast<std::size_t>(filled_)));
    plan_.push_back({static_cast<std::uint32_t>(q), skip, take, filled_, outside});
    filled_ += take;
    skip += take;
    left -= take;
    if (static_cast<std::size_t>(filled_) == m_) {
      fill_plan(ref, round);
      computed_ += m_;
      batch_.launch(m_, mates_);
      filled_ = 0;
      outside = 'N';
    }
  }
}

void MateSearchRun::search_rounds(const Reference& ref) {
  for (std::size_t round = 0; round < searches_.size(); round += kSearchesPerRound) {
    const std::size_t n = std::min(kSearchesPerRound, searches_.size() - round);
    const std::size_t chunks = (n + kSearchesPerRange - 1) / kSearchesPerRange;
    if (pool_ && chunks > 1)
      pool_->parallel_for(chunks, 1, [this, &ref, round, n](std::size_t first_chunk, std::size_t end_chunk) {
        collect(ref, round, n, first_chunk, end_chunk);
      });
    else
      collect(ref, round, n, 0, chunks);
    for (std::size_t q = 0; q < n; ++q) plan_search(ref, round, q);
    fill_plan(ref, round);
  }
}

void MateSearchRun::visit_chunk(const Reference& chunk) {
  order_pieces_by_name(chunk, pieces_by_name_);
  chunk_searches(first_, mates_, p_, chunk, names_of_hits_, pieces_by_name_, pool_, search_parts_, searches_);
  search_rounds(chunk);
}

void MateSearchRun::run(const std::vector<std::string>& references, ReferenceBatches* batches) {
  if (batches != nullptr) {
    // The run's reference batches, kept with their key tables when they fit.
    batches->for_each_reference_batch(ref_.overlap, true, [](const std::string&) {}, [this](Reference& chunk) {
      visit_chunk(chunk);
      return true;
    });
  } else {
    for (const std::string& file : references) {
      ref_.file_name = file;
      ref_.cut_again = true;
      ref_.first_offset = 0;
      ref_.next_position = 0;
      for (;;) {
        getNextScaff(ref_, p_);
        if (ref_.sequences.empty() || ref_.sequences.front().empty()) break;
        build_key_table(ref_, p_, context_.host);
        visit_chunk(ref_);
        ref_.clear_scaff_keys();
      }
    }
  }
  if (filled_ > 0) {
    if (!bisulfite_) device::checkCUDAError(context_.device, "end2 1");
    batch_.launch(static_cast<std::size_t>(filled_), mates_);
    if (bisulfite_) device::checkCUDAError(context_.device, "end2 1");
    computed_ += static_cast<std::uint64_t>(filled_);
  }
  batch_.collect(mates_);
  say("\t\t\t" + std::to_string(computed_) + " where calculated");
  batch_.release();
}

}  // namespace

void run(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
         const Parameters& parameters, const Reads& first, const device::Kernel* kernel,
         const BisulfiteLookup* tc_lookup, const BisulfiteLookup* ag_lookup,
         const std::vector<std::string>* hit_names, ReferenceBatches* batches, std::int64_t max_distance) {
  MateSearchRun(context, mates, parameters, first, kernel, tc_lookup, ag_lookup, hit_names, max_distance)
      .run(references, batches);
}

}  // namespace paired

void CalcPairs(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
               const Parameters& parameters, const Reads& first, const std::vector<std::string>* hit_names,
               ReferenceBatches* batches, std::int64_t max_distance) {
  paired::run(context, references, mates, parameters, first, paired::kernel_for(parameters.mode), nullptr, nullptr,
              hit_names, batches, max_distance);
}

void CalcPairs_BS(const RunContext& context, const std::vector<std::string>& references, Reads& mates,
                  const Parameters& parameters, const Reads& first, const std::vector<std::string>* hit_names,
                  ReferenceBatches* batches, std::int64_t max_distance) {
  say("BS_pair");
  const BisulfiteLookup tc = parseLookup(parameters, false);
  const BisulfiteLookup ag = parseLookup(parameters, true);
  paired::run(context, references, mates, parameters, first, &kernels::SW_CudaBS_Pair, &tc, &ag, hit_names,
              batches, max_distance);
}

}  // namespace tw
