#pragma once
// Internal to the readers: the bytes of one input file, decompressed when the file is gzip or BGZF
// (detected by content, not by name), read from start to end in large pieces. Compressed data is
// decompressed on a thread of its own, a few pieces ahead of the reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct stat;

namespace tw::input_detail {

enum class Compression { kPlain, kGzip, kBgzf };

// Why open_input gave no stream.
enum class OpenFailure { kNone, kCannotOpen, kDirectory, kEndlessDevice };

// Standard input, as a read or mate file name.
inline constexpr const char* kStandardInput = "-";

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Copies up to n decompressed bytes to `out`; 0 only at the end of the data. Damaged data (a
  // truncated or corrupt gzip stream, a read error) ends the run with a line naming the file.
  virtual std::size_t read(char* out, std::size_t n) = 0;
  // Seeking is possible on plain regular files and on data held in memory.
  virtual bool seekable() const { return false; }
  virtual bool seek(std::int64_t /*offset*/) { return false; }
  // Size in bytes when known before reading (plain regular files, memory); -1 otherwise.
  virtual std::int64_t size() const { return -1; }

  Compression compression() const { return compression_; }
  // Whether opening the same name again gives the same bytes again (a regular file).
  bool reopenable() const { return reopenable_; }
  // The file name as the user gave it, for messages ("-" stays "-").
  const std::string& name() const { return name_; }

 protected:
  std::string name_;
  Compression compression_ = Compression::kPlain;
  bool reopenable_ = false;
};

// Opens `path` ("-": standard input). Null when it cannot be opened, is a folder, or is an endless
// character device such as /dev/zero (any character device but a terminal); `why` says which.
std::unique_ptr<InputStream> open_input(const std::string& path, OpenFailure* why = nullptr);

// From now on (until called with false) every regular input file opened again must be the file it
// was at its first opening, of the same size and modification time, and a file read on must keep
// the size and modification time it had when opened; otherwise the run ends with a line naming it
// (a file rewritten in place during the run, such as the reference between passes).
void watch_input_files(bool on = true);

// A stream over bytes held in memory (a piped reference kept for the later passes).
std::unique_ptr<InputStream> memory_input(std::string name,
                                          std::shared_ptr<const std::string> bytes);

// Interleaved files: `path` holds each read followed by its mate. Marked once at start-up; then
// open_interleaved_half gives the reads (half 0) or the mates (half 1) of one pass over it, the
// file being read once for both.
void mark_interleaved(const std::string& path);
bool is_interleaved(const std::string& path);
std::unique_ptr<InputStream> open_interleaved_half(const std::string& path, int half, OpenFailure* why);

// Reads the rest of `stream` into memory.
std::shared_ptr<const std::string> read_all(InputStream& stream);

// A character device that never ends: any but a terminal and /dev/null (/dev/zero, /dev/urandom).
bool endless_device(int fd, const struct stat& st);

// Ends the run (status 2) with "Input file <name>: <what>".
[[noreturn]] void input_fault(const std::string& name, const std::string& what);

// Why a file cannot be read as input, as the end of a refusal line; empty when it can be opened.
std::string open_failure_text(OpenFailure why);

}  // namespace tw::input_detail
