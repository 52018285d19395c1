// The SAM writer: one primary record per read (and mate), secondary records for further printed
// hits, CIGAR, MD and NM from the alignment rows, bisulfite tags in mode 0.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "config/run_exit.hpp"
#include "output/output.hpp"
#include "output/chunked_format.hpp"
#include "output/record_format.hpp"
#include "output/output_file.hpp"

namespace tw {
namespace {

using output_format::append_fixed6;
using output_format::append_int;
using output_format::RecordCursor;
using output_format::print_order;
using output_format::passes;
using output_format::truncated_score;

constexpr int kFlagPaired = 0x1;
constexpr int kFlagProperPair = 0x2;
constexpr int kFlagUnmapped = 0x4;
constexpr int kFlagMateUnmapped = 0x8;
constexpr int kFlagReverse = 0x10;
constexpr int kFlagMateReverse = 0x20;
constexpr int kFlagFirst = 0x40;
constexpr int kFlagLast = 0x80;
constexpr int kFlagSecondary = 0x100;

constexpr int kMaxMapq = 60;

constexpr char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
  }
}

// A SEQ character: letters stay, everything else (which the aligner scored as N) becomes N.
constexpr char seq_char(char c) { return (c >= 'A' && c <= 'Z') ? c : 'N'; }

// complement of every byte, for writing a reverse SEQ a table lookup per character.
constexpr std::array<char, 256> kComplements = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = complement(static_cast<char>(c));
  return table;
}();

bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// A hit laid out as a SAM alignment on its scaffold.
struct Layout {
  const Match* hit = nullptr;
  std::int32_t sq = -1;       // @SQ index
  std::int64_t pos = 0;       // 0-based start
  std::int64_t span = 0;      // reference characters covered
  bool reverse = false;
  std::string cigar, md, xm;
  std::int64_t nm = 0;
  std::int64_t end() const { return pos + span; }
};

struct CigarBuilder {
  std::string& out;
  char op = 0;
  std::int64_t run = 0;
  void add(char o, std::int64_t n = 1) {
    if (n <= 0) return;
    if (o != op) flush();
    op = o;
    run += n;
  }
  void flush() {
    if (run > 0) {
      append_int(out, run);
      out += op;
    }
    run = 0;
  }
};

// Methylation call of a read base on the reference C of the top strand (T/C rule) or on the
// reference G, the C of the bottom strand (A/G rule). `genome` holds the reference characters the
// alignment covers; context beyond them is unknown.
char methylation_call(const std::string& genome, std::size_t g, char read, bool ag_pass) {
  const char ref = genome[g];
  char methylated = 0, unmethylated = 0;
  if (!ag_pass && ref == 'C') {
    methylated = 'C';
    unmethylated = 'T';
  } else if (ag_pass && ref == 'G') {
    methylated = 'G';
    unmethylated = 'A';
  } else {
    return '.';
  }
  if (read != methylated && read != unmethylated) return '.';
  // Context on the strand of the C: the next two genome bases (top) or the two before (bottom),
  // complemented; G on the top strand is C on the bottom.
  auto at = [&](int step) -> char {
    const std::int64_t k = static_cast<std::int64_t>(g) + (ag_pass ? -step : step);
    if (k < 0 || k >= static_cast<std::int64_t>(genome.size())) return 0;
    const char c = genome[static_cast<std::size_t>(k)];
    if (!is_base(c)) return 0;
    return ag_pass ? complement(c) : c;
  };
  char context = 'U';
  const char n1 = at(1);
  if (n1 == 'G') {
    context = 'Z';
  } else if (n1 != 0) {
    const char n2 = at(2);
    if (n2 == 'G') context = 'X';
    else if (n2 != 0) context = 'H';
  }
  return read == methylated ? context : static_cast<char>(context - 'A' + 'a');
}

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

GapScoring gap_scoring(const Parameters& p) {
  GapScoring g;
  const std::size_t n = std::min(p.match_scores.size(), p.mismatch_scores.size());
  for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
    g.schemes.emplace_back(k < n ? p.match_scores[k] : 0.0f, k < n ? p.mismatch_scores[k] : 0.0f);
  g.bisulfite = p.mode == Mode::Bisulfite;
  g.bs_match = p.bs_match_scores.empty() ? 0.0f : p.bs_match_scores.front();
  g.bs_convert = p.bs_convert_scores.empty() ? 0.0f : p.bs_convert_scores.front();
  return g;
}

// Storage reused from one hit's layout to the next.
struct LayoutScratch {
  std::string read_row, ref_row;  // the aligned part, its gaps merged
  std::string along, across;      // merge_gaps: a window of the rows
  std::vector<double> left, right;
  std::vector<char> fits;
  std::string genome;  // bisulfite: the reference characters around the alignment
};

