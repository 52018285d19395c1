// Output sets: files written under temporary names and put in place only by commit; links,
// permissions, streams and discarded runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "config/run_exit.hpp"
#include "output/output_file.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Goes one level deep and keeps bare names, so a directory counts as one entry and its contents
// need a call of their own. The iterator gives no fixed order; the set makes the result comparable
// with a literal list.
std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

// Opens and closes the file on each call, so two calls on one path show whether the second open
// continues what the first one left.
void write(const std::string& path, const std::string& text, OutputFile::Mode mode) {
  OutputFile file;
  file.open(path, mode);
  file.buffer() += text;
  file.close();
}

TEST(OutputSet, FilesAppearOnlyOnCommitThroughLinksWithTheirPermissions) {
  test::ScratchDir dir;
  const std::string old_file = dir.write("old.txt", "previous\n");
  ::chmod(old_file.c_str(), 0640);
  fs::create_directory(dir.file("real"));
  const std::string linked = dir.write("real/target.txt", "linked before\n");
  fs::create_symlink(linked, dir.file("link.txt"));
  const std::string fresh = dir.file("new.txt");
  {
    OutputSet set;
    // OutputFile::open gets just a path, so the set has to be active before the first write. It is
    // deactivated before the block ends, or the pointer would outlive the set.
    OutputSet::make_active(&set);
    for (const std::string& path : {old_file, dir.file("link.txt"), fresh}) set.add(path);
    for (const std::string& path : {old_file, dir.file("link.txt"), fresh}) {
      write(path, "batch 1\n", OutputFile::Mode::Truncate);
      // Has to extend the pending text of batch 1, not the old file: the committed result holds
      // both batches and no "previous" line.
      write(path, "batch 2\n", OutputFile::Mode::Append);
    }
    // Nothing is in place yet: the old contents stand, the new file does not exist.
    EXPECT_EQ(test::slurp(old_file), "previous\n");
    EXPECT_EQ(test::slurp(linked), "linked before\n");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(names_in(dir.path()).size(), 5u);  // old, link, real and the temporary files of old and new
    EXPECT_EQ(names_in(dir.file("real")).size(), 2u);  // the link's temporary file beside its target
    set.commit();
    OutputSet::make_active(nullptr);
  }
  // Reads the target by its own path, so a commit that replaced the link with a regular file would
  // leave "linked before" here and fail.
  for (const std::string& path : {old_file, linked, fresh}) EXPECT_EQ(test::slurp(path), "batch 1\nbatch 2\n");
  EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
  struct stat st {};
  ASSERT_EQ(::stat(old_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link.txt", "new.txt", "old.txt", "real"}));
  EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{"target.txt"});
}

// Files longer than the background sync step, written piece by piece side by side while their
// syncs run, then committed; a second set of the same process works as the first.
TEST(OutputSet, FilesSyncedWhileWrittenAreWholeWhenCommitted) {
  test::ScratchDir dir;
  // The division rounds down, so the 4 extra pieces carry each file past one full step even if the
  // step is not a multiple of the chunk.
  const std::size_t pieces = OutputFile::kWriteOutStep / OutputFile::kChunk + 4;
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> paths{dir.file("a" + std::to_string(round)), dir.file("b" + std::to_string(round))};
    {
      OutputSet set;
      OutputSet::make_active(&set);
      for (const std::string& path : paths) set.add(path);
      std::vector<std::unique_ptr<OutputFile>> files;
      for (const std::string& path : paths) {
        files.push_back(std::make_unique<OutputFile>());
        files.back()->open(path, OutputFile::Mode::Truncate);
      }
      for (std::size_t k = 0; k < pieces; ++k)
        for (std::size_t f = 0; f < files.size(); ++f) {
          // The letter depends on piece and file: piece 0 is 'a' in the first file and 'b' in the
          // second, so swapped files or shifted pieces show up.
          files[f]->buffer().append(OutputFile::kChunk, static_cast<char>('a' + (k + f) % 26));
          files[f]->write_if_full();
        }
      // Every file is closed before the commit, which needs the text still held in the buffers.
      for (auto& file : files) file->close();
      set.commit();
      OutputSet::make_active(nullptr);
    }
    for (std::size_t f = 0; f < paths.size(); ++f) {
      const std::string text = test::slurp(paths[f]);
      ASSERT_EQ(text.size(), pieces * OutputFile::kChunk) << paths[f];
      // Samples one character per piece at a shifting offset: piece 8 of the first file is read at
      // offset 1 and must be 'i'. The size assertion above keeps the index in range.
      for (std::size_t k = 0; k < pieces; ++k)
        ASSERT_EQ(text[k * OutputFile::kChunk + k % 7], static_cast<char>('a' + (k + f) % 26)) << paths[f] << " piece " << k;
    }
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a0", "a1", "b0", "b1"}));
}

TEST(OutputSet, DiscardRemovesTemporaryFilesAndStreamsAreWrittenInPlace) {
  test::ScratchDir dir;
  const std::string old_file = dir.write("old.txt", "previous\n");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    OutputSet set;
    OutputSet::make_active(&set);
    set.add(old_file);
    set.add(fifo);  // not opened: no reader is waiting, so an open would block
    set.add("/dev/null");
    EXPECT_FALSE(set.is_stream(old_file));
    EXPECT_TRUE(set.is_stream(fifo));
    EXPECT_TRUE(set.is_stream("/dev/null"));
    write(old_file, "half a run\n", OutputFile::Mode::Truncate);
    write("/dev/null", "gone\n", OutputFile::Mode::Truncate);
    // Drops the pending text of old.txt; the fifo, which was added too, must still be there
    // afterwards.
    set.discard();
    OutputSet::make_active(nullptr);
  }
  EXPECT_EQ(test::slurp(old_file), "previous\n");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "old.txt"}));
}

TEST(OutputSet, UnwritableOutputsAreRefusedWhenAdded) {
  test::ScratchDir dir;
  fs::create_directory(dir.file("folder"));
  // One path is an existing directory, the other has a parent that does not exist.
  const std::vector<std::string> refused{dir.file("folder"), dir.file("missing/out.txt")};
  for (const std::string& path : refused) {
    OutputSet set;
    // The capture is ended by GetCapturedStdout below in each round; gtest allows one stdout
    // capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_THROW(set.add(path), RunExit);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("There is a problem with the file: " + path + "\n"),
              std::string::npos);
  }
  // A refused path leaves no temporary file, and the absent parent directory is not created.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});
}

TEST(FileIdentity, SpellingsOfOneFileAreOneIdentity) {
  test::ScratchDir dir;
  fs::create_directory(dir.file("o"));
  dir.write("o/x", "");
  EXPECT_TRUE(identify(dir.file("o/x")) == identify(dir.file("o/../o/x")));
  // Neither spelling exists on disk, so the identity cannot rest on the file's own inode.
  EXPECT_TRUE(identify(dir.file("o/new")) == identify(dir.file("o/./new")));
  EXPECT_FALSE(identify(dir.file("o/x")) == identify(dir.file("o/new")));
  // Two absent files in one directory differ by name alone.
  EXPECT_FALSE(identify(dir.file("o/new")) == identify(dir.file("o/new2")));
}

}  // namespace
}  // namespace tw
