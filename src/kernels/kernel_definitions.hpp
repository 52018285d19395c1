#pragma once
// Per-task definitions of the alignment kernels, compiled by both the host and nvcc.
//
// Each function computes one task t of a launch exactly as the kernel defines it: sequentially, in
// single precision, in a fixed operation order. The CUDA wrappers call these functions unchanged, the
// host emulation falls back to them, and the tests compare every fast host version against them bit
// for bit. Counts in the float parameter block are truncated toward zero where they serve as sizes or
// offsets, and loop counters are compared with them as floats. Slot offsets use 32-bit unsigned
// arithmetic.
//
// `max2(a, b)` is `a > b ? a : b` everywhere (the x86 MAXPS rule), so vector versions that keep the
// operand order agree on every input, NaN and signed zeros included.
#include <cstdint>

#if defined(__CUDACC__)
#define TW_HOST_DEVICE __host__ __device__
#else
#define TW_HOST_DEVICE
#endif

namespace tw::kernels {

// Indices of the nine-float parameter block `param`.
enum ParamIndex : unsigned {
  kReadLength = 0,      // L, length of every read slot
  kWindowLength = 1,    // W, length of every window slot (L + B)
  kMatchScore = 2,
  kMismatchScore = 3,
  kGapReadScore = 4,    // a read character against a gap (step from the cell above)
  kCorridor = 5,        // B, band width: cells per read row
  kGapRefScore = 6,     // a gap in the read (step from the cell to the left)
  kBsMatchScore = 7,    // converted letter on the same letter
  kBsConvertScore = 8,  // converted letter on its source letter
  kParamCount = 9,
};

// Indices of the four-integer parameter block of Score_Calc_Double, and the layout of one scheme in
// its `scores` argument.
enum MixedParamIndex : unsigned { kMixedReadLength = 0, kMixedWindowLength = 1, kMixedCorridor = 2, kMixedSchemes = 3 };
enum SchemeScoreIndex : unsigned { kSchemeMatch = 0, kSchemeMismatch = 1, kSchemeGapRead = 2, kSchemeGapRef = 3 };

// Indices of the integer block of Fill_Slots, and the words of one slot record (the stages'
// BatchSlot: read index, implied read start, scaffold).
enum FillParamIndex : unsigned {
  kFillReadLength = 0,    // L
  kFillWindowLength = 1,  // W
  kFillWindowOffset = 2,  // window start = implied read start - this
  kFillFirstScaffold = 3, // scaffold number of the reference batch's sequence 0
  kFillFilled = 4,        // filled slots of the launch (records)
  kFillReadCount = 5,
  kFillScaffoldCount = 6,
  kFillFiller = 7,        // window character outside the scaffold
  kFillParamCount = 8,
};
enum SlotRecordIndex : unsigned { kRecordRead = 0, kRecordPos = 1, kRecordScaffold = 2, kRecordWords = 3 };
inline constexpr unsigned kFillLanes = 32;  // threads per slot of a Fill_Slots launch

inline constexpr char kEmptySlot = ' ';  // first byte of a read slot without a task
inline constexpr float kEmptyScore = -1.0f;
inline constexpr float kLocalStartBest = -2.0f;
inline constexpr float kBisulfiteStartBest = -5.0f;
inline constexpr float kBisulfiteRowBest = -2.5f;
inline constexpr float kGlobalMissing = -1e10f;        // missing neighbour of the global score fill
inline constexpr float kGlobalStartBest = -999999.0f;  // start of the global score's last-row scan
inline constexpr float kGlobalBackMissing = -1e8f;     // missing neighbour of the global traceback fill

namespace def {

TW_HOST_DEVICE inline float max2(float a, float b) { return a > b ? a : b; }
TW_HOST_DEVICE inline bool neutral(char r) { return r == 'N' || r == '#'; }

// Counts compared either as floats (the float parameter block) or as unsigned integers
// (Score_Calc_Double).
TW_HOST_DEVICE inline bool lt(unsigned a, float b) { return static_cast<float>(a) < b; }
TW_HOST_DEVICE inline bool lt(unsigned a, unsigned b) { return a < b; }
TW_HOST_DEVICE inline float minus_one(float b) { return b - 1.0f; }
TW_HOST_DEVICE inline unsigned minus_one(unsigned b) { return b - 1u; }
TW_HOST_DEVICE inline unsigned as_count(float v) { return static_cast<unsigned>(static_cast<int>(v)); }

// ---- where a task's scratch lives ---------------------------------------------------------------

// Every k-th element from `base`: a scratch row of one task when the tasks of a launch are
// interleaved (task t's element k at k * tasks + t, next to task t + 1's).
template <class T>
struct Strided {
  T* base;
  unsigned step;
  TW_HOST_DEVICE T& operator[](unsigned k) const { return base[k * step]; }
  TW_HOST_DEVICE Strided operator+(unsigned k) const { return Strided{base + k * step, step}; }
};

// Row-major band matrix of one task: cell (i, j) at i * B + j.
struct RowMajorBand {
  float* cells;
  unsigned stride;
  TW_HOST_DEVICE float& operator()(unsigned i, unsigned j) const { return cells[i * stride + j]; }
};

// Band matrix of one task with the tasks interleaved: cell (i, j) of task t at (i * B + j) * tasks + t.
struct InterleavedBand {
  float* cells;  // matrix + t
  unsigned stride;
  unsigned tasks;
  TW_HOST_DEVICE float& operator()(unsigned i, unsigned j) const { return cells[(i * stride + j) * tasks]; }
};

// Scratch layouts of the `matrix` argument. Packed: each task's scratch in one piece (task t's score
// rows from t * 2B, its band from t * L * B). Interleaved: element k of every task side by side, so
// that the threads of a warp touch consecutive words (the CUDA wrappers). Both take the same bytes,
// and the results do not depend on the layout.
struct PackedScratch {
  TW_HOST_DEVICE float* rows(float* matrix, unsigned t, unsigned two_b) const { return matrix + t * two_b; }
  TW_HOST_DEVICE RowMajorBand band(float* matrix, unsigned t, unsigned cells, unsigned B) const {
    return RowMajorBand{matrix + t * cells, B};
  }
};
struct InterleavedScratch {
  unsigned tasks;  // tasks of the launch
  TW_HOST_DEVICE Strided<float> rows(float* matrix, unsigned t, unsigned) const {
    return Strided<float>{matrix + t, tasks};
  }
  TW_HOST_DEVICE InterleavedBand band(float* matrix, unsigned t, unsigned, unsigned B) const {
    return InterleavedBand{matrix + t, B, tasks};
  }
};

// ---- character scores ---------------------------------------------------------------------------

// Ordinary rule: equal characters (any, "N" and "#" included) match; a read "N" or "#" is neutral.
struct PlainScore {
  float match, mismatch;
  TW_HOST_DEVICE float operator()(char r, char w) const {
    if (r == w) return match;
    if (neutral(r)) return 0.0f;
    return mismatch;
  }
};

// Bisulfite rule with converted letter x (what the read may show) and source letter y (what the
// reference may hold).
struct BisulfiteScore {
  float match, mismatch, bs_match, bs_convert;
  char x, y;
  TW_HOST_DEVICE float operator()(char r, char w) const {
    if (r == x && w == x) return bs_match;
    if (r == w) return match;
    if (r == x && w == y) return bs_convert;
    if (neutral(r)) return 0.0f;
    return mismatch;
  }
};

// Rule of SW_CudaBS: both "A" and "T" converted-letter matches, only "T" on "C" converts.
struct BisulfiteBothScore {
  float match, mismatch, bs_match, bs_convert;
  TW_HOST_DEVICE float operator()(char r, char w) const {
    if ((r == 'A' && w == 'A') || (r == 'T' && w == 'T')) return bs_match;
    if (r == w) return match;
    if (r == 'T' && w == 'C') return bs_convert;
    if (neutral(r)) return 0.0f;
    return mismatch;
  }
};

// ---- score fills (two scratch rows) -------------------------------------------------------------

// Local fill over L read positions and B band columns; cells at window position >= W are skipped.
// `rows` holds two rows of `stride` floats (a pointer or a Strided view), swapped after every read
// position. When `row_reset` is set, best restarts at `reset_value` at the start of every read
// position. Returns the best cell.
template <class Count, class Score, class Rows>
TW_HOST_DEVICE inline float local_fill(const char* read, const char* window, Rows rows, unsigned stride,
                                       Count L, Count W, Count B, float gap_above, float gap_left,
                                       float best, bool row_reset, float reset_value, const Score& score) {
  Rows prev = rows;
  Rows cur = rows + stride;
  for (unsigned i = 0; lt(i, L); ++i) {
    if (row_reset) best = reset_value;
    const char r = read[i];
    float left = 0.0f;
    for (unsigned j = 0; lt(j, B); ++j) {
      const unsigned p = i + j;
      if (!lt(p, W)) continue;
      const float above = (i != 0 && lt(j, minus_one(B))) ? prev[j + 1] : 0.0f;
      const float diag = i != 0 ? prev[j] : 0.0f;
      const float s = diag + score(r, window[p]);
      const float h = max2(max2(above + gap_above, gap_left + left), max2(s, 0.0f));
      left = h;
      if (best < h) best = h;
      cur[j] = h;
    }
    const Rows t = prev;
    prev = cur;
    cur = t;
  }
  return best;
}

// Global fill: the read starts anywhere in row 0, has no floor at 0, and the row loop stops at the
// first cell outside the window. Returns the largest cell of the last row (or the start value).
template <class Count, class Score, class Rows>
TW_HOST_DEVICE inline float global_fill(const char* read, const char* window, Rows rows, unsigned stride,
                                        Count L, Count W, Count B, float gap_above, float gap_left,
                                        const Score& score) {
  Rows prev = rows;
  Rows cur = rows + stride;
  for (unsigned i = 0; lt(i, L); ++i) {
    const char r = read[i];
    float left = kGlobalMissing;
    for (unsigned j = 0; lt(j, B) && lt(i + j, W); ++j) {
      const float above = (i != 0 && lt(j, minus_one(B))) ? prev[j + 1] : kGlobalMissing;
      const float diag = i != 0 ? prev[j] : 0.0f;
      const float s = diag + score(r, window[i + j]);
      const float h = max2(s, max2(above + gap_above, gap_left + left));
      left = h;
      cur[j] = h;
    }
    const Rows t = prev;
    prev = cur;
    cur = t;
  }
  float best = kGlobalStartBest;
  for (unsigned j = 0; lt(j, B); ++j)
    if (best < prev[j]) best = prev[j];
  return best;
}

// Slot views of one score task of the float parameter block.
template <class Rows>
struct ScoreSlot {
  const char* read;
  const char* window;
  Rows rows;
  unsigned stride;
};
template <class Scratch>
TW_HOST_DEVICE inline auto score_slot(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                      const float* param, const Scratch& scratch) {
  const unsigned L = as_count(param[kReadLength]);
  const unsigned W = as_count(param[kWindowLength]);
  const unsigned two_b = as_count(2.0f * param[kCorridor]);
  using Rows = decltype(scratch.rows(matrix, t, two_b));
  return ScoreSlot<Rows>{reads + t * L, scaffold + t * W, scratch.rows(matrix, t, two_b), as_count(param[kCorridor])};
}

// ---- score kernels ------------------------------------------------------------------------------

template <class Scratch>
TW_HOST_DEVICE inline void SW_Cuda2_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                         const char* reads, float* matrix, float* results, const float* param) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  const PlainScore score{param[kMatchScore], param[kMismatchScore]};
  results[t] = local_fill(slot.read, slot.window, slot.rows, slot.stride, param[kReadLength],
                          param[kWindowLength], param[kCorridor], param[kGapReadScore], param[kGapRefScore],
                          kLocalStartBest, false, 0.0f, score);
}