// One gap, not pieces: gaps of one kind ('-' in `gapped`, deletions when that is the read row)
// that lie within `span` aligned columns of each other, together with up to `span` aligned columns
// before them, are replaced by one contiguous gap at the leftmost place where every scheme scores
// the window as before. The first column stays aligned; columns with the other gap kind bound a
// window. The gap lengths, and so the gap scores, do not change.
void merge_gaps(std::string& gapped, std::string& other, bool read_gapped, const GapScoring& g,
                bool ag_pass, std::size_t span, LayoutScratch& scratch) {
  const std::size_t n = gapped.size();
  auto score = [&](char in_gapped_row, char in_other_row, std::size_t s) {
    return read_gapped ? g.score(in_gapped_row, in_other_row, s, ag_pass) : g.score(in_other_row, in_gapped_row, s, ag_pass);
  };
  // The window's characters of the other row, and the aligned ones of the gapped row.
  std::string& along = scratch.along;
  std::string& across = scratch.across;
  std::vector<double>& left = scratch.left;
  std::vector<double>& right = scratch.right;
  std::vector<char>& fits = scratch.fits;
  std::size_t k = 1;
  std::size_t bound = 0;  // the window may not reach left of this column
  while (k < n) {
    if (other[k] == '-') {  // the other gap kind
      bound = k + 1;
      ++k;
      continue;
    }
    if (gapped[k] != '-') {
      ++k;
      continue;
    }
    // A gap run starts at k: gather the runs that follow within `span` aligned columns.
    std::size_t end = k;
    while (end < n && gapped[end] == '-' && other[end] != '-') ++end;
    for (;;) {
      std::size_t next = end;
      while (next < n && next - end <= span && gapped[next] != '-' && other[next] != '-') ++next;
      if (next >= n || next - end > span || gapped[next] != '-' || other[next] == '-') break;
      end = next;
      while (end < n && gapped[end] == '-' && other[end] != '-') ++end;
    }
    const std::size_t start = std::max({bound, std::size_t{1}, k > span ? k - span : std::size_t{0}});
    along.clear();
    across.clear();
    for (std::size_t c = start; c < end; ++c) {
      along += other[c];
      if (gapped[c] != '-') across += gapped[c];
    }
    const std::size_t m = across.size(), d = along.size() - m;
    std::size_t chosen = m + 1;
    bool every_scheme = true;
    fits.assign(m + 1, 1);
    for (std::size_t s = 0; s < g.schemes.size() && every_scheme; ++s) {
      double before = 0.0;
      for (std::size_t c = start, i = 0; c < end; ++c)
        if (gapped[c] != '-') before += score(across[i++], other[c], s);
      left.assign(m + 1, 0.0);
      right.assign(m + 1, 0.0);
      for (std::size_t i = 0; i < m; ++i) left[i + 1] = left[i] + score(across[i], along[i], s);
      for (std::size_t i = m; i-- > 0;) right[i] = right[i + 1] + score(across[i], along[i + d], s);
      for (std::size_t p = 0; p <= m; ++p) fits[p] = fits[p] && left[p] + right[p] == before;
    }
    for (std::size_t p = 0; p <= m; ++p)
      if (fits[p]) {
        chosen = p;
        break;
      }
    if (chosen <= m) {
      std::size_t c = start;
      for (std::size_t i = 0; i < chosen; ++i, ++c) gapped[c] = across[i], other[c] = along[i];
      for (std::size_t j = 0; j < d; ++j, ++c) gapped[c] = '-', other[c] = along[chosen + j];
      for (std::size_t i = chosen; i < m; ++i, ++c) gapped[c] = across[i], other[c] = along[i + d];
    }
    k = end;
  }
}

// Length of the common prefix of a[0, n) and b[0, n), compared eight characters at a time.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= n; k += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) return k + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// MD and NM of gapless aligned rows outside bisulfite runs: equal characters other than 'N' match.
void append_gapless_md(std::string_view read, std::string_view ref, std::string& md, std::int64_t& nm) {
  const std::size_t n = read.size();
  std::int64_t matched = 0;
  std::size_t k = 0;
  while (k < n) {
    std::size_t same = common_prefix(read.data() + k, ref.data() + k, n - k);
    // An 'N' on both rows is a difference too.
    if (const void* at = std::memchr(read.data() + k, 'N', same); at != nullptr)
      same = static_cast<std::size_t>(static_cast<const char*>(at) - (read.data() + k));
    matched += static_cast<std::int64_t>(same);
    k += same;
    if (k == n) break;
    append_int(md, matched);
    matched = 0;
    md += seq_char(ref[k]);
    ++nm;
    ++k;
  }
  append_int(md, matched);
}

