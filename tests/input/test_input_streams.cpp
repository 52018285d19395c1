// The readers over every form of input: the same batches from a plain file, gzip (one member or
// several), BGZF, and a pipe, whatever the batch sizes; a piped reference read again from memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "compressed_files.hpp"
#include "input/input.hpp"
#include "input/input_stream.hpp"
#include "reader_harness.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::capture;
using test::Packing;
using test::ScratchDir;

// A new form also needs an entry in kForms, or no test that loops over that array runs it, a name
// in form_name, and a case in make_input, which otherwise leaves the path empty.
enum class Form { kPlain, kGzip, kGzipMembers, kBgzf, kPipe };
const Form kForms[] = {Form::kPlain, Form::kGzip, Form::kGzipMembers, Form::kBgzf, Form::kPipe};
const char* form_name(Form f) {
  switch (f) {
    case Form::kPlain: return "plain";
    case Form::kGzip: return "gzip";
    case Form::kGzipMembers: return "gzip of 4 members";
    case Form::kBgzf: return "BGZF";
    case Form::kPipe: return "pipe";
  }
  return "";
}

// A file holding `text` in form `f`. A pipe is fed by a thread, which the returned object joins.
struct Input {
  std::string path;
  // Started for a pipe only; for the other forms it stays unjoinable and the destructor does
  // nothing.
  std::thread writer;
  // Destroying a joinable std::thread would terminate the program. The join waits until the writer
  // has written the whole text or a write fails, so a test has to read a pipe to its end before
  // its Input goes out of scope.
  ~Input() {
    if (writer.joinable()) writer.join();
  }
};
// Fills an out-parameter because ASSERT_EQ can only be used in a function returning void. Each
// form has a fixed file name, so a second call with the same directory and form writes over the
// first file.
void make_input(Input& in, const ScratchDir& dir, const std::string& text, Form f) {
  switch (f) {
    case Form::kPlain: in.path = dir.write("plain", text); return;
    case Form::kGzip: in.path = dir.file("one.gz"); test::write_packed(in.path, text, Packing::kGzip); return;
    case Form::kGzipMembers:
      in.path = dir.file("members.gz");
      test::write_packed(in.path, text, Packing::kGzip, 4);
      return;
    case Form::kBgzf: in.path = dir.file("x.bgz"); test::write_packed(in.path, text, Packing::kBgzf); return;
    case Form::kPipe: {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // The readers take a path, so the pipe's read end is handed over under its descriptor's
      // name.
      in.path = "/dev/fd/" + std::to_string(fds[0]);
      // A pipe holds a limited number of bytes, so writing a long text before anyone reads would
      // block; hence the thread. It captures the text by value and so does not depend on the
      // caller's string. Closing the write end is what lets the reader see the end of the input.
      in.writer = std::thread([fd = fds[1], text] {
        for (std::size_t at = 0; at < text.size();) {
          // write may take fewer bytes than offered, so the loop advances by the count it returns.
          const ssize_t n = ::write(fd, text.data() + at, std::min<std::size_t>(text.size() - at, 4096));
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::close(fd);
      });
      return;
    }
  }
}

// Long enough for several reader buffers.
std::string many_reads(int count) {
  test::Records reads;
  // Name, length (40 to 89) and seed depend on i alone, so a smaller count gives the leading
  // records of a larger one.
  for (int i = 0; i < count; ++i)
    reads.push_back({"r" + std::to_string(i), test::random_sequence(40 + i % 50, static_cast<std::uint64_t>(i))});
  return test::fastq(reads);
}

// Returns one string per read, without batch limits, so that runs with different batch sizes can
// be compared directly. One Reads object serves all calls and carries the position in the file
// between them.
std::vector<std::string> read_all_batches(const std::string& path, std::uint64_t per_batch) {
  Parameters p = test::reader_parameters();
  p.reads_per_batch = per_batch;
  Reads reads;
  reads.file_name = path;
  std::vector<std::string> out;
  for (bool more = true; more;) {
    reads.clear_reads();
    reads.clear_hits();
    const test::Outcome o = capture([&] { getPartOfReads(reads, p); });
    EXPECT_FALSE(o.ended) << path;
    if (o.ended) break;
    for (std::size_t i = 0; i < reads.sequences.size(); ++i)
      out.push_back(reads.hits[i].name + " " + reads.sequences[i] + " " + reads.qualities[i]);
    // A short batch ends the loop, as does next_position at -1. With 30000 reads and batches of
    // 4096, seven are full and the eighth holds 1328; batches of 7 end with one of 5.
    more = reads.sequences.size() == per_batch && reads.next_position != -1;
  }
  return out;
}

TEST(InputStreams, ReadBatchesAreTheSameInEveryForm) {
  const std::string text = many_reads(30000);  // about 3 MB
  ScratchDir dir;
  // One batch large enough for all the reads gives the expected list, free of any batch boundary.
  const std::vector<std::string> plain = read_all_batches(dir.write("ref", text), 30000);
  ASSERT_EQ(plain.size(), 30000u);
  for (const Form f : kForms) {
    for (const std::uint64_t per_batch : {std::uint64_t{7}, std::uint64_t{4096}}) {
      Input in;
      make_input(in, dir, text, f);
      EXPECT_EQ(read_all_batches(in.path, per_batch), plain) << form_name(f) << " " << per_batch;
    }
  }
}

TEST(InputStreams, MateBatchesAreTheSameInEveryForm) {
  // Every third mate is missing, so that the reader searches ahead and comes back.
  test::Records mates;
  std::vector<Matches> reads;
  for (int i = 0; i < 3000; ++i) {
    Matches m;
    m.name = "p" + std::to_string(i) + "/1";
    reads.push_back(m);
    // Leaves out mates 1, 4, 7 and so on: 2000 records for 3000 reads.
    if (i % 3 != 1) mates.push_back({"p" + std::to_string(i) + "/2", test::random_sequence(60, 5000 + i)});
  }
  const std::string text = test::fastq(mates);
  auto batches = [&](const std::string& path) {
    Reads m;
    m.file_name = path;
    std::vector<std::string> out;
    // The slices take 250 reads without checking the end, so the number of reads must stay a
    // multiple of 250. Here that makes 12 calls on the same Reads object.
    for (std::size_t first = 0; first < reads.size(); first += 250) {
      const std::vector<Matches> slice(reads.begin() + static_cast<std::ptrdiff_t>(first),
                                       reads.begin() + static_cast<std::ptrdiff_t>(first + 250));
      m.clear_reads();
      m.clear_hits();
      const test::Outcome o = capture([&] { getPartOfReads_paired(m, slice, test::reader_parameters(), 250); });
      EXPECT_FALSE(o.ended) << path;
      for (std::size_t i = 0; i < m.sequences.size(); ++i) out.push_back(m.hits[i].name + " " + m.sequences[i]);
    }
    return out;
  };
  ScratchDir dir;
  const std::vector<std::string> plain = batches(dir.write("mates", text));
  // One entry per read, although the file holds only 2000 mates: a missing mate is replaced by a
  // placeholder, which keeps mates and reads aligned by index. Read 1 is the first such case.
  ASSERT_EQ(plain.size(), 3000u);
  EXPECT_EQ(plain[1], "FAKE NNNNNNNNNN");
  for (const Form f : kForms) {
    Input in;
    make_input(in, dir, text, f);
    EXPECT_EQ(batches(in.path), plain) << form_name(f);
  }
}

// Every batch of every pass: names, first scaffold and offset, sequences.
std::vector<std::string> reference_passes(const std::string& path, int passes, std::uint64_t m,
                                          std::int64_t overlap) {
  Parameters p = test::reader_parameters();
  p.scaffold_batch_size = m;
  std::vector<std::string> out;
  for (int pass = 0; pass < passes; ++pass) {
    // A new object for each pass starts again at the first scaffold.
    Reference ref;
    ref.file_name = path;
    ref.overlap = overlap;
    for (;;) {
      const test::Outcome o = capture([&] { getNextScaff(ref, p); });
      EXPECT_FALSE(o.ended) << path;
      // An empty first sequence marks the end of the reference. The ended flag is tested first,
      // since front() needs a batch that was filled.
      if (o.ended || ref.sequences.front().empty()) break;
      std::string batch = std::to_string(ref.first_scaffold) + "@" + std::to_string(ref.first_offset);
      // Sequences are numbered within the batch but names from the start of the reference, hence
      // the added first_scaffold. A batch starting at scaffold 2, offset 0, gives "2@0 s2:...
      // s3:...".
      for (std::size_t j = 0; j < ref.sequences.size(); ++j)
        batch += " " + ref.names[static_cast<std::size_t>(ref.first_scaffold) + j] + ":" + ref.sequences[j];
      out.push_back(batch);
    }
  }
  return out;
}

TEST(InputStreams, ReferenceBatchesAreTheSameInEveryFormAndEveryPass) {
  test::Records scaffolds;
  // Lengths run from 1000 to 22426, on both sides of the smaller batch size, 9000.
  for (int s = 0; s < 40; ++s)
    scaffolds.push_back({"s" + std::to_string(s), test::random_sequence(1000 + 3571 * (s % 7), 900 + s)});
  scaffolds.push_back({"long", test::random_sequence(3'000'000, 77)});  // beyond one reader buffer
  const std::string text = test::fasta(scaffolds, 70);
  ScratchDir dir;
  for (const auto& [m, overlap] : {std::pair{std::uint64_t{9000}, std::int64_t{150}},
                                   std::pair{std::uint64_t{1'000'000}, std::int64_t{20000}}}) {
    const std::vector<std::string> plain = reference_passes(dir.write("plain.fa", text), 1, m, overlap);
    ASSERT_GT(plain.size(), 3u);
    // Two passes must give the batches of one pass twice over, in the same order.
    std::vector<std::string> twice = plain;
    twice.insert(twice.end(), plain.begin(), plain.end());
    for (const Form f : kForms) {
      Input in;
      make_input(in, dir, text, f);
      // A pipe is read once, then kept: the second pass reads the kept bytes.
      EXPECT_EQ(reference_passes(in.path, 2, m, overlap), twice) << form_name(f) << " " << m;
    }
  }
}

TEST(InputStreams, ScaffoldLengthsOfACompressedReference) {
  const std::string text = test::fasta({{"a", std::string(5000, 'A')}, {"b", "ACGT"}});
  ScratchDir dir;
  for (const Form f : kForms) {
    Input in;
    make_input(in, dir, text, f);
    const std::vector<ScaffoldLength> lengths = scaffold_lengths(in.path);
    ASSERT_EQ(lengths.size(), 2u) << form_name(f);
    EXPECT_EQ(lengths[0].name, "a");
    EXPECT_EQ(lengths[0].length, 5000);
    EXPECT_EQ(lengths[1].length, 4);
  }
}

// A run watches its inputs: a read file rewritten in place while it is read on, in any form read
// from a file, ends the run with a line naming it at the next piece read; a reference rewritten
// between two passes ends it at the second pass. Off again at the end of the test.
TEST(InputStreams, InputRewrittenDuringTheRunEndsIt) {
  // The destructor also runs when a failed ASSERT leaves the test early, so watching does not stay
  // on for later tests.
  struct Watching {
    Watching() { input_detail::watch_input_files(true); }
    ~Watching() { input_detail::watch_input_files(false); }
  } watching;
  const std::string text = many_reads(40000);  // several reader buffers
  const std::string changed =
      "it was changed while the run read it (its size or modification time is not what it was when the run "
      "opened it); the results would mix its old and new content";
  // A pipe has no file to rewrite, so it is not among these forms.
  for (const Form f : {Form::kPlain, Form::kGzip, Form::kBgzf}) {
    SCOPED_TRACE(form_name(f));
    ScratchDir dir;
    Input in;
    make_input(in, dir, text, f);
    Parameters p = test::reader_parameters();
    // Small batches leave most of the 40000 reads unread when the file is rewritten.
    p.reads_per_batch = 10;
    Reads reads;
    reads.file_name = in.path;
    test::Outcome o = capture([&] { getPartOfReads(reads, p); });
    ASSERT_FALSE(o.ended);
    // Rewritten in place, one record longer (a size that differs, whatever the clock's grain).
    Input rewritten;
    // For the plain form this is the same path as in.path, so the call already rewrites the input;
    // for the packed forms it is a separate file, whose bytes are then written over the packed
    // one.
    make_input(rewritten, dir, text + many_reads(1), Form::kPlain);
    {
      const std::string bytes = test::slurp(rewritten.path);
      test::write_file(in.path, bytes);
    }
    // Batches may still come from bytes buffered before the rewrite, so the end can take several
    // calls. The whole file is about 4000 batches, so the bound is never short, yet it stops the
    // loop if the run does not end.
    for (int batch = 0; batch < 10000 && !o.ended; ++batch) {
      reads.clear_reads();
      reads.clear_hits();
      o = capture([&] { getPartOfReads(reads, p); });
    }
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.said("Input file " + in.path + ": " + changed)) << (o.lines.empty() ? "" : o.lines.back());
  }

  ScratchDir dir;
  const std::string fasta_text = test::fasta({{"a", test::random_sequence(5000, 3)}});
  const std::string ref = dir.write("ref.fa", fasta_text);
  // The 5000 letters fit in one batch, and this complete pass is the run's first reading of the
  // file.
  EXPECT_EQ(reference_passes(ref, 1, 100000, 100).size(), 1u);
  test::write_file(ref, fasta_text + ">b\nACGT\n");
  Parameters p = test::reader_parameters();
  // This object shares only the path with the first pass, so the file's earlier state has to be
  // remembered outside Reference.
  Reference again;
  again.file_name = ref;
  again.overlap = 100;
  const test::Outcome o = capture([&] { getNextScaff(again, p); });
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.said("Input file " + ref +
                     ": it was changed during the run (it is not the file, or not of the size or modification "
                     "time, it was when the run first read it); the results would mix its old and new content"));
}

}  // namespace
}  // namespace tw