template <class Scratch>
TW_HOST_DEVICE inline void Global_Cuda2_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                             const char* reads, float* matrix, float* results,
                                             const float* param) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  const PlainScore score{param[kMatchScore], param[kMismatchScore]};
  results[t] = global_fill(slot.read, slot.window, slot.rows, slot.stride, param[kReadLength],
                           param[kWindowLength], param[kCorridor], param[kGapReadScore], param[kGapRefScore],
                           score);
}

// Bisulfite local score with letters (x, y); `row_best` selects the best of the last row only.
template <class Slot>
TW_HOST_DEVICE inline float bisulfite_score(const Slot& slot, const float* param, char x, char y,
                                            bool row_best) {
  const BisulfiteScore score{param[kMatchScore], param[kMismatchScore], param[kBsMatchScore],
                             param[kBsConvertScore], x, y};
  return local_fill(slot.read, slot.window, slot.rows, slot.stride, param[kReadLength], param[kWindowLength],
                    param[kCorridor], param[kGapReadScore], param[kGapRefScore], kBisulfiteStartBest,
                    row_best, kBisulfiteRowBest, score);
}

template <class Scratch>
TW_HOST_DEVICE inline void SW_CudaBS_TC_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                             const char* reads, float* matrix, float* results,
                                             const float* param) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  results[t] = bisulfite_score(slot, param, 'T', 'C', false);
}

