#pragma once
// The scoring passes of one read batch: which strands are scored against every reference batch,
// under which bisulfite rule, and when the read keys are computed. The steps themselves are
// handed to a ScoringSteps, so the order can be followed on its own.
#include <cstdint>

#include "config/parameters.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw {

// Which strands a reference batch is scored for in a pass, and the flag each strand's score
// call gets (in bisulfite mode the rule: false T/C, true A/G).
struct StrandCalls {
  bool forward = false, reverse = false;
  bool forward_flag = false, reverse_flag = false;
};

// The strand calls of a pass (ag_pass: the second, A/G pass of bisulfite mode).
StrandCalls strand_calls(const Parameters& parameters, bool ag_pass);

// Two passes in bisulfite mode (T/C, then A/G), one otherwise.
int pass_count(const Parameters& parameters);

// What the passes do, step by step.
class ScoringSteps {
 public:
  virtual ~ScoringSteps() = default;
  // A pass begins (before any reference batch).
  virtual void begin_pass(bool ag_pass) = 0;
  // The read keys of one strand are computed from the reads' hits as they are now.
  virtual void read_keys(bool forward) = 0;
  // One strand is scored against one reference batch.
  virtual void score(const Reference& batch, bool forward, bool flag, bool ag_pass) = 0;
  // A pass ends.
  virtual void end_pass(bool ag_pass) = 0;
};

// Runs the passes over every reference batch, with the progress lines of the files and batches.
// The forward keys of the first pass are computed when it begins, those of the A/G pass at its
// first reference batch; the reverse keys (when both strands are mapped) at the first reference
// batch of every pass, after its forward strand is scored, so the hits found there already spare
// reads their keys.
void run_passes(const Parameters& parameters, ReferenceBatches& references, std::int64_t overlap,
                ScoringSteps& steps);

}  // namespace tw
