#include "stages/refine_stage.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "align/affine_align.hpp"
#include "seeding/seeding.hpp"

namespace tw::refine {
namespace {

using align::AffineAlignment;
using align::AlignScratch;
using align::kWrittenScoring;

// Diagonals searched beside the place the keys of a piece point to.
constexpr std::int64_t kPieceBand = 32;
// Keys of a piece that occur more often than this in a batch say nothing about its place.
constexpr std::size_t kMaxKeyOccurrences = 64;
// Places the keys of one piece point to that are aligned, per batch.
constexpr std::size_t kPlacesAligned = 2;
// Keys a place needs (one chance match of a key length and a few more letters gives a few).
constexpr std::size_t kMinPlaceKeys = 6;

// Leading N's the reader dropped from read i.
std::int32_t lead_of(const Reads& reads, std::size_t i) {
  return i < reads.leading_ns.size() ? static_cast<std::int32_t>(reads.leading_ns[i]) : 0;
}

// Read i as stored (without its padding; with `with_lead`, after the leading N's the reader
// dropped, as it was in its file), as it was read or reverse complemented.
std::string oriented_read(const Reads& reads, std::size_t i, bool forward, bool with_lead = false) {
  const std::string& s = reads.sequences[i];
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(reads.hits[i].length, 0)), s.size());
  std::string r = with_lead ? std::string(static_cast<std::size_t>(lead_of(reads, i)), 'N') : std::string();
  r.append(s, 0, n);
  return forward ? r : reverse_comp(std::move(r));
}

bool has_gap(const Match& h) {
  return h.read_row.find('-') != std::string::npos || h.ref_row.find('-') != std::string::npos;
}

// Whether a traced hit's rows are whole: its read characters and unaligned ends make up the read.
bool consistent(const Match& h, std::int32_t length) {
  if (h.read_row.empty() || h.read_row.size() != h.ref_row.size() || h.q_start < 0 || h.q_end < 0) return false;
  const auto chars = static_cast<std::int64_t>(h.read_row.size()) - std::count(h.read_row.begin(), h.read_row.end(), '-');
  return h.q_start + chars + h.q_end == length;
}

// Where a traced alignment may hide a gap near one of its ends: two differences among its first
// (or last) kEndColumns columns.
constexpr std::size_t kEndColumns = 24;
// How far below a perfect score a traced hit may lie for the proof that nothing beats it to be
// tried before the fill (a one-letter gap costs 7 or 8).
constexpr int kProvedLoss = 8;
// Traced columns next to the unaligned end that a one-sided re-alignment starts from.
constexpr std::int64_t kAnchorColumns = 32;
struct Crowding {
  bool first = false, last = false;
  bool any() const { return first || last; }
};
Crowding crowded_ends(const Match& h) {
  const std::size_t n = h.read_row.size();
  auto differences = [&](std::size_t from, std::size_t to) {
    int d = 0;
    for (std::size_t k = from; k < to; ++k) d += h.read_row[k] != h.ref_row[k];
    return d;
  };
  const std::size_t span = std::min(n, kEndColumns);
  return Crowding{differences(0, span) >= 2, differences(n - span, n) >= 2};
}

bool taken(const Match& h, const Parameters& p) { return h.scaffold >= 0 && h.score > p.min_score; }

// Score of rows under the run's own column and gap scores (the piece's AS).
float run_score(std::string_view read_row, std::string_view ref_row, const Parameters& p) {
  const float match = p.match_scores.empty() ? 0.0f : p.match_scores.front();
  const float mismatch = p.mismatch_scores.empty() ? 0.0f : p.mismatch_scores.front();
  const float gap_read = p.gap_read_scores.empty() ? 0.0f : p.gap_read_scores.front();
  const float gap_ref = p.gap_ref_scores.empty() ? 0.0f : p.gap_ref_scores.front();
  float score = 0.0f;
  for (std::size_t k = 0; k < read_row.size(); ++k) {
    const char a = read_row[k], b = ref_row[k];
    if (a == '-') score += gap_ref;
    else if (b == '-') score += gap_read;
    else if (a == 'N') continue;
    else score += a == b ? match : mismatch;
  }
  return score;
}

