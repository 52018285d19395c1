// A file with a 16 MB run of NUL bytes (a zero-filled tail, as a crash leaves) is refused at once,
// naming the file and the first NUL byte, by the read and the reference reader alike.
#include <gtest/gtest.h>

#include <string>

#include "input/input.hpp"
#include "input/reader_harness.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

TEST(NulRun, SixteenMegabytesOfNulAreRefusedInLinearTime) {
  test::ScratchDir dir;
  const std::string head = "@r1\nACGTACGTAC\n+\nIIIIIIIIII\n";
  const std::string path = dir.write("tail.fq", head + std::string(std::size_t{16} << 20, '\0'));
  const std::string line = "Input file " + path + ": it holds a NUL byte at byte " +
                           std::to_string(head.size() + 1) + " (a damaged or zero-filled file?)";
  Reads reads;
  reads.file_name = path;
  const test::Outcome o = test::capture([&] { getPartOfReads(reads, test::reader_parameters()); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, kExitError);
  EXPECT_TRUE(o.said(line));

  Reference ref;
  ref.file_name = path;
  const test::Outcome r = test::capture([&] { getNextScaff(ref, test::reader_parameters()); });
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.said(line));
}

}  // namespace
}  // namespace tw
