#pragma once
// The vector fill of the affine aligner (internal to align/): the same cells, values, ties and
// trace bytes as the scalar fill of affine_align.cpp, in 16-bit lanes, a whole band row at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "align/affine_align.hpp"

namespace tw::align::detail {

// Trace byte of a cell: how its H value was reached, and whether its E and F values extend a gap.
inline constexpr std::uint8_t kFromZero = 0, kFromDiagonal = 1, kFromE = 2, kFromF = 3;
inline constexpr std::uint8_t kSourceMask = 3;
inline constexpr std::uint8_t kExtendsE = 4, kExtendsF = 8;

// Lanes of one vector of the fill, and the padding the text's letter codes need on each side.
inline constexpr std::int64_t kLanes = 16;

// One band fill. `text` points at the text's first letter code (0-3, 4 for any other letter)
// with readable codes of 4 from text - n - kLanes to text + n + m + stride + kLanes; `read` holds the
// read's n codes. Rows of `trace` are `stride` bytes apart (stride: the band width rounded up to
// whole vectors). Returns the best end cell as the scalar fill finds it (when above the floor).
struct FillJob {
  const std::uint8_t* read = nullptr;
  const std::uint8_t* text = nullptr;
  std::int64_t n = 0, m = 0, diag_low = 0, width = 0, stride = 0;
  std::int32_t floor = kNoFloor;  // as align_affine's: cells that cannot lead above it are left out
  const AffineScoring* scoring = nullptr;
  std::uint8_t* trace = nullptr;
  std::vector<std::int16_t>* lanes = nullptr;  // working rows
};
struct FillEnd {
  std::int32_t best = 0;
  std::int64_t best_i = -1, best_j = -1;
};

// Whether the vector fill runs on this processor, and whether its 16-bit lanes hold every value
// of a job of this size under these scores.
bool vector_fill_available();
bool vector_fill_fits(std::int64_t n, std::int64_t width, const AffineScoring& scoring);
FillEnd vector_fill(const FillJob& job);
FillEnd vector_fill_avx2(const FillJob& job);  // x86 only; vector_fill calls it

}  // namespace tw::align::detail