float identity_of(std::string_view read_row, std::string_view ref_row) {
  std::size_t same = 0, columns = 0;
  for (std::size_t k = 0; k < read_row.size(); ++k) {
    if (read_row[k] == '-' || ref_row[k] == '-') continue;
    ++columns;
    same += read_row[k] == ref_row[k] && read_row[k] != 'N';
  }
  return columns > 0 ? static_cast<float>(same) / static_cast<float>(columns) : 0.0f;
}

// The aligned read characters [begin, end) of an alignment on its own strand.
struct ReadSpan {
  std::int32_t begin = 0, end = 0;
};

// Unaligned ends and diagonals of a hit's alignment (the written one when set).
struct Extent {
  std::int32_t q_start = 0, q_end = 0;
  std::int64_t diag_low = 0, diag_high = 0;  // reference position - read index, whole scaffold
};

// In the coordinates of the stored read (without the `lead` N's the reader dropped, which the
// written alignment counts).
Extent extent_of(const Match& h, std::int32_t lead) {
  Extent x;
  const bool w = h.written.set;
  const std::string& rr = w ? h.written.read_row : h.read_row;
  const std::string& fr = w ? h.written.ref_row : h.ref_row;
  x.q_start = w ? h.written.q_start : h.q_start;
  x.q_end = w ? h.written.q_end : h.q_end;
  // The N's stand before a forward read's first character and after a reverse one's last.
  const std::int32_t shift = w && h.forward ? lead : 0;
  std::int64_t ref_at = w ? h.written.pos : h.pos, read_at = x.q_start - shift;
  if (w) (h.forward ? x.q_start : x.q_end) = std::max(0, (h.forward ? x.q_start : x.q_end) - lead);
  x.diag_low = x.diag_high = ref_at - read_at;
  for (std::size_t k = 0; k < rr.size(); ++k) {
    const bool on_read = rr[k] != '-', on_ref = fr[k] != '-';
    if (on_read && on_ref) {
      x.diag_low = std::min(x.diag_low, ref_at - read_at);
      x.diag_high = std::max(x.diag_high, ref_at - read_at);
    }
    ref_at += on_ref;
    read_at += on_read;
  }
  return x;
}

// Unknown read characters (N) at the ends of an alignment tell nothing: they are left unaligned,
// as the reader's dropped leading N's and the traced alignments leave them, and so are gap columns
// that would then stand at an end. Adjusts the unaligned ends and the start; false when nothing
// aligned is left.
bool trim_unknown_ends(std::string& read_row, std::string& ref_row, std::int32_t& q_start, std::int32_t& q_end,
                       std::int64_t& pos) {
  auto loose = [&](std::size_t k) { return read_row[k] == '-' || ref_row[k] == '-' || read_row[k] == 'N'; };
  std::size_t b = 0, e = read_row.size();
  while (b < e && loose(b)) {
    q_start += read_row[b] != '-';
    pos += ref_row[b] != '-';
    ++b;
  }
  while (e > b && loose(e - 1)) {
    q_end += read_row[e - 1] != '-';
    --e;
  }
  if (b == e) return false;
  read_row = read_row.substr(b, e - b);
  ref_row = ref_row.substr(b, e - b);
  return true;
}

// Diagonals beside the traced ones that a re-alignment searches: room for a gap as long as the
// longer unaligned end plus 8. A gap that the characters after it pay for is shorter than they are
// (a gap of n costs 6 + n, and each character beyond it earns 1, the end 5), so an unaligned end of
// x characters hides no gap much longer than x. Differences crowded near an end may hide a longer
// one: kCrowdedBand there.
std::int64_t band_of(const Extent& x, bool crowded) {
  const std::int64_t band = std::max<std::int64_t>(x.q_start, x.q_end) + 8;
  return std::clamp<std::int64_t>(std::max<std::int64_t>(band, crowded ? kCrowdedBand : 0), kMinBand, kMaxBand);
}

