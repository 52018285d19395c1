// The pairs of a SAM batch: the flags and mate fields of a pair's records, the placement of a mate
// by its hits that fit its read, the MAPQ of both ends, and the pairs of refused reads.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "output/sam_writing.hpp"

namespace tw::sam {

using output_format::passes;

bool RecordWriter::fits(const Match& m, const Match& q) const {
  return correct(m, q, scaffold_name(m.scaffold), scaffold_name(q.scaffold), p_);
}

int RecordWriter::pair_flags(const Segment& s, const Layout* r, bool secondary, const Segment* other) const {
  if (other == nullptr) return 0;
  int flag = kFlagPaired | (s.first_of_pair ? kFlagFirst : kFlagLast);
  if (!other->mapped()) flag |= kFlagMateUnmapped;
  else if (other->primary().reverse) flag |= kFlagMateReverse;
  if (r != nullptr && other->mapped()) {
    // The pair's decision (orientation, scaffold, insert size against the library) for its
    // records that fit the other end's primary one.
    const bool fit = s.first_of_pair ? fits(*r->hit, *other->primary().hit) : fits(*other->primary().hit, *r->hit);
    // A decided pair's primary records carry its decision; further records also need to fit.
    if (s.pair_decided ? s.proper && (!secondary || fit) : fit) flag |= kFlagProperPair;
  }
  return flag;
}

RecordPlaces record_places(const Segment& s, const Layout* r, const Segment* other) {
  RecordPlaces places;
  places.here = r;
  if (places.here == nullptr && other != nullptr && other->mapped()) places.here = &other->primary();
  if (other != nullptr) {
    if (other->mapped()) places.mate = &other->primary();
    else if (s.mapped()) places.mate = &s.primary();
  }
  return places;
}

long long RecordWriter::template_length(const Segment& s, const Layout* r, const Segment* other) {
  if (r == nullptr || other == nullptr || !other->mapped() || other->primary().sq != r->sq) return 0;
  const Layout& o = other->primary();
  const std::int64_t left = std::min(r->pos, o.pos);
  const std::int64_t right = std::max(r->end(), o.end());
  const bool leftmost = r->pos < o.pos || (r->pos == o.pos && s.first_of_pair);
  return leftmost ? right - left : left - right;
}

void write_pair_records(RecordWriter& writer, std::string_view qname, const Segment& read, const Segment& mate) {
  writer.write(qname, read, read.mapped() ? &read.records[0] : nullptr, false, &mate);
  writer.write(qname, mate, mate.mapped() ? &mate.records[0] : nullptr, false, &read);
  for (const Layout& piece : read.pieces) writer.write(qname, read, &piece, false, &mate);
  for (const Layout& piece : mate.pieces) writer.write(qname, mate, &piece, false, &read);
  for (std::size_t k = 1; k < read.records.size(); ++k) writer.write(qname, read, &read.records[k], true, &mate);
  for (std::size_t k = 1; k < mate.records.size(); ++k) writer.write(qname, mate, &mate.records[k], true, &read);
}

void lay_out_mate(RecordWriter& writer, const Reads& mates, std::size_t i, const Matches* M, const Segment& read,
                  Segment& mate, std::vector<Layout>& placed) {
  const Parameters& p = writer.p();
  read_text(mates, i, mate);
  mate.refused = nullptr;
  mate.first_of_pair = false;
  mate.records.clear();
  mate.pieces.clear();
  mate.missing = M == nullptr || M->name == kPlaceholderMateName || mate.sequence.empty() || mate.sequence.front() == '#';
  if (mate.missing) {
    mate.sequence = {};
    mate.quality = {};
    mate.lead = 0;
  }
  const bool mate_fails = M == nullptr || M->matches.empty() || (p.mode != Mode::Global && !passes(M->matches.front(), p));
  // A mate mapped on its own is placed by all its passing hits, whether they fit the read or not.
  const bool by_itself = M != nullptr && M->pair.own;
  if (mate.missing || mate_fails || !(read.mapped() || by_itself)) return;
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
  if (placed.empty()) return;
  if (primary == M->matches.size()) primary = 0;
  mate.records.push_back(std::move(placed[primary]));
  for (std::size_t k = 0; k < placed.size(); ++k)
    if (k != primary) mate.records.push_back(std::move(placed[k]));
}

void grade_pair(const Matches& H, const Matches* M, Segment& read, Segment& mate, const Parameters& p) {
  mate.mapq = 0;
  mate.runner_up = kNoScore;
  const bool mate_searched = M != nullptr && (M->pair.own || M->seen.seen());
  const bool read_searched = !H.pair.rescued;
  const float read_margin = read.mapped() ? unweighed_margin(H, *read.primary().hit, read_searched) : 0.0f;
  const float mate_margin = mate.mapped() ? unweighed_margin(*M, *mate.primary().hit, mate_searched) : 0.0f;
  if (mate.mapped()) {
    mate.mapq = pair_end_mapping_quality(*M, *mate.primary().hit, mate_searched, read_margin, p);
    mate.runner_up = evidence_of(*M, *mate.primary().hit).runner_up;
  }
  if (read.mapped()) read.mapq = pair_end_mapping_quality(H, *read.primary().hit, read_searched, mate_margin, p);
  // An end found only next to its other end is placed no more surely than that end: its own
  // evidence covers the window next to it, not the genome. A mate counts as searched on its own
  // when the pairing says so or the score stage saw its candidates.
  if (mate.mapped() && read.mapped()) {
    if (M->pair.rescued || !mate_searched) mate.mapq = std::min(mate.mapq, read.mapq);
    else if (H.pair.rescued) read.mapq = std::min(read.mapq, mate.mapq);
  }
  // Without a decision of the pairing step, records that fit are proper.
  read.pair_decided = H.pair.decided;
  read.proper = H.pair.proper;
  mate.pair_decided = M != nullptr && M->pair.decided;
  mate.proper = M != nullptr && M->pair.proper;
}

namespace {

// Places segment s by its passing hits `hits` and grades its MAPQ from them.
void place_by_own_hits(RecordWriter& writer, const std::vector<Match>& hits, Segment& s) {
  for (const Match& h : hits) {
    Layout layout;
    if (passes(h, writer.p()) && writer.lay_out_hit(h, s, layout)) s.records.push_back(std::move(layout));
  }
  if (s.mapped()) s.mapq = own_mapq(hits, *s.primary().hit, s.sequence.size() - s.lead, writer.p());
}

}  // namespace

void write_refused_pair(RecordWriter& writer, const RefusedRead& r, const RefusedRead* m, std::string_view qname,
                        Segment& read, Segment& mate) {
  // A refused read found next to its mate's own hits is placed by them.
  if (!r.hits.empty()) {
    read.lead = r.sequence.find_first_not_of('N');
    place_by_own_hits(writer, r.hits, read);
  }
  const bool missing = m == nullptr || m->sequence.empty();
  mate.start(missing ? std::string_view() : std::string_view(m->sequence),
             missing ? std::string_view() : std::string_view(m->quality), nullptr, missing, false);
  // The mate of a refused read, mapped on its own, is placed by its passing hits.
  if (!mate.missing && !m->hits.empty()) {
    mate.lead = static_cast<std::size_t>(
        std::find_if(mate.sequence.begin(), mate.sequence.end(), [](char c) { return c != 'N'; }) -
        mate.sequence.begin());
    place_by_own_hits(writer, m->hits, mate);
  }
  write_pair_records(writer, qname, read, mate);
}

}  // namespace tw::sam
