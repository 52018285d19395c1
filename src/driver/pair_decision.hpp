#pragma once
// The pair decision: which of a pair's combinations of a read hit and a mate hit places it (the
// pair score, with penalties for an inconsistent placement or an insert far from the library's),
// the library's insert size, and the rules of a proper pair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/host_executor.hpp"
#include "config/parameters.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"

namespace tw {

// The library's fragment length: median and spread of the distance from the leftmost to the
// rightmost aligned base of a pair.
struct InsertSize {
  bool known = false;
  double median = 0.0;
  double spread = 0.0;
};

// Median and spread (1.4826 x the median absolute deviation, at least 1) of `inserts`; unknown
// when it is empty. Reorders `inserts`.
InsertSize estimate_insert_size(std::vector<std::int64_t>& inserts);

// Pairs of a batch that a confident estimate needs before it is taken.
inline constexpr std::size_t kMinConfidentPairs = 20;
// Without an estimate, a consistently placed pair is proper up to this distance.
inline constexpr std::int64_t kFallbackMaxInsert = 1000;

// Decides every pair of the batch whose ends both have hits that pass the thresholds: of all
// combinations of a read hit and a mate hit, the one of the highest pair score (both scores, less
// a penalty for an inconsistent placement or an insert size far from `insert`) comes first in
// each end's list; each end's other hits that score as well as its chosen one are dropped, and the
// decision (proper or not, the pair score and the best combination placing the end elsewhere) is
// recorded on both ends' lists.
// The pairs are shared out over `executor` when given (same decisions).
void decide_pairs(Reads& reads, Reads& mates, const std::vector<std::string>& names, const Parameters& parameters,
                  const InsertSize& insert, HostExecutor* executor = nullptr);

namespace pairing {

// Pairs per worker range of the pair decision and of the check for proper combinations.
inline constexpr std::size_t kPairsPerRange = 1024;

// Whether mate i of `mates` is a mate the mate file held (not a placeholder or padding).
bool is_real_mate(const Reads& mates, std::size_t i);

// A traced hit that a writer prints: on a scaffold, passing min_score and min_identity.
bool counts(const Match& h, const Parameters& p);

// Whether any hit of `hits` counts.
bool any_counts(const Matches& hits, const Parameters& p);

// One place: the same whole-scaffold position and strand on one scaffold (two pieces of a cut
// scaffold, one name, are one scaffold).
bool same_place(const Match& a, const Match& b, const std::vector<std::string>& names);

// Inserts of the batch's pairs whose ends have one counted hit each, consistently placed, in pair
// order; the pairs are shared out over `executor` when given.
std::vector<std::int64_t> confident_inserts(const Reads& reads, const Reads& mates,
                                            const std::vector<std::string>& names, const Parameters& p,
                                            HostExecutor* executor);

// Farthest mate start from its read's start that a proper pair can have.
std::int64_t insert_bound(const InsertSize& insert);

// Whether a counted read hit and a counted mate hit of the pair make a proper combination.
bool has_proper_combination(const Matches& H, const Matches& M, const std::vector<std::string>& names,
                            const Parameters& p, const InsertSize& insert);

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

// Decides pairs one at a time as decide_pairs does, its scratch lists reused from pair to pair.
class PairDecider {
 public:
  PairDecider(const std::vector<std::string>& names, const Parameters& p, const InsertSize& insert);
  // Decides pair i (see decide_pairs).
  void decide(Reads& reads, Reads& mates, std::size_t i);

 private:
  const std::vector<std::string>& names_;
  const Parameters& p_;
  const InsertSize& insert_;
  float unit_;
  DecisionScratch scratch_;
};

}  // namespace pairing
}  // namespace tw
