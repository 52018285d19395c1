#include "driver/paired_driving.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/run_exit.hpp"
#include "hits/hits.hpp"
#include "output/output.hpp"
#include "output/record_format.hpp"
#include "stages/paired_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

// A placement that is not a consistent pair costs as much as this many mismatches, more than any
// insert size penalty, so a consistent combination wins whenever its ends score about as well.
constexpr float kUnpairedPenalty = 8.0f;
constexpr float kFarPenalty = 6.0f;
// A pair is proper when its insert lies within this many spreads of the median.
constexpr double kProperSpreads = 4.0;
// Pairs per worker range of the pair decision and of the check for proper combinations.
constexpr std::size_t kPairsPerRange = 1024;
// Missing mates beyond this share of a read file's pairs are reported on standard error.
constexpr double kMissingShareWarning = 0.05;

bool is_real_mate(const Reads& mates, std::size_t i) {
  if (i >= mates.hits.size() || i >= mates.sequences.size()) return false;
  const Matches& m = mates.hits[i];
  const std::string& s = mates.sequences[i];
  return !m.name.empty() && m.name != kPlaceholderMateName && !s.empty() && s.front() != '#';
}

// A traced hit that a writer prints: on a scaffold, passing min_score and min_identity.
bool counts(const Match& h, const Parameters& p) {
  return h.scaffold >= 0 && !std::isnan(h.score) && output_format::passes(h, p);
}

bool any_counts(const Matches& hits, const Parameters& p) {
  return std::any_of(hits.matches.begin(), hits.matches.end(), [&](const Match& h) { return counts(h, p); });
}

// Reference characters the alignment of `h` covers (the read length when it carries no rows).
std::int64_t span_of(const Match& h, std::int32_t length) {
  if (h.ref_row.empty()) return std::max<std::int32_t>(length, 1);
  return static_cast<std::int64_t>(h.ref_row.size() - std::count(h.ref_row.begin(), h.ref_row.end(), '-'));
}

const std::string& name_of(const std::vector<std::string>& names, std::int32_t scaffold) {
  static const std::string none;
  return scaffold >= 0 && static_cast<std::size_t>(scaffold) < names.size() ? names[static_cast<std::size_t>(scaffold)]
                                                                            : none;
}

// A read hit and a mate hit as a pair: consistent when they lie on one scaffold, on opposite
// strands, facing each other (the forward end starts at or before the reverse end's last base, so
// overlapping ends of a short fragment count too); `insert` from the leftmost to the rightmost
// aligned base.
struct Combination {
  bool consistent = false;
  std::int64_t insert = 0;
};

Combination combine(const Match& r, std::int32_t r_length, const Match& q, std::int32_t q_length,
                    const std::vector<std::string>& names, const Parameters& p) {
  (void)p;
  Combination c;
  if (r.scaffold < 0 || q.scaffold < 0) return c;
  if (r.scaffold != q.scaffold && name_of(names, r.scaffold) != name_of(names, q.scaffold)) return c;
  const std::int64_t r_end = r.pos + span_of(r, r_length);
  const std::int64_t q_end = q.pos + span_of(q, q_length);
  c.insert = std::max(r_end, q_end) - std::min<std::int64_t>(r.pos, q.pos);
  if (r.forward == q.forward) return c;
  c.consistent = r.forward ? r.pos < q_end : q.pos < r_end;
  return c;
}

float mismatch_unit(const Parameters& p) {
  const float u = !p.match_scores.empty() && !p.mismatch_scores.empty()
                      ? p.match_scores.front() - p.mismatch_scores.front()
                      : 1.0f;
  return u > 0.0f && std::isfinite(u) ? u : 1.0f;
}

double effective_spread(const InsertSize& insert) { return std::max(insert.spread, 1.0); }

