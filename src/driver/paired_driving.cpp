// The paired-end steps of a batch after the reads' traceback (see paired_driving.hpp); the pair
// decision itself is pair_decision.cpp's.
#include "driver/paired_driving.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/core_budget.hpp"
#include "config/run_exit.hpp"
#include "device/worker_pool.hpp"
#include "hits/hits.hpp"
#include "output/output.hpp"
#include "output/record_format.hpp"
#include "stages/paired_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

using pairing::any_counts;
using pairing::counts;
using pairing::has_proper_combination;
using pairing::insert_bound;
using pairing::is_real_mate;
using pairing::kPairsPerRange;
using pairing::same_place;

// Equally good places a mate searched on its own keeps at least (its pair is in doubt; those
// mates are few).
constexpr std::int32_t kOwnSearchEqualHits = 16;

// Missing mates beyond this share of a read file's pairs are reported on standard error.
constexpr double kMissingShareWarning = 0.05;







// A sub-batch of `from` with the entries `indices`: sequences and qualities copied, hit lists
// named like the originals and filled by `make_hits`.
template <typename MakeHits>
Reads sub_batch(const Reads& from, const std::vector<std::size_t>& indices, MakeHits make_hits) {
  Reads sub;
  sub.format = from.format;
  sub.file_name = from.file_name;
  sub.max_length = from.max_length;
  sub.part = from.part;
  for (const std::size_t i : indices) {
    sub.sequences.push_back(from.sequences[i]);
    sub.reverse_sequences.push_back(i < from.reverse_sequences.size() ? from.reverse_sequences[i] : std::string());
    sub.qualities.push_back(i < from.qualities.size() ? from.qualities[i] : std::string());
    sub.leading_ns.push_back(i < from.leading_ns.size() ? from.leading_ns[i] : 0);
    sub.leading_qualities.push_back(i < from.leading_qualities.size() ? from.leading_qualities[i] : std::string());
    Matches hits = make_hits(i);
    hits.name = from.hits[i].name;
    hits.length = from.hits[i].length;
    sub.hits.push_back(std::move(hits));
  }
  return sub;
}

// The counted hits of `hits`, best first.
std::vector<Match> counted_hits(std::vector<Match>& hits, const Parameters& p) {
  std::vector<Match> out;
  for (Match& h : hits)
    if (counts(h, p)) out.push_back(std::move(h));
  std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
  return out;
}

// The distinct places among the counted hits of `hits` at their best score (hits a few bases apart
// on one scaffold and strand are one place).
std::int32_t best_places(const std::vector<Match>& hits, const Parameters& p, const std::vector<std::string>& names) {
  float best = -std::numeric_limits<float>::infinity();
  for (const Match& h : hits)
    if (counts(h, p)) best = std::max(best, h.score);
  const std::int32_t tolerance = std::max<std::int32_t>(duplicate_tolerance(p.corridor), 8);
  std::vector<const Match*> places;
  for (const Match& h : hits) {
    if (!counts(h, p) || h.score != best) continue;
    const bool known = std::any_of(places.begin(), places.end(), [&](const Match* g) {
      const bool one_scaffold = g->scaffold == h.scaffold ||
                                (g->scaffold >= 0 && h.scaffold >= 0 && static_cast<std::size_t>(g->scaffold) < names.size() &&
                                 static_cast<std::size_t>(h.scaffold) < names.size() &&
                                 names[static_cast<std::size_t>(g->scaffold)] == names[static_cast<std::size_t>(h.scaffold)]);
      return g->forward == h.forward && one_scaffold && std::llabs(static_cast<long long>(g->pos) - h.pos) <= tolerance;
    });
    if (!known) places.push_back(&h);
  }
  return static_cast<std::int32_t>(places.size());
}

