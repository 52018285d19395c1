#include "output/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/core_budget.hpp"
#include "config/run_exit.hpp"

namespace tw {

struct OutputSet::Entry {
  std::string path;    // as the run names it (used in messages and by the writers)
  std::string target;  // the file the temporary file is renamed onto (links followed)
  std::string temp;    // temporary file; empty for a stream
  bool standard_output = false;
  int fd = -1;  // a stream's descriptor once opened (standard output's is 1 and is not closed)
  std::atomic<bool> pending{false};  // the temporary file exists and is this run's to remove
  Entry* next_for_signal = nullptr;
  std::size_t sync_index = SIZE_MAX;  // its place in the background syncs (temporary files only)
};

// Syncs the temporary files on a thread of its own while the run writes them: the writers ask for
// a sync after every few megabytes, and the sync before the rename then finds little left to
// write. (A request for write-out alone does not do that: the disk's cache is still flushed at the
// end, for all of the file.) The thread is detached and owns this state with the set, so that a run
// that ends on a failure never waits for it.
struct OutputSet::BackgroundSync {
  std::mutex mutex;
  std::condition_variable wake;  // a request, or stop
  std::condition_variable idle;  // the thread has stopped
  std::vector<std::string> paths;  // per file: its temporary file
  std::vector<int> fds;            // the thread's descriptor of it (-1 until opened)
  std::vector<int> errors;         // errno of the first failed background sync (0: none)
  std::vector<char> wanted;
  std::size_t requests = 0;  // files wanted
  bool started = false, stop = false, stopped = false;

  std::size_t add(const std::string& path) {
    std::lock_guard lock(mutex);
    paths.push_back(path);
    fds.push_back(-1);
    errors.push_back(0);
    wanted.push_back(0);
    return paths.size() - 1;
  }

  static void run(const std::shared_ptr<BackgroundSync>& self);

  void request(std::size_t index, const std::shared_ptr<BackgroundSync>& self) {
    std::lock_guard lock(mutex);
    if (stop || index >= wanted.size()) return;
    if (!wanted[index]) {
      wanted[index] = 1;
      ++requests;
    }
    if (!started) {
      try {
        std::thread([self] { run(self); }).detach();
        started = true;
      } catch (const std::system_error&) {
        return;  // no thread to spare: the sync before the rename does all of it
      }
    }
    wake.notify_one();
  }

  // Stops the thread after its current sync and waits for it; the errors are final then.
  void finish() {
    std::unique_lock lock(mutex);
    stop = true;
    wake.notify_all();
    idle.wait(lock, [&] { return !started || stopped; });
  }

  // Stops the thread without waiting (a failed run).
  void abandon() noexcept {
    std::lock_guard lock(mutex);
    stop = true;
    wake.notify_all();
  }
};

namespace {

// Characters of an output's name kept in the name of its temporary file.
constexpr std::size_t kTemporaryNameKept = 200;

// Most output files synced at the same time when a run commits them.
constexpr std::size_t kSideBySideSyncs = 8;

OutputSet* g_active = nullptr;
std::unordered_map<std::string, OutputSet::Entry*> g_by_path;
// Temporary files as the signal handler sees them: a list that only grows at its head, each entry
// complete before it is linked in.
std::atomic<OutputSet::Entry*> g_signal_list{nullptr};

// Reports `path` with `reason` (or, when empty, the text of errno) and ends the run.
[[noreturn]] void refuse_path(const std::string& path, std::string reason = {}) {
  if (reason.empty()) reason = std::strerror(errno);
  report_file_problem(path, reason);
  program_close(-1, kExitError);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The file a write under `path` lands in: the link target when `path` is a link to an existing
// file, otherwise `path` in its resolved folder.
std::string target_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const std::string full = resolved(path);
    if (!full.empty()) return full;
  }
  const std::string folder = resolved(folder_of(path));
  if (folder.empty()) return path;
  return (folder == "/" ? folder : folder + "/") + name_of(path);
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void OutputSet::BackgroundSync::run(const std::shared_ptr<BackgroundSync>& self) {
  name_this_thread("tw-sync");
  BackgroundSync& s = *self;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || s.requests > 0; });
    if (s.stop) break;
    std::size_t i = 0;
    while (!s.wanted[i]) ++i;
    s.wanted[i] = 0;
    --s.requests;
    const std::string path = s.paths[i];
    int fd = s.fds[i];
    lock.unlock();
    if (fd < 0) fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = 0;
    if (fd < 0 || ::fdatasync(fd) != 0) error = errno != 0 ? errno : EIO;
    // Closed again at once: a run of many outputs keeps no descriptor per output open.
    if (fd >= 0) ::close(fd);
    fd = -1;
    lock.lock();
    s.fds[i] = fd;
    if (error != 0 && s.errors[i] == 0) s.errors[i] = error;
  }
  for (int& fd : s.fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  s.stopped = true;
  s.idle.notify_all();
}

