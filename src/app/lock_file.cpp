#include "app/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "output/output_file.hpp"

namespace tw {
namespace {

// The claimed lock, kept in a fixed buffer so that the signal handler can unlink it safely.
char g_owned_path[4096];
int g_owned_gpu = -1;
volatile sig_atomic_t g_owned = 0;

// Output locks held by this run: a list that only grows at its head (entries complete before they
// are linked in), so that the signal handler can walk it. A lock holds no descriptor: it is a file
// that names its owner (see lock_output).
struct HeldLock {
  std::string path;
  dev_t device = 0;  // the lock file this run made (or took over): only that one is removed
  ino_t inode = 0;
  std::atomic<bool> held{true};
  HeldLock* next = nullptr;
};
std::atomic<HeldLock*> g_output_locks{nullptr};

// Removes the lock file if it is still the one this run made: an output of another run may have
// been put in place under its name since.
void unlink_own(HeldLock& lock) {
  if (!lock.held.exchange(false)) return;
  struct stat st {};
  if (::lstat(lock.path.c_str(), &st) == 0 && st.st_dev == lock.device && st.st_ino == lock.inode)
    ::unlink(lock.path.c_str());
}

// What each terminating signal did before this run's handler took it (the default, or the
// handler of a program that embeds the run); it gets the signal once the files are removed.
struct sigaction g_previous_actions[NSIG];

extern "C" void on_terminating_signal(int sig) {
  discard_outputs_from_signal();
  for (HeldLock* lock = g_output_locks.load(); lock != nullptr; lock = lock->next) unlink_own(*lock);
  if (g_owned) ::unlink(g_owned_path);
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
}

constexpr std::string_view kLockTitle = "Tarnwick2 output lock\n";
constexpr std::string_view kDeviceLockTitle = "Tarnwick2 device lock\n";

// The start time of process `pid` in clock ticks after boot (field 22 of its stat file), or empty
// when it cannot be read. With the boot's id it tells a process from a later one of the same number.
std::string start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int k = 3; k <= 22 && fields >> field; ++k) {
    if (k == 22) return field;
  }
  return "";
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string own_lock_text(std::string_view title = kLockTitle) {
  const long pid = static_cast<long>(::getpid());
  return std::string(title) + "pid " + std::to_string(pid) + "\nstarted " + start_time(pid) + "\nboot " +
         boot_id() + "\n";
}

struct LockOwner {
  bool ours = false;  // the file is a lock of this program
  bool alive = false;
  long pid = 0;
};

LockOwner owner_of(const std::string& text, std::string_view title = kLockTitle) {
  LockOwner owner;
  if (text.rfind(title, 0) != 0) return owner;
  std::istringstream lines(text.substr(title.size()));
  std::string key, value, started, boot;
  while (lines >> key) {
    std::getline(lines, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (key == "pid") owner.pid = std::strtol(value.c_str(), nullptr, 10);
    if (key == "started") started = value;
    if (key == "boot") boot = value;
  }
  if (owner.pid <= 0) return owner;
  owner.ours = true;
  if (owner.pid == static_cast<long>(::getpid())) {
    owner.alive = true;
  } else if (::kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM) {
    // The number is in use: the owner unless it names another boot or a later process.
    const std::string now_started = start_time(owner.pid), now_boot = boot_id();
    owner.alive = (boot.empty() || now_boot.empty() || boot == now_boot) &&
                  (started.empty() || now_started.empty() || started == now_started);
  }
  return owner;
}

std::string read_small(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes the lock file `path` holding `text` in one step: written under a temporary name, then
// linked under its own (which fails when the name is taken). Returns 0, EEXIST, or another errno.
int create_lock(const std::string& path, const std::string& text, struct stat& made, mode_t mode = 0644) {
  std::string temp = folder_of(path) + "/.tw-lock-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fstat(fd, &made) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  int error = ok ? 0 : (errno != 0 ? errno : EIO);
  if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temp.c_str());
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) {
    // A file system without hard links: created exclusively, then written.
    const int lock = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (lock < 0) return errno;
    ok = ::write(lock, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fstat(lock, &made) == 0;
    ok = ::close(lock) == 0 && ok;
    if (!ok) {
      error = errno != 0 ? errno : EIO;
      ::unlink(path.c_str());
      return error;
    }
    return 0;
  }
  return error;
}

// Removes the lock file open as `fd` (`held` its status, `found` its text), whose owner has died:
// whoever holds its flock does it, and only while the name still holds that file with that text.
// Returns 0 (removed, or gone: try again), EWOULDBLOCK (another run is taking it over) or an errno.
int remove_dead_lock(const std::string& path, int fd, const struct stat& held, const std::string& found) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return errno;
  struct stat named {};
  std::string again;
  if (::lseek(fd, 0, SEEK_SET) == 0) again = read_small(fd);
  if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
      again == found)
    ::unlink(path.c_str());
  return 0;
}

}  // namespace

