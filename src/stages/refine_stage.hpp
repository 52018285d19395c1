#pragma once
// The written alignments of a SAM run. The traced rows of a hit come from a narrow band with a
// linear gap score, where a long gap near a read end loses to a clip and a gap beside a mismatch
// falls apart into pieces. Before the SAM writer runs, every traced local-mode hit whose rows hold
// a gap, leave kMinEnd or more read characters of an end unaligned, or hold two differences among
// the first or last 24 columns (where a gap may hide) is aligned again, on the host, with affine gap
// costs (align::kWrittenScoring) in a band of the traced diagonals widened by its longest unaligned
// end plus 8 (at least kMinBand, kCrowdedBand for crowded ends, at most kMaxBand); the new alignment replaces the traced one in the SAM output
// when it scores higher under those costs (the traced rows are scored with the same costs and the
// same end bonuses). Unknown read characters (N) at its ends stay unaligned, as in the traced
// alignments. Its gaps are in normal form (left-aligned, runs that touch joined). The score
// that chose the hit, and so AS and MAPQ, do not change, and neither does the text output.
//
// A read whose chosen hit still leaves at least kMinPieceLength characters of one end unaligned
// is searched for a second piece: the keys of that end are looked up in the key table of every
// reference batch, the best-supported places away from the hit are aligned, and the best piece
// that aligns at least kMinPieceLength of those characters with a score of kMinPieceScore or more
// becomes the read's supplementary record.
#include <cstdint>

#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw::refine {

// Unaligned characters at a read end that may hide a gap (one or two hide none: a gap of one
// character costs 7 and earns at most 1 + 5 for them).
inline constexpr std::int32_t kMinEnd = 3;
// Diagonals searched beside the traced ones, at least; where the last columns are crowded with
// differences; and above the longest unaligned end (which bounds the gap it may hide).
inline constexpr std::int64_t kMinBand = 16;
inline constexpr std::int64_t kCrowdedBand = 64;
// ... and at most, however long an unaligned end.
inline constexpr std::int64_t kMaxBand = 512;
// Unaligned characters at a read end that make it worth searching for another piece.
inline constexpr std::int32_t kMinPieceLength = 30;
// Lowest score of such a piece under align::kWrittenScoring (end bonuses not counted).
inline constexpr std::int32_t kMinPieceScore = 30;

// Sets the written alignment of every hit of `reads` that is worth re-aligning, and the pieces of
// reads that span a breakpoint, visiting the reference batches of `references` (with their key
// tables only when a piece is searched). Only in local mode; other modes keep their traced rows.
void refine_alignments(const RunContext& context, ReferenceBatches& references, Reads& reads,
                       const Parameters& parameters);

}  // namespace tw::refine