// A mate whose hits next to its read prove little (see the pairing's mates on their own): its
// best hit there falls kWeakMateShortfall mismatches or more short of a perfect alignment, its
// read has another place that scores within kCloseRunnerUp mismatches of its best (the mate's
// own search, unique or not, is what tells the read's places apart), or its read has equally good
// places that its list did not keep.
bool doubtful_pair(const Matches& H, const Matches& M, const Parameters& p) {
  constexpr float kWeakMateShortfall = 6.0f;
  constexpr float kCloseRunnerUp = 3.0f;
  float best = -std::numeric_limits<float>::infinity();
  for (const Match& q : M.matches)
    if (counts(q, p)) best = std::max(best, q.score);
  const float match = p.match_scores.empty() ? 0.0f : p.match_scores.front();
  const float unit = p.mismatch_scores.empty() ? 0.0f : match - p.mismatch_scores.front();
  if (unit > 0.0f && static_cast<float>(M.length) * match - best >= kWeakMateShortfall * unit) return true;
  if (unit > 0.0f && H.seen.best_places == 1 && H.seen.runner_up != kNoScore &&
      H.seen.best - H.seen.runner_up < kCloseRunnerUp * unit)
    return true;
  if (H.seen.best_places < 2) return false;
  std::int32_t kept = 0;
  for (const Match& h : H.matches)
    if (counts(h, p) && h.score >= H.seen.best) ++kept;
  return kept < H.seen.best_places;
}

void search_next_to(const RunContext& context, ReferenceBatches& references, Reads& target,
                    const Reads& anchor, const Parameters& p, const std::vector<std::string>& names,
                    std::int64_t max_distance = 0) {
  if (p.mode == Mode::Bisulfite)
    CalcPairs_BS(context, references.files(), target, p, anchor, &names, &references, max_distance);
  else
    CalcPairs(context, references.files(), target, p, anchor, &names, &references, max_distance);
}


// Adds the counted hits of `found` that `hits` does not hold yet; the list stays best first.
void add_new_hits(Matches& hits, std::vector<Match>& found, const std::vector<std::string>& names) {
  for (Match& h : found) {
    const bool known = std::any_of(hits.matches.begin(), hits.matches.end(),
                                   [&](const Match& g) { return same_place(g, h, names); });
    if (!known) hits.matches.push_back(std::move(h));
  }
  std::stable_sort(hits.matches.begin(), hits.matches.end(),
                   [](const Match& a, const Match& b) { return a.score > b.score; });
}

// A refused read (too many N's) whose mate mapped on its own is searched next to the mate's hits:
// the mate's place makes the search safe where the read alone would find chance places.
void rescue_refused_reads(const RunContext& context, ReferenceBatches& references, Reads& reads,
                          Reads& mates, const Parameters& p, const std::vector<std::string>& names) {
  std::vector<std::size_t> anchored;
  for (std::size_t k = 0; k < mates.refused.size() && k < reads.refused.size(); ++k) {
    const RefusedRead& r = reads.refused[k];
    const std::size_t lead = r.sequence.find_first_not_of('N');
    if (!mates.refused[k].hits.empty() && lead != std::string::npos && r.sequence.size() - lead > p.key_length)
      anchored.push_back(k);
  }
  if (anchored.empty()) return;
  say("\tCalc Refused Reads Next To Their Mates: " + std::to_string(anchored.size()));
  Reads anchor, target;
  for (const std::size_t k : anchored) {
    const RefusedRead& m = mates.refused[k];
    const RefusedRead& r = reads.refused[k];
    Matches hits;
    hits.matches = m.hits;
    const std::size_t mate_lead = m.sequence.find_first_not_of('N');
    store_read(anchor, std::move(hits), m.name, m.sequence.substr(mate_lead));
    store_read(target, Matches{}, r.name, r.sequence.substr(r.sequence.find_first_not_of('N')));
  }
  const std::uint64_t length = std::max(anchor.max_length, target.max_length);
  anchor.max_length = target.max_length = length;
  target.fit_size(p.both_strands);
  search_next_to(context, references, target, anchor, p, names);
  target.clear_keys();
  CalcOutput3(context, references, target, p);
  for (std::size_t k = 0; k < anchored.size(); ++k)
    reads.refused[anchored[k]].hits = counted_hits(target.hits[k].matches, p);
}

// Both ends of the batch are traced and decided: what the writers never read is freed before the
// batch waits for its writer (the reverse complements; the qualities unless the output is SAM).
void release_unwritten(Reads& batch, const Parameters& p) {
  std::vector<std::string>().swap(batch.reverse_sequences);
  if (p.output_format != 0) return;
  std::vector<std::string>().swap(batch.qualities);
  std::vector<std::string>().swap(batch.leading_qualities);
}

