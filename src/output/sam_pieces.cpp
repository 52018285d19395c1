// Supplementary records: the other piece of a read that spans a breakpoint, hard-clipped, and
// SA:Z on it and on the primary record, each naming the other (rname,pos,strand,CIGAR,MAPQ,NM;).
#include <string>

#include "output/record_format.hpp"
#include "output/sam_writing.hpp"

namespace tw::sam {
namespace {

void append_sa(std::string& out, const RecordWriter& writer, const Layout& l, int mapq) {
  out += writer.sq_name(l.sq);
  out += ',';
  output_format::append_int(out, l.pos + 1);
  out += l.reverse ? ",-," : ",+,";
  out += l.cigar;
  out += ',';
  output_format::append_int(out, mapq);
  out += ',';
  output_format::append_int(out, l.nm);
  out += ';';
}

// Turns the soft clips at both ends of the record's CIGAR into hard clips.
void hard_clip(Layout& l) {
  std::string& c = l.cigar;
  std::size_t digits = 0;
  while (digits < c.size() && c[digits] >= '0' && c[digits] <= '9') ++digits;
  if (digits > 0 && digits < c.size() && c[digits] == 'S') {
    l.hard_left = std::stoll(c.substr(0, digits));
    c[digits] = 'H';
  }
  if (!c.empty() && c.back() == 'S') {
    std::size_t from = c.size() - 1;
    while (from > 0 && c[from - 1] >= '0' && c[from - 1] <= '9') --from;
    // A CIGAR that is one soft clip is not laid out; its first operation was handled above.
    if (from > digits) {
      l.hard_right = std::stoll(c.substr(from, c.size() - 1 - from));
      c.back() = 'H';
    }
  }
}

}  // namespace

void lay_out_pieces(RecordWriter& writer, const Matches& H, Segment& s) {
  s.pieces.clear();
  if (!s.mapped() || H.pieces.empty()) return;
  Layout& primary = s.records.front();
  const Match& chosen = *primary.hit;
  for (const Matches::SplitPiece& piece : H.pieces) {
    if (piece.primary_pos != chosen.pos || piece.primary_scaffold != chosen.scaffold ||
        piece.primary_forward != chosen.forward)
      continue;
    Layout l;
    if (!writer.lay_out_hit(piece.hit, s, l)) continue;
    l.supplementary = true;
    l.piece_mapq = piece.mapq;
    s.pieces.push_back(std::move(l));
  }
  if (s.pieces.empty()) return;
  primary.sa.clear();
  for (const Layout& l : s.pieces) append_sa(primary.sa, writer, l, l.piece_mapq);
  for (std::size_t k = 0; k < s.pieces.size(); ++k) {
    Layout& l = s.pieces[k];
    l.sa.clear();
    append_sa(l.sa, writer, primary, s.mapq);
    for (std::size_t j = 0; j < s.pieces.size(); ++j)
      if (j != k) append_sa(l.sa, writer, s.pieces[j], s.pieces[j].piece_mapq);
  }
  // Each SA:Z gives the others' CIGARs with soft clips; the supplementary records are hard-clipped.
  for (Layout& l : s.pieces) hard_clip(l);
}

}  // namespace tw::sam
