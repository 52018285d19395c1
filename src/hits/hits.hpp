#pragma once
// Hit bookkeeping: one hit (Match), the best-hit list of one read (Matches) and the three ways a
// new score enters a list (store, insert_equal_scoring, insert_sort).
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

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
  // The chosen hit's place, so that a writer that reorders the list still prints it first.
  std::int32_t pos = 0;
  std::int32_t scaffold = -1;
  bool forward = false;
};

struct Matches {
  std::vector<Match> matches;  // kept hits, best first
  std::string name;            // the read's name
  std::int32_t length = 0;     // the read's length
  std::string extra_text;      // free text per read; nothing fills it yet
  PairDecision pair;           // paired runs only
};

// A list holding `best_hits` sentinel hits (none when best_hits <= 0).
Matches sentinel_list(std::int32_t best_hits);

// Where the first sequence of a reference batch lies: positions found in sequence
// `first_scaffold` are shifted by `first_offset` to whole-scaffold coordinates.
struct PieceOrigin {
  std::int32_t first_scaffold = 0;
  std::int32_t first_offset = 0;
};

// Position of `pos` (in its batch sequence) on the whole scaffold.
std::int32_t scaffold_position(const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold);

// Half the tolerance window, rounded half away from zero: kept hits this close on the same
// scaffold, strand and pass repeat a new hit.
std::int32_t duplicate_tolerance(std::int32_t window);

// Replaces the list by this one hit (the first entry keeps its alignment fields).
void store(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
           float score, bool forward, bool ag_pass);

// Appends this hit unless a kept hit repeats it.
void insert_equal_scoring(Matches& hits, const PieceOrigin& origin, std::int32_t pos,
                          std::int32_t scaffold, float score, bool forward, std::int32_t window,
                          bool ag_pass);

// Inserts this hit in front of the first kept hit that scores less, unless a kept hit at least as
// good repeats it; the last entry then drops out, so the list keeps its size.
void insert_sort(Matches& hits, const PieceOrigin& origin, std::int32_t pos, std::int32_t scaffold,
                 float score, bool forward, std::int32_t window, bool ag_pass);

}  // namespace tw
