// The SAM writer: one primary record per read (and mate), secondary records for further printed
// hits, the reads the reader refused at their place in the file; the batch formatted in ranges on
// the host's threads and written in read order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "output/chunked_format.hpp"
#include "output/output.hpp"
#include "output/bam_encoding.hpp"
#include "output/output_file.hpp"
#include "output/record_format.hpp"
#include "output/sam_writing.hpp"

namespace tw {
namespace {

using output_format::passes;
using output_format::print_order;
using sam::Layout;
using sam::Segment;

// The records of reads [begin, end) of a batch (see format_sam_records).
class RangeFormatter {
 public:
  RangeFormatter(const SamOutput& sam, Reads& reads, Reads& mates, const Parameters& p, const Reference& reference,
                 std::size_t begin, SamRecords& records)
      : reads_(reads), mates_(mates), p_(p), records_(records), paired_(paired_batch(mates)),
        writer_(sam, records.text, p, reference), reference_names_(&reference.names) {
    // Those refused before read `begin` belong to the ranges before this one.
    next_refused_ = static_cast<std::size_t>(
        std::partition_point(reads.refused.begin(), reads.refused.end(),
                             [&](const RefusedRead& r) { return r.before < begin; }) -
        reads.refused.begin());
  }

  // Reads the reader refused (and, paired, their mates) stand unmapped at their place in the
  // file, with the reason: those before read `before`.
  void write_refused(std::size_t before);

  // The records of read i (and its mate); its hit lists are emptied.
  void write_read(std::size_t i);

 private:
  // The read's printed hits that pass the thresholds and carry an alignment (the first is the
  // primary record), its MAPQ, and the counts of what is written.
  void lay_out_read(Matches& H);