// Lays out hit m of a read of `length` characters on a scaffold of `scaffold_length`. Columns that
// lie outside the scaffold (a global alignment reaching past its end) become soft clips, and so do
// insertions at either end; deletions at either end are dropped. False when nothing aligned is
// left or the hit carries no consistent alignment (untraced hits have empty rows).
// `lead` read characters before the stored read (leading N's the reader dropped) are clipped too:
// at the start of a forward hit, at the end of a reverse one.
bool lay_out(const Match& m, std::size_t length, std::size_t lead, std::int64_t scaffold_length,
             bool bisulfite, const GapScoring& scoring, std::size_t span, LayoutScratch& scratch, Layout& out) {
  const std::string& rr = m.read_row;
  const std::string& fr = m.ref_row;
  if (rr.empty() || rr.size() != fr.size() || m.q_start < 0 || m.q_end < 0) return false;
  const std::size_t n = rr.size();
  const bool read_gaps = std::memchr(rr.data(), '-', n) != nullptr;
  const bool ref_gaps = std::memchr(fr.data(), '-', n) != nullptr;
  const bool gapless = !read_gaps && !ref_gaps;
  const std::size_t read_chars = read_gaps ? n - static_cast<std::size_t>(std::count(rr.begin(), rr.end(), '-')) : n;
  if (static_cast<std::size_t>(m.q_start) + read_chars + static_cast<std::size_t>(m.q_end) != length) return false;

  // First and last aligned column on the scaffold.
  std::size_t first = n, last = n;
  if (gapless) {
    // Column k lies on scaffold position pos + k.
    const std::int64_t lo = std::max<std::int64_t>(0, -std::int64_t{m.pos});
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(n), scaffold_length - m.pos);
    if (lo < hi) {
      first = static_cast<std::size_t>(lo);
      last = static_cast<std::size_t>(hi - 1);
    }
  } else {
    std::int64_t ref_at = m.pos;
    for (std::size_t k = 0; k < n; ++k) {
      const bool on_read = rr[k] != '-', on_ref = fr[k] != '-';
      if (on_read && on_ref && ref_at >= 0 && ref_at < scaffold_length) {
        if (first == n) first = k;
        last = k;
      }
      ref_at += on_ref;
    }
  }
  if (first == n) return false;

  std::int64_t left_clip = m.q_start, right_clip = m.q_end, pos = m.pos;
  if (gapless) {
    left_clip += static_cast<std::int64_t>(first);
    pos += static_cast<std::int64_t>(first);
    right_clip += static_cast<std::int64_t>(n - 1 - last);
  } else {
    for (std::size_t k = 0; k < first; ++k) {
      left_clip += rr[k] != '-';
      pos += fr[k] != '-';
    }
    for (std::size_t k = last + 1; k < n; ++k) right_clip += rr[k] != '-';
  }
  (m.forward ? left_clip : right_clip) += static_cast<std::int64_t>(lead);

  out.hit = &m;
  out.pos = pos;
  out.reverse = !m.forward;
  out.cigar.clear();
  out.md.clear();
  out.xm.clear();
  out.nm = 0;
  out.span = 0;

  // The aligned part with its gaps merged and left-aligned where the score allows; the hit's own
  // rows (the text output's) stay as traced.
  std::string_view nr, nf;
  if (gapless) {
    nr = std::string_view(rr).substr(first, last - first + 1);
    nf = std::string_view(fr).substr(first, last - first + 1);
  } else {
    std::string& sr = scratch.read_row;
    std::string& sf = scratch.ref_row;
    sr.clear();
    sf.clear();
    for (std::size_t k = first; k <= last; ++k) {
      if (rr[k] == '-' && fr[k] == '-') continue;
      sr += rr[k];
      sf += fr[k];
    }
    // Merging gaps of one row moves no gap into the other, so a row without gaps stays without.
    if (read_gaps) merge_gaps(sr, sf, true, scoring, m.ag_pass, span, scratch);
    if (ref_gaps) merge_gaps(sf, sr, false, scoring, m.ag_pass, span, scratch);
    nr = sr;
    nf = sf;
  }

  CigarBuilder cigar{out.cigar};
  cigar.add('S', left_clip);
  if (bisulfite) {
    out.xm.assign(static_cast<std::size_t>(left_clip), '.');
  }
  if (gapless && !bisulfite) {
    cigar.add('M', static_cast<std::int64_t>(nr.size()));
    out.span = static_cast<std::int64_t>(nr.size());
    append_gapless_md(nr, nf, out.md, out.nm);
  } else {
    std::int64_t matched = 0;
    char previous = 0;  // previous column kind: 'M', 'I' or 'D'
    for (std::size_t k = 0; k < nr.size(); ++k) {
      const char a = nr[k], b = nf[k];
      if (a == '-') {  // deletion from the read
        cigar.add('D');
        if (previous != 'D') {
          append_int(out.md, matched);
          matched = 0;
          out.md += '^';
        }
        out.md += seq_char(b);
        ++out.nm;
        ++out.span;
        previous = 'D';
      } else if (b == '-') {  // insertion into the read
        cigar.add('I');
        ++out.nm;
        previous = 'I';
      } else {
        cigar.add('M');
        ++out.span;
        // In bisulfite runs the conversion of the read's pass (T on C, A on G) is no difference.
        const bool converted = bisulfite && (m.ag_pass ? a == 'A' && b == 'G' : a == 'T' && b == 'C');
        if ((a == b && a != 'N') || converted) {
          ++matched;
        } else {
          append_int(out.md, matched);
          matched = 0;
          out.md += seq_char(b);
          ++out.nm;
        }
        previous = 'M';
      }
    }
    append_int(out.md, matched);
  }
  cigar.add('S', right_clip);
  cigar.flush();

  if (bisulfite) {
    // The context of a call: every reference character of the traced rows, with the two beyond
    // each end, so that a call near an end of the alignment takes its context from the reference.
    std::string& genome = scratch.genome;
    genome.assign({m.flanks[0], m.flanks[1]});
    std::size_t g = genome.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (fr[k] == '-') continue;
      genome += fr[k];
      if (k < first) ++g;
    }
    genome += m.flanks[2];
    genome += m.flanks[3];
    for (std::size_t k = 0; k < nr.size(); ++k) {
      const char a = nr[k], b = nf[k];
      if (a == '-') {
        ++g;
      } else if (b == '-') {
        out.xm += '.';
      } else {
        out.xm += methylation_call(genome, g, a, m.ag_pass);
        ++g;
      }
    }
    out.xm.append(static_cast<std::size_t>(right_clip), '.');
  }
  return true;
}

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
  int mapq = 0;
  float runner_up = kNoScore;  // XS: the best score of another place
  bool pair_decided = false;  // the pairing step chose this pair's places
  bool proper = false;        // and found them a proper pair
  bool mapped() const { return !records.empty(); }
  const Layout& primary() const { return records.front(); }
};

