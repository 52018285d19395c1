// The occurrence bound of frequent keys through the real binary, on a small reference with planted
// repeats: where no key is listed at more places than the bound, the outputs are the bytes of a run
// without a bound; a read whose keys are all frequent is still mapped, from its rarest keys, with
// a MAPQ that shows the repeat.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::run_binary;
using test::ScratchDir;

// A reference of unique sequence with `copies` identical copies of a 400-bp unit planted 1,500 bp
// apart, one scaffold, and a second scaffold of unique sequence.
struct RepeatFixture {
  ScratchDir dir;
  std::string unit = test::random_sequence(400, 91);
  std::string chr1, chr2;
  std::vector<std::size_t> copy_starts;
  std::string ref;

  explicit RepeatFixture(int copies) {
    chr1 = test::random_sequence(3000, 92);
    for (int c = 0; c < copies; ++c) {
      copy_starts.push_back(chr1.size());
      chr1 += unit + test::random_sequence(1100, 100 + static_cast<std::uint64_t>(c));
    }
    chr2 = test::random_sequence(6000, 93);
    ref = dir.write("ref.fa", test::fasta({{"chr1", chr1}, {"chr2", chr2}}));
  }

  // Reads from unique places of both scaffolds (both strands, a mismatch in some), reads wholly
  // inside a repeat copy, and reads across a copy's edge.
  std::string reads() const {
    test::Records r;
    for (int i = 0; i < 12; ++i) {
      const std::string& s = i % 2 ? chr2 : chr1;
      std::string read = s.substr(static_cast<std::size_t>(137 * i) % 2800, 100);
      if (i % 3 == 0) read[40] = read[40] == 'A' ? 'C' : 'A';
      r.emplace_back("unique" + std::to_string(i), i % 4 == 1 ? test::revcomp(read) : read);
    }
    r.emplace_back("inside", unit.substr(150, 100));
    r.emplace_back("inside_rev", test::revcomp(unit.substr(30, 100)));
    r.emplace_back("edge", chr1.substr(copy_starts[1] + 350, 100));
    return dir.write("reads.fq", test::fastq(r));
  }

  // The output of a run with `extra` options, as text output (`sam` false) or SAM without its
  // @PG line (which names the command line).
  std::string run(const std::vector<std::string>& extra, bool sam, const std::string& name) const {
    std::vector<std::string> args{"--preset", "local", "-t", "2", "-q"};
    if (sam) args.push_back("--sam");
    for (const std::string& a : extra) args.push_back(a);
    args.push_back(ref);
    args.push_back(reads());
    args.push_back(dir.file(name));
    const test::RunResult r = run_binary(TW_BINARY, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = test::slurp(dir.file(name));
    if (!sam) return text + "\n--- not mapped ---\n" + test::slurp(dir.file(name + "_notmapped.fa"));
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("@PG", 0) != 0) out += line + "\n";
    return out;
  }
};

struct SamRecord {
  std::string name;
  int flag = 0;
  std::string scaffold;
  long pos = 0;
  int mapq = 0;
};

std::vector<SamRecord> records(const std::string& sam) {
  std::vector<SamRecord> out;
  std::istringstream in(sam);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '@') continue;
    std::istringstream f(line);
    SamRecord r;
    f >> r.name >> r.flag >> r.scaffold >> r.pos >> r.mapq;
    if ((r.flag & 0x900) == 0) out.push_back(r);
  }
  return out;
}

// With 12 copies every key of the unit is listed 12 times: bounds of 12 and more, the derived
// bound (its floor is far above) and no bound give the same bytes, text and SAM.
TEST(FrequentKeys, NoKeyAboveTheBoundGivesTheBytesOfNoBound) {
  const RepeatFixture f(12);
  for (const bool sam : {false, true}) {
    SCOPED_TRACE(sam ? "SAM" : "text");
    const std::string none = f.run({"--max-occurrences", "0"}, sam, "none");
    ASSERT_FALSE(records(none).empty() && sam);
    for (const std::vector<std::string>& bound :
         {std::vector<std::string>{}, {"--max-occurrences", "auto"}, {"--max-occurrences", "12"},
          {"--max-occurrences", "1000"}}) {
      SCOPED_TRACE(bound.empty() ? "preset default" : bound.back());
      EXPECT_EQ(f.run(bound, sam, "bounded"), none);
    }
  }
}

// Bounds below the copies make every key of the reads inside the unit frequent: they are still
// mapped, to one of the copies, with MAPQ 0 (every copy scores the same); reads of unique places
// keep their places and MAPQ. With 40 copies the rescue keeps its best 32 candidates.
TEST(FrequentKeys, ReadsWhoseKeysAreAllFrequentStillMapWithALowMapq) {
  for (const int copies : {12, 40}) {
    SCOPED_TRACE(std::to_string(copies) + " copies");
    const RepeatFixture f(copies);
    const std::vector<SamRecord> none = records(f.run({"--max-occurrences", "0"}, true, "none"));
    const std::vector<SamRecord> bounded = records(f.run({"--max-occurrences", "4"}, true, "bounded"));
    ASSERT_EQ(none.size(), bounded.size());
    for (std::size_t i = 0; i < bounded.size(); ++i) {
      const SamRecord& r = bounded[i];
      SCOPED_TRACE(r.name);
      ASSERT_EQ(r.name, none[i].name);
      ASSERT_EQ(r.flag & 4, 0) << "not mapped";
      if (r.name.rfind("inside", 0) == 0) {
        EXPECT_EQ(r.mapq, 0);
        EXPECT_EQ(r.scaffold, "chr1");
        bool at_a_copy = false;
        for (const std::size_t s : f.copy_starts)
          at_a_copy = at_a_copy || (r.pos - 1 >= static_cast<long>(s) && r.pos - 1 < static_cast<long>(s + 400));
        EXPECT_TRUE(at_a_copy) << r.pos;
      } else {
        // Unique places, and the read across a copy's edge (its unique half has rare keys).
        EXPECT_EQ(r.flag, none[i].flag);
        EXPECT_EQ(r.scaffold, none[i].scaffold);
        EXPECT_EQ(r.pos, none[i].pos);
        EXPECT_EQ(r.mapq, none[i].mapq);
        EXPECT_GE(r.mapq, 20);
      }
    }
  }
}

TEST(FrequentKeys, RefusesABoundThatIsNotACount) {
  const RepeatFixture f(2);
  for (const char* bad : {"-1", "x", "", "5k", "3000000000"}) {
    const test::RunResult r =
        run_binary(TW_BINARY, {"--preset", "local", "--max-occurrences", bad, f.ref, f.reads(), f.dir.file("o")});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE((r.out + r.err).find("Refused option --max-occurrences"), std::string::npos) << bad << r.out << r.err;
  }
}

}  // namespace
}  // namespace tw
