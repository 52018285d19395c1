// The text writer: hit blocks, mate blocks, not-mapped records and the batch counts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "config/run_exit.hpp"
#include "output/output.hpp"
#include "output/record_format.hpp"
#include "output/output_file.hpp"
#include "output/chunked_format.hpp"

namespace tw {
namespace {

using output_format::append_fixed6;
using output_format::append_int;
using output_format::print_order;
using output_format::passes;
using output_format::truncated_score;

// The first sign is '-' for an A/G-pass hit, the second '+' when exactly one of forward and
// ag_pass holds. A backward hit of the A/G pass is therefore "-+". These are the same two tests
// from which the SAM fields XG and XR are chosen.
const char* strand_code(const Match& hit) {
  if (hit.forward) return hit.ag_pass ? "--" : "++";
  return hit.ag_pass ? "-+" : "+-";
}

// An index outside the names, negative or too large, gives an empty view instead of an
// out-of-range access. The view points into `reference.names`, so it must not outlive the
// reference.
std::string_view scaffold_name(const Reference& reference, std::int32_t scaffold) {
  if (scaffold < 0 || static_cast<std::size_t>(scaffold) >= reference.names.size()) return {};
  return reference.names[static_cast<std::size_t>(scaffold)];
}

// The four lines of one hit. `code` is the strand code printed on line 2.
void append_hit_block(std::string& out, long long seq_id, long long match_id, std::string_view name,
                      const Match& hit, std::string_view scaffold, std::size_t times, const char* code) {
  out += "Seq ID: ";
  append_int(out, seq_id);
  out += " Match ID: ";
  append_int(out, match_id);
  out += " Name: ";
  out += name;
  // Both words end in a blank and the next literal starts with one, so two blanks stand before
  // "matches"; readers of the format see them.
  out += hit.forward ? " forward " : " backward ";
  out += " matches at: ";
  append_int(out, hit.pos);
  out += " at scaffold: ";
  out += scaffold;
  out += " Score: ";
  append_int(out, truncated_score(hit.score));
  out += "\ntimes: ";
  append_int(out, static_cast<long long>(times));
  out += " identity: ";
  append_fixed6(out, hit.identity);
  out += ' ';
  out += code;
  out += "  Q_start: ";
  append_int(out, hit.q_start);
  out += "  Q_end: ";
  append_int(out, hit.q_end);
  out += '\n';
  out += hit.ref_row;
  out += '\n';
  out += hit.read_row;
  out += '\n';
}

void append_fasta(std::string& out, std::string_view name, std::string_view sequence) {
  out += '>';
  out += name;
  out += '\n';
  out += sequence;
  out += '\n';
}

// Empty when the batch holds no sequence i, so the FASTA record then has a header and a blank
// line.
std::string_view sequence_of(const Reads& batch, std::size_t i) {
  return i < batch.sequences.size() ? std::string_view(batch.sequences[i]) : std::string_view();
}

// Identity order, highest first; NaN sorts last so the order stays a strict weak ordering.
bool higher_identity(const Match& a, const Match& b) {
  if (std::isnan(a.identity)) return false;
  if (std::isnan(b.identity)) return true;
  return a.identity > b.identity;
}

}  // namespace

// Sorts and thins `hits` in place and returns indices into that changed list: forward hits first,
// then backward ones, each group by falling identity. Hits of identity 90 forward, 95 backward and
// 80 forward, at distinct positions, are stored as 95, 90, 80 and give the order 1, 2, 0. An empty
// list gives an empty order.
std::vector<int> print_order(Matches& hits) {
  std::vector<Match>& list = hits.matches;
  if (list.size() == 1) return {0};
  // Stable, so hits of equal identity keep their incoming order, which also settles which of two
  // neighbours on one position survives.
  std::stable_sort(list.begin(), list.end(), higher_identity);
  // Drop every hit on the position of its predecessor in the sorted list (marked or not).
  std::vector<char> drop(list.size(), 0);
  // All marks are set before any hit moves, as the compaction below overwrites positions. Only
  // neighbours are compared: positions 5, 5, 7 become 5, 7, while 5, 7, 5 stay as they are.
  for (std::size_t k = 1; k < list.size(); ++k) drop[k] = list[k].pos == list[k - 1].pos;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (drop[k]) continue;
    // The test avoids moving a hit onto itself, which could lose the contents of its rows.
    if (kept != k) list[kept] = std::move(list[k]);
    ++kept;
  }
  list.resize(kept);
  std::vector<int> order;
  order.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k)
    if (list[k].forward) order.push_back(static_cast<int>(k));
  for (std::size_t k = 0; k < kept; ++k)
    if (!list[k].forward) order.push_back(static_cast<int>(k));
  return order;
}