// Read (or mate) i of the batch as it was in its file: the leading N's the reader dropped, then
// the stored sequence without its '#' padding; the quality when one fits the whole read.
void read_text(const Reads& batch, std::size_t i, Segment& read) {
  read.sequence = {};
  read.quality = {};
  read.lead = 0;
  if (i >= batch.sequences.size() || i >= batch.hits.size()) return;
  const std::string& s = batch.sequences[i];
  const std::size_t length = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int32_t>(batch.hits[i].length, 0)), s.size());
  const std::size_t lead = i < batch.leading_ns.size() ? batch.leading_ns[i] : 0;
  read.lead = lead;
  if (lead == 0) {
    read.sequence = std::string_view(s).substr(0, length);
  } else {
    read.own_sequence.assign(lead, 'N');
    read.own_sequence.append(s, 0, length);
    read.sequence = read.own_sequence;
  }
  if (i < batch.qualities.size()) {
    const std::string& q = batch.qualities[i];
    const std::string* leading = i < batch.leading_qualities.size() ? &batch.leading_qualities[i] : nullptr;
    const std::size_t lead_q = leading != nullptr ? leading->size() : 0;
    if (q.size() == length && lead_q == lead && (length > 0 || lead > 0)) {
      if (lead_q == 0) {
        read.quality = q;
      } else {
        read.own_quality.assign(*leading);
        read.own_quality += q;
        read.quality = read.own_quality;
      }
    }
  }
  // Every character from '!' to '~', tested without a branch per character.
  bool outside = false;
  for (const char c : read.quality) outside |= static_cast<unsigned char>(c - '!') > '~' - '!';
  if (outside) read.quality = {};
}

// The evidence a MAPQ is graded from: the best score, the best score of another place, how many
// places reach the best score, the read's length.
struct PlaceEvidence {
  float best = kNoScore;
  float runner_up = kNoScore;  // kNoScore: no other place
  std::int32_t places = 1;
  std::int32_t length = 0;
};

// Calibrated on simulated 100 bp reads (bench/mapq_calibration.sh): MAPQ per (match - mismatch)
// points by which the best place beats the runner-up, and MAPQ lost per such point by which the
// best place falls short of a perfect alignment (a diverged read may come from a place the key
// filter never offered).
constexpr double kMapqPerMargin = 12.0;
constexpr double kMapqPerShortfall = 2.0;

// 0 when two places reach the best score (or the runner-up scores as well); otherwise graded
// from the margin over the runner-up (60 without one) less the shortfall from a perfect score,
// from 0 to 60.
int graded_mapq(const PlaceEvidence& e, const Parameters& p) {
  if (e.places >= 2 || !(e.best > e.runner_up)) return 0;
  const float match = p.match_scores.empty() ? 0.0f : p.match_scores.front();
  const float unit = p.mismatch_scores.empty() ? 0.0f : match - p.mismatch_scores.front();
  if (!(unit > 0.0f) || !std::isfinite(unit)) return e.runner_up == kNoScore ? kMaxMapq : 0;
  const double shortfall =
      std::max(0.0, (static_cast<double>(e.length) * match - e.best) / unit);
  double q = e.runner_up == kNoScore ? kMaxMapq
                                     : kMapqPerMargin * (static_cast<double>(e.best) - e.runner_up) / unit;
  q = std::min<double>(q, kMaxMapq) - kMapqPerShortfall * shortfall;
  if (!(q > 0.0)) return 0;
  return static_cast<int>(std::min<double>(std::floor(q), kMaxMapq));
}

// The evidence of a read's primary hit: what the score stage saw of all its candidates when it
// kept count, else its kept hits (another kept place with the best score, or the best other one).
PlaceEvidence evidence_of(const Matches& hits, const Match& primary) {
  PlaceEvidence e;
  e.length = hits.length;
  if (hits.seen.seen() && hits.seen.best >= primary.score) {
    e.best = hits.seen.best;
    e.runner_up = hits.seen.runner_up;
    e.places = hits.seen.best_places;
    // The traced score may differ a little from the scored one; the scored pair decides.
    return e;
  }
  e.best = primary.score;
  for (const Match& h : hits.matches) {
    if (&h == &primary || h.scaffold < 0 || std::isnan(h.score)) continue;
    if (h.scaffold == primary.scaffold && h.pos == primary.pos && h.forward == primary.forward) continue;
    if (h.score >= primary.score) ++e.places;
    else e.runner_up = std::max(e.runner_up, h.score);
  }
  if (e.places > 1) e.runner_up = primary.score;
  return e;
}

