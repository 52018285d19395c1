// The scoring passes of a read batch: strands, bisulfite flags and read-key timing for every mode,
// over a reference of several batches in two files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/passes.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

// Records the steps: "P0" pass begins (1: A/G pass), "K+"/"K-" read keys of a strand,
// "S<first scaffold><+|-><flag>" one strand scored against a batch, "E0" pass ends.
class Recorder final : public ScoringSteps {
 public:
  void begin_pass(bool ag_pass) override { entry('P', ag_pass); }
  void read_keys(bool forward) override { log += forward ? "K+ " : "K- "; }
  void score(const Reference& batch, bool forward, bool flag, bool) override {
    log += 'S';
    log += std::to_string(batch.first_scaffold);
    log += forward ? '+' : '-';
    log += std::to_string(flag);
    log += ' ';
  }
  void end_pass(bool ag_pass) override { entry('E', ag_pass); }
  std::string log;

 private:
  void entry(char step, bool ag_pass) {
    log += step;
    log += ag_pass ? '1' : '0';
    log += ' ';
  }
};

TEST(Passes, StrandsFlagsAndKeyTimingForEveryMode) {
  test::ScratchDir dir;
  // Two files; the first has two batches: scaffolds 0, 1 and 2 start the three batches.
  const std::vector<std::string> files{
      dir.write("a.fa", test::fasta({{"a1", test::random_sequence(400, 1)},
                                     {"a2", test::random_sequence(400, 2)}})),
      dir.write("b.fa", test::fasta({{"b1", test::random_sequence(400, 3)}}))};
  struct Case {
    const char* what;
    Mode mode;
    int bs_strands;
    bool both_strands;
    const char* steps;
  };
  const std::vector<Case> cases{
      {"local, both strands", Mode::Local, 0, true, "P0 K+ S0+0 K- S0-0 S1+0 S1-0 S2+0 S2-0 E0 "},
      {"local, forward only", Mode::Local, 0, false, "P0 K+ S0+0 S1+0 S2+0 E0 "},
      {"global, bs_strands set", Mode::Global, 1, true, "P0 K+ K- E0 "},
      {"mixed", Mode::Mixed, 2, true, "P0 K+ S0+0 K- S0-0 S1+0 S1-0 S2+0 S2-0 E0 "},
      {"bisulfite, both strands in both passes", Mode::Bisulfite, 0, true,
       "P0 K+ S0+0 K- S0-0 S1+0 S1-0 S2+0 S2-0 E0 "
       "P1 K+ S0+1 K- S0-1 S1+1 S1-1 S2+1 S2-1 E1 "},
      {"bisulfite, forward T/C then reverse A/G", Mode::Bisulfite, 1, true,
       "P0 K+ S0+0 K- S1+0 S2+0 E0 P1 K+ K- S0-1 S1-1 S2-1 E1 "},
      {"bisulfite, forward A/G then reverse T/C", Mode::Bisulfite, 2, true,
       "P0 K+ K- S0-0 S1-0 S2-0 E0 P1 K+ S0+1 K- S1+1 S2+1 E1 "},
      {"bisulfite, forward reads only", Mode::Bisulfite, 1, false, "P0 K+ S0+0 S1+0 S2+0 E0 P1 K+ E1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parameters p;
    p.key_length = 6;
    p.key_count = 1 << 12;
    p.scaffold_batch_size = 500;
    p.mode = c.mode;
    p.bs_strands = c.bs_strands;
    p.both_strands = c.both_strands;
    for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
      ReferenceBatches batches(files, p, budget);
      for (int read_batch = 0; read_batch < 2; ++read_batch) {  // the second from kept batches
        Recorder steps;
        run_passes(p, batches, 50, steps);
        EXPECT_EQ(steps.log, c.steps);
      }
    }
  }
}

}  // namespace
}  // namespace tw