bool is_proper(const Combination& c, const InsertSize& insert) {
  if (!c.consistent) return false;
  if (!insert.known) return c.insert <= kFallbackMaxInsert;
  return std::abs(static_cast<double>(c.insert) - insert.median) <= kProperSpreads * effective_spread(insert);
}

// Penalty of a combination, in mismatches: none for a proper one, kFarPenalty for a consistent one
// too far from the library's insert size, kUnpairedPenalty for an inconsistent one. Steps rather
// than a slope, so that estimates a few bases apart (from other batches of the same library)
// choose the same combinations with the same margins.
float penalty_of(const Combination& c, const InsertSize& insert) {
  if (!c.consistent) return kUnpairedPenalty;
  return is_proper(c, insert) ? 0.0f : kFarPenalty;
}

// One place: the same whole-scaffold position and strand on one scaffold (two pieces of a cut
// scaffold, one name, are one scaffold).
bool same_place(const Match& a, const Match& b, const std::vector<std::string>& names) {
  if (a.pos != b.pos || a.forward != b.forward) return false;
  if (a.scaffold == b.scaffold) return true;
  const std::string& name = name_of(names, a.scaffold);
  return !name.empty() && name == name_of(names, b.scaffold);
}

// Moves hit `chosen` to the front of `hits` and drops the other hits that score as well as it.
void keep_chosen_first(std::vector<Match>& hits, std::size_t chosen) {
  std::swap(hits[0], hits[chosen]);
  const float score = hits[0].score;
  std::size_t kept = 1;
  for (std::size_t j = 1; j < hits.size(); ++j) {
    if (hits[j].score == score) continue;
    if (kept != j) hits[kept] = std::move(hits[j]);
    ++kept;
  }
  hits.resize(kept);
  // The rest stays best first.
  std::stable_sort(hits.begin() + 1, hits.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
}

void record_choice(PairDecision& d, const Match& chosen, bool proper, float score, bool has_other, float other) {
  d.decided = true;
  d.proper = proper;
  d.score = score;
  d.has_runner_up = has_other;
  d.runner_up = other;
  d.pos = chosen.pos;
  d.scaffold = chosen.scaffold;
  d.forward = chosen.forward;
}

// Inserts of the batch's pairs whose ends have one counted hit each, consistently placed, in pair
// order; the pairs are shared out over `executor` when given.
std::vector<std::int64_t> confident_inserts(const Reads& reads, const Reads& mates,
                                            const std::vector<std::string>& names, const Parameters& p,
                                            HostExecutor* executor) {
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  const std::size_t ranges = (n + kPairsPerRange - 1) / kPairsPerRange;
  std::vector<std::vector<std::int64_t>> found(ranges);
  auto collect = [&](std::size_t first_range, std::size_t end_range) {
    for (std::size_t range = first_range; range < end_range; ++range) {
      std::vector<std::int64_t>& inserts = found[range];
      for (std::size_t i = range * kPairsPerRange; i < std::min(n, (range + 1) * kPairsPerRange); ++i) {
        if (!is_real_mate(mates, i)) continue;
        const Match* r = nullptr;
        const Match* q = nullptr;
        int rc = 0, qc = 0;
        for (const Match& h : reads.hits[i].matches)
          if (counts(h, p)) r = &h, ++rc;
        for (const Match& h : mates.hits[i].matches)
          if (counts(h, p)) q = &h, ++qc;
        if (rc != 1 || qc != 1) continue;
        const Combination c = combine(*r, reads.hits[i].length, *q, mates.hits[i].length, names, p);
        if (c.consistent) inserts.push_back(c.insert);
      }
    }
  };
  if (executor != nullptr && ranges > 2)
    executor->parallel_for(ranges, 1, collect);
  else
    collect(0, ranges);
  std::vector<std::int64_t> inserts;
  for (const std::vector<std::int64_t>& f : found) inserts.insert(inserts.end(), f.begin(), f.end());
  return inserts;
}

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

void search_next_to(const RunContext& context, ReferenceBatches& references, Reads& target,
                    const Reads& anchor, const Parameters& p, const std::vector<std::string>& names,
                    std::int64_t max_distance = 0) {
  if (p.mode == Mode::Bisulfite)
    CalcPairs_BS(context, references.files(), target, p, anchor, &names, &references, max_distance);
  else
    CalcPairs(context, references.files(), target, p, anchor, &names, &references, max_distance);
}

// Farthest mate start from its read's start that a proper pair can have.
std::int64_t insert_bound(const InsertSize& insert) {
  if (!insert.known) return kFallbackMaxInsert;
  return static_cast<std::int64_t>(std::ceil(insert.median + kProperSpreads * effective_spread(insert)));
}

bool has_proper_combination(const Matches& H, const Matches& M, const std::vector<std::string>& names,
                            const Parameters& p, const InsertSize& insert) {
  for (const Match& r : H.matches) {
    if (!counts(r, p)) continue;
    for (const Match& q : M.matches)
      if (counts(q, p) && is_proper(combine(r, H.length, q, M.length, names, p), insert)) return true;
  }
  return false;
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

}  // namespace

namespace {

// One combination of a read hit r and a mate hit q with its pair score.
struct Scored {
  std::size_t r, q;
  float score;
  bool proper;
  double distance;
};

// Scratch lists of the pair decision, reused from pair to pair.
struct DecisionScratch {
  std::vector<std::size_t> rs, qs;
  std::vector<Scored> all;
};

// Decides pair i (see decide_pairs).
void decide_pair(Reads& reads, Reads& mates, std::size_t i, const std::vector<std::string>& names,
                 const Parameters& p, const InsertSize& insert, float unit, DecisionScratch& scratch) {
  std::vector<std::size_t>& rs = scratch.rs;
  std::vector<std::size_t>& qs = scratch.qs;
  if (!is_real_mate(mates, i)) return;
  Matches& H = reads.hits[i];
  Matches& M = mates.hits[i];
  rs.clear();
  qs.clear();
  for (std::size_t j = 0; j < H.matches.size(); ++j)
    if (counts(H.matches[j], p)) rs.push_back(j);
  for (std::size_t j = 0; j < M.matches.size(); ++j)
    if (counts(M.matches[j], p)) qs.push_back(j);
  if (rs.empty() || qs.empty()) return;

  // Every combination: the best by pair score, ties to a consistent one, then to the insert
  // nearest the library's (the shorter without an estimate), then to list order.
  std::vector<Scored>& all = scratch.all;
  all.clear();
  for (const std::size_t r : rs) {
    for (const std::size_t q : qs) {
      const Combination c = combine(H.matches[r], H.length, M.matches[q], M.length, names, p);
      const float score = H.matches[r].score + M.matches[q].score - unit * penalty_of(c, insert);
      const double distance = !c.consistent ? std::numeric_limits<double>::infinity()
                              : insert.known ? std::abs(static_cast<double>(c.insert) - insert.median)
                                             : static_cast<double>(c.insert);
      all.push_back({r, q, score, is_proper(c, insert), distance});
    }
  }
  const Scored* best = &all.front();
  for (const Scored& s : all)
    if (s.score > best->score || (s.score == best->score && s.distance < best->distance)) best = &s;
  // Runner-ups: the best combination that places the read (or the mate) elsewhere.
  bool read_other = false, mate_other = false;
  float read_runner = 0.0f, mate_runner = 0.0f;
  for (const Scored& s : all) {
    if (!same_place(H.matches[s.r], H.matches[best->r], names) && (!read_other || s.score > read_runner)) {
      read_runner = s.score;
      read_other = true;
    }
    if (!same_place(M.matches[s.q], M.matches[best->q], names) && (!mate_other || s.score > mate_runner)) {
      mate_runner = s.score;
      mate_other = true;
    }
  }
  const Scored chosen = *best;
  keep_chosen_first(H.matches, chosen.r);
  keep_chosen_first(M.matches, chosen.q);
  record_choice(H.pair, H.matches.front(), chosen.proper, chosen.score, read_other, read_runner);
  record_choice(M.pair, M.matches.front(), chosen.proper, chosen.score, mate_other, mate_runner);
}

}  // namespace

InsertSize estimate_insert_size(std::vector<std::int64_t>& inserts) {
  InsertSize s;
  if (inserts.empty()) return s;
  auto median_of = [](std::vector<std::int64_t>& v) {
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = static_cast<double>(v[mid]);
    if (v.size() % 2 == 0) {
      const auto below = std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
      m = (m + static_cast<double>(*below)) / 2.0;
    }
    return m;
  };
  s.median = median_of(inserts);
  std::vector<std::int64_t> deviations;
  deviations.reserve(inserts.size());
  // Deviations doubled, so that half-integer medians stay exact in integers.
  for (const std::int64_t v : inserts)
    deviations.push_back(std::llabs(2 * v - static_cast<std::int64_t>(std::llround(2.0 * s.median))));
  s.spread = std::max(1.4826 * median_of(deviations) / 2.0, 1.0);
  s.known = true;
  return s;
}

PairedRun::PairedRun(const RunContext& context, const Parameters& parameters)
    : context_(context), parameters_(parameters) {
  if (parameters.insert_median > 0.0) {
    insert_ = InsertSize{true, parameters.insert_median, std::max(parameters.insert_spread, 1.0)};
    estimate_ = false;
  }
}

PairedRun::~PairedRun() {
  if (ahead_thread_.joinable()) ahead_thread_.join();
}

void PairedRun::read_reads(Reads& reads) {
  if (ahead_thread_.joinable()) ahead_thread_.join();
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
  next.forward = reads.forward;
  next.stream = reads.stream;
  ahead->file_name = next.file_name;
  ahead->position = next.next_position;
  ahead->part = next.part;
  ahead_ = std::move(ahead);
  ahead_thread_ = std::thread([this, job = ahead_.get()] {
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
  if (read_ahead_on_ && reads.sequences.size() >= parameters_.reads_per_batch && reads.next_position != -1 &&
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
  settled_cv_.wait(lock, [&] { return insert_.known || stopped_ || next_to_settle_ >= part; });
  if (insert_.known || stopped_) return insert_;
  // Every earlier batch is past this step without an estimate; later batches wait for this one.
  lock.unlock();
  std::vector<std::int64_t> inserts = confident_inserts(reads, mates, names, parameters_, context.host);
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
  say("\tCalc Pairs");
  mates.fit_size(p.both_strands);
  say("\tCalc Pairs Score");
  search_next_to(context, references, mates, reads, p, names);
  say("\tCalc Pairs Output");
  mates.clear_keys();
  CalcOutput3(context, references, mates, p);

  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  // Mates the search next to their read found nothing for: mapped on their own, all in one batch.
  std::vector<std::size_t> lone;
  for (std::size_t i = 0; i < n; ++i)
    if (is_real_mate(mates, i) && !any_counts(mates.hits[i], p)) lone.push_back(i);
  // The mates of the reads the reader refused (too many N's, too short) too, after them.
  std::vector<std::size_t> refused;
  for (std::size_t k = 0; k < mates.refused.size(); ++k) {
    const RefusedRead& m = mates.refused[k];
    const std::size_t lead = m.sequence.find_first_not_of('N');
    if (m.name != kPlaceholderMateName && lead != std::string::npos && m.sequence.size() - lead > p.key_length)
      refused.push_back(k);
  }
  if (!lone.empty() || !refused.empty()) {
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
    map_single(own);
    for (std::size_t k = 0; k < refused.size(); ++k)
      mates.refused[refused[k]].hits = counted_hits(own.hits[lone.size() + k].matches, p);
    rescue_refused_reads(context, references, reads, mates, p, names);
    std::vector<std::size_t> anchored;
    for (std::size_t k = 0; k < lone.size(); ++k) {
      std::vector<Match> hits = counted_hits(own.hits[k].matches, p);
      if (hits.empty()) continue;
      Matches& M = mates.hits[lone[k]];
      M.matches = std::move(hits);
      M.pair.own = true;
      anchored.push_back(lone[k]);
    }
    // Their reads, searched next to the mates' own hits (the same rule with the roles swapped).
    if (!anchored.empty()) {
      say("\tCalc Reads Next To Their Mates: " + std::to_string(anchored.size()));
      Reads anchor = sub_batch(mates, anchored, [&](std::size_t i) {
        Matches m;
        m.matches = mates.hits[i].matches;
        return m;
      });
      Reads target = sub_batch(reads, anchored, [](std::size_t) { return Matches{}; });
      target.max_length = anchor.max_length = std::max(reads.max_length, mates.max_length);
      target.fit_size(p.both_strands);
      search_next_to(context, references, target, anchor, p, names);
      target.clear_keys();
      CalcOutput3(context, references, target, p);
      for (std::size_t k = 0; k < anchored.size(); ++k) {
        std::vector<Match> found = counted_hits(target.hits[k].matches, p);
        if (found.empty()) continue;
        Matches& H = reads.hits[anchored[k]];
        if (!any_counts(H, p)) {
          H.matches = std::move(found);
          H.pair.rescued = true;
          continue;
        }
        add_new_hits(H, found, names);
      }
    }
  }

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
  const float unit = mismatch_unit(p);
  std::vector<std::uint8_t> is_open(n, 0);
  // A pair that is not open keeps its lists from here on: it is decided at once, while its hits
  // are in the cache (the decisions of decide_pairs).
  auto check = [&](std::size_t begin, std::size_t end) {
    DecisionScratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      is_open[i] = is_real_mate(mates, i) && any_counts(reads.hits[i], p) && any_counts(mates.hits[i], p) &&
                   !has_proper_combination(reads.hits[i], mates.hits[i], names, p, insert);
      if (!is_open[i]) decide_pair(reads, mates, i, names, p, insert, unit, scratch);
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
  DecisionScratch scratch;
  for (const std::size_t i : open) decide_pair(reads, mates, i, names, p, insert, unit, scratch);
}

void PairedRun::finish(const std::string& read_file, const std::string& mate_file) const {
  say("Placeholder mates: " + std::to_string(placeholders_) + " of " + std::to_string(pairs_) + " pairs");
  if (pairs_ > 0 && static_cast<double>(placeholders_) > kMissingShareWarning * static_cast<double>(pairs_)) {
    std::fprintf(stderr,
                 "Warning: %llu of %llu reads of %s have no mate in %s (placeholder mates); the read and "
                 "mate files look out of order or incomplete\n",
                 static_cast<unsigned long long>(placeholders_), static_cast<unsigned long long>(pairs_),
                 read_file.c_str(), mate_file.c_str());
    std::fflush(stderr);
  }
}

void decide_pairs(Reads& reads, Reads& mates, const std::vector<std::string>& names, const Parameters& p,
                  const InsertSize& insert, HostExecutor* executor) {
  const float unit = mismatch_unit(p);
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  // Each pair is decided on its own two lists: any split of the pairs over threads gives the same
  // decisions.
  auto decide_range = [&](std::size_t begin, std::size_t end) {
    DecisionScratch scratch;
    for (std::size_t i = begin; i < end; ++i) decide_pair(reads, mates, i, names, p, insert, unit, scratch);
  };
  if (executor != nullptr && n > 2 * kPairsPerRange)
    executor->parallel_for(n, kPairsPerRange, decide_range);
  else
    decide_range(0, n);
}

}  // namespace tw
