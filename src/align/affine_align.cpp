#include "align/affine_align.hpp"

#include <algorithm>
#include <limits>

#include "align/affine_fill.hpp"

namespace tw::align {

namespace detail {

bool vector_fill_available() {
#if TW_ALIGN_X86
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

bool vector_fill_fits(std::int64_t n, std::int64_t width, const AffineScoring& s) {
  // Highest value: every read letter matched and both end bonuses; lowest value of a cell that a
  // path may take: a gap run along the whole band or the whole read, after a mismatch. Both well
  // inside the 16-bit lanes, whose "no cell" values lie at -16384 and below.
  const std::int64_t gain = std::max<std::int64_t>({s.match, -s.mismatch, -s.ambiguous, 0});
  const std::int64_t high = n * gain + 2 * static_cast<std::int64_t>(s.end_bonus);
  const std::int64_t low = static_cast<std::int64_t>(s.gap_open) + static_cast<std::int64_t>(s.gap_extend) * (std::max(n, width) + 1) +
                           s.mismatch + s.ambiguous;
  return s.match >= 0 && s.mismatch >= 0 && s.ambiguous >= 0 && s.gap_open >= 0 && s.gap_extend > 0 &&
         s.end_bonus >= 0 && high < 12000 && low < 12000;
}

FillEnd vector_fill(const FillJob& job) {
#if TW_ALIGN_X86
  return vector_fill_avx2(job);
#else
  (void)job;
  return FillEnd{};
#endif
}

}  // namespace detail

namespace {

using detail::kExtendsE;
using detail::kExtendsF;
using detail::kFromDiagonal;
using detail::kFromE;
using detail::kFromF;
using detail::kFromZero;
using detail::kSourceMask;

constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min() / 4;

bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Letter codes: A C G T 0-3, anything else 4.
struct LetterCodes {
  std::uint8_t code[256];
  constexpr LetterCodes() : code() {
    for (int c = 0; c < 256; ++c) code[c] = 4;
    code[static_cast<unsigned char>('A')] = 0;
    code[static_cast<unsigned char>('C')] = 1;
    code[static_cast<unsigned char>('G')] = 2;
    code[static_cast<unsigned char>('T')] = 3;
  }
};
constexpr LetterCodes kLetterCodes;

std::uint8_t code_of(char c) { return kLetterCodes.code[static_cast<unsigned char>(c)]; }

}  // namespace

int pair_score(char read, char ref, const AffineScoring& s) {
  if (!is_base(read) || !is_base(ref)) return -s.ambiguous;
  return read == ref ? s.match : -s.mismatch;
}

bool affine_vector_fill_available() { return detail::vector_fill_available(); }

bool align_affine(std::string_view read, std::string_view ref, std::int64_t diag_low, std::int64_t diag_high,
                  const AffineScoring& s, AlignScratch& scratch, AffineAlignment& out, std::int32_t floor,
                  AffineFill fill) {
  out = AffineAlignment{};
  const std::int64_t n = static_cast<std::int64_t>(read.size());
  const std::int64_t m = static_cast<std::int64_t>(ref.size());
  // Diagonals that can hold a cell (0 <= j <= m, 0 <= i <= n, d = j - i).
  diag_low = std::max<std::int64_t>(diag_low, -n);
  diag_high = std::min<std::int64_t>(diag_high, m);
  if (n == 0 || m == 0 || diag_low > diag_high) return false;
  const std::int64_t width = diag_high - diag_low + 1;
  const bool vector = fill != AffineFill::Scalar && detail::vector_fill_available() &&
                      detail::vector_fill_fits(n, width, s);
  if (fill == AffineFill::Vector && !vector) return false;
  // Bytes from one row of the trace to the next.
  const std::size_t w = vector ? static_cast<std::size_t>((width + detail::kLanes - 1) / detail::kLanes * detail::kLanes)
                               : static_cast<std::size_t>(width);
  std::int32_t best = 0;
  std::int64_t best_i = -1, best_j = -1;
  if (vector) {
    // Letter codes of the read and of the text, with room on both sides for whole vectors.
    scratch.read_codes.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      scratch.read_codes[static_cast<std::size_t>(i)] = code_of(read[static_cast<std::size_t>(i)]);
    const std::int64_t front = n + detail::kLanes, back = n + static_cast<std::int64_t>(w) + detail::kLanes;
    scratch.codes.assign(static_cast<std::size_t>(front + m + back), 4);
    for (std::int64_t j = 0; j < m; ++j)
      scratch.codes[static_cast<std::size_t>(front + j)] = code_of(ref[static_cast<std::size_t>(j)]);
    scratch.trace.resize(static_cast<std::size_t>(n + 1) * w);
    detail::FillJob job;
    job.read = scratch.read_codes.data();
    job.text = scratch.codes.data() + front;
    job.n = n;
    job.m = m;
    job.diag_low = diag_low;
    job.width = width;
    job.stride = static_cast<std::int64_t>(w);
    job.scoring = &s;
    job.floor = floor;
    job.trace = scratch.trace.data();
    job.lanes = &scratch.lanes;
    const detail::FillEnd end = detail::vector_fill(job);
    best = end.best;
    best_i = end.best_i;
    best_j = end.best_j;
  } else {

  // Rows are indexed by band position b = d - diag_low; cell (i, j) of row i has j = i + diag_low + b.
  // Its diagonal neighbour (i-1, j-1) has the same b in the row before, the one above (i-1, j) has
  // b + 1 there, and the one to its left (i, j-1) has b - 1 in its own row.
  scratch.h.assign(w + 1, kNone);
  scratch.f.assign(w + 1, kNone);
  scratch.h_prev.assign(w + 1, kNone);
  scratch.f_prev.assign(w + 1, kNone);
  // Every cell that a walk back can reach is written by the fill below: no clearing.
  scratch.trace.resize(static_cast<std::size_t>(n + 1) * w);
  const std::int32_t open = s.gap_open + s.gap_extend;
  const std::int32_t extend = s.gap_extend;

  // The floor: a cell whose every way on to the read's end scores no more than it (each read
  // character left earns at most `gain`, the end its bonus) is dropped, as if no alignment passed
  // through it. An alignment above the floor passes only through cells that are kept, and every
  // value, tie and trace of those cells is the same as without the floor (the values they are
  // chosen from either are kept too or lie below them), so the alignment found is the same. Row
  // i drops the cells at or below limit(i); the rows' kept cells are the band positions
  // [live_lo, live_hi], which the fill keeps to (and to the cells a gap from them reaches), unless
  // an alignment starting afresh (at zero) can still rise above the floor.
  const std::int64_t gain = std::max({std::int64_t{s.match}, std::int64_t{-s.mismatch}, std::int64_t{-s.ambiguous},
                                      std::int64_t{0}});
  const std::int64_t floor64 = floor;
  auto limit = [&](std::int64_t i) { return floor64 - (n - i) * gain - s.end_bonus; };

  // Row 0: the read has not started; starting here earns the bonus of the read's first end.
  std::int64_t live_lo = width, live_hi = -1;
  if (s.end_bonus > limit(0))
    for (std::int64_t b = 0; b < width; ++b) {
      const std::int64_t j = diag_low + b;
      if (j < 0 || j > m) continue;
      scratch.h_prev[static_cast<std::size_t>(b)] = s.end_bonus;
      live_lo = std::min(live_lo, b);
      live_hi = b;
    }
  // Band positions of the row before whose cells may hold a value (the rest are kNone).
  std::int64_t prev_lo = live_lo, prev_hi = live_hi;
  // ... and of the row two before (the arrays the next row is written into).
  std::int64_t old_lo = 0, old_hi = -1;

  // Letter codes of the text (A C G T 0-3, anything else 4) and, per read letter, its scores
  // against each code: the fill then reads one small table per cell.
  std::vector<std::uint8_t>& codes = scratch.codes;
  codes.resize(static_cast<std::size_t>(m));
  for (std::int64_t j = 0; j < m; ++j) codes[static_cast<std::size_t>(j)] = code_of(ref[static_cast<std::size_t>(j)]);
  std::int32_t profile[5][5];
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      profile[a][b] = (a == 4 || b == 4) ? -s.ambiguous : a == b ? s.match : -s.mismatch;

  for (std::int64_t i = 1; i <= n; ++i) {
    std::int32_t* h = scratch.h.data();
    std::int32_t* f = scratch.f.data();
    const std::int32_t* hp = scratch.h_prev.data();
    const std::int32_t* fp = scratch.f_prev.data();
    std::uint8_t* trace = scratch.trace.data() + static_cast<std::size_t>(i) * w;
    const std::int32_t* row_scores = profile[code_of(read[static_cast<std::size_t>(i - 1)])];
    const std::int32_t end_bonus = i == n ? s.end_bonus : 0;
    const std::int64_t row_limit = limit(i);
    const bool fresh = 0 > row_limit;  // a new start here can still rise above the floor
    // Cells of this row on the text: 0 <= j = i + diag_low + b <= m.
    const std::int64_t b_lo = std::max<std::int64_t>(0, -(i + diag_low));
    const std::int64_t b_hi = std::min<std::int64_t>(width - 1, m - i - diag_low);
    // The arrays still hold the row two before in [old_lo, old_hi]: cleared.
    for (std::int64_t b = old_lo; b <= old_hi; ++b) {
      const std::size_t u = static_cast<std::size_t>(b);
      h[u] = f[u] = kNone;
    }
    // Cells reached from the kept cells of the row before (diagonally or from above), or all of
    // the row while a fresh start may pay.
    std::int64_t c_lo = fresh ? b_lo : std::max(b_lo, prev_lo - 1);
    const std::int64_t c_hi = fresh ? b_hi : std::min(b_hi, prev_hi);
    std::int64_t new_lo = width, new_hi = -1, written_hi = c_lo - 1;
    std::int32_t h_left = kNone, e_left = kNone;
    const std::int64_t text_at = i + diag_low - 1;  // codes[text_at + b]: the letter of cell b
    for (std::int64_t b = c_lo; b <= b_hi; ++b) {
      // Past the cells the row before reaches, only a deletion from a kept cell goes on.
      if (b > c_hi && !(std::max(h_left - open, e_left - extend) > row_limit)) break;
      const std::size_t u = static_cast<std::size_t>(b);
      // Deletion: along the text, from the cell to the left.
      const std::int32_t e_open = h_left - open, e_ext = e_left - extend;
      const bool e_extends = e_ext > e_open;
      const std::int32_t ev = e_extends ? e_ext : e_open;
      // Insertion: along the read, from the cell above (none past the band's last diagonal).
      const std::int32_t up_h = hp[u + 1], up_f = fp[u + 1];
      const std::int32_t f_open = up_h - open, f_ext = up_f - extend;
      const bool f_extends = f_ext > f_open;
      const std::int32_t fv = f_extends ? f_ext : f_open;
      // Diagonal (none in column 0, where the row before holds no cell).
      const std::int32_t dv =
          hp[u] + (text_at + b >= 0 ? row_scores[codes[static_cast<std::size_t>(text_at + b)]] : 0);
      // Without branches: the first of zero, diagonal, deletion, insertion that reaches the maximum.
      const bool from_diagonal = dv > 0;
      std::int32_t hv = from_diagonal ? dv : 0;
      std::uint8_t source = from_diagonal ? kFromDiagonal : kFromZero;
      const bool from_e = ev > hv;
      hv = from_e ? ev : hv;
      source = from_e ? kFromE : source;
      const bool from_f = fv > hv;
      hv = from_f ? fv : hv;
      source = from_f ? kFromF : source;
      trace[u] = static_cast<std::uint8_t>(source | (e_extends ? kExtendsE : 0) | (f_extends ? kExtendsF : 0));
      written_hi = b;
      if (hv <= row_limit) {
        // Dropped: nothing through this cell rises above the floor (its gap states lie below it).
        h[u] = f[u] = kNone;
        h_left = e_left = kNone;
        continue;
      }
      h[u] = hv;
      f[u] = fv;
      h_left = hv;
      e_left = ev;
      new_lo = std::min(new_lo, b);
      new_hi = b;
      if (source == kFromDiagonal && hv + end_bonus > best) {
        best = hv + end_bonus;
        best_i = i;
        best_j = i + diag_low + b;
      }
    }
    old_lo = prev_lo;
    old_hi = prev_hi;
    // This row's arrays hold values in [c_lo, written_hi] at most (kNone outside).
    prev_lo = c_lo;
    prev_hi = written_hi;
    if (new_hi >= 0) {
      prev_lo = std::max(prev_lo, new_lo);
      prev_hi = std::min(prev_hi, new_hi);
    } else {
      prev_lo = 0;
      prev_hi = -1;
    }
    std::swap(scratch.h, scratch.h_prev);
    std::swap(scratch.f, scratch.f_prev);
    // Nothing kept and no fresh start left to pay: no later cell can rise above the floor.
    if (new_hi < 0 && !(0 > limit(i + 1))) break;
  }
  }
  if (best_i < 0 || best <= floor) return false;

  // Walk back from the end cell.
  std::int64_t i = best_i, j = best_j;
  enum class State { H, E, F } state = State::H;
  std::string& ops = out.ops;
  auto cell = [&](std::int64_t ci, std::int64_t cj) {
    return scratch.trace[static_cast<std::size_t>(ci) * w + static_cast<std::size_t>(cj - ci - diag_low)];
  };
  for (;;) {
    if (state == State::H) {
      if (i == 0) break;
      const std::uint8_t source = cell(i, j) & kSourceMask;
      if (source == kFromZero) break;
      if (source == kFromDiagonal) {
        ops += 'M';
        --i;
        --j;
      } else {
        state = source == kFromE ? State::E : State::F;
      }
    } else if (state == State::E) {
      const bool extends = (cell(i, j) & kExtendsE) != 0;
      ops += 'D';
      --j;
      state = extends ? State::E : State::H;
    } else {
      const bool extends = (cell(i, j) & kExtendsF) != 0;
      ops += 'I';
      --i;
      state = extends ? State::F : State::H;
    }
  }
  std::reverse(ops.begin(), ops.end());
  // An alignment that only the end bonuses keep positive aligns nothing.
  const int bonuses = (i == 0 ? s.end_bonus : 0) + (best_i == n ? s.end_bonus : 0);
  if (best - bonuses <= 0) {
    out = AffineAlignment{};
    return false;
  }
  out.score = best;
  out.read_begin = static_cast<std::size_t>(i);
  out.ref_begin = static_cast<std::size_t>(j);
  out.read_end = static_cast<std::size_t>(best_i);
  out.ref_end = static_cast<std::size_t>(best_j);
  return true;
}

bool affine_may_beat(std::string_view read, std::string_view ref, std::int64_t diag_low, std::int64_t diag_high,
                     const AffineScoring& s, std::int32_t floor, AlignScratch& scratch) {
  const std::int64_t n = static_cast<std::int64_t>(read.size());
  const std::int64_t m = static_cast<std::int64_t>(ref.size());
  diag_low = std::max<std::int64_t>(diag_low, -n);
  diag_high = std::min<std::int64_t>(diag_high, m);
  if (n == 0 || m == 0 || diag_low > diag_high) return false;  // no alignment at all
  const std::int64_t gain = std::max<std::int64_t>({s.match, -s.mismatch, -s.ambiguous, 0});
  const std::int64_t perfect = n * gain + 2 * static_cast<std::int64_t>(s.end_bonus);
  if (perfect <= floor) return false;
  // What an alignment may lose against a perfect one and still beat the floor (losses: a letter's
  // `gain` less its column's score, a gap's cost, an end's bonus and the letters left unaligned).
  const std::int64_t budget = perfect - floor - 1;
  const std::int64_t gap = static_cast<std::int64_t>(s.gap_open) + s.gap_extend;
  const std::int64_t clip = static_cast<std::int64_t>(s.end_bonus) + gain;  // the least an unaligned end loses
  // The proof covers alignments without a gap, and with one gap and neither a second one nor an
  // unaligned end (which the budget then cannot pay for); anything else may beat the floor.
  const std::int64_t after_gap = budget - gap;  // what the rest of a one-gap alignment may lose
  if (after_gap >= 0 && (gain < 1 || s.gap_extend < 1 || after_gap >= gap || after_gap >= clip)) return true;
  const std::int64_t pair[2] = {s.match, -s.mismatch};
  auto score_at = [&](std::int64_t k, std::int64_t j) -> std::int64_t {
    const int a = code_of(read[static_cast<std::size_t>(k)]);
    const int b = code_of(ref[static_cast<std::size_t>(j)]);
    return (a == 4 || b == 4) ? -s.ambiguous : pair[a != b];
  };
  // Alignments along one diagonal: the best one ending at each read letter, followed while it or
  // a fresh start can still rise above the floor.
  constexpr std::int64_t kNoRun = std::numeric_limits<std::int64_t>::min() / 4;
  for (std::int64_t d = diag_low; d <= diag_high; ++d) {
    std::int64_t run = kNoRun;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t j = k + d;
      const std::int64_t left = (n - 1 - k) * gain + s.end_bonus;  // the most the rest can add
      if (j < 0 || j >= m) {
        run = kNoRun;
      } else {
        run = std::max(run, k == 0 ? std::int64_t{s.end_bonus} : 0) + score_at(k, j);
        if (run + (k == n - 1 ? s.end_bonus : 0) > floor) return true;
      }
      if (run + left <= floor && left <= floor) break;  // neither this run nor a fresh start pays
    }
  }
  if (after_gap < 0) return false;
  // One gap: read letters [0, k) along diagonal d1, then a deletion of g letters (the rest along
  // d1 + g) or an insertion of g letters (the rest along d1 - g). Per diagonal and loss a, how many
  // letters from the start (from the end) it covers losing at most a.
  const std::int64_t diagonals = diag_high - diag_low + 1, levels = after_gap + 1;
  std::vector<std::int64_t>& from_start = scratch.reach_from_start;
  std::vector<std::int64_t>& from_end = scratch.reach_from_end;
  from_start.assign(static_cast<std::size_t>(diagonals * levels), n);
  from_end.assign(static_cast<std::size_t>(diagonals * levels), n);
  constexpr std::int64_t kOffText = std::numeric_limits<std::int64_t>::max() / 4;
  auto loss_at = [&](std::int64_t k, std::int64_t j) { return j < 0 || j >= m ? kOffText : gain - score_at(k, j); };
  std::int64_t best_end = 0;
  for (std::int64_t d = diag_low; d <= diag_high; ++d) {
    std::int64_t* start = &from_start[static_cast<std::size_t>((d - diag_low) * levels)];
    std::int64_t* end = &from_end[static_cast<std::size_t>((d - diag_low) * levels)];
    for (std::int64_t k = 0, lost = 0; k < n && lost <= after_gap; ++k) {
      const std::int64_t now = std::min(lost + loss_at(k, k + d), after_gap + 1);
      for (std::int64_t a = lost; a < now; ++a) start[a] = k;  // losses below `now` end here
      lost = now;
    }
    for (std::int64_t q = 0, lost = 0; q < n && lost <= after_gap; ++q) {
      const std::int64_t k = n - 1 - q;
      const std::int64_t now = std::min(lost + loss_at(k, k + d), after_gap + 1);
      for (std::int64_t a = lost; a < now; ++a) end[a] = q;
      lost = now;
    }
    best_end = std::max(best_end, end[after_gap]);
  }
  const std::int64_t longest_gap = after_gap / s.gap_extend + 1;
  for (std::int64_t d = diag_low; d <= diag_high; ++d) {
    const std::int64_t* start = &from_start[static_cast<std::size_t>((d - diag_low) * levels)];
    if (start[after_gap] + best_end + longest_gap < n) continue;  // no end could complete it
    for (std::int64_t g = 1; g <= longest_gap; ++g) {
      const std::int64_t rest = after_gap - (g - 1) * s.gap_extend;  // after a gap of g
      if (rest < 0) break;
      auto covers = [&](std::int64_t other, std::int64_t left, std::int64_t letters) {
        if (left < 0 || other < diag_low || other > diag_high) return false;
        const std::int64_t* end = &from_end[static_cast<std::size_t>((other - diag_low) * levels)];
        for (std::int64_t a = 0; a <= left; ++a)
          if (start[a] + end[left - a] >= letters) return true;
        return false;
      };
      if (covers(d + g, rest, n)) return true;                 // deletion
      if (covers(d - g, rest - g * gain, n - g)) return true;  // insertion (its letters earn nothing)
    }
  }
  return false;
}

int rows_score(std::string_view read_row, std::string_view ref_row, bool at_read_start, bool at_read_end,
               const AffineScoring& s) {
  int score = (at_read_start ? s.end_bonus : 0) + (at_read_end ? s.end_bonus : 0);
  char previous = 'M';
  const std::size_t n = std::min(read_row.size(), ref_row.size());
  for (std::size_t k = 0; k < n; ++k) {
    const char a = read_row[k], b = ref_row[k];
    if (a == '-' && b == '-') continue;
    const char kind = a == '-' ? 'D' : b == '-' ? 'I' : 'M';
    if (kind == 'M') {
      score += pair_score(a, b, s);
    } else {
      score -= s.gap_extend + (kind != previous ? s.gap_open : 0);
    }
    previous = kind;
  }
  return score;
}

void alignment_rows(const AffineAlignment& a, std::string_view read, std::string_view ref, std::string& read_row,
                    std::string& ref_row) {
  read_row.clear();
  ref_row.clear();
  std::size_t i = a.read_begin, j = a.ref_begin;
  for (const char op : a.ops) {
    if (op == 'M') {
      read_row += read[i++];
      ref_row += ref[j++];
    } else if (op == 'I') {
      read_row += read[i++];
      ref_row += '-';
    } else {
      read_row += '-';
      ref_row += ref[j++];
    }
  }
}

void normalise_gaps(std::string& read_row, std::string& ref_row) {
  // Columns with a gap in both rows hold nothing.
  std::size_t kept = 0;
  const std::size_t total = std::min(read_row.size(), ref_row.size());
  for (std::size_t k = 0; k < total; ++k) {
    if (read_row[k] == '-' && ref_row[k] == '-') continue;
    read_row[kept] = read_row[k];
    ref_row[kept] = ref_row[k];
    ++kept;
  }
  read_row.resize(kept);
  ref_row.resize(kept);

  const std::size_t n = kept;
  auto normalise_kind = [&](std::string& gapped, const std::string& other) {
    std::size_t k = 0;
    while (k < n) {
      if (gapped[k] != '-') {
        ++k;
        continue;
      }
      std::size_t a = k, b = k;
      while (b < n && gapped[b] == '-') ++b;
      for (;;) {
        // Move the run [a, b) one column left while the character it passes (other[a-1], aligned
        // to gapped[a-1]) equals the last one it covers: gapped[a-1] then stands against other[b-1],
        // the same letter. The first column stays aligned.
        while (a > 1 && gapped[a - 1] != '-' && other[a - 1] != '-' && other[a - 1] == other[b - 1]) {
          gapped[b - 1] = gapped[a - 1];
          gapped[a - 1] = '-';
          --a;
          --b;
        }
        // A run of the same kind just before: one run now.
        if (a > 0 && gapped[a - 1] == '-') {
          while (a > 0 && gapped[a - 1] == '-') --a;
          continue;
        }
        break;
      }
      k = b;
    }
  };
  normalise_kind(read_row, ref_row);  // deletions
  normalise_kind(ref_row, read_row);  // insertions
}

}  // namespace tw::align