// MAPQ of one end of a pair. An end whose place the pair decided: the better of its own MAPQ and
// the one graded from the margin of the chosen combination's pair score over the best combination
// placing this end elsewhere (less the end's own shortfall from a perfect score), when that
// combination is a proper pair. An end found only next to its other end, or of an undecided or
// improper pair: its own evidence.
int pair_end_mapping_quality(const Matches& hits, const Match& primary, const Parameters& p) {
  const PlaceEvidence own = evidence_of(hits, primary);
  const int own_q = graded_mapq(own, p);
  const PairDecision& d = hits.pair;
  // A pair that does not fit the library says nothing about where this end lies.
  if (!d.decided || d.rescued || !d.proper) return own_q;
  // The pair's margin, with this end's own shortfall: the same grading on shifted scores.
  PlaceEvidence pair = own;
  pair.places = 1;
  const float shift = d.score - own.best;
  pair.best = own.best;
  pair.runner_up = d.has_runner_up ? d.runner_up - shift : kNoScore;
  return std::max(own_q, graded_mapq(pair, p));
}

class BatchWriter {
 public:
  BatchWriter(const SamOutput& sam, std::string& out, const Parameters& p, const Reference& reference)
      : out_(out), p_(p), reference_(reference), sam_(sam), settings_(sam.settings()), scoring_(gap_scoring(p)),
        span_(std::max<std::size_t>(static_cast<std::size_t>(p.corridor), 8)) {
    sq_of_name_.assign(reference.names.size(), kUnknown);
  }

  // The @SQ index of the scaffold with index `scaffold` in the reference names, or -1.
  std::int32_t sq_of(std::int32_t scaffold) {
    if (scaffold < 0 || static_cast<std::size_t>(scaffold) >= sq_of_name_.size()) return -1;
    std::int32_t& sq = sq_of_name_[static_cast<std::size_t>(scaffold)];
    if (sq == kUnknown) sq = sam_.reference_index(reference_.names[static_cast<std::size_t>(scaffold)]);
    return sq;
  }

  const std::string& scaffold_name(std::int32_t scaffold) const {
    static const std::string none;
    if (scaffold < 0 || static_cast<std::size_t>(scaffold) >= reference_.names.size()) return none;
    return reference_.names[static_cast<std::size_t>(scaffold)];
  }

  bool lay_out_hit(const Match& m, const Segment& s, Layout& layout) {
    const std::int32_t sq = sq_of(m.scaffold);
    if (sq < 0) return false;
    if (!lay_out(m, s.sequence.size() - s.lead, s.lead, settings_.references[static_cast<std::size_t>(sq)].length,
                 p_.mode == Mode::Bisulfite, scoring_, span_, scratch_, layout))
      return false;
    layout.sq = sq;
    return true;
  }

  // Whether mate hit q fits read hit m (the text writer's rule).
  bool fits(const Match& m, const Match& q) const {
    return correct(m, q, scaffold_name(m.scaffold), scaffold_name(q.scaffold), p_);
  }