// The mates searched next to their reads' hits and traced.
void search_mates_next_to_reads(const RunContext& context, ReferenceBatches& references, Reads& mates, Reads& reads,
                                const Parameters& p, const std::vector<std::string>& names) {
  say("\tCalc Pairs");
  mates.fit_size(p.both_strands);
  say("\tCalc Pairs Score");
  for (Matches& H : reads.hits) H.pair.searched_places = best_places(H.matches, p, names);
  search_next_to(context, references, mates, reads, p, names);
  say("\tCalc Pairs Output");
  mates.clear_keys();
  CalcOutput3(context, references, mates, p);
}

// The reads `anchored` (whose mates were mapped on their own) searched next to their mates' own
// hits, the same rule with the roles swapped: what a read finds is its list when it had no counted
// hit (rescued), else it joins the list. The read is searched next to each counted hit of its
// mate on its own, within the insert bound (the library's when given, else the bound of pairs
// without an estimate), so that the best read next to every one of them is kept (one search on
// the whole side of all of them keeps only the best read over all, wherever it lies), and the
// pairing weighs each. Pairs of longer inserts are searched within their insert later.
void search_reads_next_to_mates(const RunContext& context, ReferenceBatches& references, Reads& reads,
                                const Reads& mates, const std::vector<std::size_t>& anchored, const Parameters& p,
                                const std::vector<std::string>& names) {
  say("\tCalc Reads Next To Their Mates: " + std::to_string(anchored.size()));
  std::vector<std::size_t> entries;  // the pair of each search
  std::vector<const Match*> anchor_hits;
  for (const std::size_t i : anchored)
    for (const Match& h : mates.hits[i].matches)
      if (counts(h, p)) {
        entries.push_back(i);
        anchor_hits.push_back(&h);
      }
  std::size_t next = 0;
  Reads anchor = sub_batch(mates, entries, [&](std::size_t) {
    Matches m;
    m.matches.push_back(*anchor_hits[next++]);
    return m;
  });
  Reads target = sub_batch(reads, entries, [](std::size_t) { return Matches{}; });
  target.max_length = anchor.max_length = std::max(reads.max_length, mates.max_length);
  target.fit_size(p.both_strands);
  const InsertSize given{p.insert_median > 0.0, p.insert_median, std::max(p.insert_spread, 1.0)};
  search_next_to(context, references, target, anchor, p, names, insert_bound(given));
  target.clear_keys();
  CalcOutput3(context, references, target, p);
  // Entries of one pair are next to each other.
  for (std::size_t k = 0; k < entries.size();) {
    const std::size_t i = entries[k];
    Matches found;
    for (; k < entries.size() && entries[k] == i; ++k) {
      std::vector<Match> hits = counted_hits(target.hits[k].matches, p);
      add_new_hits(found, hits, names);
    }
    if (found.matches.empty()) continue;
    Matches& H = reads.hits[i];
    if (!any_counts(H, p)) {
      H.matches = std::move(found.matches);
      H.pair.rescued = true;
      continue;
    }
    add_new_hits(H, found.matches, names);
  }
}