template <class Scratch>
TW_HOST_DEVICE inline void SW_CudaBS_AG_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                             const char* reads, float* matrix, float* results,
                                             const float* param) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  results[t] = bisulfite_score(slot, param, 'A', 'G', true);
}

template <class Scratch>
TW_HOST_DEVICE inline void SW_CudaBS_Pair_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                               const char* reads, float* matrix, float* results,
                                               const float* param, const std::uint8_t* bs) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  const bool ag = bs[t] != 0;
  results[t] = bisulfite_score(slot, param, ag ? 'A' : 'T', ag ? 'G' : 'C', true);
}

template <class Scratch>
TW_HOST_DEVICE inline void SW_CudaBS_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                          const char* reads, float* matrix, float* results,
                                          const float* param) {
  const auto slot = score_slot(t, scaffold, reads, matrix, param, scratch);
  if (slot.read[0] == kEmptySlot) {
    results[t] = kEmptyScore;
    return;
  }
  const BisulfiteBothScore score{param[kMatchScore], param[kMismatchScore], param[kBsMatchScore],
                                 param[kBsConvertScore]};
  // The two gap scores trade places in this kernel.
  results[t] = local_fill(slot.read, slot.window, slot.rows, slot.stride, param[kReadLength],
                          param[kWindowLength], param[kCorridor], param[kGapRefScore], param[kGapReadScore],
                          kBisulfiteStartBest, false, 0.0f, score);
}

