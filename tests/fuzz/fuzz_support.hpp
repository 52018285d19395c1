#pragma once
// Shared by the fuzz harnesses: the input file the readers open, a cursor over the control bytes
// at the front of an input, invariant checks, and a call wrapper that captures the progress lines
// and the RunExit of a call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "config/run_exit.hpp"
#include "input/compressed_files.hpp"

namespace tw::fuzz {

// A broken invariant: the harness found a wrong result (not a crash).
struct InvariantBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#define TW_FUZZ_CHECK(cond, what)                                                        \
  do {                                                                                   \
    if (!(cond))                                                                         \
      throw ::tw::fuzz::InvariantBroken(std::string(__FILE__) + ":" +                    \
                                        std::to_string(__LINE__) + ": " #cond " -- " +   \
                                        std::string(what));                              \
  } while (0)

// One scratch file per process, created under the system temp dir on first use and removed at
// exit. Each input overwrites it.
class ScratchFile {
 public:
  static ScratchFile& get() {
    static ScratchFile file;
    return file;
  }
  // A second file, for the compressed copy of an input.
  static ScratchFile& packed() {
    static ScratchFile file;
    return file;
  }
  const std::string& path() const { return path_; }
  void write(std::string_view bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }

 private:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw_fuzz_XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = pattern;
  }
  std::string path_;
};

// Reads control values from the front of an input; past its end every value is 0.
class Control {
 public:
  Control(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t word() {
    const std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  // Everything after the control bytes taken so far.
  std::string_view rest() const {
    return pos_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_)
                        : std::string_view();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Readers fill a buffer of this many bytes at a time. A padding control puts the fuzzed text
// across the first buffer boundary, where refills meet line ends, carriage returns and resume
// points. Padded inputs are much slower, so the padding byte turns it on only with its four top
// bits set; its low bits set how many bytes (times 64) of the fuzzed text still fall into the
// first buffer. Each harness pads with text its reader skips in bulk, not byte by byte.
inline constexpr std::size_t kReaderBuffer = std::size_t{1} << 20;
inline std::size_t padding_length(std::uint8_t control, std::size_t framing) {
  if ((control & 0xf0) != 0xf0) return 0;
  return kReaderBuffer - framing - 64 * static_cast<std::size_t>(control & 0x0f);
}

// The file a harness's batched pass reads: the plain scratch file (already written), or for some
// inputs, chosen by the input's size so that the corpus keeps its meaning, the same text as gzip
// (one to three members) or BGZF. The readers must give the same batches either way.
inline std::string batched_file(std::string_view text, std::size_t input_size) {
  const std::size_t kind = input_size % 4;
  if (kind != 1 && kind != 3) return ScratchFile::get().path();
  const std::string& path = ScratchFile::packed().path();
  test::write_packed(path, text, kind == 1 ? test::Packing::kGzip : test::Packing::kBgzf,
                     1 + static_cast<int>(input_size % 3));
  return path;
}

// The refusal line of a reader for `file`.
inline std::string fault_line(const std::string& file, const std::string& fault) {
  return "Input file " + file + ": " + fault;
}

// What one call did: whether it ended the run, and the lines it printed.
struct Call {
  bool ended = false;
  RunExit exit{0, 0};
  std::vector<std::string> lines;
  bool said(std::string_view line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
};

// Runs `f` with standard output redirected into memory (glibc lets the stdout variable be
// reassigned), so the readers' progress lines can be checked and do not flood the fuzzer's log.
template <class F>
Call call(F&& f) {
  Call result;
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* memory = ::open_memstream(&buffer, &length);
  if (memory == nullptr) std::abort();
  std::FILE* saved = stdout;
  stdout = memory;
  try {
    f();
  } catch (const RunExit& e) {
    result.ended = true;
    result.exit = e;
  } catch (...) {
    stdout = saved;
    std::fclose(memory);
    std::free(buffer);
    throw;
  }
  stdout = saved;
  std::fclose(memory);
  std::string_view text(buffer, length);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    result.lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::free(buffer);
  return result;
}

}  // namespace tw::fuzz