// Mates the search next to their read found nothing for, and the mates of the reads the reader
// refused (too many N's, too short), mapped on their own in one batch (`map_single`); the refused
// reads are then searched next to their mates, and the reads of the mates placed on their own next
// to them.
void map_lone_mates(const RunContext& context, ReferenceBatches& references, Reads& mates, Reads& reads,
                    const Parameters& p, const std::vector<std::string>& names, const MapSingleEnd& map_single) {
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  // Those the search next to their read found nothing for, and those whose place next to the read
  // proves little: a weak hit there (the true pair may lie elsewhere, with a better mate), or a
  // read with equally good places the list did not keep (only the mate's own search can tell
  // which copy the pair came from).
  std::vector<std::size_t> lone;
  for (std::size_t i = 0; i < n; ++i)
    if (is_real_mate(mates, i) && (!any_counts(mates.hits[i], p) || doubtful_pair(reads.hits[i], mates.hits[i], p)))
      lone.push_back(i);
  // The mates of the refused reads after them.
  std::vector<std::size_t> refused;
  for (std::size_t k = 0; k < mates.refused.size(); ++k) {
    const RefusedRead& m = mates.refused[k];
    const std::size_t lead = m.sequence.find_first_not_of('N');
    if (m.name != kPlaceholderMateName && lead != std::string::npos && m.sequence.size() - lead > p.key_length)
      refused.push_back(k);
  }
  if (lone.empty() && refused.empty()) return;
  say("\tCalc Mates On Their Own: " + std::to_string(lone.size() + refused.size()));
  Reads own = sub_batch(mates, lone, [&](std::size_t) { return sentinel_list(p.best_hits); });
  for (const std::size_t k : refused) {
    const RefusedRead& m = mates.refused[k];
    const std::size_t lead = m.sequence.find_first_not_of('N');
    Matches hits = sentinel_list(p.best_hits);
    hits.name = m.name;
    std::string sequence = m.sequence.substr(lead);
    own.max_length = std::max<std::uint64_t>(own.max_length, sequence.size());
    store_read(own, std::move(hits), m.name, std::move(sequence),
               m.quality.size() == m.sequence.size() ? m.quality.substr(lead) : std::string());
  }
  // The mates' own search keeps up to kOwnSearchEqualHits equally good places (more when the
  // settings say so), so that each copy of a repeat is weighed with the read found next to it.
  Parameters own_p = p;
  if (own_p.best_hits == 1 && own_p.max_equal_hits >= 0 && own_p.max_equal_hits < kOwnSearchEqualHits)
    own_p.max_equal_hits = kOwnSearchEqualHits;
  map_single(own, own_p);
  for (std::size_t k = 0; k < refused.size(); ++k)
    mates.refused[refused[k]].hits = counted_hits(own.hits[lone.size() + k].matches, p);
  rescue_refused_reads(context, references, reads, mates, p, names);
  std::vector<std::size_t> anchored;
  for (std::size_t k = 0; k < lone.size(); ++k) {
    std::vector<Match> hits = counted_hits(own.hits[k].matches, p);
    if (hits.empty()) continue;
    Matches& M = mates.hits[lone[k]];
    // A mate with hits next to its read keeps them beside those of its own search.
    if (any_counts(M, p)) add_new_hits(M, hits, names);
    else M.matches = std::move(hits);
    // What its own search saw of all its places, for its MAPQ (its runner-up, its equal places).
    M.seen = std::move(own.hits[k].seen);
    M.pair.own = true;
    // Its read is searched next to each of its hits below.
    M.pair.searched_places = best_places(M.matches, p, names);
    anchored.push_back(lone[k]);
  }
  if (!anchored.empty()) search_reads_next_to_mates(context, references, reads, mates, anchored, p, names);
}

}  // namespace

PairedRun::PairedRun(const RunContext& context, const Parameters& parameters)
    : context_(context), parameters_(parameters) {
  if (parameters.insert_median > 0.0) {
    insert_ = InsertSize{true, parameters.insert_median, std::max(parameters.insert_spread, 1.0)};
    estimate_ = false;
  }
}

PairedRun::~PairedRun() { join_without_core(ahead_thread_); }

void PairedRun::read_reads(Reads& reads) {
  join_without_core(ahead_thread_);
  std::unique_ptr<ReadAhead> ahead = std::move(ahead_);
  // The batch read ahead is the one asked for when it starts where this one does.
  if (ahead != nullptr && ahead->file_name == reads.file_name && ahead->position == reads.next_position &&
      ahead->part == reads.part) {
    ahead->reads.spare.keep(reads.spare);
    reads = std::move(ahead->reads);
    for (const std::string& line : ahead->lines) say(line);
    if (ahead->failure) std::rethrow_exception(ahead->failure);
    return;
  }
  getPartOfReads(reads, parameters_, context_.host);
}