// Re-aligns hit h against sequence `seq` of its batch, whose position 0 lies at `offset` on the
// whole scaffold, and sets its written alignment when that scores higher. `read` is the read on the
// hit's strand with the `lead` N's the reader dropped (the written alignment may cover them).
void refine_hit(Match& h, std::string_view read, std::int32_t lead, const std::string& seq, std::int64_t offset,
                AlignScratch& scratch, AffineAlignment& a) {
  const Extent x = extent_of(h, lead);
  const std::int64_t n = static_cast<std::int64_t>(read.size());
  const Crowding crowded = crowded_ends(h);
  const std::int64_t band = band_of(x, crowded.any());
  const std::int64_t length = static_cast<std::int64_t>(seq.size());
  const int traced = align::rows_score(h.read_row, h.ref_row, h.q_start == 0 && (lead == 0 || !h.forward),
                                       h.q_end == 0 && (lead == 0 || h.forward), kWrittenScoring);
  // The traced alignment on the read with its N's, and on the batch sequence.
  const std::int64_t shift = h.forward ? lead : 0;
  const std::int64_t q_start = h.q_start + shift, q_end = h.q_end + (h.forward ? 0 : lead);
  const std::int64_t start = h.pos - offset;

  // Sets the written alignment from rows when they score higher than the traced ones.
  auto take = [&](WrittenAlignment& w, std::int64_t pos) {
    if (!trim_unknown_ends(w.read_row, w.ref_row, w.q_start, w.q_end, pos)) return;
    const int score = align::rows_score(w.read_row, w.ref_row, w.q_start == 0, w.q_end == 0, kWrittenScoring);
    if (score <= traced) return;
    const int perfect = static_cast<int>(n - lead) * kWrittenScoring.match + 2 * kWrittenScoring.end_bonus;
    w.shortfall = static_cast<float>(std::max(0, perfect - score)) /
                  static_cast<float>(kWrittenScoring.match + kWrittenScoring.mismatch);
    align::normalise_gaps(w.read_row, w.ref_row);
    w.pos = static_cast<std::int32_t>(pos + offset);
    w.set = true;
    h.written = std::move(w);
  };

  // A gapless traced alignment with one end to look at is extended from a stretch of its columns
  // near that end (kept as an anchor) instead of aligned whole: the same gaps, fewer cells.
  const std::int64_t columns = static_cast<std::int64_t>(h.read_row.size());
  const bool right = q_end >= kMinEnd || crowded.last;
  const bool left = q_start >= kMinEnd || crowded.first;
  // (The other end must be aligned to its last character: the whole read is aligned otherwise, so
  // that a character or two left unaligned there may join the alignment too.)
  const bool other_end_whole = right ? q_start == 0 : q_end == 0;
  // The floor of a re-alignment: the score it must beat to be taken. Exact for reads without N's,
  // where the rows taken are the rows aligned (no unknown end to trim, which could raise a score).
  const bool known = read.find('N') == std::string_view::npos;
  auto traced_columns = [&](std::int64_t from, std::int64_t to) {
    int score = 0;
    for (std::int64_t k = from; k < to; ++k)
      score += align::pair_score(h.read_row[static_cast<std::size_t>(k)], h.ref_row[static_cast<std::size_t>(k)],
                                 kWrittenScoring);
    return score;
  };
  // Whether the anchored re-alignment was tried with a floor and found nothing above it (it then
  // may or may not have ended the re-alignment had it been run without: settled below when needed).
  bool anchored_unsure = false;
  std::function<bool()> anchored_ends_unfloored;
  if (!has_gap(h) && right != left && other_end_whole && columns > kAnchorColumns) {
    const std::int64_t kept = columns - kAnchorColumns;  // traced columns left as they are
    const int bonus = kWrittenScoring.end_bonus;
    WrittenAlignment w;
    if (right) {
      const std::int64_t read_from = q_start + kept, ref_from = start + kept;
      const std::int64_t ref_to = std::min(length, ref_from + (n - read_from) + band);
      if (ref_from >= 0 && ref_from < ref_to) {
        const std::string_view sub_read = read.substr(static_cast<std::size_t>(read_from));
        const std::string_view window(seq.data() + ref_from, static_cast<std::size_t>(ref_to - ref_from));
        // Rows taken score the kept columns, the first end's bonus if the read starts there, and
        // the piece aligned without the bonus of its start.
        const std::int32_t floor =
            known ? traced - traced_columns(0, kept) - (q_start == 0 ? bonus : 0) + bonus : align::kNoFloor;
        auto from_origin = [&] { return a.read_begin == 0 && a.ref_begin == 0; };
        if (align::align_affine(sub_read, window, -band, band, kWrittenScoring, scratch, a, floor) && from_origin()) {
          align::alignment_rows(a, sub_read, window, w.read_row, w.ref_row);
          w.read_row.insert(0, h.read_row, 0, static_cast<std::size_t>(kept));
          w.ref_row.insert(0, h.ref_row, 0, static_cast<std::size_t>(kept));
          w.q_start = static_cast<std::int32_t>(q_start);
          w.q_end = static_cast<std::int32_t>(static_cast<std::int64_t>(sub_read.size()) -
                                              static_cast<std::int64_t>(a.read_end));
          take(w, start);
          return;
        }
        if (a.empty() && floor != align::kNoFloor) {
          anchored_unsure = true;
          anchored_ends_unfloored = [&, sub_read, window, from_origin] {
            return align::align_affine(sub_read, window, -band, band, kWrittenScoring, scratch, a) && from_origin();
          };
        }
      }
    } else {
      const std::int64_t read_to = q_start + kAnchorColumns, ref_to = start + kAnchorColumns;
      const std::int64_t ref_from = std::max<std::int64_t>(0, ref_to - read_to - band);
      if (ref_to <= length && ref_from < ref_to) {
        const std::string_view sub_read = read.substr(0, static_cast<std::size_t>(read_to));
        const std::string_view window(seq.data() + ref_from, static_cast<std::size_t>(ref_to - ref_from));
        const std::int64_t diagonal = (ref_to - ref_from) - read_to;
        // Rows taken score the piece aligned without the bonus of its end, the traced columns
        // after it and the last end's bonus if the read ends there.
        const std::int32_t floor = known ? traced - traced_columns(kAnchorColumns, columns) -
                                               (q_end == 0 ? bonus : 0) + bonus
                                         : align::kNoFloor;
        auto to_corner = [&, sub_read, window] { return a.read_end == sub_read.size() && a.ref_end == window.size(); };
        if (align::align_affine(sub_read, window, diagonal - band, diagonal + band, kWrittenScoring, scratch, a,
                                floor) &&
            to_corner()) {
          align::alignment_rows(a, sub_read, window, w.read_row, w.ref_row);
          w.read_row.append(h.read_row, static_cast<std::size_t>(kAnchorColumns), std::string::npos);
          w.ref_row.append(h.ref_row, static_cast<std::size_t>(kAnchorColumns), std::string::npos);
          w.q_start = static_cast<std::int32_t>(a.read_begin);
          w.q_end = static_cast<std::int32_t>(q_end);
          take(w, ref_from + static_cast<std::int64_t>(a.ref_begin));
          return;
        }
        if (a.empty() && floor != align::kNoFloor) {
          anchored_unsure = true;
          anchored_ends_unfloored = [&, sub_read, window, diagonal, to_corner] {
            return align::align_affine(sub_read, window, diagonal - band, diagonal + band, kWrittenScoring, scratch,
                                       a) &&
                   to_corner();
          };
        }
      }
    }
  }

  // The whole read in a band around the traced diagonals.
  const std::int64_t low = x.diag_low - shift - offset - band, high = x.diag_high - shift - offset + band;
  const std::int64_t from = std::clamp<std::int64_t>(low, 0, length);
  const std::int64_t to = std::clamp<std::int64_t>(high + n, 0, length);
  if (from >= to) return;
  const std::string_view window(seq.data() + from, static_cast<std::size_t>(to - from));
  // Most traced hits are one short step from a perfect alignment (a gap of one letter, a SNP): a
  // short proof then shows that nothing in the band beats them, without the fill. (Further from
  // perfect, the proof follows so many diagonals that the fill is as quick.)
  const int perfect = static_cast<int>(n) * kWrittenScoring.match + 2 * kWrittenScoring.end_bonus;
  if (perfect - traced <= kProvedLoss &&
      !align::affine_may_beat(read, window, low - from, high - from, kWrittenScoring, traced, scratch))
    return;
  if (!align::align_affine(read, window, low - from, high - from, kWrittenScoring, scratch, a, traced)) return;
  if (a.score <= traced) return;
  WrittenAlignment w;
  align::alignment_rows(a, read, window, w.read_row, w.ref_row);
  w.q_start = static_cast<std::int32_t>(a.read_begin);
  w.q_end = static_cast<std::int32_t>(n - static_cast<std::int64_t>(a.read_end));
  const std::int64_t at = from + static_cast<std::int64_t>(a.ref_begin);
  // An anchored re-alignment that found nothing above its floor ends the re-alignment when its
  // best alignment, below the floor, still starts from the anchor: then the traced rows stay.
  if (anchored_unsure && anchored_ends_unfloored()) return;
  take(w, at);
}

