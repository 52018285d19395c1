// The run's reference batches: kept batches (with their key tables) are visited exactly as the
// files read again would give them, for every budget, overlap and order of visits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/reference_batches.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

Parameters batch_parameters() {
  Parameters p;
  p.key_length = 6;
  p.key_count = 1 << 12;
  p.scaffold_batch_size = 500;
  return p;
}

// Everything a visitor can see of one batch, as text.
std::string describe(const Reference& r, bool with_keys) {
  std::string d = r.file_name + " " + std::to_string(r.first_scaffold) + "@" +
                  std::to_string(r.first_offset) + " names:";
  for (const std::string& n : r.names) d += n + ",";
  d += " seqs:";
  for (const std::string& s : r.sequences) d += s + ",";
  if (with_keys) {
    d += " keys:";
    for (std::size_t v = 0; v < r.keys.key_count(); ++v)
      for (const KeyOccurrence& o : r.keys[v])
        d += std::to_string(v) + ":" + std::to_string(o.position) + "/" + std::to_string(o.scaffold) + ",";
  }
  return d + "\n";
}

class Batches : public testing::Test {
 protected:
  void SetUp() override {
    // Scaffolds of one batch each, one cut into overlapping pieces, and a second file.
    files = {dir.write("a.fa", test::fasta({{"s1", test::random_sequence(400, 1)},
                                            {"long", test::random_sequence(1300, 2)},
                                            {"s3", test::random_sequence(150, 3)},
                                            {"s4", test::random_sequence(120, 4)}})),
             dir.write("b.fa", test::fasta({{"t1", test::random_sequence(450, 5)}}))};
  }
  // One visit: the file starts and the batches seen, stopping after `stop_after` batches.
  std::string visit(ReferenceBatches& batches, std::int64_t overlap, bool with_keys,
                    std::size_t stop_after = SIZE_MAX) {
    std::string seen;
    std::size_t n = 0;
    batches.for_each_reference_batch(
        overlap, with_keys, [&](const std::string& f) { seen += "file " + f + "\n"; },
        [&](Reference& r) {
          seen += describe(r, with_keys);
          return ++n < stop_after;
        });
    return seen;
  }
  test::ScratchDir dir;
  std::vector<std::string> files;
  Parameters p = batch_parameters();
};

TEST_F(Batches, KeptBatchesAreVisitedAsTheFilesReadAgain) {
  ReferenceBatches streamed(files, p, 0);
  const std::string with_keys = visit(streamed, 40, true);
  const std::string without_keys = visit(streamed, 40, false);
  const std::string other_overlap = visit(streamed, 70, true);
  ASSERT_FALSE(streamed.kept());
  ASSERT_NE(with_keys, other_overlap);  // the long scaffold is cut elsewhere
  ASSERT_NE(with_keys.find("long"), std::string::npos);

  struct Case {
    const char* what;
    std::uint64_t budget;
    bool kept;
  };
  for (const Case& c : {Case{"ample budget", 1u << 30, true}, Case{"budget of one batch", 20000, false}}) {
    SCOPED_TRACE(c.what);
    ReferenceBatches batches(files, p, c.budget);
    EXPECT_EQ(visit(batches, 40, false), without_keys);  // kept without keys first
    EXPECT_EQ(visit(batches, 40, true), with_keys);      // keyed on the next visit
    EXPECT_EQ(visit(batches, 40, true), with_keys);
    EXPECT_EQ(visit(batches, 40, false, 2), visit(streamed, 40, false, 2));  // a visit stopped early
    EXPECT_EQ(visit(batches, 40, true), with_keys);
    EXPECT_EQ(batches.kept(), c.kept);
    EXPECT_EQ(visit(batches, 70, true), other_overlap);  // another overlap cuts again
    EXPECT_EQ(visit(batches, 40, true), with_keys);
  }
}

TEST_F(Batches, NamesOfTheLastCompleteVisitStayAfterAnEarlyStop) {
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
    ReferenceBatches batches(files, p, budget);
    visit(batches, 40, true);
    const std::vector<std::string> names = batches.named().names;
    EXPECT_EQ(names.front(), "s1");
    EXPECT_EQ(names.back(), "t1");
    visit(batches, 40, false, 1);
    EXPECT_EQ(batches.named().names, names);
  }
}

// Whole scaffolds only: the batches do not depend on the overlap, so the kept ones serve any.
TEST_F(Batches, BatchesWithoutCutScaffoldsServeEveryOverlap) {
  files = {dir.write("c.fa", test::fasta({{"u1", test::random_sequence(300, 7)},
                                          {"u2", test::random_sequence(300, 8)}}))};
  ReferenceBatches streamed(files, p, 0);
  ReferenceBatches batches(files, p, 1u << 30);
  EXPECT_EQ(visit(batches, 40, true), visit(streamed, 40, true));
  EXPECT_EQ(visit(batches, 90, true), visit(streamed, 90, true));
  EXPECT_TRUE(batches.kept());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Batches read and keyed ahead of the first visit are visited as the files read again; a
// preparation that cannot keep them, or is forgotten, leaves the visits as they were.
TEST_F(Batches, PreparedBatchesAreVisitedAsTheFilesReadAgain) {
  ReferenceBatches streamed(files, p, 0);
  const std::string with_keys = visit(streamed, 40, true);
  const std::string other_overlap = visit(streamed, 70, true);
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::int64_t prepared_overlap;
    bool reset;
    bool prepared;  // what prepare returns
    bool kept;      // after prepare, and the reset if any
  };
  for (const Case& c : {Case{"ample budget", 1u << 30, 40, false, true, true},
                        Case{"prepared with another overlap", 1u << 30, 70, false, true, true},
                        Case{"budget of one batch", 20000, 40, false, false, false},
                        Case{"forgotten", 1u << 30, 40, true, true, false}}) {
    SCOPED_TRACE(c.what);
    ReferenceBatches batches(files, p, c.budget);
    EXPECT_EQ(batches.prepare(c.prepared_overlap), c.prepared);
    if (c.reset) batches.reset();
    EXPECT_EQ(batches.kept(), c.kept);
    EXPECT_EQ(visit(batches, 40, true), with_keys);
    EXPECT_EQ(visit(batches, 70, true), other_overlap);
    EXPECT_EQ(visit(batches, 40, false, 2), visit(streamed, 40, false, 2));
  }
}

TEST_F(Batches, PreparationLeavesFilesItCannotReadTwiceOrAtAll) {
  ReferenceBatches missing({files[0], dir.path() + "/absent.fa"}, p, 1u << 30);
  EXPECT_FALSE(missing.prepare(40));
  EXPECT_FALSE(missing.kept());
  ReferenceBatches directory({dir.path()}, p, 1u << 30);
  EXPECT_FALSE(directory.prepare(40));
}

}  // namespace
}  // namespace tw