void PairedRun::start_reading_ahead(Reads& reads) {
  auto ahead = std::make_unique<ReadAhead>();
  // The reader's state after `reads` (file, resume point, format, counters), without its reads.
  Reads& next = ahead->reads;
  next.format = reads.format;
  next.file_name = reads.file_name;
  next.next_position = reads.next_position;
  next.id_offset = reads.id_offset;
  next.part = reads.part + 1;  // as the driver numbers the batch it reads next
  next.longest_before = reads.longest_before;
  next.forward = reads.forward;
  next.stream = reads.stream;
  ahead->file_name = next.file_name;
  ahead->position = next.next_position;
  ahead->part = next.part;
  ahead_ = std::move(ahead);
  ahead_thread_ = std::thread([this, job = ahead_.get()] {
    name_this_thread("tw-read-ahead");
    device::WorkerPool::set_urgent_thread(true);
    const CoreHold core;
    capture_progress(&job->lines);
    try {
      getPartOfReads(job->reads, parameters_, context_.host);
    } catch (...) {
      job->failure = std::current_exception();
    }
    capture_progress(nullptr);
  });
}

std::uint64_t PairedRun::read_mates(Reads& mates, Reads& reads, std::size_t read_count) {
  // A full batch is followed by another only when the reader found a further record.
  if (read_ahead_on_ && reads.next_position != -1 &&
      !ahead_thread_.joinable())
    start_reading_ahead(reads);
  mates.clear_reads();
  ++mates.part;
  if (first_read_) {
    const std::lock_guard<std::mutex> lock(mutex_);
    first_part_ = next_to_settle_ = mates.part;
    first_read_ = false;
  }
  getPartOfReads_paired(mates, reads.hits, parameters_, read_count, reads.refused);
  if (reads.next_position == -1) check_no_mates_left(mates);
  // Mate i belongs to read i: a mate batch that came back short is padded at its end. The mates
  // start without hits, so the padding has empty hit lists too.
  while (mates.sequences.size() < reads.sequences.size()) {
    mates.sequences.emplace_back();
    mates.reverse_sequences.emplace_back();
    mates.qualities.emplace_back();
    mates.hits.emplace_back();
  }
  const std::uint32_t length = static_cast<std::uint32_t>(std::max(mates.max_length, reads.max_length));
  mates.max_length = length;
  reads.max_length = length;
  std::uint64_t missing = 0;
  for (std::size_t i = 0; i < reads.sequences.size(); ++i)
    if (!is_real_mate(mates, i)) ++missing;
  pairs_ += reads.sequences.size();
  placeholders_ += missing;
  say("\tPlaceholder mates: " + std::to_string(missing));
  return missing;
}

InsertSize PairedRun::insert_size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return insert_;
}

void PairedRun::stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  settled_cv_.notify_all();
}

InsertSize PairedRun::settle_insert_size(const RunContext& context, std::int32_t part, const Reads& reads,
                                         const Reads& mates, const std::vector<std::string>& names) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!estimate_) return insert_;
  wait_without_core(settled_cv_, lock, [&] { return insert_.known || stopped_ || next_to_settle_ >= part; });
  if (insert_.known || stopped_) return insert_;
  // Every earlier batch is past this step without an estimate; later batches wait for this one.
  lock.unlock();
  std::vector<std::int64_t> inserts = pairing::confident_inserts(reads, mates, names, parameters_, context.host);
  if (inserts.size() < kMinConfidentPairs) return InsertSize{};
  const InsertSize estimate = estimate_insert_size(inserts);
  char line[160];
  std::snprintf(line, sizeof line, "\tInsert size: median %.1f spread %.1f (from %zu pairs)", estimate.median,
                estimate.spread, inserts.size());
  say(line);
  lock.lock();
  insert_ = estimate;
  return estimate;
}

void PairedRun::settled(std::int32_t part) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (part != next_to_settle_) {
    settled_early_.push_back(part);
  } else {
    ++next_to_settle_;
    for (auto it = std::find(settled_early_.begin(), settled_early_.end(), next_to_settle_); it != settled_early_.end();
         it = std::find(settled_early_.begin(), settled_early_.end(), next_to_settle_)) {
      settled_early_.erase(it);
      ++next_to_settle_;
    }
  }
  settled_cv_.notify_all();
}

