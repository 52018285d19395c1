#include "input/input_stream.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/core_budget.hpp"
#include "config/run_exit.hpp"

namespace tw::input_detail {
namespace {

// Compressed data is handed from the decompression thread in pieces of this size, at most
// kPiecesAhead of them ahead of the reader.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr std::size_t kPiecesAhead = 4;
// Threads of the library that decompress the blocks of a BGZF input.
constexpr int kBgzfThreads = 3;

// htslib prints its own diagnostics to standard error; the readers say what went wrong instead.
void quiet_htslib() {
  static std::once_flag once;
  std::call_once(once, [] { hts_set_log_level(HTS_LOG_OFF); });
}

std::string display_name(const std::string& path) {
  return path == kStandardInput ? std::string("- (standard input)") : path;
}

// What a regular input file looked like when it was opened: a file rewritten in place while the
// run reads it (or between two readings of it) changes its size or modification time.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  explicit FileState(const struct stat& st)
      : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim) {}
  bool same_content_as(const struct stat& st) const {
    return st.st_size == size && st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
  }
  bool operator==(const FileState& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

constexpr const char* kChangedWhileRead =
    "it was changed while the run read it (its size or modification time is not what it was when the run "
    "opened it); the results would mix its old and new content";
constexpr const char* kChangedBetweenReadings =
    "it was changed during the run (it is not the file, or not of the size or modification time, it was when "
    "the run first read it); the results would mix its old and new content";

// Whether the run watches its input files for changes (watch_input_files).
std::atomic<bool> g_watching{false};

// Checks the file under descriptor `fd` against `state` (a no-op for a descriptor of -1, or when
// the run does not watch its inputs).
void check_unchanged(int fd, const std::optional<FileState>& state, const std::string& name) {
  if (fd < 0 || !state || !g_watching.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !state->same_content_as(st)) input_fault(display_name(name), kChangedWhileRead);
}

// Files the run has opened, with their state at the first opening (only while watching).
std::mutex g_seen_mutex;
std::vector<std::pair<std::string, FileState>> g_seen;

void check_against_first_opening(const std::string& path, const struct stat& st) {
  std::unique_lock lock(g_seen_mutex);
  if (!g_watching) return;
  const FileState now(st);
  for (const auto& [name, state] : g_seen) {
    if (name != path) continue;
    if (state == now) return;
    lock.unlock();
    input_fault(display_name(path), kChangedBetweenReadings);
  }
  g_seen.emplace_back(path, now);
}

class PlainStream final : public InputStream {
 public:
  PlainStream(std::string name, hFILE* file, int fd, const struct stat& st)
      : file_(file), size_(static_cast<std::int64_t>(st.st_size)), fd_(S_ISREG(st.st_mode) ? fd : -1) {
    name_ = std::move(name);
    reopenable_ = S_ISREG(st.st_mode);
    if (reopenable_) state_.emplace(st);
  }
  ~PlainStream() override { hclose_abruptly(file_); }
  std::size_t read(char* out, std::size_t n) override {
    const ssize_t got = hread(file_, out, n);
    if (got < 0) input_fault(display_name(name_), std::string("read error: ") + std::strerror(errno));
    // A regular file that ends before the size it had when opened was cut while it was read.
    if (got == 0 && reopenable_ && n > 0 && htell(file_) < size_)
      input_fault(display_name(name_), "it got shorter while it was read");
    // A file rewritten in place while it is read: checked at every refill of the reader's buffer
    // (a megabyte) and at its end.
    check_unchanged(fd_, state_, name_);
    return static_cast<std::size_t>(got);
  }
  bool seekable() const override { return reopenable_; }
  bool seek(std::int64_t offset) override {
    return reopenable_ && offset >= 0 && hseek(file_, offset, SEEK_SET) == offset;
  }
  std::int64_t size() const override { return reopenable_ ? size_ : -1; }

 private:
  hFILE* file_;
  std::int64_t size_;
  int fd_;  // the file's descriptor (owned by file_), -1 when not a regular file
  std::optional<FileState> state_;
};

// What went wrong in a compressed stream, from htslib's error bits.
std::string compressed_error(int errcode) {
  if (errcode & BGZF_ERR_IO) return "the compressed data ends early or cannot be read (truncated file?)";
  if (errcode & BGZF_ERR_CRC) return "corrupt compressed data (checksum mismatch)";
  if (errcode & BGZF_ERR_HEADER) return "corrupt compressed data (bad block header)";
  return "corrupt compressed data";
}

// A piece of decompressed data (not zero-filled when allocated).
struct Piece {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// State shared by a compressed stream and its decompression thread. The thread owns the BGZF
// handle; over a pipe it may outlive the stream, blocked in a read as the run ends.
struct Pipeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> ready;  // decompressed pieces, in order
  std::vector<Piece> spare;
  bool finished = false;   // no further piece will come
  std::string error;       // why the data ended early (empty: a normal end)
  bool stop = false;       // the reader is gone

  void produce(BGZF* in, int eof_block) {
    name_this_thread("tw-inflate");
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex);
        // Only this thread adds pieces: once there is room, there stays room.
        wait_without_core(changed, lock, [&] { return stop || ready.size() < kPiecesAhead; });
        if (stop) break;
        if (!spare.empty()) {
          piece = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (!piece.data) piece.data = std::make_unique_for_overwrite<char[]>(kPieceSize);
      ssize_t got = 0;
      {
        const CoreHold core;  // the decompression is part of the run's work
        got = bgzf_read(in, piece.data.get(), kPieceSize);
      }
      std::string why;
      if (got < 0) why = compressed_error(in->errcode);
      // A BGZF file ends with an empty end-of-file block; without it the file was cut short at a
      // block boundary. (A plain gzip file cut at a member boundary cannot be told from a whole one.)
      if (got == 0 && !in->is_gzip && !(eof_block >= 0 ? eof_block == 1 : in->last_block_eof != 0))
        why = "the BGZF data has no end-of-file block (truncated file?)";
      std::unique_lock lock(mutex);
      if (got > 0) {
        piece.size = static_cast<std::size_t>(got);
        ready.push_back(std::move(piece));
        changed.notify_all();
        continue;
      }
      error = why;
      break;
    }
    bgzf_close(in);
    std::unique_lock lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

class CompressedStream final : public InputStream {
 public:
  // `eof_block`: whether the BGZF file ends with its end-of-file block (1) or not (0), when checked
  // ahead; -1: the last block read tells.
  CompressedStream(std::string name, BGZF* in, Compression kind, const struct stat& st, int watch_fd, int eof_block)
      : pipeline_(std::make_shared<Pipeline>()), watch_fd_(watch_fd) {
    name_ = std::move(name);
    compression_ = kind;
    reopenable_ = S_ISREG(st.st_mode);
    if (reopenable_ && watch_fd_ >= 0) state_.emplace(st);
    thread_ = std::thread([p = pipeline_, in, eof_block] { p->produce(in, eof_block); });
  }
  ~CompressedStream() override {
    if (watch_fd_ >= 0) ::close(watch_fd_);
    {
      std::unique_lock lock(pipeline_->mutex);
      pipeline_->stop = true;
      pipeline_->changed.notify_all();
    }
    // A file's read returns soon; a pipe's may wait for its writer for ever.
    if (reopenable_)
      join_without_core(thread_);
    else
      thread_.detach();
  }
  std::size_t read(char* out, std::size_t n) override {
    std::size_t copied = 0;
    while (copied < n) {
      if (at_ == current_.size) {
        if (!next_piece()) break;
        continue;
      }
      const std::size_t take = std::min(n - copied, current_.size - at_);
      std::memcpy(out + copied, current_.data.get() + at_, take);
      at_ += take;
      copied += take;
      if (copied > 0 && at_ == current_.size) break;  // hand over what there is
    }
    return copied;
  }

 private:
  bool next_piece() {
    check_unchanged(watch_fd_, state_, name_);
    std::unique_lock lock(pipeline_->mutex);
    if (current_.data) pipeline_->spare.push_back(std::move(current_));
    current_ = Piece{};
    at_ = 0;
    pipeline_->changed.notify_all();
    wait_without_core(pipeline_->changed, lock, [&] { return !pipeline_->ready.empty() || pipeline_->finished; });
    if (pipeline_->ready.empty()) {
      if (!pipeline_->error.empty()) {
        const std::string why = pipeline_->error;
        lock.unlock();
        input_fault(display_name(name_), why);
      }
      return false;
    }
    current_ = std::move(pipeline_->ready.front());
    pipeline_->ready.pop_front();
    pipeline_->changed.notify_all();
    return true;
  }

  std::shared_ptr<Pipeline> pipeline_;
  int watch_fd_;  // a descriptor of the regular file, to see it rewritten in place (-1: none)
  std::optional<FileState> state_;
  std::thread thread_;
  Piece current_;
  std::size_t at_ = 0;
};

class MemoryStream final : public InputStream {
 public:
  MemoryStream(std::string name, std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {
    name_ = std::move(name);
    reopenable_ = true;
  }
  std::size_t read(char* out, std::size_t n) override {
    const std::size_t take = std::min(n, bytes_->size() - at_);
    std::memcpy(out, bytes_->data() + at_, take);
    at_ += take;
    return take;
  }
  bool seekable() const override { return true; }
  bool seek(std::int64_t offset) override {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes_->size()) return false;
    at_ = static_cast<std::size_t>(offset);
    return true;
  }
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_->size()); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t at_ = 0;
};

// Other compressed formats, refused by name rather than read as text.
const char* other_compression(const unsigned char* b, ssize_t n) {
  if (n >= 6 && std::memcmp(b, "\xFD" "7zXZ\0", 6) == 0) return "xz";
  if (n >= 3 && std::memcmp(b, "BZh", 3) == 0) return "bzip2";
  if (n >= 4 && std::memcmp(b, "\x28\xB5\x2F\xFD", 4) == 0) return "zstd";
  return nullptr;
}

}  // namespace

bool endless_device(int fd, const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || ::isatty(fd)) return false;
  struct stat null_device {};
  return ::stat("/dev/null", &null_device) != 0 || st.st_rdev != null_device.st_rdev;
}