// Mixed mode: K schemes, each scored local then global; two results per scheme.
template <class Scratch>
TW_HOST_DEVICE inline void Score_Calc_Double_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                                  const char* reads, float* matrix, float* results,
                                                  const std::uint32_t* param, const float* scores) {
  const unsigned L = param[kMixedReadLength];
  const unsigned W = param[kMixedWindowLength];
  const unsigned B = param[kMixedCorridor];
  const unsigned K = param[kMixedSchemes];
  const char* read = reads + t * L;
  if (read[0] == kEmptySlot) {
    results[2u * K * t] = kEmptyScore;
    results[2u * K * t + 1u] = kEmptyScore;
    return;
  }
  const char* window = scaffold + t * W;
  const auto rows = scratch.rows(matrix, t, 2u * B);
  for (unsigned s = 0; s < K; ++s) {
    const float* sc = scores + 4u * s;
    const PlainScore score{sc[kSchemeMatch], sc[kSchemeMismatch]};
    results[2u * (K * t + s)] = local_fill(read, window, rows, B, L, W, B, sc[kSchemeGapRead],
                                           sc[kSchemeGapRef], kLocalStartBest, false, 0.0f, score);
    results[2u * (K * t + s) + 1u] =
        global_fill(read, window, rows, B, L, W, B, sc[kSchemeGapRead], sc[kSchemeGapRef], score);
  }
}

// ---- traceback kernels --------------------------------------------------------------------------

// Rules of a traceback kind: the diagonal character score, which values a diagonal step may have
// added, and which diagonal steps count as identical.
struct LocalRules {
  float match, mismatch;
  TW_HOST_DEVICE float score(char r, char w) const { return PlainScore{match, mismatch}(r, w); }
  TW_HOST_DEVICE bool diagonal(float h, float diag) const {
    return h == diag || h == diag + mismatch || h == diag + match;
  }
  TW_HOST_DEVICE bool identical(char r, char w) const { return !neutral(r) && w == r; }
};

