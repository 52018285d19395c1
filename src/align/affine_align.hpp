#pragma once
// Host-side alignment of one read against a stretch of reference with affine gap costs, for the
// alignments that the SAM output writes: a local alignment in a band of diagonals that earns a
// bonus for reaching each end of the read (so that a long gap near an end is written as a gap when
// the read characters beyond it pay for it, and as a clip otherwise), and the normal form of its
// gaps (each gap run moved to its leftmost equivalent place, runs that meet joined).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tw::align {

// Integer scores of the affine alignment. Penalties are positive numbers subtracted from the score.
// A gap of n characters costs gap_open + n * gap_extend. A read or reference character that is not
// A, C, G or T scores -ambiguous against anything.
struct AffineScoring {
  int match = 1;
  int mismatch = 4;
  int gap_open = 6;
  int gap_extend = 1;
  int end_bonus = 5;  // earned once for each end of the read that the alignment reaches
  int ambiguous = 1;
};

// The written alignment's scoring: the short-read defaults of the field (bwa mem's), so that long
// and crowded indels come out as variant callers expect them.
inline constexpr AffineScoring kWrittenScoring{};

// One aligned piece: the read characters [read_begin, read_end) against the reference characters
// [ref_begin, ref_end) of the text given, column by column in `ops` ('M' a read character against a
// reference character, 'I' a read character against a gap, 'D' a reference character against a gap).
struct AffineAlignment {
  int score = 0;  // alignment score with the end bonuses earned
  std::size_t read_begin = 0, read_end = 0;
  std::size_t ref_begin = 0, ref_end = 0;
  std::string ops;
  bool empty() const { return ops.empty(); }
};

// Reusable storage of the aligner (one per thread).
struct AlignScratch {
  std::vector<std::int32_t> h, f, h_prev, f_prev;
  std::vector<std::uint8_t> trace;
  std::vector<std::uint8_t> codes, read_codes;
  std::vector<std::int16_t> lanes;
  std::vector<std::int64_t> reach_from_start, reach_from_end;  // affine_may_beat's
};

// How the band is filled: the fastest way this processor offers (16-bit vector lanes where the
// scores fit them), the scalar fill, or the vector fill only (align_affine then returns false
// when it cannot run). All give the same alignment.
enum class AffineFill { Fastest, Scalar, Vector };
bool affine_vector_fill_available();

// No floor for align_affine: every alignment counts.
inline constexpr std::int32_t kNoFloor = std::numeric_limits<std::int32_t>::min();

// Aligns `read` against `ref` over the diagonals d = (reference index - read index) from
// diag_low to diag_high (inclusive; the band is cut to the text). The best alignment of the read
// in the band, local at each end unless reaching the end earns more. Returns false (and leaves
// `out` empty) when no alignment scores above its end bonuses, or none above `floor`. Ties prefer
// the end cell met first (lower read index, then lower reference index); on equal paths a diagonal
// step is preferred, then a deletion, then an insertion. An alignment scoring above `floor` is the
// same whatever the floor: the floor only lets the fill leave out the cells that cannot lead above
// it (a caller that needs to beat a score passes it, and most of the band is then never filled).
bool align_affine(std::string_view read, std::string_view ref, std::int64_t diag_low, std::int64_t diag_high,
                  const AffineScoring& scoring, AlignScratch& scratch, AffineAlignment& out,
                  std::int32_t floor = kNoFloor, AffineFill fill = AffineFill::Fastest);

// Whether an alignment of `read` in the band (as align_affine takes it) may score above `floor`:
// false only where a short proof says none can, so that align_affine(..., floor) would return
// false. The proof holds where the floor leaves room for no second gap and no unaligned end beside
// a gap (with the written scoring: a traced hit within 12 of a perfect score): every diagonal of
// the band is then followed only as far as an alignment along it could still rise above the
// floor, and a one-gap alignment needs a nearly perfect start on one diagonal and a nearly perfect
// end on another. Elsewhere it answers true.
bool affine_may_beat(std::string_view read, std::string_view ref, std::int64_t diag_low, std::int64_t diag_high,
                     const AffineScoring& scoring, std::int32_t floor, AlignScratch& scratch);

// Score of a character pair under `scoring`.
int pair_score(char read, char ref, const AffineScoring& scoring);

// Score of given alignment rows (read row over reference row, '-' for a gap) under `scoring`, with
// the end bonus for each read end that the rows reach (`at_read_start`, `at_read_end`).
int rows_score(std::string_view read_row, std::string_view ref_row, bool at_read_start, bool at_read_end,
               const AffineScoring& scoring);

// Fills the two rows of an alignment of `read` against `ref`.
void alignment_rows(const AffineAlignment& a, std::string_view read, std::string_view ref, std::string& read_row,
                    std::string& ref_row);

// Normal form of the gaps of two alignment rows: every gap run moves left as far as the rows stay
// the same alignment (the characters it passes equal the ones it gives up, so every column keeps
// its pair of letters and the score, NM and MD do not change), and runs of one kind that come to
// touch become one run. A run never passes a column with a gap of the other kind or the first
// column. Columns with a gap in both rows are dropped first.
void normalise_gaps(std::string& read_row, std::string& ref_row);

}  // namespace tw::align