bool correct(const Match& read_hit, const Match& mate_hit, const std::string& read_scaffold,
             const std::string& mate_scaffold, const Parameters& parameters) {
  if (read_scaffold != mate_scaffold) return false;
  // Identity must lie strictly above the minimum; written as a negated '>', the test also turns
  // away a NaN. Global mode skips it.
  if (parameters.mode != Mode::Global && !(mate_hit.identity > parameters.min_identity)) return false;
  // The read's strand picks the side on which the mate may lie, equal positions included: beside a
  // read hit at 100, a forward one accepts mates from 100 upwards, a backward one from 100
  // downwards.
  return read_hit.forward ? mate_hit.pos >= read_hit.pos : mate_hit.pos <= read_hit.pos;
}

void check_output_files(const std::string& output_path, bool paired, bool sam) {
  const std::string paths[3] = {output_path, output_path + kNotMappedSuffix,
                                output_path + kNotMappedPairSuffix};
  // SAM output has no side files, and standard output needs no check.
  const int count = sam ? (output_path == kStandardOutput ? 0 : 1) : (paired ? 3 : 2);
  // The paths are ordered so that the first `count` are those the run writes: a single-end text
  // run probes the output and the not-mapped file but leaves out the pair file.
  for (int k = 0; k < count; ++k) OutputFile::probe(paths[k]);
}

// Formats reads [begin, end) into `records` and uses up their hit lists on the way, so a range can
// be formatted only once. Hit lists of reads outside the range are left alone, and mate lists are
// only read, which keeps ranges independent of each other.
void format_text_records(Reads& reads, Reads& mates, const Parameters& parameters,
                         const Reference& reference, std::size_t begin, std::size_t end,
                         TextRecords& records) {
  // `records` may come in filled from an earlier range; texts and counts restart because the
  // caller adds the counts of each range to its totals.
  records.hits.clear();
  records.not_mapped.clear();
  records.not_mapped_pair.clear();
  records.aligned = 0;
  records.pairs_aligned = 0;
  records.mates = records.mates_aligned = 0;
  records.no_hit = records.low_score = records.low_identity = 0;
  const bool paired = paired_batch(mates);
  const Parameters& p = parameters;
  std::vector<int> order;

  for (std::size_t i = begin; i < end && i < reads.hits.size(); ++i) {
    Matches& H = reads.hits[i];
    // Null for a single-end run and for a read past the end of the mate batch; the mate branch
    // below is then skipped.
    Matches* M = paired && i < mates.hits.size() ? &mates.hits[i] : nullptr;
    const long long seq_id = static_cast<long long>(reads.id_offset) + static_cast<long long>(i);

    const std::size_t to_print = print_order(H, p, order, &reference.names);
    // The counts are of what is written: a read with a hit block, a pair with a mate block too.
    bool read_written = false, mate_written = false;

    for (std::size_t j = 0; j < to_print; ++j) {
      Match& m = H.matches[static_cast<std::size_t>(order[j])];
      if (passes(m, p)) {
        // The match ID is the rank j in print order, not a running count, so a hit that fails the
        // thresholds leaves a gap in the numbers.
        append_hit_block(records.hits, seq_id, static_cast<long long>(j), H.name, m,
                         scaffold_name(reference, m.scaffold), H.matches.size(), strand_code(m));
        read_written = true;
        // The rows are no longer needed once printed: the mate checks below use only this hit's
        // scaffold, strand and position.
        m.ref_row.clear();
        m.read_row.clear();
        if (M != nullptr && !M->matches.empty() && M->name != kPlaceholderMateName) {
          // Outside global mode the mate's first hit decides for the whole list: if it fails the
          // thresholds, the mate goes to the pair's not-mapped text and none of its hits is tried.
          if (p.mode != Mode::Global && !passes(M->matches.front(), p)) {
            append_fasta(records.not_mapped_pair, M->name, sequence_of(mates, i));
          } else {
            const std::string read_scaffold(scaffold_name(reference, m.scaffold));
            long long mate_id = 0;
            for (const Match& q : M->matches) {
              const std::string mate_scaffold(scaffold_name(reference, q.scaffold));
              // A mate mapped on its own shows its passing hits under the read's first block even
              // where they do not fit the read's place.
              const bool own = M->pair.own && j == 0 && passes(q, p);
              if (!own && !correct(m, q, read_scaffold, mate_scaffold, p)) continue;
              // Mate IDs count only the blocks printed and restart at 0 under each read hit. The
              // strand code is that of the read hit m, not of q, so a read and its mate show the
              // same code.
              append_hit_block(records.hits, seq_id, mate_id++, M->name, q, mate_scaffold,
                               M->matches.size(), strand_code(m));
              mate_written = true;
            }
          }
        }
      } else if (j == 0) {
        append_fasta(records.not_mapped, H.name, sequence_of(reads, i));
        H.name.clear();
        H.matches.front().ref_row.clear();
        H.matches.front().read_row.clear();
      }
    }
    records.aligned += read_written ? 1 : 0;
    // Must come before the list is cleared below, because the cause is worked out from the hits
    // and their order.
    if (!read_written) output_format::count_not_mapped(records, output_format::not_mapped_cause(H, order, to_print, p));
    records.pairs_aligned += read_written && mate_written ? 1 : 0;
    if (paired) {
      // Counted for every read of a paired batch, even one without a mate hit list.
      ++records.mates;
      records.mates_aligned += mate_written ? 1 : 0;
    }
    H.matches.clear();
    // clear() alone keeps the capacity; asking for it back here lets memory fall while the batch
    // is still being written.
    H.matches.shrink_to_fit();
    H.name.clear();
  }
}

