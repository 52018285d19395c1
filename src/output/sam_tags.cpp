// The optional fields of a SAM record: AS, XS, NM, MD, SA, MC, XI, the bisulfite fields (XR, XG, XM),
// YF for a read the reader refused, and RG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "output/sam_writing.hpp"

namespace tw::sam {

using output_format::RecordCursor;
using output_format::truncated_score;

std::size_t RecordWriter::tags_length(const Segment& s, const Layout* r, const Segment* other) const {
  std::size_t length = 0;
  if (other != nullptr && other->mapped()) length += 6 + other->primary().cigar.size();
  if (r != nullptr) length += r->md.size() + r->sa.size() + (p_.mode == Mode::Bisulfite ? r->xm.size() : 0);
  if (s.refused != nullptr) length += std::strlen(s.refused);
  return length + settings_.read_group_id.size();
}

void RecordWriter::put_tags(RecordCursor& c, const Segment& s, const Layout* r, bool secondary,
                            const Segment* other) const {
  const bool mate_cigar = other != nullptr && other->mapped();
  if (r == nullptr && mate_cigar) {
    c.put("\tMC:Z:");
    c.put(other->primary().cigar);
  }
  if (r != nullptr) {
    const Match& m = *r->hit;
    c.put("\tAS:i:");
    c.put_int(truncated_score(m.score));
    if (!secondary && !r->supplementary && s.runner_up != kNoScore) {
      c.put("\tXS:i:");
      c.put_int(truncated_score(s.runner_up));
    }
    c.put("\tNM:i:");
    c.put_int(r->nm);
    c.put("\tMD:Z:");
    c.put(r->md);
    if (!r->sa.empty()) {
      c.put("\tSA:Z:");
      c.put(r->sa);
    }
    if (mate_cigar) {
      c.put("\tMC:Z:");
      c.put(other->primary().cigar);
    }
    if (std::isfinite(m.identity)) {
      c.put("\tXI:f:");
      // Six significant digits without trailing zeros, as htslib prints a float tag.
      char digits[32];
      const int n = std::snprintf(digits, sizeof digits, "%g", static_cast<double>(m.identity));
      c.put(std::string_view(digits, static_cast<std::size_t>(std::max(n, 0))));
    }
    if (p_.mode == Mode::Bisulfite) {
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
}

}  // namespace tw::sam