// A read searched for a second piece: the unaligned end of its chosen hit, in the coordinates of
// the read as it was read, and the best pieces found so far.
struct PieceSearch {
  std::uint32_t read = 0;
  ReadSpan end;              // unaligned characters of the chosen hit's longer unaligned end
  std::int32_t scaffold = -1;  // the chosen hit's place, which the piece must lie away from
  bool forward = true;
  std::int64_t diag_low = 0, diag_high = 0, band = 0;
  bool found = false;
  int best = 0;        // raw score of the best piece
  int runner_up = 0;   // raw score of the best piece elsewhere
  Match piece;
};

ReadSpan on_forward_read(ReadSpan s, bool forward, std::int32_t n) {
  return forward ? s : ReadSpan{n - s.end, n - s.begin};
}

std::int32_t overlap(ReadSpan a, ReadSpan b) { return std::max(0, std::min(a.end, b.end) - std::max(a.begin, b.begin)); }

// The unaligned end of a hit that a piece would explain, as it was read; empty when neither end
// is long enough.
ReadSpan searched_end(const Extent& x, bool forward, std::int32_t n) {
  ReadSpan s;
  if (x.q_start >= x.q_end && x.q_start >= kMinPieceLength) s = {0, x.q_start};
  else if (x.q_end >= kMinPieceLength) s = {n - x.q_end, n};
  return on_forward_read(s, forward, n);
}

