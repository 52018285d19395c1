// A hit laid out as a SAM alignment: soft clips, CIGAR, MD, NM and (bisulfite) XM from the
// alignment rows, with its gaps placed where every scheme scores them as the rows do.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "output/sam_writing.hpp"

namespace tw::sam {
namespace {

using output_format::append_int;

// A SEQ character: letters stay, everything else (which the aligner scored as N) becomes N.
constexpr char seq_char(char c) { return (c >= 'A' && c <= 'Z') ? c : 'N'; }

bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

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


}  // namespace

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

// Lays out hit m of a read of `length` characters on a scaffold of `scaffold_length`. Columns that
// lie outside the scaffold (a global alignment reaching past its end) become soft clips, and so do
// insertions at either end; deletions at either end are dropped. False when nothing aligned is
// left or the hit carries no consistent alignment (untraced hits have empty rows).
// `lead` read characters before the stored read (leading N's the reader dropped) are clipped too:
// at the start of a forward hit, at the end of a reverse one.
bool lay_out(const Match& m, std::size_t length, std::size_t lead, std::int64_t scaffold_length,
             bool bisulfite, const GapScoring& scoring, std::size_t span, LayoutScratch& scratch, Layout& out) {
  // A re-alignment that explains the read better is written instead of the traced rows; its gaps
  // are in normal form already.
  const bool rewritten = m.written.set;
  const std::string& rr = rewritten ? m.written.read_row : m.read_row;
  const std::string& fr = rewritten ? m.written.ref_row : m.ref_row;
  const std::int32_t q_start = rewritten ? m.written.q_start : m.q_start;
  const std::int32_t q_end = rewritten ? m.written.q_end : m.q_end;
  const std::int32_t m_pos = rewritten ? m.written.pos : m.pos;
  if (rr.empty() || rr.size() != fr.size() || q_start < 0 || q_end < 0) return false;
  // The written alignment counts the leading N's among its read characters and clips.
  if (rewritten) {
    length += lead;
    lead = 0;
  }
  const std::size_t n = rr.size();
  const bool read_gaps = std::memchr(rr.data(), '-', n) != nullptr;
  const bool ref_gaps = std::memchr(fr.data(), '-', n) != nullptr;
  const bool gapless = !read_gaps && !ref_gaps;
  const std::size_t read_chars = read_gaps ? n - static_cast<std::size_t>(std::count(rr.begin(), rr.end(), '-')) : n;
  if (static_cast<std::size_t>(q_start) + read_chars + static_cast<std::size_t>(q_end) != length) return false;

  // First and last aligned column on the scaffold.
  std::size_t first = n, last = n;
  if (gapless) {
    // Column k lies on scaffold position pos + k.
    const std::int64_t lo = std::max<std::int64_t>(0, -std::int64_t{m_pos});
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(n), scaffold_length - m_pos);
    if (lo < hi) {
      first = static_cast<std::size_t>(lo);
      last = static_cast<std::size_t>(hi - 1);
    }
  } else {
    std::int64_t ref_at = m_pos;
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

  std::int64_t left_clip = q_start, right_clip = q_end, pos = m_pos;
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
    if (read_gaps && !rewritten) merge_gaps(sr, sf, true, scoring, m.ag_pass, span, scratch);
    if (ref_gaps && !rewritten) merge_gaps(sf, sr, false, scoring, m.ag_pass, span, scratch);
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

}  // namespace tw::sam