// ---- OutputFile ---------------------------------------------------------------------------------

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::open(const std::string& path, Mode mode) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  synced_at_end_ = false;
  sync_index_ = SIZE_MAX;
  unrequested_ = 0;
  buffer_.clear();
  OutputSet::Entry* entry = g_active != nullptr ? g_active->find(path) : nullptr;
  if (path == "-" || (entry != nullptr && entry->standard_output)) {
    // Standard output: a duplicate descriptor, so that close() reports errors without closing it.
    fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  } else if (entry != nullptr && entry->temp.empty()) {
    // A stream stays open for the whole run: a FIFO's reader sees one end of file, at the end.
    if (entry->fd < 0) entry->fd = open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (entry->fd >= 0) fd_ = ::fcntl(entry->fd, F_DUPFD_CLOEXEC, 3);
  } else {
    const int flags = O_WRONLY | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
    // The temporary file was made when the output was added; it is never created again here.
    fd_ = entry != nullptr ? open_retrying(entry->temp.c_str(), flags)
                           : open_retrying(path.c_str(), flags | O_CREAT, 0666);
    synced_at_end_ = entry != nullptr;
    if (entry != nullptr) sync_index_ = entry->sync_index;
  }
  if (fd_ < 0) fail();
  buffer_.reserve(kChunk + (kChunk >> 2));
}

void OutputFile::probe(const std::string& path) {
  if (g_active != nullptr && g_active->find(path) != nullptr) return;
  if (path == "-") return;
  OutputFile file;
  file.open(path, Mode::Append);
  file.close();
}

void OutputFile::write_buffer() {
  write_bytes(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void OutputFile::write_bytes(const char* data, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (n == 0) fail();
    data += n;
    left -= static_cast<std::size_t>(n);
    unrequested_ += static_cast<std::size_t>(n);
  }
  request_write_out(false);
}

void OutputFile::request_write_out(bool closing) {
  // The file is synced before the run puts it in place: syncing it in the background as it is
  // written keeps the disk busy during the run and spares the run that wait at its end. The sync
  // at the end checks.
  if (!synced_at_end_ || unrequested_ == 0 || (!closing && unrequested_ < kWriteOutStep)) return;
  if (g_active != nullptr) g_active->request_sync(sync_index_);
  unrequested_ = 0;
}

void OutputFile::close() {
  if (fd_ < 0) return;
  write_buffer();
  request_write_out(true);
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; an EINTR must not be retried.
  if (::close(fd) != 0 && errno != EINTR) refuse_path(path_);
}

void OutputFile::fail() {
  const int error = errno;  // the failed call's; the output may be a temporary file by another name
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  buffer_.clear();
  errno = error;
  refuse_path(path_, error != 0 ? std::string() : std::string("could not be written"));
}

void remove_stale_temporaries(const std::string& target) {
  const std::string name = name_of(target);
  // A longer name is shortened in the temporary name, which then may stand for another file too.
  if (name.size() > kTemporaryNameKept) return;
  const std::string prefix = "." + name + ".partial-";
  DIR* folder = ::opendir(folder_of(target).c_str());
  if (folder == nullptr) return;
  const int dir_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view found(entry->d_name);
    if (found.size() != prefix.size() + 6 || !found.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(folder);
}

void write_whole_file(const std::string& path, std::string_view text) {
  const bool standard_output = is_standard_output(path);
  struct stat st {};
  const bool exists = !standard_output && ::stat(path.c_str(), &st) == 0;
  if (!standard_output && !exists && errno != ENOENT) refuse_path(path);
  if (exists && S_ISDIR(st.st_mode)) refuse_path(path, "is a directory");
  auto write_all = [&](int fd) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        errno = error;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (standard_output || (exists && !S_ISREG(st.st_mode))) {
    // A stream (standard output, a FIFO, a device) is written to, never replaced.
    const int fd = standard_output ? ::fcntl(1, F_DUPFD_CLOEXEC, 3) : open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !write_all(fd)) refuse_path(path);
    if (::close(fd) != 0 && errno != EINTR) refuse_path(path);
    return;
  }
  // A file is written beside its place, synced, and renamed onto it: never found half written.
  const std::string target = target_of(path);
  if (exists && ::access(target.c_str(), W_OK) != 0) refuse_path(path, "no permission to write it");
  std::string temp = folder_of(target) + "/." + name_of(target).substr(0, kTemporaryNameKept) + ".partial-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) refuse_path(path, std::string("cannot create a file in its folder: ") + std::strerror(errno));
  const bool moded = ::fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode()) == 0;
  if (!moded || !write_all(fd)) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    refuse_path(path);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    refuse_path(path);
  }
}

// ---- file identity ------------------------------------------------------------------------------

bool FileIdentity::operator==(const FileIdentity& other) const {
  if (exists != other.exists) return false;
  return exists ? device == other.device && inode == other.inode : path == other.path;
}

FileIdentity identify(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  id.path = target_of(path);
  return id;
}

