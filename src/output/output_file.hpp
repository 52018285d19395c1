#pragma once
// An output file written through one large buffer with every write checked. Any failure (open,
// write, close) prints "There is a problem with the file: " with the path and ends the run with
// exit status 2.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

class OutputFile {
 public:
  enum class Mode { Truncate, Append };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without reporting (only reached on an unwinding run)

  // The path "-" is standard output (the mode does not matter there).
  void open(const std::string& path, Mode mode);
  bool is_open() const { return fd_ >= 0; }

  // Text is gathered here; write_if_full() hands it to the file in large chunks.
  std::string& buffer() { return buffer_; }
  void write_if_full() {
    if (buffer_.size() >= kChunk) write_buffer();
  }
  // Writes what is left and closes the file; both are checked.
  void close();

  static constexpr std::size_t kChunk = std::size_t{1} << 20;

 private:
  void write_buffer();
  [[noreturn]] void fail();

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tw