std::string lock_path(int gpu, const std::string& base) {
  return base + std::string(gpu > 0 ? static_cast<std::size_t>(gpu) : 0u, '1');
}

bool claim_gpu(unsigned gpu, const std::string& base) {
  if (g_owned) return false;  // a run holds at most one device
  const std::string path = lock_path(static_cast<int>(gpu), base);
  if (path.size() >= sizeof g_owned_path) return false;
  const std::string text = own_lock_text(kDeviceLockTitle);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat made {};
    const int error = create_lock(path, text, made, 0600);
    if (error == 0) {
      std::memcpy(g_owned_path, path.c_str(), path.size() + 1);
      g_owned_gpu = static_cast<int>(gpu);
      g_owned = 1;
      return true;
    }
    if (error != EEXIST) return false;
    // The device is taken: by a live run, or by a run that died (a killed job), whose lock is taken
    // over. Anything else under the name (an empty lock of an earlier version, a link) is left alone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == EINTR) continue;
      return false;
    }
    struct stat held {};
    const bool regular = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode);
    const std::string found = regular ? read_small(fd) : std::string();
    const LockOwner owner = owner_of(found, kDeviceLockTitle);
    const int removed = regular && owner.ours && !owner.alive ? remove_dead_lock(path, fd, held, found) : EEXIST;
    ::close(fd);
    if (removed == EWOULDBLOCK) {
      ::usleep(2000);  // another run is taking it over
      continue;
    }
    if (removed != 0) return false;
  }
  return false;
}

void clean_File(int gpu) {
  if (g_owned && gpu == g_owned_gpu) release_own_locks();
}

std::string output_lock_path(const std::string& target) { return target + ".lock"; }

OutputLock lock_output(const std::string& target, long* owner_pid) {
  const std::string path = output_lock_path(target);
  const std::string text = own_lock_text();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat made {};
    const int error = create_lock(path, text, made);
    if (error == 0) {
      auto* lock = new HeldLock;
      lock->path = path;
      lock->device = made.st_dev;
      lock->inode = made.st_ino;
      lock->next = g_output_locks.load();
      g_output_locks.store(lock);
      return OutputLock::Taken;
    }
    if (error != EEXIST) {
      errno = error;
      return OutputLock::Failed;
    }
    // The name is taken: by a live run, by a run that has died, or by a file that is no lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == EINTR) continue;  // removed by its owner in between
      return errno == ELOOP ? OutputLock::Foreign : OutputLock::Failed;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return OutputLock::Foreign;
    }
    const std::string found = read_small(fd);
    const LockOwner owner = owner_of(found);
    if (owner.alive || (!owner.ours && !found.empty())) {
      ::close(fd);
      if (owner_pid != nullptr) *owner_pid = owner.pid;
      return owner.alive ? OutputLock::Busy : OutputLock::Foreign;
    }
    // A dead owner's lock, or an empty one (made by an earlier version, which holds an flock on it
    // while its run lives): taken over, then made anew.
    const int removed = remove_dead_lock(path, fd, held, found);
    ::close(fd);
    if (removed == EWOULDBLOCK) {
      if (found.empty()) {
        if (owner_pid != nullptr) *owner_pid = 0;
        return OutputLock::Busy;
      }
      ::usleep(2000);  // another run is taking it over
      continue;
    }
    if (removed != 0) return OutputLock::Failed;
  }
  errno = EAGAIN;
  return OutputLock::Failed;
}

bool is_held_lock(const std::string& path, long& owner_pid) {
  owner_pid = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string found = read_small(fd);
    const LockOwner owner = owner_of(found);
    owner_pid = owner.pid;
    held = owner.alive && owner.pid != static_cast<long>(::getpid());
    if (!held && found.empty() && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) held = true;
  }
  ::close(fd);
  return held;
}

void release_own_locks() {
  HeldLock* lock = g_output_locks.exchange(nullptr);
  while (lock != nullptr) {
    unlink_own(*lock);
    HeldLock* next = lock->next;
    delete lock;
    lock = next;
  }
  if (!g_owned) return;
  g_owned = 0;
  ::unlink(g_owned_path);
  g_owned_gpu = -1;
}

void install_lock_signal_handlers() {
  static bool installed = false;  // a second run in one process keeps the first one's chain
  if (!installed) {
    installed = true;
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    sigemptyset(&action.sa_mask);
    // SIGABRT too: a run that aborts all the same leaves no temporary file or lock behind.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT})
      ::sigaction(sig, &action, &g_previous_actions[sig]);
  }
  // A write beyond the file size limit (ulimit -f) then fails with EFBIG and is reported like any
  // failed write ("File too large"), with the run's files cleaned up, instead of killing the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tw