  void write(const std::string_view qname, const Segment& s, const Layout* r, bool secondary,
             const Segment* other) {
    int flag = 0;
    if (other != nullptr) {
      flag |= kFlagPaired | (s.first_of_pair ? kFlagFirst : kFlagLast);
      if (!other->mapped()) flag |= kFlagMateUnmapped;
      else if (other->primary().reverse) flag |= kFlagMateReverse;
      if (r != nullptr && other->mapped()) {
        // The pair's decision (orientation, scaffold, insert size against the library) for its
        // records that fit the other end's primary one.
        const bool fit = s.first_of_pair ? fits(*r->hit, *other->primary().hit)
                                         : fits(*other->primary().hit, *r->hit);
        // A decided pair's primary records carry its decision; further records also need to fit.
        if (s.pair_decided ? s.proper && (!secondary || fit) : fit) flag |= kFlagProperPair;
      }
    }
    if (r == nullptr) flag |= kFlagUnmapped;
    else if (r->reverse) flag |= kFlagReverse;
    if (secondary) flag |= kFlagSecondary;

    // Where this record and its mate stand: an unmapped read of a pair is placed at its mate.
    const Layout* here = r;
    if (here == nullptr && other != nullptr && other->mapped()) here = &other->primary();
    const Layout* mate = nullptr;
    if (other != nullptr) {
      if (other->mapped()) mate = &other->primary();
      else if (s.mapped()) mate = &s.primary();
    }

    const std::string_view here_name =
        here != nullptr ? std::string_view(settings_.references[static_cast<std::size_t>(here->sq)].name) : "*";
    const std::string_view mate_name =
        mate == nullptr ? std::string_view("*")
        : here != nullptr && here->sq == mate->sq
            ? std::string_view("=")
            : std::string_view(settings_.references[static_cast<std::size_t>(mate->sq)].name);
    const bool reverse = r != nullptr && r->reverse;
    const bool has_seq = !s.missing && !s.sequence.empty();
    const bool bisulfite = p_.mode == Mode::Bisulfite;
    // The fixed fields and tags take at most kFixedChars; the rest is counted as it is.
    constexpr std::size_t kFixedChars = 12 * RecordCursor::kIntChars + RecordCursor::kFixed6Chars + 128;
    std::size_t bound = kFixedChars + qname.size() + here_name.size() + mate_name.size();
    if (r != nullptr) bound += r->cigar.size() + r->md.size() + (bisulfite ? r->xm.size() : 0);
    if (has_seq) bound += s.sequence.size() + s.quality.size();
    if (s.refused != nullptr) bound += std::strlen(s.refused);
    bound += settings_.read_group_id.size();
    RecordCursor c(out_, bound);

    c.put(qname);
    c.put('\t');
    c.put_int(flag);
    c.put('\t');
    c.put(here_name);
    c.put('\t');
    c.put_int(here != nullptr ? here->pos + 1 : 0);
    c.put('\t');
    c.put_int(r == nullptr ? 0 : (secondary ? 0 : s.mapq));
    c.put('\t');
    c.put(r == nullptr ? std::string_view("*") : std::string_view(r->cigar));
    c.put('\t');
    c.put(mate_name);
    c.put('\t');
    c.put_int(mate != nullptr ? mate->pos + 1 : 0);
    c.put('\t');
    long long tlen = 0;
    if (r != nullptr && other != nullptr && other->mapped() && other->primary().sq == r->sq) {
      const Layout& o = other->primary();
      const std::int64_t left = std::min(r->pos, o.pos);
      const std::int64_t right = std::max(r->end(), o.end());
      const bool leftmost = r->pos < o.pos || (r->pos == o.pos && s.first_of_pair);
      tlen = leftmost ? right - left : left - right;
    }
    c.put_int(tlen);
    c.put('\t');

    if (!has_seq) {
      c.put("*\t*");
    } else {
      const std::size_t length = s.sequence.size();
      char* to = c.data();
      const unsigned char* from = reinterpret_cast<const unsigned char*>(s.sequence.data());
      if (!reverse) {
        // seq_char as a select the compiler vectorises.
        for (std::size_t k = 0; k < length; ++k)
          to[k] = static_cast<unsigned char>(from[k] - 'A') < 26 ? static_cast<char>(from[k]) : 'N';
      } else {
        for (std::size_t k = 0; k < length; ++k) to[k] = kComplements[from[length - 1 - k]];
      }
      c.advance(length);
      c.put('\t');
      if (s.quality.empty()) {
        c.put('*');
      } else if (!reverse) {
        c.put(s.quality);
      } else {
        std::reverse_copy(s.quality.begin(), s.quality.end(), c.data());
        c.advance(s.quality.size());
      }
    }

    if (r != nullptr) {
      const Match& m = *r->hit;
      c.put("\tAS:i:");
      c.put_int(truncated_score(m.score));
      if (!secondary && s.runner_up != kNoScore) {
        c.put("\tXS:i:");
        c.put_int(truncated_score(s.runner_up));
      }
      c.put("\tNM:i:");
      c.put_int(r->nm);
      c.put("\tMD:Z:");
      c.put(r->md);
      if (std::isfinite(m.identity)) {
        c.put("\tXI:f:");
        c.put_fixed6(m.identity);
      }
      if (bisulfite) {
        // Bismark's convention: XR the conversion seen in the read as sequenced, XG the converted
        // genome strand (CT: top strand C's, T/C pass; GA: bottom strand C's, A/G pass).
        c.put((m.forward != m.ag_pass) ? "\tXR:Z:CT" : "\tXR:Z:GA");
        c.put(m.ag_pass ? "\tXG:Z:GA" : "\tXG:Z:CT");
        c.put("\tXM:Z:");
        c.put(r->xm);
      }
    }
    if (s.refused != nullptr) {
      c.put("\tYF:Z:");
      c.put(s.refused);
    }
    if (!settings_.read_group_id.empty()) {
      c.put("\tRG:Z:");
      c.put(settings_.read_group_id);
    }
    c.put('\n');
    c.close();
  }

  const Parameters& p() const { return p_; }

 private:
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

// QNAME: the read's name without a trailing /1 or /2; characters SAM does not allow in a name
// (blanks, controls, '@' at its start) become '_'; at most 254 characters.
void append_qname(std::string& out, std::string_view name) {
  if (name.size() >= 2 && name[name.size() - 2] == '/' && (name.back() == '1' || name.back() == '2'))
    name.remove_suffix(2);
  if (name.empty()) {
    out += '*';
    return;
  }
  if (name.size() > 254) name = name.substr(0, 254);
  const std::size_t at = out.size();
  out += name;
  for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
    const bool ok = static_cast<unsigned char>(*c - '!') <= '~' - '!' && *c != '@';
    *c = ok ? *c : '_';
  }
}

}  // namespace

