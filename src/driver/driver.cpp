#include "driver/driver.hpp"

#include <string>

#include "candidates/candidates.hpp"
#include "config/run_exit.hpp"
#include "driver/paired_driving.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "stages/mixed_stage.hpp"
#include "stages/score_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

// Which strands a reference batch is scored for in this pass, and under which bisulfite rule.
struct StrandCalls {
  bool forward = false, reverse = false;
  bool forward_flag = false, reverse_flag = false;  // flag handed to Sw
};

StrandCalls dispatch(const Parameters& p, bool ag_pass) {
  StrandCalls c;
  if (p.mode == Mode::Bisulfite) {
    switch (p.bs_strands) {
      case 0:
        c = {true, true, ag_pass, ag_pass};
        break;
      case 1:  // forward reads under T/C, their reverse complements under A/G
        c = {!ag_pass, ag_pass, false, true};
        break;
      case 2:  // the other way round
        c = {ag_pass, !ag_pass, true, false};
        break;
      default:
        break;
    }
  } else if (p.mode == Mode::Mixed) {  // mixed mode scores both strands whatever bs_strands holds
    c = {true, true, false, false};
  } else if (p.bs_strands == 0) {
    c = {true, true, false, false};
  }
  c.reverse = c.reverse && p.both_strands;
  return c;
}

// One strand's score stage call: Sw with the dispatch flag, or in mode 4 Sw_double with the pass
// flag and the mixed-mode table.
void score_strand(const Reference& ref, Reads& reads, const Parameters& p, bool flag,
                  const BisulfiteLookup& lookup, bool ag_pass, MixedHitTable& mixed) {
  if (p.mode == Mode::Mixed)
    Sw_double(ref, reads, p, ag_pass, mixed);
  else
    Sw(ref, reads, p, flag, lookup);
}

void set_up_reference(Reference& ref, const Parameters& p, std::uint64_t max_length) {
  ref = Reference{};
  ref.key_count = p.key_count;
  ref.overlap = static_cast<std::int64_t>(max_length + p.corridor);
}

// Scores the read batch against every batch of every reference file, in one or two passes. In
// mode 4 the mixed-mode stage scores into `mixed` in place of the score stage.
void run_passes(const Parameters& p, const std::vector<std::string>& references, Reads& reads,
                Reference& ref, MixedHitTable& mixed) {
  const int passes = p.mode == Mode::Bisulfite ? 2 : 1;
  bool ag_pass = false;
  for (int pass = 0; pass < passes; ++pass) {
    if (ag_pass) {
      ref.names.clear();
      ref.first_scaffold = 0;
    } else {
      reads.fit_size(p.both_strands);
      reads.map_keys(true, p);
    }
    const BisulfiteLookup lookup = p.mode == Mode::Bisulfite ? parseLookup(p, ag_pass) : BisulfiteLookup{};
    const StrandCalls calls = dispatch(p, ag_pass);
    for (const std::string& file : references) {
      ref.file_name = file;
      ref.cut_again = true;
      ref.first_offset = 0;
      ref.next_position = 0;
      say("\t\tRef File: " + file);
      for (;;) {
        getNextScaff(ref, p);
        if (ref.sequences.empty() || ref.sequences.front().empty()) break;
        build_key_table(ref, p);
        if (ref.sequences.size() > 1) {
          say("\t\t\tScaffolds: # " + std::to_string(ref.sequences.size()));
        } else {
          const auto at = static_cast<std::size_t>(ref.first_scaffold);
          say("\t\t\tScaffold: " + (at < ref.names.size() ? ref.names[at] : std::string()) +
              " length: " + std::to_string(ref.sequences.front().size()));
        }
        const bool first_batch = ref.first_scaffold == 0;
        reads.forward = true;
        if (ag_pass && first_batch) reads.map_keys(true, p);
        if (calls.forward) score_strand(ref, reads, p, calls.forward_flag, lookup, ag_pass, mixed);
        if (p.both_strands) {
          if (first_batch) reads.map_keys(false, p);
          reads.forward = false;
          if (calls.reverse) score_strand(ref, reads, p, calls.reverse_flag, lookup, ag_pass, mixed);
        }
        ref.clear_scaff_keys();
      }
    }
    if (p.mode == Mode::Bisulfite) ag_pass = true;
    reads.clear_keys();
  }
}

}  // namespace

void alignment_SW(Parameters parameters, std::vector<std::string> references,
                  std::vector<std::string> reads_list, std::vector<std::string> outputs,
                  std::vector<std::string> pairs) {
  const Parameters& p = parameters;
  // Output files that cannot be written stop the run before any mapping is done.
  for (const std::string& output : outputs) check_output_files(output, !pairs.empty());

  for (std::size_t i = 0; i < reads_list.size(); ++i) {
    Reads reads;
    reads.file_name = reads_list[i];
    // Paired runs: the mate batch, read in step with the read batch (empty in a single-end run).
    const bool paired = !pairs.empty();
    Reads mates;
    if (paired) mates.file_name = pairs[i];
    say("Read File: " + reads_list[i]);
    if (paired) say("Pair File: " + pairs[i]);
    bool more = true;
    while (more) {
      reads.clear_reads();
      say("Part: " + std::to_string(reads.part));
      ++reads.part;
      getPartOfReads(reads, p);
      const std::size_t received = reads.sequences.size();
      // Mode 4: the mixed-mode hit table of this batch (2K lists per read).
      MixedHitTable mixed;
      if (p.mode == Mode::Mixed) mixed = make_mixed_table(reads, p);
      if (paired) read_mate_batch(mates, reads, p, received);

      Reference ref;
      set_up_reference(ref, p, reads.max_length);
      run_passes(p, references, reads, ref, mixed);
      // Mode 4: keep the hits on which every scheme and kind agree.
      if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(reads, mixed)));

      say("\tCalc Output");
      CalcOutput3(references, reads, p);
      if (paired) {
        pair_mates(references, mates, reads, ref, p);
        prefer_paired_hits(reads, mates, ref.names, p);
      }
      say("\tprinting to file");
      if (p.output_format != 0) printToFile_sam(outputs[i], reads, mates, p, ref);
      else printToFile(outputs[i], reads, mates, p, ref);

      if (paired) mates.id_offset += static_cast<std::int32_t>(mates.sequences.size());
      reads.id_offset += static_cast<std::int32_t>(received);
      // A full batch is followed by another only when the reader found a further record.
      more = received >= p.reads_per_batch && reads.next_position != -1;
    }
  }
  say("cleaning up memory");
  references.clear();
  reads_list.clear();
  outputs.clear();
  say("closing the program");
}

}  // namespace tw