struct BisulfiteRules {
  float match, mismatch, bs_match, bs_convert;
  char x, y;
  TW_HOST_DEVICE float score(char r, char w) const {
    return BisulfiteScore{match, mismatch, bs_match, bs_convert, x, y}(r, w);
  }
  TW_HOST_DEVICE bool diagonal(float h, float diag) const {
    return h == diag || h == diag + mismatch || h == diag + match || h == diag + bs_match ||
           h == diag + bs_convert;
  }
  TW_HOST_DEVICE bool identical(char r, char w) const { return !neutral(r) && (w == r || (r == x && w == y)); }
};

// Output of one traced task.
struct TraceOut {
  char* read_row;    // W characters; the window row follows it
  char* window_row;
  int* pos;          // two integers: window offset, read offset
  float* matches;    // one float
};

// Local band fill with a full matrix; returns the end cell (first strictly best in row order).
template <class Rules, class Band>
TW_HOST_DEVICE inline float local_back_fill(const char* read, const char* window, const Band& H, float L,
                                            float W, float B, float gap_read, float gap_ref,
                                            const Rules& rules, unsigned& bi, unsigned& bj) {
  float best = kLocalStartBest;
  bi = 0;
  bj = 0;
  for (unsigned i = 0; lt(i, L); ++i) {
    float left = 0.0f;
    for (unsigned j = 0; lt(j, B) && lt(i + j, W); ++j) {
      const float above = (i > 0 && lt(j + 1, B)) ? H(i - 1, j + 1) : 0.0f;
      const float diag = i > 0 ? H(i - 1, j) : 0.0f;
      const float s = diag + rules.score(read[i], window[i + j]);
      const float h = max2(max2(above + gap_read, gap_ref + left), max2(s, 0.0f));
      H(i, j) = h;
      left = h;
      if (h > best) {
        best = h;
        bi = i;
        bj = j;
      }
    }
  }
  return best;
}

// Local walk from the end cell (bi, bj). i and j are unsigned, so stepping below 0 ends the walk; the
// walk also ends once column 0 of the rows has been written, so a path with more read-against-gap
// steps than skipped window positions never writes before its rows.
template <class Rules, class Band>
TW_HOST_DEVICE inline void local_walk(const char* read, const char* window, const Band& H, float L, float B,
                                      unsigned W, float gap_read, float gap_ref, const Rules& rules,
                                      unsigned bi, unsigned bj, const TraceOut& out) {
  unsigned i = bi, j = bj, k = W - 1u, p = bi + bj, n = 0;
  while (lt(j, B) && lt(i, L) && k < W) {
    const float h = H(i, j);
    const float above = (i > 0 && lt(j + 1, B)) ? H(i - 1, j + 1) : 0.0f;
    const float diag = i > 0 ? H(i - 1, j) : 0.0f;
    const float left = j > 0 ? H(i, j - 1) : 0.0f;
    const float diag_mismatch = diag + rules.mismatch;
    if (h == above + gap_read && h != diag_mismatch) {
      out.read_row[k] = read[i];
      out.window_row[k] = '-';
      --i;
      ++j;
    } else if (h == left + gap_ref && h != diag_mismatch) {
      out.read_row[k] = '-';
      out.window_row[k] = window[p];
      --p;
      --j;
    } else if (h > 0.0f && rules.diagonal(h, diag)) {
      out.read_row[k] = read[i];
      out.window_row[k] = window[p];
      if (rules.identical(read[i], window[p])) ++n;
      --p;
      --i;
    } else {
      break;
    }
    --k;
  }
  *out.matches = static_cast<float>(n);
  out.pos[0] = static_cast<int>(p + 1u);
  out.pos[1] = static_cast<int>(i + 1u);
}

