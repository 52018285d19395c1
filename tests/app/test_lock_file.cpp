// Device lock files: exclusive claim, no links followed, only this run's lock removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/lock_file.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

TEST(LockFile, PathHasOneOnePerDeviceIndex) {
  EXPECT_EQ(lock_path(0), "/tmp/.Tarnwick");
  EXPECT_EQ(lock_path(3), "/tmp/.Tarnwick111");
  EXPECT_EQ(lock_path(2, "x/.L"), "x/.L11");
}

TEST(LockFile, ClaimIsExclusiveAndOnlyOwnLockIsRemoved) {
  test::ScratchDir dir;
  const std::string base = dir.file(".lock");
  // Someone else's lock on device 1: not claimed, and never removed by this run.
  test::write_file(lock_path(1, base), "");
  EXPECT_FALSE(allwoed(1, base));
  clean_File(1);
  release_own_locks();
  EXPECT_TRUE(std::filesystem::exists(lock_path(1, base)));

  // A link planted at the lock path is not followed and not claimed.
  const std::string target = dir.file("target");
  ASSERT_EQ(::symlink(target.c_str(), lock_path(2, base).c_str()), 0);
  EXPECT_FALSE(allwoed(2, base));
  EXPECT_FALSE(std::filesystem::exists(target));

  ASSERT_TRUE(allwoed(0, base));
  struct stat st {};
  ASSERT_EQ(::stat(lock_path(0, base).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(allwoed(0, base));  // a second claim fails
  clean_File(1);                   // not ours: nothing happens
  EXPECT_TRUE(std::filesystem::exists(lock_path(0, base)));
  clean_File(0);
  EXPECT_FALSE(std::filesystem::exists(lock_path(0, base)));
  EXPECT_TRUE(std::filesystem::exists(lock_path(1, base)));
}

}  // namespace
}  // namespace tw
