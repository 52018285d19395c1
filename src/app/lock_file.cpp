#include "app/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "output/output_file.hpp"

namespace tw {
namespace {

// The claimed lock, kept in a fixed buffer so that the signal handler can unlink it safely.
char g_owned_path[4096];
int g_owned_gpu = -1;
volatile sig_atomic_t g_owned = 0;

// Output locks held by this run: a list that only grows at its head (entries complete before they
// are linked in), so that the signal handler can walk it.
struct HeldLock {
  std::string path;
  int fd = -1;
  bool created = false;  // this run made the file and removes it
  std::atomic<bool> held{true};
  HeldLock* next = nullptr;
};
std::atomic<HeldLock*> g_output_locks{nullptr};

void unlink_created(HeldLock& lock) {
  if (lock.held.exchange(false) && lock.created) ::unlink(lock.path.c_str());
}

extern "C" void on_terminating_signal(int sig) {
  discard_outputs_from_signal();
  for (HeldLock* lock = g_output_locks.load(); lock != nullptr; lock = lock->next) unlink_created(*lock);
  if (g_owned) ::unlink(g_owned_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int open_lock(const std::string& path, bool& created) {
  for (;;) {
    created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno == EINTR) {
      if (fd >= 0) return fd;
      continue;
    }
    if (errno != EEXIST) return -1;
    created = false;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOENT && errno != EINTR)) return fd;
    // Removed by its owner in between: try again.
  }
}

}  // namespace

std::string lock_path(int gpu, const std::string& base) {
  return base + std::string(gpu > 0 ? static_cast<std::size_t>(gpu) : 0u, '1');
}

bool claim_gpu(unsigned gpu, const std::string& base) {
  if (g_owned) return false;  // a run holds at most one device
  const std::string path = lock_path(static_cast<int>(gpu), base);
  if (path.size() >= sizeof g_owned_path) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  std::memcpy(g_owned_path, path.c_str(), path.size() + 1);
  g_owned_gpu = static_cast<int>(gpu);
  g_owned = 1;
  return true;
}

void clean_File(int gpu) {
  if (g_owned && gpu == g_owned_gpu) release_own_locks();
}

std::string output_lock_path(const std::string& target) { return target + ".lock"; }

OutputLock lock_output(const std::string& target) {
  const std::string path = output_lock_path(target);
  for (;;) {
    bool created = false;
    const int fd = open_lock(path, created);
    if (fd < 0) return OutputLock::Failed;
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      return busy ? OutputLock::Busy : OutputLock::Failed;
    }
    // The owner before us removes its file before it unlocks: a lock on a file no longer under
    // this name is no lock; try again.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    auto* lock = new HeldLock;
    lock->path = path;
    lock->fd = fd;
    lock->created = created;
    lock->next = g_output_locks.load();
    g_output_locks.store(lock);
    return OutputLock::Taken;
  }
}

void release_own_locks() {
  // The files go before the locks (see lock_output).
  HeldLock* lock = g_output_locks.exchange(nullptr);
  while (lock != nullptr) {
    unlink_created(*lock);
    ::close(lock->fd);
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
  struct sigaction action {};
  action.sa_handler = on_terminating_signal;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &action, nullptr);
  // A write beyond the file size limit (ulimit -f) then fails with EFBIG and is reported like any
  // failed write ("File too large"), with the run's files cleaned up, instead of killing the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tw
