// The readers' buffered byte source: line ends at buffer boundaries, positions, seeks.
#include <gtest/gtest.h>

#include <string>

#include "input/byte_reader.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"

namespace tw::input_detail {
namespace {

using test::ScratchDir;

constexpr std::size_t kB = ByteReader::kBufferSize;

// Reads every line of `text` with read_line_into.
std::vector<std::string> lines_of(const std::string& text) {
  ScratchDir dir;
  ByteReader in;
  EXPECT_TRUE(in.open(dir.write("f", text)));
  std::vector<std::string> lines;
  while (in.peek() >= 0) {
    std::string line;
    in.read_line_into(line);
    lines.push_back(line);
  }
  return lines;
}

TEST(ByteReader, CarriageReturnBeforeNewlineEndsTheLineAtEveryBufferPosition) {
  // The '\r' falls on the last byte of a buffer, then just after it: the first read is the 64 KiB
  // line-end probe, the next fills the buffer after the last byte read.
  constexpr std::size_t kProbe = std::size_t{64} << 10;
  for (const std::size_t cr_at : {kProbe - 2, kProbe - 1, kProbe, kProbe + 1, kProbe + kB - 3,
                                  kProbe + kB - 2, kProbe + kB - 1, kProbe + kB, kB - 2, kB - 1, kB, kB + 1}) {
    const std::string a(cr_at, 'A');
    EXPECT_EQ(lines_of(a + "\r\nCC\r\n"), (std::vector<std::string>{a, "CC"})) << cr_at;
    EXPECT_EQ(lines_of(a + "\rCC\n"), (std::vector<std::string>{a + "\rCC"})) << cr_at;
  }
  EXPECT_EQ(lines_of(std::string(kB - 1, 'G') + "\r"),
            (std::vector<std::string>{std::string(kB - 1, 'G') + "\r"}));
}

// A NUL byte ends the run with a line naming the file and the byte, wherever it falls.
TEST(ByteReader, ANulByteEndsTheRunNamingTheFileAndTheByte) {
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, kB - 1, kB, 3 * kB + 7}) {
    ScratchDir dir;
    std::string text(at + 10, 'A');
    text[at] = '\0';
    const std::string path = dir.write("f", text);
    ByteReader in;
    ASSERT_TRUE(in.open(path));
    const test::Outcome o = test::capture([&] {
      while (in.peek() >= 0) in.skip_line();
    });
    EXPECT_TRUE(o.ended) << at;
    EXPECT_EQ(o.status, kExitError);
    EXPECT_TRUE(o.said("Input file " + path + ": it holds a NUL byte at byte " + std::to_string(at + 1) +
                       " (a damaged or zero-filled file?)"))
        << at;
  }
}

TEST(ByteReader, PositionsSeekAndUngetAcrossRefills) {
  ScratchDir dir;
  std::string text(kB + 10, 'x');
  text[kB - 1] = 'y';
  text[kB] = 'z';
  ByteReader in;
  ASSERT_TRUE(in.open(dir.write("f", text)));
  while (in.tell() < static_cast<std::int64_t>(kB)) in.get();
  in.unget();
  EXPECT_EQ(in.get(), 'y');
  EXPECT_EQ(in.peek(), 'z');  // refills the buffer
  in.get();
  in.unget();  // the byte before a refill stays available
  EXPECT_EQ(in.tell(), static_cast<std::int64_t>(kB));
  EXPECT_EQ(in.get(), 'z');
  ASSERT_TRUE(in.seek(kB - 1));
  EXPECT_EQ(in.get(), 'y');
  EXPECT_FALSE(in.seek(-1));
  EXPECT_EQ(in.get(), -1);
  EXPECT_TRUE(in.beyond_end(static_cast<std::int64_t>(text.size()) + 1));
  EXPECT_FALSE(in.seek(static_cast<std::int64_t>(text.size()) + 1));
  EXPECT_FALSE(in.failed());
}

TEST(ByteReader, RefusesMissingFilesAndDirectories) {
  ScratchDir dir;
  ByteReader in;
  EXPECT_FALSE(in.open(dir.file("missing")));
  EXPECT_FALSE(in.open(dir.path()));
}

}  // namespace
}  // namespace tw::input_detail
