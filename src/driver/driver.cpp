#include "driver/driver.hpp"

#include <string>

#include "candidates/candidates.hpp"
#include "config/run_exit.hpp"
#include "driver/batch_memory.hpp"
#include "driver/paired_driving.hpp"
#include "driver/passes.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"
#include "output/output.hpp"
#include "stages/mixed_stage.hpp"
#include "stages/score_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

// The scoring steps of a read batch: read keys, and the score stage of the mode for one strand
// (Sw with the strand's flag, or in mode 4 Sw_double into the mixed-mode table).
class BatchScoring final : public ScoringSteps {
 public:
  BatchScoring(const Parameters& p, Reads& reads, MixedHitTable& mixed)
      : p_(p), reads_(reads), mixed_(mixed) {}
  void begin_pass(bool ag_pass) override {
    if (!ag_pass) reads_.fit_size(p_.both_strands);
    lookup_ = p_.mode == Mode::Bisulfite ? parseLookup(p_, ag_pass) : BisulfiteLookup{};
  }
  void read_keys(bool forward) override { reads_.map_keys(forward, p_); }
  void score(const Reference& batch, bool forward, bool flag, bool ag_pass) override {
    reads_.forward = forward;
    if (p_.mode == Mode::Mixed)
      Sw_double(batch, reads_, p_, ag_pass, mixed_);
    else
      Sw(batch, reads_, p_, flag, lookup_);
  }
  void end_pass(bool) override { reads_.clear_keys(); }

 private:
  const Parameters& p_;
  Reads& reads_;
  MixedHitTable& mixed_;
  BisulfiteLookup lookup_;
};

// Maps `batch` single-end against every reference batch with the stages of the mode, and traces
// its hits (the mates of a paired run left without a hit next to their reads).
void map_single_end(const Parameters& p, ReferenceBatches& batches, Reads& batch) {
  MixedHitTable mixed;
  if (p.mode == Mode::Mixed) mixed = make_mixed_table(batch, p);
  BatchScoring steps(p, batch, mixed);
  run_passes(p, batches, static_cast<std::int64_t>(batch.max_length + p.corridor), steps);
  if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(batch, mixed)));
  CalcOutput3(batches, batch, p);
}

}  // namespace

void alignment_SW(Parameters parameters, std::vector<std::string> references,
                  std::vector<std::string> reads_list, std::vector<std::string> outputs,
                  std::vector<std::string> pairs) {
  const Parameters& p = parameters;
  // Output files that cannot be written stop the run before any mapping is done.
  for (const std::string& output : outputs) check_output_files(output, !pairs.empty());
  // Reference batches are read and keyed once when they all fit this budget.
  ReferenceBatches batches(references, p, ReferenceBatches::default_budget());

  for (std::size_t i = 0; i < reads_list.size(); ++i) {
    Reads reads;
    reads.file_name = reads_list[i];
    // Paired runs: the mate batch, read in step with the read batch (empty in a single-end run).
    const bool paired = !pairs.empty();
    Reads mates;
    if (paired) mates.file_name = pairs[i];
    PairedRun pairing(p);
    say("Read File: " + reads_list[i]);
    if (paired) say("Pair File: " + pairs[i]);
    bool more = true;
    while (more) {
      reads.clear_reads();
      say("Part: " + std::to_string(reads.part));
      ++reads.part;
      getPartOfReads(reads, p);
      if (const std::string problem = key_step_problem(p, reads.max_length); !problem.empty()) {
        say(problem);
        end_run(kExitError);
      }
      const std::size_t received = reads.sequences.size();
      // Mode 4: the mixed-mode hit table of this batch (2K lists per read).
      MixedHitTable mixed;
      if (p.mode == Mode::Mixed) mixed = make_mixed_table(reads, p);
      if (paired) pairing.read_mates(mates, reads, received);
      check_batch_memory(reads, mates, p);

      BatchScoring steps(p, reads, mixed);
      run_passes(p, batches, static_cast<std::int64_t>(reads.max_length + p.corridor), steps);
      Reference& ref = batches.named();
      // Mode 4: keep the hits on which every scheme and kind agree.
      if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(reads, mixed)));

      say("\tCalc Output");
      CalcOutput3(batches, reads, p);
      if (paired) {
        pairing.pair(references, mates, reads, ref,
                     [&](Reads& batch) { map_single_end(p, batches, batch); });
      }
      say("\tprinting to file");
      if (p.output_format != 0) printToFile_sam(outputs[i], reads, mates, p, ref);
      else printToFile(outputs[i], reads, mates, p, ref);

      if (paired) mates.id_offset += static_cast<std::int32_t>(mates.sequences.size());
      reads.id_offset += static_cast<std::int32_t>(received);
      // A full batch is followed by another only when the reader found a further record.
      more = received >= p.reads_per_batch && reads.next_position != -1;
    }
    if (paired) pairing.finish(reads_list[i], pairs[i]);
  }
  say("cleaning up memory");
  references.clear();
  reads_list.clear();
  outputs.clear();
  say("closing the program");
}

}  // namespace tw
