// MAPQ: graded from how far a read's best place beats its runner-up and falls short of a perfect
// alignment; a pair's ends also from the margin of the chosen combination's pair score.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "output/sam_writing.hpp"

namespace tw::sam {
namespace {

constexpr int kMaxMapq = 60;

// Calibrated on simulated 100 bp reads (bench/mapq_calibration.sh): MAPQ per (match - mismatch)
// points by which the best place beats the runner-up, and MAPQ lost per such point by which the
// best place falls short of a perfect alignment (a diverged read may come from a place the key
// filter never offered).
constexpr double kMapqPerMargin = 12.0;
constexpr double kMapqPerShortfall = 2.0;
// MAPQ per such point by which a pair's chosen combination beats the best one placing the end
// elsewhere. Every combination it is weighed against was searched end next to end, so a candidate
// the key filter never offered counts for less than it does for one end alone; bwa mem grades a
// pair's margin at about 30 per mismatch. Calibrated with bench/paired_mapq.sh (2 x 100 and 2 x 150,
// every preset) and checked on a repeat-rich genome of tools/repeat_genome: the records it lifts
// to MAPQ 20-30 are wrong about as often as that MAPQ says (a few in a thousand).
constexpr double kPairMapqPerMargin = 24.0;

}  // namespace

// 0 when two places reach the best score (or the runner-up scores as well); otherwise graded
// from the margin over the runner-up (60 without one) less the shortfall from a perfect score
// (the written alignment's, for a re-aligned hit), from 0 to 60.
int graded_mapq(const PlaceEvidence& e, const Parameters& p) { return graded_mapq(e, p, kMapqPerMargin); }

int graded_mapq(const PlaceEvidence& e, const Parameters& p, double per_margin) {
  if (e.places >= 2 || !(e.best > e.runner_up)) return 0;
  const float match = p.match_scores.empty() ? 0.0f : p.match_scores.front();
  const float unit = p.mismatch_scores.empty() ? 0.0f : match - p.mismatch_scores.front();
  if (!(unit > 0.0f) || !std::isfinite(unit)) return e.runner_up == kNoScore ? kMaxMapq : 0;
  const double shortfall =
      e.shortfall >= 0.0 ? e.shortfall : std::max(0.0, (static_cast<double>(e.length) * match - e.best) / unit);
  double q = e.runner_up == kNoScore ? kMaxMapq
                                     : per_margin * (static_cast<double>(e.best) - e.runner_up) / unit;
  q = std::min<double>(q, kMaxMapq) - kMapqPerShortfall * shortfall;
  if (!(q > 0.0)) return 0;
  return static_cast<int>(std::min<double>(std::floor(q), kMaxMapq));
}

// The evidence of a read's primary hit: what the score stage saw of all its candidates when it
// kept count, else its kept hits (another kept place with the best score, or the best other one).
PlaceEvidence evidence_of(const Matches& hits, const Match& primary) {
  PlaceEvidence e;
  e.length = hits.length;
  // A re-aligned hit's written alignment tells how far the read is from a perfect one.
  if (primary.written.set) e.shortfall = primary.written.shortfall;
  if (hits.seen.seen() && hits.seen.best >= primary.score) {
    e.best = hits.seen.best;
    e.runner_up = hits.seen.runner_up;
    e.places = hits.seen.best_places;
    // The traced score may differ a little from the scored one; the scored pair decides.
    return e;
  }
  e.best = primary.score;
  for (const Match& h : hits.matches) {
    if (&h == &primary || h.scaffold < 0 || std::isnan(h.score)) continue;
    if (h.scaffold == primary.scaffold && h.pos == primary.pos && h.forward == primary.forward) continue;
    if (h.score >= primary.score) ++e.places;
    else e.runner_up = std::max(e.runner_up, h.score);
  }
  if (e.places > 1) e.runner_up = primary.score;
  return e;
}

int own_mapq(const std::vector<Match>& hits, const Match& primary, std::size_t length, const Parameters& p) {
  Matches list;
  list.matches = hits;
  list.length = static_cast<std::int32_t>(length);
  return graded_mapq(evidence_of(list, list.matches[static_cast<std::size_t>(&primary - hits.data())]), p);
}

// How far the pairing's margin can be trusted for one end: the score by which this end's chosen
// place beats the best of its places next to which the other end was never searched. Every
// combination that holds one of the other places was weighed by the pairing. Infinite when the
// end was searched on its own and the other end was searched next to every place at its best
// score (and it has no lower place, or it has several best ones); zero when nothing is known
// beyond its kept hits: an end found only next to its other end, or one whose equally good places
// were not all searched next to (one hit kept, XS equal to AS).
// A chosen place below the end's best score beats them by that much less.
float unweighed_margin(const Matches& hits, const Match& primary, bool searched) {
  constexpr float kAll = std::numeric_limits<float>::infinity();
  if (!searched) return 0.0f;
  const PlaceEvidence e = evidence_of(hits, primary);
  if (e.places >= 2) return hits.pair.searched_places >= e.places ? kAll : 0.0f;
  if (hits.pair.searched_places < 1) return 0.0f;
  if (e.runner_up == kNoScore) return kAll;
  const float below_best = std::isnan(primary.score) ? e.best - e.runner_up : std::max(0.0f, e.best - primary.score);
  return std::max(0.0f, e.best - e.runner_up - below_best);
}

// MAPQ of one end of a pair. An end whose place the pair decided: the better of its own MAPQ and
// the one graded from the margin of the chosen combination's pair score over the best combination
// placing this end elsewhere (less the end's own shortfall from a perfect score), when that
// combination is a proper pair. A combination the pairing never weighed places both ends at places
// next to which the other end was not searched, so the margin counts no more than the larger of
// the two ends' unweighed margins: two ends in one duplicated segment, each with one copy kept,
// get no confidence from their pair. An end found only next to its other end, or of an undecided
// or improper pair: its own evidence. Such a combination scores at most what both ends' unweighed
// places score, so the pair's margin over it is at least the sum of the two ends' unweighed
// margins (when the chosen combination is proper, as it is here).
int pair_end_mapping_quality(const Matches& hits, const Match& primary, bool searched, float other_margin,
                             const Parameters& p) {
  const PlaceEvidence own = evidence_of(hits, primary);
  const int own_q = graded_mapq(own, p);
  const PairDecision& d = hits.pair;
  // A pair that does not fit the library says nothing about where this end lies.
  if (!d.decided || d.rescued || !d.proper) return own_q;
  // The pair's margin, with this end's own shortfall: the same grading on shifted scores.
  float margin = d.has_runner_up ? d.score - d.runner_up : std::numeric_limits<float>::infinity();
  margin = std::min(margin, unweighed_margin(hits, primary, searched) + std::max(0.0f, other_margin));
  PlaceEvidence pair = own;
  pair.places = 1;
  pair.best = own.best;
  pair.runner_up = std::isinf(margin) ? kNoScore : own.best - std::max(0.0f, margin);
  return std::max(own_q, graded_mapq(pair, p, kPairMapqPerMargin));
}

}  // namespace tw::sam