bool is_standard_output(const std::string& path) {
  if (path == "-") return true;
  struct stat out {}, st {};
  if (::fstat(1, &out) != 0 || ::stat(path.c_str(), &st) != 0) return false;
  return out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// ---- OutputSet ----------------------------------------------------------------------------------

OutputSet::OutputSet() : sync_(std::make_shared<BackgroundSync>()) {}

void OutputSet::request_sync(std::size_t index) { sync_->request(index, sync_); }

OutputSet::~OutputSet() {
  discard();
  if (g_active == this) make_active(nullptr);
}

void OutputSet::make_active(OutputSet* set) {
  g_active = set;
  g_by_path.clear();
  g_signal_list.store(nullptr);
  if (set == nullptr) return;
  for (const auto& entry : set->entries_) {
    g_by_path[entry->path] = entry.get();
    entry->next_for_signal = g_signal_list.load();
    g_signal_list.store(entry.get());
  }
}

OutputSet::Entry* OutputSet::find(const std::string& path) const {
  if (g_active != this) {
    for (const auto& entry : entries_)
      if (entry->path == path) return entry.get();
    return nullptr;
  }
  const auto it = g_by_path.find(path);
  return it == g_by_path.end() ? nullptr : it->second;
}

bool OutputSet::is_stream(const std::string& path) const {
  const Entry* entry = find(path);
  return entry != nullptr && entry->temp.empty();
}

void OutputSet::add(const std::string& path) {
  if (find(path) != nullptr) return;
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  mode_t mode = new_file_mode();
  if (is_standard_output(path)) {
    entry->standard_output = true;
  } else {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) refuse_path(path);
    if (exists && S_ISDIR(st.st_mode)) refuse_path(path, "is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
      // A stream: only its permission is checked; opening a FIFO here would end its reader's input.
      if (::access(path.c_str(), W_OK) != 0) refuse_path(path);
    } else {
      entry->target = target_of(path);
      if (exists) {
        // A file the user may not write is not replaced behind their back.
        if (::access(entry->target.c_str(), W_OK) != 0) refuse_path(path, "no permission to write it");
        mode = st.st_mode & 07777;
      }
      // A long name is shortened, so that the temporary name stays within the name limit.
      std::string temp = folder_of(entry->target) + "/." + name_of(entry->target).substr(0, kTemporaryNameKept) +
                         ".partial-XXXXXX";
      const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) refuse_path(path, std::string("cannot create a file in its folder: ") + std::strerror(errno));
      entry->temp = std::move(temp);
      entry->sync_index = sync_->add(entry->temp);
      entry->pending.store(true);
      const bool moded = ::fchmod(fd, mode) == 0;
      if (::close(fd) != 0 || !moded) {
        ::unlink(entry->temp.c_str());
        entry->pending.store(false);
        refuse_path(path);
      }
    }
  }
  Entry* added = entry.get();
  entries_.push_back(std::move(entry));
  if (g_active == this) {
    g_by_path[added->path] = added;
    added->next_for_signal = g_signal_list.load();
    g_signal_list.store(added);
  }
}

void OutputSet::commit() {
  // Every file is synced before any is renamed into place, so that a failed sync puts none of
  // them there. The syncs run side by side: each waits for the disk, and one after the other
  // they would add up (the read output and the not-mapped reads' file, say).
  std::vector<Entry*> files;
  for (const auto& entry : entries_)
    if (entry->pending.load()) files.push_back(entry.get());
  sync_->finish();
  std::vector<int> failure(files.size(), 0);  // errno of a failed open or sync
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i]->sync_index < sync_->errors.size()) failure[i] = sync_->errors[files[i]->sync_index];
  auto sync_one = [&](std::size_t i) {
    if (failure[i] != 0) return;  // a background sync failed: the data may be lost
    const int fd = open_retrying(files[i]->temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) failure[i] = errno != 0 ? errno : EIO;
    if (fd >= 0) ::close(fd);
  };
  std::atomic<std::size_t> next{0};
  auto syncer = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) sync_one(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t side_by_side = std::min<std::size_t>(files.size(), kSideBySideSyncs);
  try {
    for (std::size_t t = 1; t < side_by_side; ++t) helpers.emplace_back(syncer);
  } catch (const std::system_error&) {
    // No thread to spare: the calling thread syncs the rest.
  }
  syncer();
  for (std::thread& h : helpers) h.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (failure[i] != 0) {
      errno = failure[i];
      refuse_path(files[i]->path);
    }
  }
  for (Entry* entry : files) {
    if (::rename(entry->temp.c_str(), entry->target.c_str()) != 0) refuse_path(entry->path);
    entry->pending.store(false);
  }
  for (const auto& entry : entries_) {
    if (entry->fd < 0) continue;
    const int fd = entry->fd;
    entry->fd = -1;
    if (::close(fd) != 0 && errno != EINTR) refuse_path(entry->path);
  }
}

void OutputSet::discard() noexcept {
  sync_->abandon();
  for (const auto& entry : entries_) {
    if (entry->pending.exchange(false)) ::unlink(entry->temp.c_str());
    if (entry->fd >= 0) {
      ::close(entry->fd);
      entry->fd = -1;
    }
  }
}

void discard_outputs_from_signal() noexcept {
  for (OutputSet::Entry* entry = g_signal_list.load(); entry != nullptr; entry = entry->next_for_signal)
    if (entry->pending.exchange(false)) ::unlink(entry->temp.c_str());
}

}  // namespace tw
