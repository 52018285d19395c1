#pragma once
// Hit bookkeeping: one hit (Match), the best-hit list of one read (Matches) and the three ways a
// new score enters a list (store, insert_equal_scoring, insert_sort).
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// SAM runs: the alignment written for a hit whose re-alignment (affine gaps, a wide band) explains
// the read better than its traced rows do; the traced fields stay as they are for everything else.
struct WrittenAlignment {
  bool set = false;             // false: the traced rows are written
  std::int32_t pos = 0;         // start of the alignment on the whole scaffold
  // Read characters before and after the aligned part, counting the leading N's that the reader
  // dropped (which the written alignment may cover, unlike the traced one).
  std::int32_t q_start = 0;
  std::int32_t q_end = 0;
  std::string read_row, ref_row;
  // How far it falls short of a perfect alignment of the read, in mismatches (differences from
  // a perfect score in units of match plus mismatch penalty): a long gap counts as the one event
  // it is, where the traced score counts every character it leaves unaligned.
  float shortfall = 0.0f;
};

struct Match {
  std::int32_t pos = -14;               // position on the whole scaffold
  float score = -140000000.0f;          // alignment score
  std::int32_t scaffold = -1;           // index into Reference::names, -1 for none
  bool forward = false;                 // found for the read as read (not its reverse complement)
  bool ag_pass = false;                 // found in the A/G pass of bisulfite mapping
  std::string ref_row;                  // reference row of the alignment ('-' for gaps)
  std::string read_row;                 // read row of the alignment
  float identity = -1.0f;               // share of identical columns
  std::int32_t q_start = 0;             // read characters before the aligned part
  std::int32_t q_end = 0;               // read characters after the aligned part
  // Two reference characters before the alignment and two after it, filled with the rows ('\0' or
  // a non-base outside the scaffold).
  std::array<char, 4> flanks{};
  WrittenAlignment written;             // SAM runs: the alignment to write instead, when set
};

// The hit that fills a new list: a default Match (position -14, score -140000000, scaffold -1,
// identity -1). Its score is below every alignment score.
inline Match sentinel_match() { return Match{}; }

// Paired runs: what the pairing decided for one end of a pair (set by the pairing step after both
// ends are traced; the writers read it).
struct PairDecision {
  bool decided = false;    // matches.front() is this end's place in the best combination of both ends
  bool proper = false;     // that combination fits the library: orientation, scaffold and insert size
  bool own = false;        // this end was mapped on its own (its hits are not all next to the other end)
  bool rescued = false;    // this end was found only in the window next to the other end's hits
  float score = 0.0f;      // pair score of the best combination (both scores less the insert penalty)
  float runner_up = 0.0f;  // pair score of the best other combination; valid when has_runner_up
  bool has_runner_up = false;
  // Distinct places at this end's best score next to which the other end was searched (those of
  // its hits when the search began); the pairing weighed every combination with one of them.
  std::int32_t searched_places = 0;
  // The chosen hit's place, so that a writer that reorders the list still prints it first.
  std::int32_t pos = 0;
  std::int32_t scaffold = -1;
  bool forward = false;
};

// Where a candidate lies: scaffold index, whole-scaffold position, strand and bisulfite pass.
struct HitPlace {
  std::int32_t scaffold = -1;
  std::int32_t pos = 0;
  bool forward = false;
  bool ag_pass = false;
};