void PairedRun::pair(ReferenceBatches& references, Reads& mates, Reads& reads, const std::vector<std::string>& names,
                     const MapSingleEnd& map_single, const RunContext* lane) {
  const Parameters& p = parameters_;
  const RunContext& context = lane != nullptr ? *lane : context_;
  // The batch is past its insert size step when this ends, even by a failure before it.
  struct Settle {
    PairedRun& run;
    std::int32_t part;
    bool done = false;
    void now() {
      if (!done) run.settled(part);
      done = true;
    }
    ~Settle() { now(); }
  } settle{*this, mates.part};
  search_mates_next_to_reads(context, references, mates, reads, p, names);
  map_lone_mates(context, references, mates, reads, p, names, map_single);

  const InsertSize insert = settle_insert_size(context, mates.part, reads, mates, names);
  settle.now();
  search_within_insert_and_decide(context, references, mates, reads, names, insert);
  release_unwritten(reads, p);
  release_unwritten(mates, p);
}

void PairedRun::search_within_insert_and_decide(const RunContext& context, ReferenceBatches& references,
                                                Reads& mates, Reads& reads, const std::vector<std::string>& names,
                                                const InsertSize& insert) {
  const Parameters& p = parameters_;
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  std::vector<std::uint8_t> is_open(n, 0);
  // A pair that is not open keeps its lists from here on: it is decided at once, while its hits
  // are in the cache (the decisions of decide_pairs).
  auto check = [&](std::size_t begin, std::size_t end) {
    pairing::PairDecider decider(names, p, insert);
    for (std::size_t i = begin; i < end; ++i) {
      is_open[i] = is_real_mate(mates, i) && any_counts(reads.hits[i], p) && any_counts(mates.hits[i], p) &&
                   !has_proper_combination(reads.hits[i], mates.hits[i], names, p, insert);
      if (!is_open[i]) decider.decide(reads, mates, i);
    }
  };
  if (context.host != nullptr && n > 2 * kPairsPerRange)
    context.host->parallel_for(n, kPairsPerRange, check);
  else
    check(0, n);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; ++i)
    if (is_open[i]) open.push_back(i);
  if (open.empty()) return;
  say("\tCalc Ends Next To Each Other Within The Insert: " + std::to_string(open.size()));
  const std::int64_t bound = insert_bound(insert);
  auto anchor_of = [&](const Reads& from) {
    return sub_batch(from, open, [&](std::size_t i) {
      Matches m;
      for (const Match& h : from.hits[i].matches)
        if (counts(h, p)) m.matches.push_back(h);
      return m;
    });
  };
  // Both anchors before either end gains hits: each end is searched next to the other's own hits.
  Reads read_anchor = anchor_of(reads);
  Reads mate_anchor = anchor_of(mates);
  const std::uint64_t length = std::max(reads.max_length, mates.max_length);
  for (const bool mates_found : {true, false}) {
    Reads& batch = mates_found ? mates : reads;
    Reads& anchor = mates_found ? read_anchor : mate_anchor;
    Reads target = sub_batch(batch, open, [](std::size_t) { return Matches{}; });
    target.max_length = anchor.max_length = length;
    target.fit_size(p.both_strands);
    search_next_to(context, references, target, anchor, p, names, bound);
    target.clear_keys();
    CalcOutput3(context, references, target, p);
    for (std::size_t k = 0; k < open.size(); ++k) {
      std::vector<Match> found = counted_hits(target.hits[k].matches, p);
      add_new_hits(batch.hits[open[k]], found, names);
    }
  }
  // The open pairs are decided once their ends have searched each other.
  pairing::PairDecider decider(names, p, insert);
  for (const std::size_t i : open) decider.decide(reads, mates, i);
}

void PairedRun::finish(const std::string& read_file, const std::string& mate_file) const {
  say("Placeholder mates: " + std::to_string(placeholders_) + " of " + std::to_string(pairs_) + " pairs");
  if (pairs_ > 0 && static_cast<double>(placeholders_) > kMissingShareWarning * static_cast<double>(pairs_)) {
    say_to_stderr("Warning: " + std::to_string(placeholders_) + " of " + std::to_string(pairs_) + " reads of " +
                  read_file + " have no mate in " + mate_file +
                  " (placeholder mates); the read and mate files look out of order or incomplete");
  }
}


}  // namespace tw
