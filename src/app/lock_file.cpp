#include "app/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tw {
namespace {

// The claimed lock, kept in a fixed buffer so that the signal handler can unlink it safely.
char g_owned_path[4096];
int g_owned_gpu = -1;
volatile sig_atomic_t g_owned = 0;

extern "C" void on_terminating_signal(int sig) {
  if (g_owned) ::unlink(g_owned_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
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

void release_own_locks() {
  if (!g_owned) return;
  g_owned = 0;
  ::unlink(g_owned_path);
  g_owned_gpu = -1;
}

void install_lock_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_terminating_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tw
