/*
 * Drives the scoring of one read batch by calling a ScoringSteps in a fixed order, while
 * strand_calls decides which strands each pass scores. Every pass goes over the reference batches
 * anew, between its begin_pass and end_pass. Read keys are computed at most once per strand and
 * pass, before that strand's first score call, and serve the remaining batches too.
 */
#include "driver/passes.hpp"

#include <string>

#include "config/run_exit.hpp"

namespace tw {

StrandCalls strand_calls(const Parameters& p, bool ag_pass) {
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
  // Applied last so that it covers every mode: with both_strands off, bs_strands 1 leaves the A/G
  // pass without any score call.
  c.reverse = c.reverse && p.both_strands;
  return c;
}

int pass_count(const Parameters& p) { return p.mode == Mode::Bisulfite ? 2 : 1; }

void run_passes(const Parameters& p, ReferenceBatches& references, std::int64_t overlap,
                ScoringSteps& steps) {
  for (int pass = 0; pass < pass_count(p); ++pass) {
    const bool ag_pass = pass == 1;
    steps.begin_pass(ag_pass);
    if (!ag_pass) steps.read_keys(true);
    const StrandCalls calls = strand_calls(p, ag_pass);
    // Starts true in each pass, so the A/G pass computes its own keys instead of reusing those of
    // the T/C pass.
    bool first_batch_of_pass = true;
    references.for_each_reference_batch(
        overlap, true, [](const std::string& file) { say("\t\tRef File: " + file); },
        [&](Reference& batch) {
          if (batch.sequences.size() > 1) {
            say("\t\t\tScaffolds: # " + std::to_string(batch.sequences.size()));
          } else {
            // An index outside names prints an empty name; a negative one turns into a huge size_t
            // and fails the same check.
            const auto at = static_cast<std::size_t>(batch.first_scaffold);
            say("\t\t\tScaffold: " + (at < batch.names.size() ? batch.names[at] : std::string()) +
                " length: " + std::to_string(batch.sequences.front().size()));
          }
          if (ag_pass && first_batch_of_pass) steps.read_keys(true);
          if (calls.forward) steps.score(batch, true, calls.forward_flag, ag_pass);
          if (p.both_strands) {
            if (first_batch_of_pass) steps.read_keys(false);
            if (calls.reverse) steps.score(batch, false, calls.reverse_flag, ag_pass);
          }
          first_batch_of_pass = false;
          return true;
        });
    steps.end_pass(ag_pass);
  }
}

}  // namespace tw
