#pragma once
// The SAM writer's own parts: a hit laid out as an alignment (CIGAR, MD, NM, XM), the MAPQ of a
// read and of a pair's ends, the optional fields, the pair's flags and mate fields, and the
// writer of one record that puts them together.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/parameters.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "output/record_format.hpp"

namespace tw::sam {

inline constexpr int kFlagPaired = 0x1;
inline constexpr int kFlagProperPair = 0x2;
inline constexpr int kFlagUnmapped = 0x4;
inline constexpr int kFlagMateUnmapped = 0x8;
inline constexpr int kFlagReverse = 0x10;
inline constexpr int kFlagMateReverse = 0x20;
inline constexpr int kFlagFirst = 0x40;
inline constexpr int kFlagLast = 0x80;
inline constexpr int kFlagSecondary = 0x100;
inline constexpr int kFlagSupplementary = 0x800;

constexpr char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
  }
}
// complement of every byte, for writing a reverse SEQ a table lookup per character.
inline constexpr std::array<char, 256> kComplements = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = complement(static_cast<char>(c));
  return table;
}();

// A hit laid out as a SAM alignment on its scaffold.
struct Layout {
  const Match* hit = nullptr;
  std::int32_t sq = -1;       // @SQ index
  std::int64_t pos = 0;       // 0-based start
  std::int64_t span = 0;      // reference characters covered
  bool reverse = false;
  std::string cigar, md, xm;
  std::int64_t nm = 0;
  // A piece of a read that spans a breakpoint: a supplementary record with its own MAPQ, its
  // unaligned ends hard-clipped (cut from SEQ and QUAL, counted in record orientation).
  bool supplementary = false;
  int piece_mapq = 0;
  std::int64_t hard_left = 0, hard_right = 0;
  std::string sa;  // SA:Z, the read's other pieces; empty for none
  std::int64_t end() const { return pos + span; }
};

// The run's column scores, for telling whether another placement of a gap scores the same: one
// (match, mismatch) pair per scoring scheme (several in mixed mode), and the bisulfite letters.
struct GapScoring {
  std::vector<std::pair<float, float>> schemes;
  bool bisulfite = false;
  float bs_match = 0.0f, bs_convert = 0.0f;

  // Score of read character r against reference character w under scheme `s`; a read 'N' is
  // neutral, as the kernels score it.
  double score(char r, char w, std::size_t s, bool ag_pass) const {
    const auto [match, mismatch] = schemes[s];
    if (bisulfite) {
      const char x = ag_pass ? 'A' : 'T', y = ag_pass ? 'G' : 'C';
      if (r == x && w == x) return bs_match;
      if (r == w) return match;
      if (r == x && w == y) return bs_convert;
    } else if (r == w) {
      return match;
    }
    return r == 'N' || r == '#' ? 0.0 : mismatch;
  }
};

GapScoring gap_scoring(const Parameters& p);

// Storage reused from one hit's layout to the next.
struct LayoutScratch {
  std::string read_row, ref_row;  // the aligned part, its gaps merged
  std::string along, across;      // merge_gaps: a window of the rows
  std::vector<double> left, right;
  std::vector<char> fits;
  std::string genome;  // bisulfite: the reference characters around the alignment
};

// Lays out hit m of a read of `length` characters on a scaffold of `scaffold_length`. Columns that
// lie outside the scaffold (a global alignment reaching past its end) become soft clips, and so do
// insertions at either end; deletions at either end are dropped. False when nothing aligned is
// left or the hit carries no consistent alignment (untraced hits have empty rows).
// `lead` read characters before the stored read (leading N's the reader dropped) are clipped too:
// at the start of a forward hit, at the end of a reverse one.
bool lay_out(const Match& m, std::size_t length, std::size_t lead, std::int64_t scaffold_length,
             bool bisulfite, const GapScoring& scoring, std::size_t span, LayoutScratch& scratch, Layout& out);