void format_sam_records(const SamOutput& sam, Reads& reads, Reads& mates, const Parameters& parameters,
                        const Reference& reference, std::size_t begin, std::size_t end,
                        SamRecords& records) {
  records.text.clear();
  // About one record per read (two in a pair): SEQ and QUAL, and some 200 characters more.
  const std::size_t per_read = (paired_batch(mates) ? 2 : 1) * (2 * static_cast<std::size_t>(reads.max_length) + 200);
  records.text.reserve(std::min(end, reads.hits.size()) > begin ? (std::min(end, reads.hits.size()) - begin) * per_read : 0);
  records.aligned = 0;
  records.pairs_aligned = 0;
  records.no_hit = records.low_score = records.low_identity = 0;
  const bool paired = paired_batch(mates);
  const Parameters& p = parameters;
  BatchWriter writer(sam, records.text, p, reference);
  long long& aligned = records.aligned;
  long long& pairs_aligned = records.pairs_aligned;
  std::vector<int> order;
  std::string qname;
  Segment read, mate;
  std::vector<Layout> placed;  // a mate's hits that fit its read, reused from read to read

  // Reads the reader refused (and, paired, their mates) stand unmapped at their place in the file,
  // with the reason.
  // Those before read `begin` belong to the ranges before this one.
  std::size_t next_refused = static_cast<std::size_t>(
      std::partition_point(reads.refused.begin(), reads.refused.end(),
                           [&](const RefusedRead& r) { return r.before < begin; }) -
      reads.refused.begin());
  // MAPQ from an end's own hits (a refused read or its mate, which keep no score-stage counts).
  auto own_mapq = [&](const std::vector<Match>& hits, const Match& primary, std::size_t length) {
    Matches list;
    list.matches = hits;
    list.length = static_cast<std::int32_t>(length);
    return graded_mapq(evidence_of(list, list.matches[static_cast<std::size_t>(&primary - hits.data())]), p);
  };
  auto write_refused = [&](std::size_t before) {
    for (; next_refused < reads.refused.size() && reads.refused[next_refused].before <= before; ++next_refused) {
      const RefusedRead& r = reads.refused[next_refused];
      read.sequence = r.sequence;
      read.quality = r.quality;
      read.lead = 0;
      read.refused = r.reason == RefusedRead::Reason::TooManyNs ? "NS" : "LN";
      read.missing = false;
      read.first_of_pair = true;
      read.records.clear();
      read.mapq = 0;
      read.runner_up = kNoScore;
      read.pair_decided = mate.pair_decided = false;
      qname.clear();
      append_qname(qname, r.name);
      if (!paired) {
        writer.write(qname, read, nullptr, false, nullptr);
        continue;
      }
      // A refused read found next to its mate's own hits is placed by them.
      if (!r.hits.empty()) {
        read.lead = r.sequence.find_first_not_of('N');
        for (const Match& h : r.hits) {
          Layout layout;
          if (passes(h, p) && writer.lay_out_hit(h, read, layout)) read.records.push_back(std::move(layout));
        }
        if (read.mapped()) read.mapq = own_mapq(r.hits, *read.primary().hit, r.sequence.size() - read.lead);
      }
      const RefusedRead* m = next_refused < mates.refused.size() ? &mates.refused[next_refused] : nullptr;
      mate.missing = m == nullptr || m->sequence.empty();
      mate.sequence = mate.missing ? std::string_view() : std::string_view(m->sequence);
      mate.quality = mate.missing ? std::string_view() : std::string_view(m->quality);
      mate.lead = 0;
      mate.refused = nullptr;
      mate.first_of_pair = false;
      mate.records.clear();
      mate.mapq = 0;
      mate.runner_up = kNoScore;
      // The mate of a refused read, mapped on its own, is placed by its passing hits.
      if (!mate.missing && !m->hits.empty()) {
        mate.lead = static_cast<std::size_t>(std::find_if(mate.sequence.begin(), mate.sequence.end(),
                                                          [](char c) { return c != 'N'; }) -
                                             mate.sequence.begin());
        for (const Match& q : m->hits) {
          Layout layout;
          if (passes(q, p) && writer.lay_out_hit(q, mate, layout)) mate.records.push_back(std::move(layout));
        }
        if (mate.mapped()) mate.mapq = own_mapq(m->hits, *mate.primary().hit, mate.sequence.size() - mate.lead);
      }
      writer.write(qname, read, read.mapped() ? &read.records[0] : nullptr, false, &mate);
      writer.write(qname, mate, mate.mapped() ? &mate.records[0] : nullptr, false, &read);
      for (std::size_t k = 1; k < read.records.size(); ++k) writer.write(qname, read, &read.records[k], true, &mate);
      for (std::size_t k = 1; k < mate.records.size(); ++k) writer.write(qname, mate, &mate.records[k], true, &read);
    }
  };

  const std::size_t count = reads.hits.size();
  for (std::size_t i = begin; i < end && i < count; ++i) {
    Matches& H = reads.hits[i];
    Matches* M = paired && i < mates.hits.size() ? &mates.hits[i] : nullptr;

    const std::size_t to_print = print_order(H, p, order);

    // The read: its printed hits that pass the thresholds and carry an alignment; the first is
    // the primary record.
    write_refused(i);
    read_text(reads, i, read);
    read.refused = nullptr;
    read.missing = false;
    read.first_of_pair = true;
    read.records.clear();
    for (std::size_t j = 0; j < to_print; ++j) {
      const Match& m = H.matches[static_cast<std::size_t>(order[j])];
      if (!passes(m, p)) continue;
      Layout layout;
      if (writer.lay_out_hit(m, read, layout)) read.records.push_back(std::move(layout));
    }
    read.mapq = 0;
    read.runner_up = kNoScore;
    if (read.mapped()) {
      const PlaceEvidence e = evidence_of(H, *read.primary().hit);
      read.mapq = graded_mapq(e, p);
      read.runner_up = e.runner_up;
    }
    // The counts are of what is written: a read with a mapped record, a pair with both mapped.
    aligned += read.mapped() ? 1 : 0;
    if (!read.mapped()) output_format::count_not_mapped(records, output_format::not_mapped_cause(H, order, to_print, p));

    qname.clear();
    append_qname(qname, H.name);

    if (!paired) {
      for (std::size_t k = 0; k < std::max<std::size_t>(read.records.size(), 1); ++k)
        writer.write(qname, read, read.mapped() ? &read.records[k] : nullptr, k > 0, nullptr);
    } else {
      // The mate: only its hits that fit a record of the read are placed (as in the text output);
      // the one that fits the read's primary record is its primary record.
      read_text(mates, i, mate);
      mate.refused = nullptr;
      mate.first_of_pair = false;
      mate.records.clear();
      mate.missing = M == nullptr || M->name == kPlaceholderMateName || mate.sequence.empty() || mate.sequence.front() == '#';
      if (mate.missing) {
        mate.sequence = {};
        mate.quality = {};
        mate.lead = 0;
      }
      const bool mate_fails = M == nullptr || M->matches.empty() ||
                              (p.mode != Mode::Global && !passes(M->matches.front(), p));
      // A mate mapped on its own is placed by all its passing hits, whether they fit the read or not.
      const bool by_itself = M != nullptr && M->pair.own;
      if (!mate.missing && !mate_fails && (read.mapped() || by_itself)) {
        std::size_t primary = M->matches.size();
        placed.clear();
        for (std::size_t k = 0; k < M->matches.size(); ++k) {
          const Match& q = M->matches[k];
          if (!passes(q, p)) continue;
          bool fits_any = by_itself;
          for (const Layout& r : read.records) fits_any = fits_any || writer.fits(*r.hit, q);
          if (!fits_any) continue;
          Layout layout;
          if (!writer.lay_out_hit(q, mate, layout)) continue;
          // The pair's chosen mate hit (the first of its list) is its primary record.
          const bool chosen = M->pair.decided ? k == 0 : read.mapped() && writer.fits(*read.primary().hit, q);
          if (primary == M->matches.size() && chosen) primary = placed.size();
          placed.push_back(std::move(layout));
        }
        if (!placed.empty()) {
          if (primary == M->matches.size()) primary = 0;
          mate.records.push_back(std::move(placed[primary]));
          for (std::size_t k = 0; k < placed.size(); ++k)
            if (k != primary) mate.records.push_back(std::move(placed[k]));
        }
      }
      mate.mapq = 0;
      mate.runner_up = kNoScore;
      if (mate.mapped()) {
        mate.mapq = pair_end_mapping_quality(*M, *mate.primary().hit, p);
        mate.runner_up = evidence_of(*M, *mate.primary().hit).runner_up;
      }
      if (read.mapped()) read.mapq = pair_end_mapping_quality(H, *read.primary().hit, p);
      // An end found only next to its other end is placed no more surely than that end: its own
      // evidence covers the window next to it, not the genome. A mate counts as searched on its own
      // when the pairing says so or the score stage saw its candidates.
      if (mate.mapped() && read.mapped()) {
        const bool mate_searched = M->pair.own || M->seen.seen();
        if (M->pair.rescued || !mate_searched) mate.mapq = std::min(mate.mapq, read.mapq);
        else if (H.pair.rescued) read.mapq = std::min(read.mapq, mate.mapq);
      }
      // Without a decision of the pairing step, records that fit are proper.
      read.pair_decided = H.pair.decided;
      read.proper = H.pair.proper;
      mate.pair_decided = M != nullptr && M->pair.decided;
      mate.proper = M != nullptr && M->pair.proper;

      pairs_aligned += read.mapped() && mate.mapped() ? 1 : 0;
      writer.write(qname, read, read.mapped() ? &read.records[0] : nullptr, false, &mate);
      writer.write(qname, mate, mate.mapped() ? &mate.records[0] : nullptr, false, &read);
      for (std::size_t k = 1; k < read.records.size(); ++k) writer.write(qname, read, &read.records[k], true, &mate);
      for (std::size_t k = 1; k < mate.records.size(); ++k) writer.write(qname, mate, &mate.records[k], true, &read);
    }

    H.matches.clear();
    H.matches.shrink_to_fit();
    H.name.clear();
    if (M != nullptr) {
      M->matches.clear();
      M->matches.shrink_to_fit();
    }
  }
  // The last range ends with the reads refused after the batch's last kept read.
  if (end >= count) write_refused(count);
}