// Global band fill with a full matrix (no floor, large negative missing neighbours).
template <class Band>
TW_HOST_DEVICE inline void global_back_fill(const char* read, const char* window, const Band& H, float L,
                                            float W, float B, float gap_read, float gap_ref,
                                            const PlainScore& score) {
  for (unsigned i = 0; lt(i, L); ++i) {
    float left = kGlobalBackMissing;
    for (unsigned j = 0; lt(j, B) && lt(i + j, W); ++j) {
      const float above = (i > 0 && lt(j + 1, B)) ? H(i - 1, j + 1) : kGlobalBackMissing;
      const float diag = i > 0 ? H(i - 1, j) : 0.0f;
      const float s = diag + score(read[i], window[i + j]);
      const float h = max2(max2(above + gap_read, gap_ref + left), s);
      H(i, j) = h;
      left = h;
    }
  }
}

// End column of the global walk: the first strictly largest cell of the last row.
template <class Band>
TW_HOST_DEVICE inline unsigned global_end_column(const Band& H, int last_row, float B) {
  float best = kGlobalBackMissing;
  unsigned bj = 0;
  if (last_row < 0) return bj;
  for (unsigned j = 0; lt(j, B); ++j) {
    const float h = H(static_cast<unsigned>(last_row), j);
    if (h > best) {
      best = h;
      bj = j;
    }
  }
  return bj;
}

// Global walk from (last_row, bj). The read row index is signed; the band column is unsigned, so a
// gap step left of column 0 ends the walk instead of reading outside the row. As in the local walk,
// writing column 0 of the rows ends it too.
template <class Band>
TW_HOST_DEVICE inline void global_walk(const char* read, const char* window, const Band& H, float B, unsigned W,
                                       float match, float mismatch, float gap_read, float gap_ref,
                                       int last_row, unsigned bj, const TraceOut& out) {
  int i = last_row;
  unsigned j = bj, k = W - 1u, p = static_cast<unsigned>(last_row) + bj, n = 0;
  while (lt(j, B) && i >= 0 && k < W) {
    const unsigned ui = static_cast<unsigned>(i);
    const float h = H(ui, j);
    const float above = (i > 0 && lt(j + 1, B)) ? H(ui - 1, j + 1) : kGlobalBackMissing;
    const float diag = i > 0 ? H(ui - 1, j) : 0.0f;
    const float left = j > 0 ? H(ui, j - 1) : kGlobalBackMissing;
    const float diag_mismatch = diag + mismatch;
    const float diag_match = diag + match;
    const bool both = h == diag_mismatch && h == diag_match;
    if (h == above + gap_read && !both) {
      out.read_row[k] = read[ui];
      out.window_row[k] = '-';
      --i;
      ++j;
    } else if (h == left + gap_ref && !both) {
      out.read_row[k] = '-';
      out.window_row[k] = window[p];
      --p;
      --j;
    } else if (h == diag || h == diag_mismatch || h == diag_match) {
      out.read_row[k] = read[ui];
      out.window_row[k] = window[p];
      if (h != diag && read[ui] == window[p]) ++n;
      --p;
      --i;
    } else {
      break;
    }
    --k;
  }
  *out.matches = static_cast<float>(n);
  out.pos[0] = static_cast<int>(p + 1u);
  out.pos[1] = i + 1;
}

// Slot views of one traceback task.
template <class Band>
struct BackSlot {
  const char* read;
  const char* window;
  Band band;
  TraceOut out;
};
template <class Scratch>
TW_HOST_DEVICE inline auto back_slot(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                     char* result, int* pos, float* matches, const float* param,
                                     const Scratch& scratch) {
  const unsigned L = as_count(param[kReadLength]);
  const unsigned W = as_count(param[kWindowLength]);
  const unsigned S = as_count(param[kReadLength] * param[kCorridor]);
  char* rows = result + 2u * t * W;
  using Band = decltype(scratch.band(matrix, t, S, as_count(param[kCorridor])));
  return BackSlot<Band>{reads + t * L, scaffold + t * W, scratch.band(matrix, t, S, as_count(param[kCorridor])),
                        TraceOut{rows, rows + W, pos + 2u * t, matches + t}};
}

