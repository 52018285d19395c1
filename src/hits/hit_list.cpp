/*
 * Keeps a read's best hits and a separate summary of all its scored candidates. The inserting
 * functions shift a batch position to the whole scaffold, then compare it with the kept hits,
 * where places within a tolerance on one scaffold, strand and pass count as one. note_score takes
 * a position that is already shifted and updates the summary without touching the list.
 * keep_equal_places_by_tie_order joins the two: it rebuilds a list of equal hits from the places
 * in the summary, so it has to run after the last candidate was noted.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "hits/hits.hpp"

namespace tw {

// The sentinels give the list its size: insert_sort drops one entry for each it adds, so real hits
// push the sentinels out from the back, and a list that starts empty stays empty there.
Matches sentinel_list(std::int32_t best_hits) {
  Matches list;
  if (best_hits > 0) list.matches.assign(static_cast<std::size_t>(best_hits), sentinel_match());
  return list;
}

// With first_scaffold 4 and first_offset 1000, position 20 becomes 1020 on scaffold 4 and stays 20
// on scaffold 5.
std::int32_t scaffold_position(const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold) {
  if (scaffold != origin.first_scaffold) return pos;
  // Two's-complement wrap like 32-bit arithmetic, without signed-overflow UB.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) +
                                   static_cast<std::uint32_t>(origin.first_offset));
}

// A window of 4 gives 2; a window of 5 gives 2.5, which rounds to 3.
std::int32_t duplicate_tolerance(std::int32_t window) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(window) * 0.5));
}

namespace {

// The identity of 0 differs from the sentinel's -1; the alignment rows stay empty.
Match new_hit(std::int32_t pos, std::int32_t scaffold, float score, bool forward, bool ag_pass) {
  Match m;
  m.pos = pos;
  m.score = score;
  m.scaffold = scaffold;
  m.forward = forward;
  m.ag_pass = ag_pass;
  m.identity = 0.0f;
  return m;
}

// The subtraction is done in 64 bits, as two 32-bit positions far apart could overflow.
bool near(std::int32_t a, std::int32_t b, std::int32_t tolerance) {
  return std::llabs(static_cast<std::int64_t>(a) - b) <= tolerance;
}

HitPlace place_of(const Match& m) { return {m.scaffold, m.pos, m.forward, m.ag_pass}; }

bool repeats(const PieceOrigin& origin, const Match& kept, std::int32_t pos, std::int32_t scaffold,
             bool forward, bool ag_pass, std::int32_t tolerance) {
  return same_place(origin, place_of(kept), {scaffold, pos, forward, ag_pass}, tolerance);
}

}  // namespace

// Being one place does not carry over: with tolerance 3, positions 10 and 13 match, 13 and 16
// match, but 10 and 16 do not. Which hits merge can thus depend on the one they are compared with.
bool same_place(const PieceOrigin& origin, const HitPlace& a, const HitPlace& b, std::int32_t tolerance) {
  return near(a.pos, b.pos, tolerance) && a.forward == b.forward && a.ag_pass == b.ag_pass &&
         same_scaffold(origin, a.scaffold, b.scaffold);
}

bool same_scaffold(const PieceOrigin& origin, std::int32_t a, std::int32_t b) {
  if (a == b) return true;
  // Without names, or with an index outside them, differing indices count as different scaffolds.
  if (origin.names == nullptr || a < 0 || b < 0) return false;
  const auto& names = *origin.names;
  const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
  return ua < names.size() && ub < names.size() && names[ua] == names[ub];
}

// Compares exact positions without a tolerance, so two hits that count as one place can still be
// ordered. Pieces of one name skip the index comparison and are ordered by position.
bool place_before(const PieceOrigin& origin, const HitPlace& a, const HitPlace& b) {
  if (!same_scaffold(origin, a.scaffold, b.scaffold)) return a.scaffold < b.scaffold;
  if (a.pos != b.pos) return a.pos < b.pos;
  if (a.forward != b.forward) return a.forward;
  return !a.ag_pass && b.ag_pass;
}

void note_score(ScoreSummary& seen, const PieceOrigin& origin, const HitPlace& place, float score,
                std::int32_t tolerance) {
  // A NaN compares false with everything, so as a first candidate it would become the best score
  // and no later score could replace it.
  if (!(score == score)) return;  // not a number
  // The kept place that `place` repeats, or null.
  auto tied_place = [&]() -> HitPlace* {
    if (same_place(origin, seen.best_place, place, tolerance)) return &seen.best_place;
    for (HitPlace& t : seen.tied)
      if (same_place(origin, t, place, tolerance)) return &t;
    return nullptr;
  };
  auto is_tied_place = [&] { return tied_place() != nullptr; };
  // The seen() test lets the first candidate in whatever its score. Example: best 50 at position
  // 100, then 52 at 101 with tolerance 2 is the same place improving, so 50 does not become
  // runner-up; 52 at 900 would make it so.
  if (!seen.seen() || score > seen.best) {
    // The old best places become runners-up, unless the new best is the one old best place.
    if (seen.seen() && (seen.best_places > 1 || !same_place(origin, seen.best_place, place, tolerance)))
      seen.runner_up = std::max(seen.runner_up, seen.best);
    seen.best = score;
    seen.best_place = place;
    seen.tied.clear();
    seen.best_places = 1;
  } else if (score == seen.best) {
    // A place seen again keeps its earliest position, so that it is described the same way
    // whatever order its candidates arrive in.
    if (HitPlace* again = tied_place()) {
      if (place_before(origin, place, *again)) *again = place;
      return;
    }
    // Past the cap a place is counted but not stored, so best_places can exceed the number of
    // places available for ranking.
    if (seen.tied.size() < kMaxTiedPlaces) seen.tied.push_back(place);
    ++seen.best_places;
    // A second place at the best score makes the runner-up equal to the best: two places at 50
    // give 50 and 50.
    seen.runner_up = score;
  } else if (score > seen.runner_up && !is_tied_place()) {
    // A lower score at one of the best places is no rival, so it leaves the runner-up alone.
    seen.runner_up = score;
  }
}

void keep_equal_places_by_tie_order(Matches& hits, std::int64_t max_hits, const std::vector<std::string>* names) {
  const ScoreSummary& seen = hits.seen;
  auto& list = hits.matches;
  // The summary can replace the list only if both speak of the same best score.
  if (list.empty() || !seen.seen() || list.front().score != seen.best) return;
  if (static_cast<std::size_t>(seen.best_places) <= list.size()) return;  // every place is kept
  for (const Match& h : list)
    if (h.score != seen.best) return;  // not a list of equal hits
  struct Ranked {
    std::uint64_t order;
    HitPlace place;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(seen.tied.size() + 1);
  auto rank = [&](const HitPlace& h) {
    ranked.push_back({tie_order(hits.name, names, h.scaffold, h.pos), h});
  };
  rank(seen.best_place);
  for (const HitPlace& h : seen.tied) rank(h);
  // A negative limit keeps all; a list keeps at least its one best hit.
  const auto keep = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(static_cast<std::uint64_t>(max_hits), ranked.size())));
  // Compares plain scaffold indices, not names.
  auto in_place_order = [](const Ranked& a, const Ranked& b) {
    const HitPlace &x = a.place, &y = b.place;
    if (x.scaffold != y.scaffold) return x.scaffold < y.scaffold;
    if (x.pos != y.pos) return x.pos < y.pos;
    if (x.forward != y.forward) return x.forward;
    return !x.ag_pass && y.ag_pass;
  };
  // Places of one value (one position, other strand or pass): the first in place order.
  auto by_order = [&](const Ranked& a, const Ranked& b) {
    return a.order != b.order ? a.order < b.order : in_place_order(a, b);
  };
  // With a limit of 2 and tie orders 70, 10 and 40, the places of 10 and 40 stay; the second sort
  // then puts these two back in place order.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), by_order);
  ranked.resize(keep);
  std::sort(ranked.begin(), ranked.end(), in_place_order);
  const float score = seen.best;
  // The hits are built anew, so any alignment rows in the old ones are lost.
  list.clear();
  for (const Ranked& r : ranked) list.push_back(new_hit(r.place.pos, r.place.scaffold, score, r.place.forward, r.place.ag_pass));
}

void store(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
           float score, bool forward, bool ag_pass) {
  // A list that starts empty (mates) simply receives its first entry.
  if (hits.matches.empty()) hits.matches.push_back(sentinel_match());
  hits.matches.resize(1);
  Match& first = hits.matches.front();
  first.pos = scaffold_position(origin, pos, scaffold);
  first.score = score;
  first.scaffold = scaffold;
  first.forward = forward;
  first.ag_pass = ag_pass;
}

// Neither compares scores nor limits the length: the caller must pass a score equal to the kept
// ones. A repeat leaves the kept position as it is, even if the new one is earlier.
void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass) {
  const std::int32_t at = scaffold_position(origin, pos, scaffold);
  const std::int32_t tolerance = duplicate_tolerance(window);
  for (const Match& kept : hits.matches)
    if (repeats(origin, kept, at, scaffold, forward, ag_pass, tolerance)) return;
  hits.matches.push_back(new_hit(at, scaffold, score, forward, ag_pass));
}

void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass, std::int64_t max_hits) {
  const HitPlace here{scaffold, scaffold_position(origin, pos, scaffold), forward, ag_pass};
  const std::int32_t tolerance = duplicate_tolerance(window);
  auto& list = hits.matches;
  auto before = [&](const Match& a, const Match& b) { return place_before(origin, place_of(a), place_of(b)); };
  for (Match& kept : list) {
    if (!same_place(origin, place_of(kept), here, tolerance)) continue;
    // One place, one hit: it keeps the earlier position.
    if (place_before(origin, here, place_of(kept))) {
      kept.pos = here.pos;
      kept.scaffold = here.scaffold;
      // The earlier position may now belong in front of other kept hits, and the insertion below
      // relies on a sorted list.
      std::stable_sort(list.begin(), list.end(), before);
    }
    return;
  }
  // As an unsigned number -1 becomes the largest 64-bit value, which no list size reaches.
  const auto limit = static_cast<std::uint64_t>(max_hits);  // negative: no limit
  if (static_cast<std::uint64_t>(list.size()) >= limit) {
    // The empty test covers a limit of 0, where back() would have no element.
    if (list.empty() || !place_before(origin, here, place_of(list.back()))) return;
    list.pop_back();
  }
  Match hit = new_hit(here.pos, scaffold, score, forward, ag_pass);
  auto it = list.begin();
  while (it != list.end() && !place_before(origin, here, place_of(*it))) ++it;
  list.insert(it, std::move(hit));
}

void insert_sort(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
                 float score, bool forward, std::int32_t window, bool ag_pass) {
  const std::int32_t at = scaffold_position(origin, pos, scaffold);
  const std::int32_t tolerance = duplicate_tolerance(window);
  auto& list = hits.matches;
  // Only the kept hits at least as good as the new one (those in front of its place) can make it
  // a repeat; a worse hit nearby stays behind it.
  const HitPlace here{scaffold, at, forward, ag_pass};
  // A hit that beats no entry falls out of the loop and is dropped. The score is compared before
  // the repeat test, so a better hit goes in even when a worse one lies at its place.
  for (auto it = list.begin(); it != list.end(); ++it) {
    // An equal hit that repeats this entry is not put in front of it; the repeat test below drops
    // the new one.
    const bool equal_and_later = score == it->score && place_before(origin, here, place_of(*it)) &&
                                 !repeats(origin, *it, at, scaffold, forward, ag_pass, tolerance);
    if (score > it->score || equal_and_later) {
      // Inserting 55 into 60, 50, 40 gives 60, 55, 50, 40, and the 40 then leaves. Insertion
      // invalidates the old iterators, so the search behind it starts from the returned one.
      const auto inserted = list.insert(it, new_hit(at, scaffold, score, forward, ag_pass));
      // An equally good kept hit behind it at the same place leaves instead of the last entry.
      for (auto later = inserted + 1; later != list.end() && later->score == score; ++later) {
        if (repeats(origin, *later, at, scaffold, forward, ag_pass, tolerance)) {
          list.erase(later);
          return;
        }
      }
      list.pop_back();
      return;
    }
    if (repeats(origin, *it, at, scaffold, forward, ag_pass, tolerance)) return;
  }
}

}  // namespace tw