BatchFigures printToFile_sam(const SamOutput& sam, const std::string& output_path, Reads& reads, Reads& mates,
                             const Parameters& parameters, const Reference& reference,
                             device::HostExecutor* workers) {
  const bool first_batch = reads.part == 1;
  const bool paired = paired_batch(mates);
  OutputFile out;
  out.open(output_path, first_batch ? OutputFile::Mode::Truncate : OutputFile::Mode::Append);
  if (first_batch) out.buffer() += sam_header(sam.settings());

  long long aligned = 0;
  long long pairs_aligned = 0;
  BatchFigures figures;
  // A batch without kept reads still has its refused reads to write.
  output_format::format_in_ranges<SamRecords>(
      workers,
      std::max<std::size_t>(reads.hits.size(), 1),
      [&](std::size_t begin, std::size_t end, SamRecords& records) {
        format_sam_records(sam, reads, mates, parameters, reference, begin, end, records);
      },
      [&](const SamRecords& records) {
        out.write(records.text);
        aligned += records.aligned;
        pairs_aligned += records.pairs_aligned;
        figures.no_hit += static_cast<std::uint64_t>(records.no_hit);
        figures.low_score += static_cast<std::uint64_t>(records.low_score);
        figures.low_identity += static_cast<std::uint64_t>(records.low_identity);
      });
  out.close();

  return finish_batch(reads, mates, paired, aligned, pairs_aligned, figures);
}

}  // namespace tw
