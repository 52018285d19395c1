// Device lock files: exclusive claim, no links followed, only this run's lock removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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
  EXPECT_EQ(test::slurp(lock_path(0, base)).rfind("Tarnwick2 device lock\npid " + std::to_string(::getpid()) + "\n", 0), 0u);
  EXPECT_FALSE(allwoed(0, base));  // a second claim fails
  clean_File(1);                   // not ours: nothing happens
  EXPECT_TRUE(std::filesystem::exists(lock_path(0, base)));
  clean_File(0);
  EXPECT_FALSE(std::filesystem::exists(lock_path(0, base)));
  EXPECT_TRUE(std::filesystem::exists(lock_path(1, base)));
}

// A device lock left by a run that died (a killed job) is taken over; a live run's is not.
TEST(LockFile, DeadRunsDeviceLockIsTakenOver) {
  test::ScratchDir dir;
  const std::string base = dir.file(".lock");
  test::write_file(lock_path(1, base), "Tarnwick2 device lock\npid " + std::to_string(::getppid()) + "\n");
  EXPECT_FALSE(allwoed(1, base));
  EXPECT_EQ(test::slurp(lock_path(1, base)), "Tarnwick2 device lock\npid " + std::to_string(::getppid()) + "\n");
  test::write_file(lock_path(2, base), "Tarnwick2 device lock\npid 2147483000\nstarted 5\nboot b\n");
  ASSERT_TRUE(allwoed(2, base));
  EXPECT_EQ(test::slurp(lock_path(2, base)).rfind("Tarnwick2 device lock\npid " + std::to_string(::getpid()) + "\n", 0), 0u);
  clean_File(2);
  EXPECT_FALSE(std::filesystem::exists(lock_path(2, base)));
  EXPECT_TRUE(std::filesystem::exists(lock_path(1, base)));
}

// Output locks: what a run finds under the lock's name decides whether it takes the lock.
TEST(OutputLock, TakenBusyOrForeignByWhatHoldsTheName) {
  test::ScratchDir dir;
  const std::string live = "Tarnwick2 output lock\npid " + std::to_string(::getppid()) + "\n";
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file under the lock's name
    std::string live_content;
    OutputLock result;
  };
  const std::vector<Case> cases{
      {"no lock", nullptr, "", OutputLock::Taken},
      {"a dead run's lock", "Tarnwick2 output lock\npid 2147483000\nstarted 5\nboot b\n", "", OutputLock::Taken},
      {"a lock naming a later process of the same number", nullptr, "started 1\nboot none\n", OutputLock::Taken},
      {"an empty lock of an earlier version, not held", "", "", OutputLock::Taken},
      {"a live run's lock", nullptr, "", OutputLock::Busy},
      {"a file that is not a lock", "notes\n", "", OutputLock::Foreign},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string target = dir.file("out" + std::to_string(k));
    const std::string lock = output_lock_path(target);
    if (c.content != nullptr) test::write_file(lock, c.content);
    if (c.result == OutputLock::Busy) test::write_file(lock, live);
    if (!c.live_content.empty()) test::write_file(lock, live + c.live_content);
    long owner = -1;
    EXPECT_EQ(lock_output(target, &owner), c.result);
    if (c.result == OutputLock::Busy) {
      EXPECT_EQ(owner, static_cast<long>(::getppid()));
    }
    if (c.result == OutputLock::Taken) {
      // The lock names this process; another claim of it is refused while it is held.
      EXPECT_EQ(test::slurp(lock).rfind("Tarnwick2 output lock\npid " + std::to_string(::getpid()) + "\n", 0), 0u);
      long other = 0;
      EXPECT_FALSE(is_held_lock(lock, other));  // held by this process, not by another run
    } else {
      EXPECT_TRUE(std::filesystem::exists(lock));
    }
  }
  release_own_locks();
  for (std::size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(std::filesystem::exists(output_lock_path(dir.file("out" + std::to_string(k)))),
              cases[k].result != OutputLock::Taken)
        << cases[k].what;
}

// A lock file replaced under its name (an output of another run put in place there) is not removed.
TEST(OutputLock, OnlyTheLockFileThisRunMadeIsRemoved) {
  test::ScratchDir dir;
  const std::string target = dir.file("x");
  ASSERT_EQ(lock_output(target), OutputLock::Taken);
  const std::string lock = output_lock_path(target);
  test::write_file(dir.file("other"), "another run's output\n");
  ASSERT_EQ(::rename(dir.file("other").c_str(), lock.c_str()), 0);
  release_own_locks();
  EXPECT_EQ(test::slurp(lock), "another run's output\n");
}

}  // namespace
}  // namespace tw