void input_fault(const std::string& name, const std::string& what) {
  say("Input file " + name + ": " + what);
  program_close(-1, kExitError);
}

std::string open_failure_text(OpenFailure why) {
  switch (why) {
    case OpenFailure::kNone: return {};
    case OpenFailure::kCannotOpen: return "it cannot be opened";
    case OpenFailure::kDirectory: return "it is a folder";
    case OpenFailure::kEndlessDevice:
      return "it is a character device, which never ends (only files, pipes and terminals are read)";
  }
  return {};
}

std::unique_ptr<InputStream> open_input(const std::string& path, OpenFailure* why) {
  quiet_htslib();
  OpenFailure ignored;
  OpenFailure& failure = why ? *why : ignored;
  failure = OpenFailure::kNone;
  int fd;
  if (path == kStandardInput) {
    fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  } else {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    failure = OpenFailure::kCannotOpen;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    failure = OpenFailure::kCannotOpen;
    return nullptr;
  }
  if (S_ISDIR(st.st_mode) || endless_device(fd, st)) {
    ::close(fd);
    failure = S_ISDIR(st.st_mode) ? OpenFailure::kDirectory : OpenFailure::kEndlessDevice;
    return nullptr;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && path != kStandardInput) check_against_first_opening(path, st);
  hFILE* file = hdopen(fd, "r");
  if (!file) {
    ::close(fd);
    failure = OpenFailure::kCannotOpen;
    return nullptr;
  }
  // The first bytes tell the compression; peeking leaves them to be read.
  unsigned char head[18] = {};
  const ssize_t n = hpeek(file, head, sizeof head);
  if (n < 0) {
    hclose_abruptly(file);
    input_fault(display_name(path), std::string("read error: ") + std::strerror(errno));
  }
  if (const char* other = other_compression(head, n)) {
    hclose_abruptly(file);
    input_fault(display_name(path), std::string("it is ") + other +
                                        "-compressed, which is not read directly; decompress it "
                                        "first, or give it through a pipe");
  }
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
    if (n < static_cast<ssize_t>(sizeof head)) {  // shorter than any whole gzip stream
      hclose_abruptly(file);
      input_fault(display_name(path), compressed_error(BGZF_ERR_IO));
    }
    const bool bgzf = n >= 14 && (head[3] & 4) != 0 && head[12] == 'B' && head[13] == 'C';
    BGZF* in = bgzf_hopen(file, "r");
    if (!in) {
      hclose_abruptly(file);
      input_fault(display_name(path), "corrupt compressed data (bad header)");
    }
    // BGZF blocks are independent: in a regular file a few threads of the library decompress them
    // ahead, so that the decompression keeps up with the parsing. Those threads do not tell whether
    // the last block was the end-of-file block, so its presence is checked at the file's end first.
    // (Plain gzip is one stream, and a pipe cannot be checked ahead: one thread.)
    int eof_block = -1;
    if (bgzf && regular && kBgzfThreads > 1) {
      const int check = bgzf_check_EOF(in);
      if ((check == 0 || check == 1) && bgzf_mt(in, kBgzfThreads, 64) == 0) eof_block = check;
    }
    const int watch_fd = regular ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    return std::make_unique<CompressedStream>(path, in, bgzf ? Compression::kBgzf : Compression::kGzip, st,
                                              watch_fd, eof_block);
  }
  return std::make_unique<PlainStream>(path, file, fd, st);
}

void watch_input_files(bool on) {
  std::lock_guard lock(g_seen_mutex);
  g_watching.store(on);
  g_seen.clear();
}

std::unique_ptr<InputStream> memory_input(std::string name, std::shared_ptr<const std::string> bytes) {
  return std::make_unique<MemoryStream>(std::move(name), std::move(bytes));
}

std::shared_ptr<const std::string> read_all(InputStream& stream) {
  auto bytes = std::make_shared<std::string>();
  std::size_t used = 0;
  for (;;) {
    if (bytes->size() - used < kPieceSize) bytes->resize(std::max(2 * bytes->size(), used + kPieceSize));
    const std::size_t got = stream.read(bytes->data() + used, bytes->size() - used);
    if (got == 0) break;
    used += got;
  }
  bytes->resize(used);
  bytes->shrink_to_fit();
  return bytes;
}

}  // namespace tw::input_detail