template <class Slot, class Rules>
TW_HOST_DEVICE inline void local_back_task(const Slot& slot, const float* param, const Rules& rules) {
  unsigned bi = 0, bj = 0;
  const float best = local_back_fill(slot.read, slot.window, slot.band, param[kReadLength],
                                     param[kWindowLength], param[kCorridor], param[kGapReadScore],
                                     param[kGapRefScore], rules, bi, bj);
  if (best <= 0.0f) return;
  local_walk(slot.read, slot.window, slot.band, param[kReadLength], param[kCorridor],
             as_count(param[kWindowLength]), param[kGapReadScore], param[kGapRefScore], rules, bi, bj, slot.out);
}

// `parameters` is received and never read.
template <class Scratch>
TW_HOST_DEVICE inline void SW_Cuda_Back2_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                              const char* reads, float* matrix, char* result,
                                              const float* /*parameters*/, int* pos, float* matches,
                                              const float* param) {
  const auto slot = back_slot(t, scaffold, reads, matrix, result, pos, matches, param, scratch);
  if (slot.read[0] == kEmptySlot) return;
  local_back_task(slot, param, LocalRules{param[kMatchScore], param[kMismatchScore]});
}

template <class Scratch>
TW_HOST_DEVICE inline void SW_CudaBS_Back2_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                                const char* reads, float* matrix, char* result,
                                                const float* /*parameters*/, int* pos, float* matches,
                                                const std::uint8_t* rev, const float* param) {
  const auto slot = back_slot(t, scaffold, reads, matrix, result, pos, matches, param, scratch);
  if (slot.read[0] == kEmptySlot) return;
  const bool ag = rev[t] != 0;
  local_back_task(slot, param,
                  BisulfiteRules{param[kMatchScore], param[kMismatchScore], param[kBsMatchScore],
                                 param[kBsConvertScore], ag ? 'A' : 'T', ag ? 'G' : 'C'});
}

template <class Scratch>
TW_HOST_DEVICE inline void Global_Cuda_Back2_task(const Scratch& scratch, unsigned t, const char* scaffold,
                                                  const char* reads, float* matrix, char* result,
                                                  const float* /*parameters*/, int* pos, float* matches,
                                                  const float* param) {
  const auto slot = back_slot(t, scaffold, reads, matrix, result, pos, matches, param, scratch);
  if (slot.read[0] == kEmptySlot) return;
  const PlainScore score{param[kMatchScore], param[kMismatchScore]};
  global_back_fill(slot.read, slot.window, slot.band, param[kReadLength], param[kWindowLength],
                   param[kCorridor], param[kGapReadScore], param[kGapRefScore], score);
  const int last_row = static_cast<int>(param[kReadLength]) - 1;
  const unsigned bj = global_end_column(slot.band, last_row, param[kCorridor]);
  global_walk(slot.read, slot.window, slot.band, param[kCorridor], as_count(param[kWindowLength]),
              param[kMatchScore], param[kMismatchScore], param[kGapReadScore], param[kGapRefScore], last_row, bj,
              slot.out);
}

// ---- slot fill ----------------------------------------------------------------------------------