// A read or mate of one template, with its alignments: records[0] is the primary one.
struct Segment {
  // The whole read as in its file: views of the batch's strings, or of own_sequence and
  // own_quality where the leading N's the reader dropped are put back.
  std::string_view sequence, quality;
  std::string own_sequence, own_quality;
  std::size_t lead = 0;           // leading N's the reader dropped
  const char* refused = nullptr;  // why the reader refused the read (YF tag), or null
  bool missing = false;  // placeholder mate: no sequence known
  bool first_of_pair = true;
  std::vector<Layout> records;
  std::vector<Layout> pieces;  // supplementary records of the primary one
  int mapq = 0;
  float runner_up = kNoScore;  // XS: the best score of another place
  bool pair_decided = false;  // the pairing step chose this pair's places
  bool proper = false;        // and found them a proper pair
  bool mapped() const { return !records.empty(); }
  // Starts the segment afresh as `text` with `qual` (no leading N's set aside): no records yet,
  // no MAPQ, no runner-up.
  void start(std::string_view text, std::string_view qual, const char* why_refused, bool is_missing, bool first) {
    sequence = text;
    quality = qual;
    lead = 0;
    refused = why_refused;
    missing = is_missing;
    first_of_pair = first;
    records.clear();
    pieces.clear();
    mapq = 0;
    runner_up = kNoScore;
  }
  const Layout& primary() const { return records.front(); }
};

// Read (or mate) i of the batch as it was in its file: the leading N's the reader dropped, then
// the stored sequence without its '#' padding; the quality when one fits the whole read.
void read_text(const Reads& batch, std::size_t i, Segment& read);

// QNAME: the read's name without a trailing /1 or /2; characters SAM does not allow in a name
// (blanks, controls, '@' at its start) become '_'; at most 254 characters.
void append_qname(std::string& out, std::string_view name);

// The evidence a MAPQ is graded from: the best score, the best score of another place, how many
// places reach the best score, the read's length.
struct PlaceEvidence {
  float best = kNoScore;
  float runner_up = kNoScore;  // kNoScore: no other place
  std::int32_t places = 1;
  std::int32_t length = 0;
  // The shortfall from a perfect alignment in mismatches, when the written alignment of a
  // re-aligned hit tells it (negative: from the best score and the length).
  double shortfall = -1.0;
};

// 0 when two places reach the best score (or the runner-up scores as well); otherwise graded
// from the margin over the runner-up (60 without one) less the shortfall from a perfect score,
// from 0 to 60.
int graded_mapq(const PlaceEvidence& e, const Parameters& p);
// The same at `per_margin` MAPQ per mismatch of margin instead of one end's calibration.
int graded_mapq(const PlaceEvidence& e, const Parameters& p, double per_margin);

// The evidence of a read's primary hit: what the score stage saw of all its candidates when it
// kept count, else its kept hits (another kept place with the best score, or the best other one).
PlaceEvidence evidence_of(const Matches& hits, const Match& primary);

// MAPQ from an end's own hits `hits` (a refused read or its mate, which keep no score-stage
// counts), `primary` one of them, for a read of `length` characters.
int own_mapq(const std::vector<Match>& hits, const Match& primary, std::size_t length, const Parameters& p);

// MAPQ of one end of a pair. An end whose place the pair decided: the better of its own MAPQ and
// the one graded from the margin of the chosen combination's pair score over the best combination
// placing this end elsewhere (less the end's own shortfall from a perfect score), when that
// combination is a proper pair. An end found only next to its other end, or of an undecided or
// improper pair: its own evidence.
// `searched`: the end was searched on its own; `other_margin`: the other end's unweighed margin.
int pair_end_mapping_quality(const Matches& hits, const Match& primary, bool searched, float other_margin,
                             const Parameters& p);

// The score by which an end's chosen place beats the best of its places the pairing did not weigh
// (infinite: it weighed them all; 0: it cannot tell).
float unweighed_margin(const Matches& hits, const Match& primary, bool searched);

// Where a record and its mate stand: an unmapped read of a pair is placed at its mate.
struct RecordPlaces {
  const Layout* here = nullptr;
  const Layout* mate = nullptr;
};