// Looks for the piece of search `s` in one batch.
void search_piece(PieceSearch& s, const Reads& reads, const Reference& ref, const Parameters& p,
                  AlignScratch& scratch, AffineAlignment& a) {
  const KeyTableView table = ref.keys.view();
  if (table.empty()) return;
  const std::size_t k = static_cast<std::size_t>(p.key_length);
  const std::int32_t n = std::max(reads.hits[s.read].length, 0);
  const std::int64_t first = ref.first_scaffold;
  struct Place {
    std::int32_t scaffold;
    bool forward;
    std::int64_t start;  // implied start of the read on the whole scaffold
  };
  std::vector<Place> places;
  std::string strands[2] = {oriented_read(reads, s.read, true), oriented_read(reads, s.read, false)};
  for (int strand = 0; strand < 2; ++strand) {
    const bool forward = strand == 0;
    const ReadSpan span = on_forward_read(s.end, forward, n);  // the same characters on this strand
    const std::string& r = strands[strand];
    for (std::int32_t o = span.begin; o + static_cast<std::int32_t>(k) <= span.end; ++o) {
      const int code = key_code(std::string_view(r).substr(static_cast<std::size_t>(o), k));
      if (!table.valid(code)) continue;
      const KeyList occurrences = table.list(static_cast<std::uint32_t>(code));
      if (occurrences.count > kMaxKeyOccurrences) continue;
      for (std::uint32_t e = 0; e < occurrences.count; ++e) {
        const KeyOccurrence occ = table.place(occurrences[e]);
        const std::int64_t offset = occ.scaffold == first ? ref.first_offset : 0;
        places.push_back(Place{occ.scaffold, forward, offset + occ.position - o});
      }
    }
  }
  if (places.empty()) return;
  std::sort(places.begin(), places.end(), [](const Place& x, const Place& y) {
    if (x.scaffold != y.scaffold) return x.scaffold < y.scaffold;
    if (x.forward != y.forward) return x.forward < y.forward;
    return x.start < y.start;
  });
  // Places within the piece band of each other are one place; the best supported are aligned.
  struct Group {
    std::size_t from, count;
  };
  std::vector<Group> groups;
  for (std::size_t g = 0; g < places.size();) {
    std::size_t e = g + 1;
    while (e < places.size() && places[e].scaffold == places[g].scaffold && places[e].forward == places[g].forward &&
           places[e].start - places[e - 1].start <= kPieceBand / 2)
      ++e;
    const Place& at = places[g + (e - g) / 2];
    // The chosen hit's own neighbourhood is its re-alignment's business.
    const bool own = at.scaffold == s.scaffold && at.forward == s.forward && at.start >= s.diag_low - s.band &&
                     at.start <= s.diag_high + s.band;
    if (!own && e - g >= kMinPlaceKeys) groups.push_back(Group{g, e - g});
    g = e;
  }
  std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) {
    return x.count != y.count ? x.count > y.count : x.from < y.from;
  });
  if (groups.size() > kPlacesAligned) groups.resize(kPlacesAligned);
  for (const Group& g : groups) {
    const Place& at = places[g.from + g.count / 2];
    const std::int64_t offset = at.scaffold == first ? ref.first_offset : 0;
    const std::string& seq = ref.sequences[static_cast<std::size_t>(at.scaffold - first)];
    const std::int64_t start = at.start - offset;  // on the batch sequence
    const std::int64_t from = std::clamp<std::int64_t>(start - kPieceBand, 0, static_cast<std::int64_t>(seq.size()));
    const std::int64_t to = std::clamp<std::int64_t>(start + n + kPieceBand, 0, static_cast<std::int64_t>(seq.size()));
    if (from >= to) continue;
    const std::string_view window(seq.data() + from, static_cast<std::size_t>(to - from));
    const std::string& r = strands[at.forward ? 0 : 1];
    // (A piece's score without its end bonuses is at most its score: one at or below the lowest
    // piece score is not needed.)
    if (!align::align_affine(r, window, start - from - kPieceBand, start - from + kPieceBand, kWrittenScoring,
                             scratch, a, kMinPieceScore - 1))
      continue;
    const int raw = a.score - (a.read_begin == 0 ? kWrittenScoring.end_bonus : 0) -
                    (a.read_end == static_cast<std::size_t>(n) ? kWrittenScoring.end_bonus : 0);
    const ReadSpan aligned = on_forward_read(
        ReadSpan{static_cast<std::int32_t>(a.read_begin), static_cast<std::int32_t>(a.read_end)}, at.forward, n);
    if (raw < kMinPieceScore || overlap(aligned, s.end) < kMinPieceLength) continue;
    if (s.found && raw <= s.best) {
      s.runner_up = std::max(s.runner_up, raw);
      continue;
    }
    if (s.found) s.runner_up = std::max(s.runner_up, s.best);
    s.found = true;
    s.best = raw;
    Match& m = s.piece;
    m.scaffold = at.scaffold;
    m.forward = at.forward;
    m.ag_pass = false;
    align::alignment_rows(a, r, window, m.read_row, m.ref_row);
    std::int64_t pos = offset + from + static_cast<std::int64_t>(a.ref_begin);
    m.q_start = static_cast<std::int32_t>(a.read_begin);
    m.q_end = n - static_cast<std::int32_t>(a.read_end);
    if (!trim_unknown_ends(m.read_row, m.ref_row, m.q_start, m.q_end, pos)) {
      s.found = false;
      continue;
    }
    align::normalise_gaps(m.read_row, m.ref_row);
    m.pos = static_cast<std::int32_t>(pos);
    m.score = run_score(m.read_row, m.ref_row, p);
    m.identity = identity_of(m.read_row, m.ref_row);
  }
}

}  // namespace

