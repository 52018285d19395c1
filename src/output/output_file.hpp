#pragma once
// Output files of a run.
//
// OutputFile writes one file through one large buffer with every write checked. Any failure
// (open, write, close) prints "There is a problem with the file: " with the path and ends the run
// with exit status 2.
//
// OutputSet makes the outputs of a run safe to trust: every regular output file (and every side
// file) is written under a temporary name in its own folder and renamed onto its name only when
// the run has completed (commit). A run that fails or is interrupted removes its temporary files
// (discard) and leaves any previous file under the output's name untouched. Standard output ("-"),
// any output that is the same file as standard output, and any output that is not a regular file
// (a FIFO, a terminal, a device) are streams: opened once when first written, kept open for the
// whole run and written in place.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class OutputFile {
 public:
  enum class Mode { Truncate, Append };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without reporting (only reached on an unwinding run)

  // The path "-" is standard output (the mode does not matter there). A path of the active
  // OutputSet is written where the set says: its temporary file, or its stream.
  void open(const std::string& path, Mode mode);
  bool is_open() const { return fd_ >= 0; }

  // Text is gathered here; write_if_full() hands it to the file in large chunks.
  std::string& buffer() { return buffer_; }
  void write_if_full() {
    if (buffer_.size() >= kChunk) write_buffer();
  }
  // Hands `text` to the file: gathered in the buffer while that stays below a chunk, otherwise
  // written at once after what is gathered (no copy of a large text).
  void write(std::string_view text) {
    if (buffer_.size() + text.size() < kChunk) {
      buffer_ += text;
      return;
    }
    write_buffer();
    write_bytes(text.data(), text.size());
  }
  // Writes what is left and closes the file; both are checked.
  void close();

  // Checks that `path` can be written, without writing it: a path of the active OutputSet was
  // checked when it was added; any other path is opened for appending (created empty if missing).
  static void probe(const std::string& path);

  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  // A temporary file is synced in the background after every this many bytes, and when it is
  // closed.
  static constexpr std::size_t kWriteOutStep = std::size_t{16} << 20;

 private:
  void write_buffer();
  void write_bytes(const char* data, std::size_t size);
  void request_write_out(bool closing);
  [[noreturn]] void fail();

  std::string path_;
  int fd_ = -1;
  bool synced_at_end_ = false;  // a temporary file, synced before it is renamed
  std::size_t sync_index_ = static_cast<std::size_t>(-1);  // its place in the set's background syncs
  std::size_t unrequested_ = 0;  // bytes written since its write-out was last requested
  std::string buffer_;
};

// Identity of a file for comparing outputs with each other and with inputs: device and inode of an
// existing file, otherwise the absolute path with every link of its folder resolved.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // resolved path (also set for existing files)
  bool operator==(const FileIdentity& other) const;
};

// The identity of `path` (links followed). A folder that does not exist leaves the path as given.
FileIdentity identify(const std::string& path);

// Whether `path` is the same file as this process's standard output (always for "-").
bool is_standard_output(const std::string& path);

class OutputSet {
 public:
  OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  ~OutputSet();  // discards what was not committed

  // Adds one output file of the run. A regular file (or a new one) gets its temporary file now, in
  // the folder of the file it will replace (links followed), with the mode of the file it replaces
  // (0666 less the umask for a new one). A stream is checked without opening it, so that a FIFO's
  // reader does not see an end of file. A path that cannot be written (missing folder, a folder,
  // a file without write permission) prints "There is a problem with the file: " and ends the run
  // with exit status 2.
  void add(const std::string& path);

  // Whether `path` is written as a stream.
  bool is_stream(const std::string& path) const;

  // Syncs every temporary file to its device (several at a time), then renames each onto its
  // output, in the order the outputs were added; then closes the streams. A failure is reported
  // like a write failure; a failed sync puts no file in place.
  void commit();

  // Removes every temporary file not yet committed and closes the streams.
  void discard() noexcept;

  // Makes this set the one OutputFile::open and probe consult (null for none).
  static void make_active(OutputSet* set);

  struct Entry;

 private:
  struct BackgroundSync;
  Entry* find(const std::string& path) const;
  void request_sync(std::size_t index);
  friend class OutputFile;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::shared_ptr<BackgroundSync> sync_;
};

// Removes the temporary files that runs writing `target` left in its folder (".NAME.partial-*").
// Called only while this run holds the output's lock, so that no live run owns them.
void remove_stale_temporaries(const std::string& target);

// Writes `text` as the whole content of `path` at once: a stream (standard output "-", a FIFO, a
// device) is written to; a file is written under a temporary name beside it, synced and renamed
// onto it. A failure prints "There is a problem with the file: " and ends the run (status 2).
void write_whole_file(const std::string& path, std::string_view text);

// Removes the temporary files of the active set; only async-signal-safe calls (for the handler of
// a terminating signal).
void discard_outputs_from_signal() noexcept;

}  // namespace tw
