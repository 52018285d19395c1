// The pair decision (see pair_decision.hpp).
#include "driver/pair_decision.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "output/record_format.hpp"

namespace tw {
namespace pairing {
namespace {

// A placement that is not a consistent pair costs as much as this many mismatches, more than any
// insert size penalty, so a consistent combination wins whenever its ends score about as well.
constexpr float kUnpairedPenalty = 8.0f;
constexpr float kFarPenalty = 6.0f;
// A pair is proper when its insert lies within this many spreads of the median.
constexpr double kProperSpreads = 4.0;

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

}  // namespace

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

// One place: the same whole-scaffold position and strand on one scaffold (two pieces of a cut
// scaffold, one name, are one scaffold).
bool same_place(const Match& a, const Match& b, const std::vector<std::string>& names) {
  if (a.pos != b.pos || a.forward != b.forward) return false;
  if (a.scaffold == b.scaffold) return true;
  const std::string& name = name_of(names, a.scaffold);
  return !name.empty() && name == name_of(names, b.scaffold);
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

PairDecider::PairDecider(const std::vector<std::string>& names, const Parameters& p, const InsertSize& insert)
    : names_(names), p_(p), insert_(insert), unit_(mismatch_unit(p)) {}

void PairDecider::decide(Reads& reads, Reads& mates, std::size_t i) {
  const std::vector<std::string>& names = names_;
  const Parameters& p = p_;
  const InsertSize& insert = insert_;
  const float unit = unit_;
  DecisionScratch& scratch = scratch_;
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
  // nearest the library's (the shorter without an estimate), then to the read's tie order.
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
  // Combinations as good in score and insert: the one the read's tie order takes.
  auto key = [&](const Scored& s) {
    const Match& r = H.matches[s.r];
    const Match& q = M.matches[s.q];
    return tie_order(H.name, &names, r.scaffold, r.pos) ^ (tie_order(H.name, &names, q.scaffold, q.pos) * 3);
  };
  const Scored* best = &all.front();
  std::uint64_t best_key = key(*best);
  for (const Scored& s : all) {
    if (s.score > best->score || (s.score == best->score && s.distance < best->distance) ||
        (s.score == best->score && s.distance == best->distance && key(s) < best_key)) {
      best = &s;
      best_key = key(s);
    }
  }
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

}  // namespace pairing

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

void decide_pairs(Reads& reads, Reads& mates, const std::vector<std::string>& names, const Parameters& p,
                  const InsertSize& insert, HostExecutor* executor) {
  const std::size_t n = std::min(reads.hits.size(), mates.hits.size());
  // Each pair is decided on its own two lists: any split of the pairs over threads gives the same
  // decisions.
  auto decide_range = [&](std::size_t begin, std::size_t end) {
    pairing::PairDecider decider(names, p, insert);
    for (std::size_t i = begin; i < end; ++i) decider.decide(reads, mates, i);
  };
  if (executor != nullptr && n > 2 * pairing::kPairsPerRange)
    executor->parallel_for(n, pairing::kPairsPerRange, decide_range);
  else
    decide_range(0, n);
}

}  // namespace tw
