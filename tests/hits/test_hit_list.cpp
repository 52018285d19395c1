// Best-hit lists: sorted insertion, equal-score lists, the duplicate test and position translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include <string>
#include <vector>

#include "hits/hits.hpp"

namespace tw {
namespace {

const PieceOrigin kNoPiece{0, 0};

std::vector<float> scores(const Matches& m) {
  std::vector<float> s;
  for (const Match& h : m.matches) s.push_back(h.score);
  return s;
}
std::vector<int> positions(const Matches& m) {
  std::vector<int> p;
  for (const Match& h : m.matches) p.push_back(h.pos);
  return p;
}

TEST(HitList, SentinelList) {
  const Matches m = sentinel_list(3);
  ASSERT_EQ(m.matches.size(), 3u);
  for (const Match& h : m.matches) {
    EXPECT_EQ(h.pos, -14);
    EXPECT_EQ(h.score, -140000000.0f);
    EXPECT_EQ(h.scaffold, -1);
    EXPECT_EQ(h.identity, -1.0f);
    EXPECT_FALSE(h.forward || h.ag_pass);
    EXPECT_TRUE(h.ref_row.empty() && h.read_row.empty());
    EXPECT_EQ(h.q_start + h.q_end, 0);
  }
  EXPECT_TRUE(sentinel_list(0).matches.empty());
  EXPECT_TRUE(sentinel_list(-2).matches.empty());
}

TEST(HitList, InsertSortKeepsTheBestThreeInScoreOrder) {
  Matches m = sentinel_list(3);
  // The caller offers a hit only when it beats the last entry.
  auto offer = [&](int pos, float score) {
    if (score > m.matches.back().score) insert_sort(m, kNoPiece, pos, 0, score, true, 10, false);
  };
  offer(1000, 50);
  offer(2000, 70);
  offer(3000, 60);
  EXPECT_EQ(scores(m), (std::vector<float>{70, 60, 50}));
  offer(4000, 60);  // behind the kept 60; the 50 drops out
  EXPECT_EQ(scores(m), (std::vector<float>{70, 60, 60}));
  EXPECT_EQ(positions(m), (std::vector<int>{2000, 3000, 4000}));
  EXPECT_EQ(m.matches[2].identity, 0.0f);  // a new hit has no alignment yet
  EXPECT_EQ(m.matches[2].scaffold, 0);
  EXPECT_TRUE(m.matches[2].forward);
}

TEST(HitList, InsertSortTestsOnlyHitsAtLeastAsGoodForRepeats) {
  Matches m = sentinel_list(3);
  insert_sort(m, kNoPiece, 100, 0, 50, true, 10, false);
  insert_sort(m, kNoPiece, 103, 0, 80, true, 10, false);  // near the 50, but better: enters
  EXPECT_EQ(scores(m), (std::vector<float>{80, 50, -140000000.0f}));
  insert_sort(m, kNoPiece, 98, 0, 60, true, 10, false);  // repeats the 80 (5 away): refused
  EXPECT_EQ(scores(m), (std::vector<float>{80, 50, -140000000.0f}));
}

TEST(HitList, DuplicateTestWindow) {
  struct Case {
    const char* what;
    int pos, scaffold;
    bool forward, ag_pass;
    bool accepted;
  };
  // Kept hit: position 500, scaffold 1, forward, T/C pass; window (corridor) 10, tolerance 5.
  const Case cases[] = {
      {"5 positions away", 505, 1, true, false, false},
      {"5 positions before", 495, 1, true, false, false},
      {"6 positions away", 506, 1, true, false, true},
      {"other strand", 500, 1, false, false, true},
      {"other pass", 500, 1, true, true, true},
      {"other scaffold", 500, 2, true, false, true},
  };
  for (const Case& c : cases) {
    Matches equal = sentinel_list(1);
    store(equal, kNoPiece, 500, 1, 40, true, false);
    insert_equal_scoring(equal, kNoPiece, c.pos, c.scaffold, 40, c.forward, 10, c.ag_pass);
    EXPECT_EQ(equal.matches.size(), c.accepted ? 2u : 1u) << "equal: " << c.what;

    Matches sorted = sentinel_list(2);
    insert_sort(sorted, kNoPiece, 500, 1, 40, true, 10, false);
    insert_sort(sorted, kNoPiece, c.pos, c.scaffold, 30, c.forward, 10, c.ag_pass);
    EXPECT_EQ(sorted.matches[1].score, c.accepted ? 30.0f : -140000000.0f) << "sort: " << c.what;
  }
}

TEST(HitList, ToleranceIsHalfTheWindowRoundedAwayFromZero) {
  const std::pair<int, int> cases[] = {{10, 5}, {5, 3}, {1, 1}, {0, 0}, {-5, -3}, {7, 4}};
  for (const auto& [window, tolerance] : cases)
    EXPECT_EQ(duplicate_tolerance(window), tolerance) << window;
}

TEST(HitList, EqualScoringListAndANewBest) {
  Matches m = sentinel_list(1);
  const int max_equal_hits = 3;
  auto offer = [&](int pos, float score) {  // the caller's rule for best_hits = 1
    if (score > m.matches.front().score)
      store(m, kNoPiece, pos, 0, score, true, false);
    else if (score == m.matches.front().score &&
             m.matches.size() < static_cast<std::size_t>(max_equal_hits))
      insert_equal_scoring(m, kNoPiece, pos, 0, score, true, 10, false);
  };
  offer(100, 40);
  offer(300, 40);
  offer(500, 40);
  offer(700, 40);
  EXPECT_EQ(positions(m), (std::vector<int>{100, 300, 500}));
  m.matches[0].ref_row = "ACGT";  // alignment fields of the first entry survive store
  m.matches[0].identity = 0.9f;
  offer(900, 45);
  ASSERT_EQ(m.matches.size(), 1u);
  EXPECT_EQ(m.matches[0].score, 45.0f);
  EXPECT_EQ(m.matches[0].pos, 900);
  EXPECT_EQ(m.matches[0].ref_row, "ACGT");
  EXPECT_EQ(m.matches[0].identity, 0.9f);
}

TEST(HitList, PositionsOfTheFirstPieceMoveToScaffoldCoordinates) {
  const PieceOrigin piece{4, 879};
  Matches m = sentinel_list(2);
  insert_sort(m, piece, 100, 4, 60, true, 10, false);
  insert_sort(m, piece, 100, 5, 50, true, 10, false);
  EXPECT_EQ(positions(m), (std::vector<int>{979, 100}));
  Matches s = sentinel_list(1);
  store(s, piece, 100, 4, 10, false, true);
  EXPECT_EQ(s.matches[0].pos, 979);
  EXPECT_TRUE(s.matches[0].ag_pass);
  insert_equal_scoring(s, piece, 200, 4, 10, false, 10, true);
  EXPECT_EQ(s.matches.back().pos, 1079);
  // The duplicate test compares translated positions: 1079 against a new 1075 + 0.
  insert_equal_scoring(s, piece, 1075, 5, 10, false, 10, true);
  EXPECT_EQ(s.matches.size(), 3u);  // other scaffold
}

// The runner-up summary: scores offered in order, each at a place (scaffold, pos, forward, pass);
// tolerance 8. A place seen again (also on another piece of the same scaffold name) is one place.
TEST(ScoreSummary, RunnerUpAndPlacesAtTheBestScore) {
  const std::vector<std::string> names{"chr1", "chr2", "chr2"};  // index 2: a piece of chr2
  const PieceOrigin origin{0, 0, &names};
  struct Offer {
    HitPlace place;
    float score;
  };
  struct Case {
    const char* what;
    std::vector<Offer> offers;
    float best, runner_up;
    std::int32_t places;
  };
  const HitPlace a{0, 100, true, false}, a_near{0, 105, true, false}, b{1, 500, true, false},
      b_piece{2, 500, true, false}, b_reverse{1, 500, false, false}, b_other_pass{1, 500, true, true};
  const std::vector<Case> cases{
      {"one place", {{a, 90}}, 90, kNoScore, 1},
      {"the same place again is no runner-up", {{a, 90}, {a_near, 85}, {a, 90}}, 90, kNoScore, 1},
      {"a weaker other place", {{a, 90}, {b, 80}}, 90, 80, 1},
      {"a better place later: the old best is the runner-up", {{a, 80}, {b, 90}}, 90, 80, 1},
      {"two places at the best score", {{a, 90}, {b, 90}}, 90, 90, 2},
      {"one scaffold's two pieces at one position: one place", {{b, 90}, {b_piece, 90}}, 90, kNoScore, 1},
      {"the other strand is another place", {{b, 90}, {b_reverse, 90}}, 90, 90, 2},
      {"the other bisulfite pass is another place", {{b, 90}, {b_other_pass, 70}}, 90, 70, 1},
      {"a better score at the best place keeps the runner-up", {{a, 80}, {b, 70}, {a_near, 95}}, 95, 70, 1},
      {"three places tied, one seen twice", {{a, 90}, {b, 90}, {b_reverse, 90}, {b_piece, 90}}, 90, 90, 3},
  };
  for (const Case& c : cases) {
    ScoreSummary seen;
    for (const Offer& o : c.offers) note_score(seen, origin, o.place, o.score, 8);
    EXPECT_EQ(seen.best, c.best) << c.what;
    EXPECT_EQ(seen.runner_up, c.runner_up) << c.what;
    EXPECT_EQ(seen.best_places, c.places) << c.what;
  }
}

// Equally good hits are kept in place order (scaffold, position, forward first), whatever order
// they arrive in; a hit repeating a kept one keeps one entry.
TEST(HitList, EqualHitsKeptInPlaceOrderWhateverTheArrival) {
  const std::vector<std::string> names{"chr1", "chr2", "chr2"};
  const PieceOrigin origin{0, 0, &names};
  struct Hit {
    std::int32_t pos, scaffold;
    bool forward;
  };
  const std::vector<Hit> arrivals{{900, 1, true}, {300, 0, false}, {300, 0, true}, {900, 2, true}, {50, 1, false}};
  struct Case {
    std::int64_t max_hits;
    std::vector<int> positions;
  };
  for (const Case& c : {Case{1, {300}}, Case{2, {300, 300}}, Case{-1, {300, 300, 50, 900}}}) {
    for (int rotation = 0; rotation < 5; ++rotation) {
      Matches m = sentinel_list(1);
      bool first = true;
      for (int k = 0; k < 5; ++k) {
        const Hit& h = arrivals[static_cast<std::size_t>((k + rotation) % 5)];
        if (first) store(m, origin, h.pos, h.scaffold, 40, h.forward, false);
        else insert_equal_scoring(m, origin, h.pos, h.scaffold, 40, h.forward, 10, false, c.max_hits);
        first = false;
      }
      EXPECT_EQ(positions(m), c.positions) << c.max_hits << " rotation " << rotation;
      EXPECT_TRUE(m.matches.front().forward) << "forward before reverse";
    }
  }
  // With best_hits > 1 an equal score goes in front of a kept hit at a later place.
  Matches sorted = sentinel_list(3);
  insert_sort(sorted, origin, 900, 1, 40, true, 10, false);
  insert_sort(sorted, origin, 300, 0, 40, true, 10, false);
  insert_sort(sorted, origin, 903, 2, 40, true, 10, false);  // chr2's piece, same place: refused
  EXPECT_EQ(positions(sorted), (std::vector<int>{300, 900, -14}));
}

// After the score stage, a list keeps the equally good places of smallest tie order among all
// its read's places, whatever order the candidates arrived in (a place seen again a few bases on
// counts once, at its earliest position); a list that keeps every place stays as it is.
TEST(HitList, EqualPlacesKeptByTieOrderWhateverTheArrival) {
  const std::vector<std::string> names{"chr1", "chr2"};
  const PieceOrigin origin{0, 0, &names};
  const std::vector<HitPlace> places{{1, 900, true, false},  {0, 300, false, false}, {0, 300, true, false},
                                     {1, 5000, true, false}, {1, 50, false, false},  {0, 7000, true, true}};
  auto offered = [&](const std::string& name, std::size_t rotation, bool reversed, std::int64_t max_hits) {
    Matches m = sentinel_list(1);
    m.name = name;
    const std::size_t n = places.size();
    for (std::size_t k = 0; k < n; ++k) {
      const HitPlace& h = places[reversed ? (rotation + n - k) % n : (k + rotation) % n];
      for (const std::int32_t shift : {3, 0}) {  // the same place a few bases on, then itself
        note_score(m.seen, origin, {h.scaffold, h.pos + shift, h.forward, h.ag_pass}, 40, 5);
        if (k == 0 && shift == 3) store(m, origin, h.pos + shift, h.scaffold, 40, h.forward, h.ag_pass);
        else insert_equal_scoring(m, origin, h.pos + shift, h.scaffold, 40, h.forward, 10, h.ag_pass, max_hits);
      }
    }
    keep_equal_places_by_tie_order(m, max_hits, &names);
    std::vector<std::pair<int, int>> kept;
    for (const Match& h : m.matches) {
      EXPECT_EQ(h.score, 40.0f);
      kept.emplace_back(h.scaffold, h.pos);
    }
    return kept;
  };
  for (const std::string name : {"read1", "read2", "another/1"}) {
    std::vector<std::pair<std::uint64_t, HitPlace>> ranked;
    for (const HitPlace& h : places) ranked.emplace_back(tie_order(name, &names, h.scaffold, h.pos), h);
    // Places at one position share a value (strand and pass aside); the first in place order goes first.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      const HitPlace &x = a.second, &y = b.second;
      return std::make_tuple(a.first, x.scaffold, x.pos, !x.forward, x.ag_pass) <
             std::make_tuple(b.first, y.scaffold, y.pos, !y.forward, y.ag_pass);
    });
    for (const std::int64_t max_hits : {1, 2, 4, 6, -1}) {
      std::vector<std::pair<int, int>> wanted;
      const std::size_t keep = max_hits < 0 ? places.size() : static_cast<std::size_t>(max_hits);
      for (std::size_t k = 0; k < keep; ++k) wanted.emplace_back(ranked[k].second.scaffold, ranked[k].second.pos);
      std::sort(wanted.begin(), wanted.end());
      for (std::size_t rotation = 0; rotation < places.size(); ++rotation)
        for (const bool reversed : {false, true}) {
          std::vector<std::pair<int, int>> kept = offered(name, rotation, reversed, max_hits);
          std::vector<std::pair<int, int>> sorted_kept = kept;
          std::sort(sorted_kept.begin(), sorted_kept.end());
          EXPECT_EQ(sorted_kept, wanted) << name << " max " << max_hits << " rotation " << rotation;
          EXPECT_EQ(kept, sorted_kept) << "kept in place order";
        }
    }
  }
  // Over many reads, each of two equally good places is kept for about half of them.
  int first = 0;
  for (int i = 0; i < 400; ++i) {
    Matches m = sentinel_list(1);
    m.name = "r" + std::to_string(i);
    for (const std::int32_t pos : {1000, 6000}) {
      note_score(m.seen, origin, {0, pos, true, false}, 40, 5);
      if (pos == 1000) store(m, origin, pos, 0, 40, true, false);
      else insert_equal_scoring(m, origin, pos, 0, 40, true, 10, false, 1);
    }
    keep_equal_places_by_tie_order(m, 1, &names);
    ASSERT_EQ(m.matches.size(), 1u);
    first += m.matches.front().pos == 1000 ? 1 : 0;
  }
  EXPECT_GT(first, 160);
  EXPECT_LT(first, 240);
  // A better place seen after the equal ones: the list holds it alone and keeps it.
  Matches better = sentinel_list(1);
  better.name = "b";
  for (const auto& [pos, score] : std::vector<std::pair<std::int32_t, float>>{{1000, 40}, {6000, 40}, {9000, 45}}) {
    note_score(better.seen, origin, {0, pos, true, false}, score, 5);
    if (pos == 1000 || score > better.matches.front().score) store(better, origin, pos, 0, score, true, false);
    else insert_equal_scoring(better, origin, pos, 0, score, true, 10, false, 1);
  }
  keep_equal_places_by_tie_order(better, 1, &names);
  ASSERT_EQ(better.matches.size(), 1u);
  EXPECT_EQ(better.matches.front().pos, 9000);
}

TEST(HitList, StoreIntoAnEmptyList) {
  Matches mate;  // mates' lists start empty
  store(mate, kNoPiece, 7, 2, 33, true, false);
  ASSERT_EQ(mate.matches.size(), 1u);
  EXPECT_EQ(mate.matches[0].pos, 7);
  EXPECT_EQ(mate.matches[0].score, 33.0f);
}

}  // namespace
}  // namespace tw
