// One SAM record: the mandatory fields, SEQ and QUAL as sequenced or reverse complemented, and
// the optional fields; the read's text and QNAME as the file gave them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/sam_writing.hpp"

namespace tw::sam {

using output_format::RecordCursor;

RecordWriter::RecordWriter(const SamOutput& sam, std::string& out, const Parameters& p, const Reference& reference)
    : out_(out), p_(p), reference_(reference), sam_(sam), settings_(sam.settings()), scoring_(gap_scoring(p)),
      span_(std::max<std::size_t>(static_cast<std::size_t>(p.corridor), 8)) {
  // kUnknown marks a scaffold whose name has not been looked up yet; sq_of fills the entries on
  // demand.
  sq_of_name_.assign(reference.names.size(), kUnknown);
}

// Turns a scaffold number of the reference into its position among the @SQ lines, or -1 without
// one. The lookup by name is done once and its result kept in sq_of_name_.
std::int32_t RecordWriter::sq_of(std::int32_t scaffold) {
  if (scaffold < 0 || static_cast<std::size_t>(scaffold) >= sq_of_name_.size()) return -1;
  std::int32_t& sq = sq_of_name_[static_cast<std::size_t>(scaffold)];
  if (sq == kUnknown) sq = sam_.reference_index(reference_.names[static_cast<std::size_t>(scaffold)]);
  return sq;
}

const std::string& RecordWriter::scaffold_name(std::int32_t scaffold) const {
  // The function returns a reference, so a scaffold out of range needs an empty string that
  // outlives the call.
  static const std::string none;
  if (scaffold < 0 || static_cast<std::size_t>(scaffold) >= reference_.names.size()) return none;
  return reference_.names[static_cast<std::size_t>(scaffold)];
}

// Returns false when the scaffold has no @SQ line or lay_out declines the hit; callers then leave
// the hit out. layout.sq is set only on success, and write uses it unchecked as an index.
bool RecordWriter::lay_out_hit(const Match& m, const Segment& s, Layout& layout) {
  const std::int32_t sq = sq_of(m.scaffold);
  if (sq < 0) return false;
  // The hit covers the read without its leading Ns, so their number is taken off the length and
  // passed separately.
  if (!lay_out(m, s.sequence.size() - s.lead, s.lead, settings_.references[static_cast<std::size_t>(sq)].length,
               p_.mode == Mode::Bisulfite, scoring_, span_, scratch_, layout))
    return false;
  layout.sq = sq;
  return true;
}

int RecordWriter::flag_of(const Segment& s, const Layout* r, bool secondary, const Segment* other) const {
  int flag = pair_flags(s, r, secondary, other);
  // A null layout means an unmapped end, which therefore never gets the reverse flag, even when it
  // is written at its mate's place.
  if (r == nullptr) flag |= kFlagUnmapped;
  else if (r->reverse) flag |= kFlagReverse;
  if (secondary) flag |= kFlagSecondary;
  if (r != nullptr && r->supplementary) flag |= kFlagSupplementary;
  return flag;
}

namespace {

// SEQ as sequenced, or reverse complemented; then QUAL ('*' without one), reversed with it.
void put_seq_and_qual(RecordCursor& c, std::string_view sequence, std::string_view quality, bool reverse) {
  const std::size_t length = sequence.size();
  // Bases go straight into the cursor's buffer and advance moves past them afterwards, so the
  // caller's bound must already cover them.
  char* to = c.data();
  const unsigned char* from = reinterpret_cast<const unsigned char*>(sequence.data());
  if (!reverse) {
    // seq_char as a select the compiler vectorises.
    for (std::size_t k = 0; k < length; ++k)
      to[k] = static_cast<unsigned char>(from[k] - 'A') < 26 ? static_cast<char>(from[k]) : 'N';
  } else {
    // The first character written is the complement of the last base read.
    for (std::size_t k = 0; k < length; ++k) to[k] = kComplements[from[length - 1 - k]];
  }
  c.advance(length);
  c.put('\t');
  if (quality.empty()) {
    c.put('*');
  } else if (!reverse) {
    c.put(quality);
  } else {
    // c.data() is asked for again because the cursor has moved past SEQ and the tab.
    std::reverse_copy(quality.begin(), quality.end(), c.data());
    c.advance(quality.size());
  }
}

}  // namespace

// Writes one line for end s. A null r gives an unmapped record, and a null other a read without a
// mate.
void RecordWriter::write(const std::string_view qname, const Segment& s, const Layout* r, bool secondary,
                         const Segment* other) {
  const int flag = flag_of(s, r, secondary, other);
  // An unmapped end with a mapped mate takes the mate's place as its own, so RNAME and POS can be
  // filled although r is null.
  const RecordPlaces places = record_places(s, r, other);
  const Layout* here = places.here;
  const Layout* mate = places.mate;

  const std::string_view here_name =
      here != nullptr ? std::string_view(settings_.references[static_cast<std::size_t>(here->sq)].name) : "*";
  const std::string_view mate_name =
      mate == nullptr ? std::string_view("*")
      : here != nullptr && here->sq == mate->sq
          ? std::string_view("=")
          : std::string_view(settings_.references[static_cast<std::size_t>(mate->sq)].name);
  const bool reverse = r != nullptr && r->reverse;
  const bool has_seq = !s.missing && !s.sequence.empty();
  // The fixed fields and tags take at most kFixedChars; the rest is counted as it is.
  constexpr std::size_t kFixedChars = 12 * RecordCursor::kIntChars + RecordCursor::kFixed6Chars + 128;
  // The cursor gets its room once, before anything is written, so every part of variable length
  // must be counted here. A new field or tag needs its share in this sum, in kFixedChars or in
  // tags_length.
  std::size_t bound = kFixedChars + qname.size() + here_name.size() + mate_name.size();
  if (r != nullptr) bound += r->cigar.size();
  if (has_seq) bound += s.sequence.size() + s.quality.size();
  bound += tags_length(s, r, other);
  RecordCursor c(out_, bound);

  c.put(qname);
  c.put('\t');
  c.put_int(flag);
  c.put('\t');
  c.put(here_name);
  c.put('\t');
  // Layout positions count from 0 and SAM from 1, which leaves 0 to say that there is no place.
  c.put_int(here != nullptr ? here->pos + 1 : 0);
  c.put('\t');
  // Only the primary record carries the segment's MAPQ; a supplementary one has its piece's own,
  // and secondary and unmapped ones have 0.
  c.put_int(r == nullptr ? 0 : r->supplementary ? r->piece_mapq : (secondary ? 0 : s.mapq));
  c.put('\t');
  c.put(r == nullptr ? std::string_view("*") : std::string_view(r->cigar));
  c.put('\t');
  c.put(mate_name);
  c.put('\t');
  c.put_int(mate != nullptr ? mate->pos + 1 : 0);
  c.put('\t');
  // This takes r and not here, so an unmapped end placed at its mate gets 0.
  c.put_int(template_length(s, r, other));
  c.put('\t');
  if (!has_seq) {
    c.put("*\t*");
  } else if (r != nullptr && (r->hard_left > 0 || r->hard_right > 0)) {
    // Hard clips count in record orientation: a reverse record's left clip is the read's end.
    const std::size_t length = s.sequence.size();
    // For a reverse record 30H70M of a 100-base read, hard_left is 30, so cut_back is 30 and
    // cut_front 0: bases 0 to 69 are kept and then reverse complemented.
    const std::size_t cut_front = static_cast<std::size_t>(reverse ? r->hard_right : r->hard_left);
    const std::size_t cut_back = static_cast<std::size_t>(reverse ? r->hard_left : r->hard_right);
    // The min keeps the unsigned subtraction from wrapping when the clips add up to more than the
    // read.
    const std::size_t kept = length - std::min(length, cut_front + cut_back);
    const std::string_view quality =
        s.quality.size() == length ? s.quality.substr(cut_front, kept) : std::string_view();
    put_seq_and_qual(c, s.sequence.substr(std::min(cut_front, length), kept), quality, reverse);
  } else {
    put_seq_and_qual(c, s.sequence, s.quality, reverse);
  }
  put_tags(c, s, r, secondary, other);
  c.put('\n');
  c.close();
}

// Fills the segment with views into the batch or into the segment's own strings. The batch must
// outlive them, and a copied segment would still point at the strings of the first one. An index
// outside the batch leaves the text empty.
void read_text(const Reads& batch, std::size_t i, Segment& read) {
  read.sequence = {};
  read.quality = {};
  read.lead = 0;
  if (i >= batch.sequences.size() || i >= batch.hits.size()) return;
  const std::string& s = batch.sequences[i];
  // A negative recorded length counts as 0, and one beyond the stored text is cut to it.
  const std::size_t length = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int32_t>(batch.hits[i].length, 0)), s.size());
  const std::size_t lead = i < batch.leading_ns.size() ? batch.leading_ns[i] : 0;
  read.lead = lead;
  if (lead == 0) {
    read.sequence = std::string_view(s).substr(0, length);
  } else {
    // The stored sequence lacks the leading Ns, so they are put back in front: lead 2 and "ACGT"
    // give "NNACGT". Without any, the view needs no copy.
    read.own_sequence.assign(lead, 'N');
    read.own_sequence.append(s, 0, length);
    read.sequence = read.own_sequence;
  }
  if (i < batch.qualities.size()) {
    const std::string& q = batch.qualities[i];
    const std::string* leading = i < batch.leading_qualities.size() ? &batch.leading_qualities[i] : nullptr;
    const std::size_t lead_q = leading != nullptr ? leading->size() : 0;
    // Qualities are used only if they match the bases one for one, in the leading part as well as
    // the rest; otherwise QUAL becomes '*'.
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
  // A character below '!' wraps to a large unsigned value, so one comparison covers both ends of
  // the range: a space gives 255, above 93. A single such character drops the whole quality
  // string.
  for (const char c : read.quality) outside |= static_cast<unsigned char>(c - '!') > '~' - '!';
  if (outside) read.quality = {};
}

// Drops a closing /1 or /2, so that "read7/1" and "read7/2" share the QNAME "read7", as SAM
// expects of a pair. A name with nothing left becomes '*'.
void append_qname(std::string& out, std::string_view name) {
  if (name.size() >= 2 && name[name.size() - 2] == '/' && (name.back() == '1' || name.back() == '2'))
    name.remove_suffix(2);
  if (name.empty()) {
    out += '*';
    return;
  }
  // SAM allows a QNAME at most 254 characters; the cut comes after the suffix is gone.
  if (name.size() > 254) name = name.substr(0, 254);
  // out may already hold text, so only the characters appended from here on are checked.
  const std::size_t at = out.size();
  out += name;
  for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
    // SAM bars '@' from a QNAME although it is printable; it becomes '_' like spaces and control
    // characters.
    const bool ok = static_cast<unsigned char>(*c - '!') <= '~' - '!' && *c != '@';
    *c = ok ? *c : '_';
  }
}

}  // namespace tw::sam