// Slot t of a launch cut from the read batch and the reference batch kept on the device, as the
// pre-filter cuts it on the host: bytes first, first + step, ... of the slot (one thread: 0 and 1;
// the lanes of a warp: lane and 32). A filled slot gets its read padded with '#' to L and the W
// window characters from the implied read start minus the window offset, the filler outside the scaffold.
// A slot past the filled ones, or whose record names a read or scaffold that is not there, gets a
// blank read slot (an empty task) and no window.
TW_HOST_DEVICE inline void fill_slot(unsigned t, unsigned first, unsigned step, const char* read_bytes,
                                     const std::uint64_t* read_offsets, const char* reference_bytes,
                                     const std::uint64_t* reference_offsets, const std::int32_t* records,
                                     char* reads, char* windows, const std::int32_t* param) {
  const std::uint64_t L = static_cast<std::uint32_t>(param[kFillReadLength]);
  const std::uint64_t W = static_cast<std::uint32_t>(param[kFillWindowLength]);
  char* read_slot = reads + t * L;
  std::int64_t read = -1, scaffold = -1, start = 0;
  if (static_cast<std::int64_t>(t) < param[kFillFilled]) {
    const std::int32_t* r = records + std::uint64_t{t} * kRecordWords;
    read = r[kRecordRead];
    scaffold = static_cast<std::int64_t>(r[kRecordScaffold]) - param[kFillFirstScaffold];
    start = static_cast<std::int64_t>(r[kRecordPos]) - param[kFillWindowOffset];
  }
  if (read < 0 || read >= param[kFillReadCount] || scaffold < 0 || scaffold >= param[kFillScaffoldCount]) {
    for (std::uint64_t p = first; p < L; p += step) read_slot[p] = kEmptySlot;
    return;
  }
  const std::uint64_t read_begin = read_offsets[read];
  const std::uint64_t read_size = read_offsets[read + 1] - read_begin;
  for (std::uint64_t p = first; p < L; p += step) read_slot[p] = p < read_size ? read_bytes[read_begin + p] : '#';
  const std::uint64_t begin = reference_offsets[scaffold];
  const std::int64_t size = static_cast<std::int64_t>(reference_offsets[scaffold + 1] - begin);
  char* window = windows + t * W;
  const char filler = static_cast<char>(param[kFillFiller]);
  for (std::uint64_t p = first; p < W; p += step) {
    const std::int64_t q = start + static_cast<std::int64_t>(p);
    window[p] = q >= 0 && q < size ? reference_bytes[begin + static_cast<std::uint64_t>(q)] : filler;
  }
}

// ---- the kernels with packed scratch (the host emulation) -----------------------------------------

TW_HOST_DEVICE inline void SW_Cuda2_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                         float* results, const float* param) {
  SW_Cuda2_task(PackedScratch{}, t, scaffold, reads, matrix, results, param);
}
TW_HOST_DEVICE inline void Global_Cuda2_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                             float* results, const float* param) {
  Global_Cuda2_task(PackedScratch{}, t, scaffold, reads, matrix, results, param);
}
TW_HOST_DEVICE inline void SW_CudaBS_TC_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                             float* results, const float* param) {
  SW_CudaBS_TC_task(PackedScratch{}, t, scaffold, reads, matrix, results, param);
}
TW_HOST_DEVICE inline void SW_CudaBS_AG_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                             float* results, const float* param) {
  SW_CudaBS_AG_task(PackedScratch{}, t, scaffold, reads, matrix, results, param);
}
TW_HOST_DEVICE inline void SW_CudaBS_Pair_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                               float* results, const float* param, const std::uint8_t* bs) {
  SW_CudaBS_Pair_task(PackedScratch{}, t, scaffold, reads, matrix, results, param, bs);
}
TW_HOST_DEVICE inline void SW_CudaBS_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                          float* results, const float* param) {
  SW_CudaBS_task(PackedScratch{}, t, scaffold, reads, matrix, results, param);
}
TW_HOST_DEVICE inline void Score_Calc_Double_task(unsigned t, const char* scaffold, const char* reads,
                                                  float* matrix, float* results, const std::uint32_t* param,
                                                  const float* scores) {
  Score_Calc_Double_task(PackedScratch{}, t, scaffold, reads, matrix, results, param, scores);
}
TW_HOST_DEVICE inline void SW_Cuda_Back2_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                              char* result, const float* parameters, int* pos, float* matches,
                                              const float* param) {
  SW_Cuda_Back2_task(PackedScratch{}, t, scaffold, reads, matrix, result, parameters, pos, matches, param);
}
TW_HOST_DEVICE inline void SW_CudaBS_Back2_task(unsigned t, const char* scaffold, const char* reads, float* matrix,
                                                char* result, const float* parameters, int* pos, float* matches,
                                                const std::uint8_t* rev, const float* param) {
  SW_CudaBS_Back2_task(PackedScratch{}, t, scaffold, reads, matrix, result, parameters, pos, matches, rev, param);
}
TW_HOST_DEVICE inline void Global_Cuda_Back2_task(unsigned t, const char* scaffold, const char* reads,
                                                  float* matrix, char* result, const float* parameters, int* pos,
                                                  float* matches, const float* param) {
  Global_Cuda_Back2_task(PackedScratch{}, t, scaffold, reads, matrix, result, parameters, pos, matches, param);
}

}  // namespace def
}  // namespace tw::kernels