void refine_alignments(const RunContext& context, ReferenceBatches& references, Reads& reads,
                       const Parameters& parameters) {
  const Parameters& p = parameters;
  if (p.mode != Mode::Local || reads.hits.empty() || reads.sequences.empty()) return;
  struct Job {
    std::uint32_t read, hit;
  };
  std::vector<Job> jobs;
  std::vector<std::uint32_t> chosen;  // reads whose chosen hit may leave a piece to search
  std::vector<PieceSearch> searches;
  const std::size_t count = std::min(reads.hits.size(), reads.sequences.size());
  for (std::size_t i = 0; i < count; ++i) {
    Matches& list = reads.hits[i];
    list.pieces.clear();
    for (std::size_t j = 0; j < list.matches.size(); ++j) {
      Match& h = list.matches[j];
      if (h.written.set || !h.written.read_row.empty()) h.written = WrittenAlignment{};
      if (!taken(h, p) || !consistent(h, list.length)) continue;
      if (has_gap(h) || h.q_start >= kMinEnd || h.q_end >= kMinEnd || crowded_ends(h).any())
        jobs.push_back(Job{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      if (j == 0) chosen.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (jobs.empty() && chosen.empty()) return;

  HostExecutor* pool = context.host;
  auto for_each = [&](std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
    constexpr std::size_t kGrain = 64;
    if (pool != nullptr && n > kGrain) pool->parallel_for(n, kGrain, fn);
    else if (n > 0) fn(0, n);
  };

  std::vector<std::size_t> batch_jobs;
  const std::int64_t batch_overlap = static_cast<std::int64_t>(reads.max_length + p.corridor);
  // First the re-alignments, in the batch of each hit.
  if (!jobs.empty())
    references.for_each_reference_batch(batch_overlap, false, [](const std::string&) {}, [&](Reference& ref) {
      const std::int64_t first = ref.first_scaffold;
      const std::int64_t loaded = static_cast<std::int64_t>(ref.sequences.size());
      const std::int64_t names = static_cast<std::int64_t>(ref.names.size());
      batch_jobs.clear();
      for (std::size_t q = 0; q < jobs.size(); ++q) {
        const Match& h = reads.hits[jobs[q].read].matches[jobs[q].hit];
        if (h.scaffold >= first && h.scaffold < names && h.scaffold - first < loaded) batch_jobs.push_back(q);
      }
      for_each(batch_jobs.size(), [&](std::size_t begin, std::size_t end) {
        AlignScratch scratch;
        AffineAlignment a;
        for (std::size_t q = begin; q < end; ++q) {
          const Job job = jobs[batch_jobs[q]];
          Match& h = reads.hits[job.read].matches[job.hit];
          const std::string read = oriented_read(reads, job.read, h.forward, true);
          const std::int64_t offset = h.scaffold == first ? ref.first_offset : 0;
          refine_hit(h, read, lead_of(reads, job.read), ref.sequences[static_cast<std::size_t>(h.scaffold - first)],
                     offset, scratch, a);
        }
      });
      return true;
    });

  // Then the pieces of the reads whose chosen hit, as written, still leaves an end unaligned; the
  // key tables are asked for only when there are some.
  for (const std::uint32_t i : chosen) {
    const Match& h = reads.hits[i].matches.front();
    // (No end as long as a piece: nothing to search, and no need to follow the rows.)
    if (std::max(h.written.set ? h.written.q_start : h.q_start, h.written.set ? h.written.q_end : h.q_end) <
        kMinPieceLength)
      continue;
    const Extent x = extent_of(h, lead_of(reads, i));
    const ReadSpan end = searched_end(x, h.forward, reads.hits[i].length);
    if (end.end - end.begin < kMinPieceLength) continue;
    PieceSearch s;
    s.read = i;
    s.end = end;
    s.scaffold = h.scaffold;
    s.forward = h.forward;
    s.diag_low = x.diag_low;
    s.diag_high = x.diag_high;
    s.band = band_of(x, false);
    searches.push_back(std::move(s));
  }
  if (!searches.empty())
    references.for_each_reference_batch(batch_overlap, true, [](const std::string&) {}, [&](Reference& ref) {
      for_each(searches.size(), [&](std::size_t begin, std::size_t end) {
        AlignScratch scratch;
        AffineAlignment a;
        for (std::size_t q = begin; q < end; ++q) search_piece(searches[q], reads, ref, p, scratch, a);
      });
      return true;
    });

  // A piece stands when the chosen hit's written alignment still leaves its characters unaligned.
  for (PieceSearch& s : searches) {
    if (!s.found) continue;
    Matches& list = reads.hits[s.read];
    const Match& h = list.matches.front();
    const ReadSpan end = searched_end(extent_of(h, lead_of(reads, s.read)), h.forward, list.length);
    const std::int32_t n = list.length;
    const ReadSpan aligned =
        on_forward_read(ReadSpan{s.piece.q_start, n - s.piece.q_end}, s.piece.forward, n);
    if (overlap(aligned, end) < kMinPieceLength) continue;
    Matches::SplitPiece piece;
    piece.hit = std::move(s.piece);
    // As sure as the piece beats the best piece elsewhere: 60 without another, 0 when one is as good.
    piece.mapq = s.runner_up == 0 ? 60 : std::clamp(6 * (s.best - s.runner_up), 0, 60);
    piece.primary_pos = h.pos;
    piece.primary_scaffold = h.scaffold;
    piece.primary_forward = h.forward;
    list.pieces.push_back(std::move(piece));
  }
}

}  // namespace tw::refine
