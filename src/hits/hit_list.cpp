#include <cmath>
#include <cstdlib>

#include "hits/hits.hpp"

namespace tw {

Matches sentinel_list(std::int32_t best_hits) {
  Matches list;
  if (best_hits > 0) list.matches.assign(static_cast<std::size_t>(best_hits), sentinel_match());
  return list;
}

std::int32_t scaffold_position(const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold) {
  if (scaffold != origin.first_scaffold) return pos;
  // Two's-complement wrap like 32-bit arithmetic, without signed-overflow UB.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) +
                                   static_cast<std::uint32_t>(origin.first_offset));
}

std::int32_t duplicate_tolerance(std::int32_t window) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(window) * 0.5));
}

namespace {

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

bool repeats(const Match& kept, std::int32_t pos, std::int32_t scaffold, bool forward, bool ag_pass,
             std::int32_t tolerance) {
  const std::int64_t distance = std::llabs(static_cast<std::int64_t>(pos) - kept.pos);
  return distance <= tolerance && kept.forward == forward && kept.ag_pass == ag_pass &&
         kept.scaffold == scaffold;
}

}  // namespace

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

void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass) {
  const std::int32_t at = scaffold_position(origin, pos, scaffold);
  const std::int32_t tolerance = duplicate_tolerance(window);
  for (const Match& kept : hits.matches)
    if (repeats(kept, at, scaffold, forward, ag_pass, tolerance)) return;
  hits.matches.push_back(new_hit(at, scaffold, score, forward, ag_pass));
}

void insert_sort(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
                 float score, bool forward, std::int32_t window, bool ag_pass) {
  const std::int32_t at = scaffold_position(origin, pos, scaffold);
  const std::int32_t tolerance = duplicate_tolerance(window);
  auto& list = hits.matches;
  // Only the kept hits at least as good as the new one (those in front of its place) can make it
  // a repeat; a worse hit nearby stays behind it.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (score > it->score) {
      list.insert(it, new_hit(at, scaffold, score, forward, ag_pass));
      list.pop_back();
      return;
    }
    if (repeats(*it, at, scaffold, forward, ag_pass, tolerance)) return;
  }
}

}  // namespace tw