  Reads& reads_;
  Reads& mates_;
  const Parameters& p_;
  SamRecords& records_;
  const bool paired_;
  sam::RecordWriter writer_;
  std::vector<int> order_;
  std::string qname_;
  Segment read_, mate_;
  std::vector<Layout> placed_;  // a mate's hits that fit its read, reused from read to read
  std::size_t next_refused_ = 0;
  const std::vector<std::string>* reference_names_;
};

void RangeFormatter::write_refused(std::size_t before) {
  for (; next_refused_ < reads_.refused.size() && reads_.refused[next_refused_].before <= before; ++next_refused_) {
    const RefusedRead& r = reads_.refused[next_refused_];
    read_.start(r.sequence, r.quality, r.reason == RefusedRead::Reason::TooManyNs ? "NS" : "LN", false, true);
    read_.pair_decided = mate_.pair_decided = false;
    qname_.clear();
    sam::append_qname(qname_, r.name);
    if (!paired_) {
      writer_.write(qname_, read_, nullptr, false, nullptr);
      continue;
    }
    const RefusedRead* m = next_refused_ < mates_.refused.size() ? &mates_.refused[next_refused_] : nullptr;
    sam::write_refused_pair(writer_, r, m, qname_, read_, mate_);
    ++records_.mates;
    records_.mates_aligned += mate_.mapped() ? 1 : 0;
  }
}

void RangeFormatter::lay_out_read(Matches& H) {
  const std::size_t to_print = print_order(H, p_, order_, reference_names_);
  for (std::size_t j = 0; j < to_print; ++j) {
    const Match& m = H.matches[static_cast<std::size_t>(order_[j])];
    if (!passes(m, p_)) continue;
    Layout layout;
    if (writer_.lay_out_hit(m, read_, layout)) read_.records.push_back(std::move(layout));
  }
  read_.mapq = 0;
  read_.runner_up = kNoScore;
  if (read_.mapped()) {
    const sam::PlaceEvidence e = sam::evidence_of(H, *read_.primary().hit);
    read_.mapq = sam::graded_mapq(e, p_);
    read_.runner_up = e.runner_up;
  }
  // The counts are of what is written: a read with a mapped record, a pair with both mapped.
  records_.aligned += read_.mapped() ? 1 : 0;
  if (!read_.mapped())
    output_format::count_not_mapped(records_, output_format::not_mapped_cause(H, order_, to_print, p_));
}

void RangeFormatter::write_read(std::size_t i) {
  Matches& H = reads_.hits[i];
  Matches* M = paired_ && i < mates_.hits.size() ? &mates_.hits[i] : nullptr;
  write_refused(i);
  sam::read_text(reads_, i, read_);
  read_.refused = nullptr;
  read_.missing = false;
  read_.first_of_pair = true;
  read_.records.clear();
  read_.pieces.clear();
  lay_out_read(H);
  qname_.clear();
  sam::append_qname(qname_, H.name);

  if (!paired_) {
    sam::lay_out_pieces(writer_, H, read_);
    writer_.write(qname_, read_, read_.mapped() ? &read_.records[0] : nullptr, false, nullptr);
    for (const Layout& piece : read_.pieces) writer_.write(qname_, read_, &piece, false, nullptr);
    for (std::size_t k = 1; k < read_.records.size(); ++k) writer_.write(qname_, read_, &read_.records[k], true, nullptr);
  } else {
    sam::lay_out_mate(writer_, mates_, i, M, read_, mate_, placed_);
    sam::grade_pair(H, M, read_, mate_, p_);
    sam::lay_out_pieces(writer_, H, read_);
    if (M != nullptr) sam::lay_out_pieces(writer_, *M, mate_);
    records_.pairs_aligned += read_.mapped() && mate_.mapped() ? 1 : 0;
    ++records_.mates;
    records_.mates_aligned += mate_.mapped() ? 1 : 0;
    sam::write_pair_records(writer_, qname_, read_, mate_);
  }

  H.matches.clear();
  H.matches.shrink_to_fit();
  H.pieces.clear();
  H.name.clear();
  if (M != nullptr) {
    M->matches.clear();
    M->matches.shrink_to_fit();
    M->pieces.clear();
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
  records.mates = records.mates_aligned = 0;
  records.no_hit = records.low_score = records.low_identity = 0;
  RangeFormatter range(sam, reads, mates, parameters, reference, begin, records);
  const std::size_t count = reads.hits.size();
  for (std::size_t i = begin; i < end && i < count; ++i) range.write_read(i);
  // The last range ends with the reads refused after the batch's last kept read.
  if (end >= count) range.write_refused(count);
}

BatchFigures printToFile_sam(const SamOutput& sam, const std::string& output_path, Reads& reads, Reads& mates,
                             const Parameters& parameters, const Reference& reference,
                             device::HostExecutor* workers) {
  const bool first_batch = reads.part == 1;
  const bool paired = paired_batch(mates);
  OutputFile out;
  out.open(output_path, first_batch ? OutputFile::Mode::Truncate : OutputFile::Mode::Append);
  // BAM: the records of each range are encoded and compressed where they were formatted.
  const BamEncoder* bam = sam.writes_bam(output_path) ? &sam.bam_encoder() : nullptr;
  if (first_batch) out.buffer() += bam != nullptr ? bam->header_blocks() : sam_header(sam.settings());

  long long aligned = 0;
  long long pairs_aligned = 0;
  BatchFigures figures;
  // A batch without kept reads still has its refused reads to write.
  output_format::format_in_ranges<SamRecords>(
      workers,
      std::max<std::size_t>(reads.hits.size(), 1),
      [&](std::size_t begin, std::size_t end, SamRecords& records) {
        format_sam_records(sam, reads, mates, parameters, reference, begin, end, records);
        records.encoded.clear();
        if (bam != nullptr) bam->encode(records.text, records.encoded);
      },
      [&](const SamRecords& records) {
        out.write(bam != nullptr ? records.encoded : records.text);
        aligned += records.aligned;
        pairs_aligned += records.pairs_aligned;
        figures.mates += static_cast<std::uint64_t>(records.mates);
        figures.mates_mapped += static_cast<std::uint64_t>(records.mates_aligned);
        figures.no_hit += static_cast<std::uint64_t>(records.no_hit);
        figures.low_score += static_cast<std::uint64_t>(records.low_score);
        figures.low_identity += static_cast<std::uint64_t>(records.low_identity);
      });
  out.close();

  return finish_batch(reads, mates, paired, aligned, pairs_aligned, figures);
}

}  // namespace tw