// An order among equally good places that is random over places but the same for one read in
// every run (any thread count, batch size or reference batching): a hash of the read's name and
// the place: the scaffold by its name (the pieces of a scaffold cut by the reference batches are
// numbered by the batching, their names are not) and the position on the whole scaffold. The place
// with the smallest value is taken, so each copy of a repeat gets its share of the reads. Places at
// one position that differ only in strand or bisulfite pass share a value; callers take the first
// of them in place order.
inline std::uint64_t tie_order(std::string_view read_name, std::string_view scaffold_name, std::int32_t pos) {
  auto fnv = [](std::uint64_t h, std::string_view text) {  // FNV-1a
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  };
  auto mix = [](std::uint64_t x) {  // splitmix64's finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  };
  std::uint64_t h = mix(fnv(1469598103934665603ull, read_name));
  h = mix(fnv(h, scaffold_name));
  return mix(h ^ static_cast<std::uint32_t>(pos));
}

// The same with the scaffold given by its index in `names` (no name outside it).
inline std::uint64_t tie_order(std::string_view read_name, const std::vector<std::string>* names,
                               std::int32_t scaffold, std::int32_t pos) {
  const bool named = names != nullptr && scaffold >= 0 && static_cast<std::size_t>(scaffold) < names->size();
  return tie_order(read_name, named ? std::string_view((*names)[static_cast<std::size_t>(scaffold)]) : std::string_view(),
                   pos);
}

// Score given to "no score seen".
inline constexpr float kNoScore = -std::numeric_limits<float>::infinity();

// What the score stage saw of all of a read's candidates, whatever the hit list kept: the best
// score, the distinct places that reach it, and the best score of any other place (the runner-up).
// A place seen again (a scaffold overlap, a neighbouring implied start) is the same place.
struct ScoreSummary {
  float best = kNoScore;
  float runner_up = kNoScore;
  HitPlace best_place;
  std::vector<HitPlace> tied;     // further places at the best score (at most kMaxTiedPlaces); a
                                  // place seen again at the best score takes the earlier position
  std::int32_t best_places = 0;   // places at the best score: 1 + tied, counted on past the cap
  bool seen() const { return best_places > 0; }
};
inline constexpr std::size_t kMaxTiedPlaces = 256;

struct Matches {
  std::vector<Match> matches;  // kept hits, best first
  std::string name;            // the read's name
  std::int32_t length = 0;     // the read's length
  PairDecision pair;           // paired runs only
  ScoreSummary seen;           // every scored candidate, for the mapping quality
  // SAM runs: the other piece of a read that spans a breakpoint, written as a supplementary record
  // of the primary hit (matches.front()), and that hit's place when it was found.
  struct SplitPiece {
    Match hit;                 // its place, strand, rows, unaligned ends and score
    std::int32_t mapq = 0;
    std::int32_t primary_pos = 0;
    std::int32_t primary_scaffold = -1;
    bool primary_forward = false;
  };
  std::vector<SplitPiece> pieces;
};

// A list holding `best_hits` sentinel hits (none when best_hits <= 0).
Matches sentinel_list(std::int32_t best_hits);

// Where the first sequence of a reference batch lies: positions found in sequence
// `first_scaffold` are shifted by `first_offset` to whole-scaffold coordinates.
// `names` (optional) names the scaffolds by index: the pieces of a cut scaffold have indices of
// their own but one name, so hits on them at one position are one place.
struct PieceOrigin {
  std::int32_t first_scaffold = 0;
  std::int32_t first_offset = 0;
  const std::vector<std::string>* names = nullptr;
};

// Whether scaffold indices a and b are the same scaffold (equal, or pieces of one name).
bool same_scaffold(const PieceOrigin& origin, std::int32_t a, std::int32_t b);

// The order among equally good places: reference file, scaffold, whole-scaffold position, forward
// before reverse, T/C pass before A/G pass. Scaffold indices follow file and scaffold order.
bool place_before(const PieceOrigin& origin, const HitPlace& a, const HitPlace& b);

// Adds one scored candidate at `place` (whole-scaffold position) to `seen`; places within
// `tolerance` on the same scaffold, strand and pass are one place.
void note_score(ScoreSummary& seen, const PieceOrigin& origin, const HitPlace& place, float score,
                std::int32_t tolerance);

// Position of `pos` (in its batch sequence) on the whole scaffold.
std::int32_t scaffold_position(const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold);

// Half the tolerance window, rounded half away from zero: kept hits this close on the same
// scaffold, strand and pass repeat a new hit.
std::int32_t duplicate_tolerance(std::int32_t window);

// Whether a kept hit at `kept` repeats a new hit at `place`: the same scaffold (pieces of one name
// count as one when `origin` names them), strand and pass, at most `tolerance` apart. A repeated
// hit is not kept again.
bool same_place(const PieceOrigin& origin, const HitPlace& kept, const HitPlace& place, std::int32_t tolerance);

// After the score stage, before the traceback: a one-best list (`max_hits` equal hits at most, no
// limit when negative) whose read has more places at its best score than it keeps takes instead
// the places of smallest tie order among those the score stage saw (`seen`), in place order.
// Which places it keeps then depends on the read's name and the places alone, not on the order of
// reference batches and passes, and the copies of a repeat share the reads. `names`: the scaffold
// names of the hits' indices.
void keep_equal_places_by_tie_order(Matches& hits, std::int64_t max_hits, const std::vector<std::string>* names);

// Replaces the list by this one hit (the first entry keeps its alignment fields).
void store(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
           float score, bool forward, bool ag_pass);

// Adds this hit, equal in score to the kept ones, at its place in the order of places
// (place_before); a kept hit that repeats it takes the earlier of the two positions. A list already
// holding `max_hits` hits (no limit when negative) gives up its last place for an earlier one.
void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass, std::int64_t max_hits);

// Appends this hit unless a kept hit repeats it.
void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass);

// Inserts this hit in front of the first kept hit that scores less (or as much, at a later place),
// unless a kept hit at least as good repeats it; the last entry then drops out, so the list keeps
// its size. A kept hit of equal score behind it that repeats it drops out instead.
void insert_sort(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
                 float score, bool forward, std::int32_t window, bool ag_pass);

}  // namespace tw