// Writes the SAM records of a batch's reads into `out`, one record at a time, against the @SQ
// lines of `sam` and the scaffold names of `reference`.
class RecordWriter {
 public:
  RecordWriter(const SamOutput& sam, std::string& out, const Parameters& p, const Reference& reference);

  // Lays out hit m of segment s on its @SQ scaffold; false when it has no @SQ line or nothing
  // aligned is left.
  bool lay_out_hit(const Match& m, const Segment& s, Layout& layout);

  // Whether mate hit q fits read hit m (the text writer's rule).
  bool fits(const Match& m, const Match& q) const;

  // One record of segment s: alignment r (null: unmapped), secondary or primary, with the other
  // end of its pair (null: single-end).
  void write(std::string_view qname, const Segment& s, const Layout* r, bool secondary, const Segment* other);

  const Parameters& p() const { return p_; }
  // The name of @SQ line `sq`.
  const std::string& sq_name(std::int32_t sq) const { return settings_.references[static_cast<std::size_t>(sq)].name; }

 private:
  // The @SQ index of the scaffold with index `scaffold` in the reference names, or -1.
  std::int32_t sq_of(std::int32_t scaffold);
  const std::string& scaffold_name(std::int32_t scaffold) const;

  // FLAG bits of a pair's record (none without `other`).
  int pair_flags(const Segment& s, const Layout* r, bool secondary, const Segment* other) const;
  // FLAG of the record.
  int flag_of(const Segment& s, const Layout* r, bool secondary, const Segment* other) const;
  // TLEN of the record (0 unless both ends lie on one scaffold).
  static long long template_length(const Segment& s, const Layout* r, const Segment* other);

  // Characters the optional fields of the record may take beyond their fixed part.
  std::size_t tags_length(const Segment& s, const Layout* r, const Segment* other) const;
  // The optional fields of the record: AS, XS, NM, MD, XI, the bisulfite fields, YF, RG.
  // MC:Z, the CIGAR of the other end's primary record, stands on every record of a pair whose
  // other end is mapped.
  void put_tags(output_format::RecordCursor& c, const Segment& s, const Layout* r, bool secondary,
                const Segment* other) const;

  static constexpr std::int32_t kUnknown = -2;
  std::string& out_;
  const Parameters& p_;
  const Reference& reference_;
  const SamOutput& sam_;
  const SamSettings& settings_;
  std::vector<std::int32_t> sq_of_name_;
  GapScoring scoring_;
  std::size_t span_;
  LayoutScratch scratch_;
};

// The supplementary records of segment s, laid out from the pieces of its hit list H that belong
// to its primary record, with SA:Z on the primary record and on each of them. After its MAPQ.
void lay_out_pieces(RecordWriter& writer, const Matches& H, Segment& s);

// Where record r of segment s and its mate stand (see RecordPlaces).
RecordPlaces record_places(const Segment& s, const Layout* r, const Segment* other);

// The records of a pair: both primary ones (unmapped where an end has none), then each end's
// secondary ones.
void write_pair_records(RecordWriter& writer, std::string_view qname, const Segment& read, const Segment& mate);

// Mate i of the batch `mates` (hit list M, null past the mate batch) beside its laid-out read:
// only its hits that fit a record of the read are placed (as in the text output), all its passing
// hits when it was mapped on its own; the one that fits the read's primary record (the pair's
// choice when the pair was decided) is its primary record. `placed` is scratch storage.
void lay_out_mate(RecordWriter& writer, const Reads& mates, std::size_t i, const Matches* M, const Segment& read,
                  Segment& mate, std::vector<Layout>& placed);

// MAPQ and XS of both ends of a pair (read hits H, mate hits M) and the pair's decision as their
// records carry it.
void grade_pair(const Matches& H, const Matches* M, Segment& read, Segment& mate, const Parameters& p);

// The pair of refused read r (its mate m, null past the mate batch's refused reads): the read
// placed by the hits found next to its mate, the mate by its own hits, then their records.
// `read` holds the refused read's text.
void write_refused_pair(RecordWriter& writer, const RefusedRead& r, const RefusedRead* m, std::string_view qname,
                        Segment& read, Segment& mate);

}  // namespace tw::sam