// Closing step of both the text and the SAM writer: reports the totals, empties the hit lists and
// completes `figures`, which arrives with the mate and not-mapped counts already summed.
BatchFigures finish_batch(Reads& reads, Reads& mates, bool paired, long long aligned, long long pairs_aligned,
                          BatchFigures figures) {
  std::string line = "\taligned: ";
  append_int(line, aligned);
  line += " out of: ";
  append_int(line, static_cast<long long>(reads.sequences.size()));
  say(line);
  if (paired) {
    line = "\tpaired aligned: ";
    append_int(line, pairs_aligned);
    line += " out of: ";
    append_int(line, static_cast<long long>(mates.sequences.size()));
    say(line);
  }
  reads.clear_hits();
  mates.clear_hits();
  figures.reads = reads.sequences.size();
  figures.mapped = static_cast<std::uint64_t>(aligned);
  // The conditional yields the counter itself, so the increment lands in one of the two; every
  // reason other than TooManyNs counts as too short.
  for (const RefusedRead& r : reads.refused) ++(r.reason == RefusedRead::Reason::TooManyNs ? figures.too_many_ns : figures.too_short);
  if (paired) {
    // Pairs include those whose read was refused, unlike `figures.reads`: 100 kept and 3 refused
    // reads give 103 pairs but 100 reads.
    figures.pairs = reads.sequences.size() + reads.refused.size();
    figures.pairs_mapped = static_cast<std::uint64_t>(pairs_aligned);
  }
  return figures;
}

BatchFigures printToFile(const std::string& output_path, Reads& reads, Reads& mates, const Parameters& parameters,
                 const Reference& reference, device::HostExecutor* workers) {
  // Part 1 empties the files and later parts append, so the batches of a run must be written in
  // order, starting with part 1.
  const OutputFile::Mode mode = reads.part == 1 ? OutputFile::Mode::Truncate : OutputFile::Mode::Append;
  const bool paired = paired_batch(mates);
  OutputFile out, not_mapped, not_mapped_pair;
  out.open(output_path, mode);
  not_mapped.open(output_path + kNotMappedSuffix, mode);
  if (paired) not_mapped_pair.open(output_path + kNotMappedPairSuffix, mode);

  long long aligned = 0;
  long long pairs_aligned = 0;
  BatchFigures figures;
  // The first callback fills only its own `records`; the second writes them out and adds to plain
  // local totals without a lock, so it relies on being called for one range at a time, in read
  // order.
  output_format::format_in_ranges<TextRecords>(
      workers,
      reads.hits.size(),
      [&](std::size_t begin, std::size_t end, TextRecords& records) {
        format_text_records(reads, mates, parameters, reference, begin, end, records);
      },
      [&](const TextRecords& records) {
        out.write(records.hits);
        not_mapped.write(records.not_mapped);
        // The pair file is opened only for a paired batch, so writing and closing it hang on the
        // same condition.
        if (paired) not_mapped_pair.write(records.not_mapped_pair);
        aligned += records.aligned;
        pairs_aligned += records.pairs_aligned;
        figures.mates += static_cast<std::uint64_t>(records.mates);
        figures.mates_mapped += static_cast<std::uint64_t>(records.mates_aligned);
        figures.no_hit += static_cast<std::uint64_t>(records.no_hit);
        figures.low_score += static_cast<std::uint64_t>(records.low_score);
        figures.low_identity += static_cast<std::uint64_t>(records.low_identity);
      });

  out.close();
  not_mapped.close();
  if (paired) not_mapped_pair.close();
  // The mates of the reads the reader refused are not written as aligned here.
  if (paired) figures.mates += reads.refused.size();

  return finish_batch(reads, mates, paired, aligned, pairs_aligned, figures);
}

}  // namespace tw
