#pragma once
// Internal to the readers: a buffered byte source over one input stream with absolute positions,
// seek, and bulk line helpers (memchr over large buffers instead of per-character stream calls).
// A NUL byte anywhere in the input ends the run with a line naming the file: text files hold none,
// and a zero-filled tail is what a crash leaves behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "input/input_stream.hpp"

namespace tw::input_detail {

class ByteReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  ~ByteReader();

  // Opens `path` for reading ("-": standard input). False when it cannot be opened, is a folder
  // or an endless device; `why` then says which.
  bool open(const std::string& path, OpenFailure* why = nullptr);
  void open(std::unique_ptr<InputStream> stream);
  void close();
  bool is_open() const { return stream_ != nullptr; }
  const InputStream* stream() const { return stream_.get(); }

  // Moves to absolute byte `offset`. A stream that cannot seek (compressed data, a pipe) moves
  // only within the bytes still held: from the mark (keep_from) or the byte before the current
  // one, up to the bytes read. False for a negative offset, an offset past the end of a regular
  // file, or a failed seek; the reader then yields nothing (as a failed stream would).
  bool seek(std::int64_t offset);
  // Bytes from `offset` on stay available for seek() until the mark moves (streams that cannot
  // seek keep them in memory; seekable ones need not).
  void keep_from(std::int64_t offset) { mark_ = offset; }
  // Offset past the end of the file: the file shrank since the offset was recorded.
  bool beyond_end(std::int64_t offset) const;

  // Next byte (0..255), or -1 at the end of the file or after a read error.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // Steps back over the byte just returned by get() (valid once, right after a successful get).
  void unget() { --pos_; }

  // The bytes held from the next one on, after one more read when fewer than `low` are held, into a
  // buffer of at least `capacity` bytes (one read: a pipe is not waited on for more than it has).
  // Reads no further where get() would stop next: at a NUL byte, the end of the file or an error.
  std::string_view buffered(std::size_t low, std::size_t capacity = 0) {
    if (end_ - pos_ < low && !at_nul_ && !eof_ && !error_ && stream_) {
      if (capacity > capacity_) grow_buffer(capacity);
      refill();
    }
    return {buf_.get() + pos_, end_ - pos_};
  }
  // Consumes n of the bytes buffered() handed out.
  void skip(std::size_t n) { pos_ += n; }

  // Absolute offset of the next byte to be read.
  std::int64_t tell() const { return buffer_offset_ + static_cast<std::int64_t>(pos_); }
  // Absolute offset of a byte inside the buffer (for pointers handed to a line sink).
  std::int64_t offset_of(const char* p) const {
    return buffer_offset_ + static_cast<std::int64_t>(p - buf_.get());
  }

  bool failed() const { return error_; }  // a read error, not the end of the file

  // Line ends: a newline; a carriage return directly before a newline belongs to the line end.
  // The terminator is consumed. (No NUL byte gets this far: refill() refuses them.)
  enum LineEnd { kNewline = '\n', kEnd = -1, kStopped = -2 };

  // Hands the rest of the current line to sink(const char* data, size_t n) -> size_t consumed,
  // piece by piece. A sink that consumes less than it was given stops the line there (kStopped):
  // the reader then stands at the first byte not consumed.
  template <class Sink>
  int read_line(Sink&& sink);
  int skip_line() {
    return read_line([](const char*, std::size_t n) { return n; });
  }
  // Appends the rest of the line to `out`.
  int read_line_into(std::string& out) {
    return read_line([&out](const char* p, std::size_t n) {
      out.append(p, n);
      return n;
    });
  }

 private:
  bool refill();  // keeps unread bytes, appends more; false when nothing was added
  void grow_buffer(std::size_t capacity);  // keeps the bytes held

  void check_new_bytes(std::size_t from);  // NUL bytes, and line ends of carriage returns only
  void probe_line_ends();
  [[noreturn]] void lone_carriage_returns();
  [[noreturn]] void nul_reached();

  std::unique_ptr<InputStream> stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::int64_t mark_ = -1;
  bool probed_ = false;  // the first bytes were checked for their line ends
  bool at_nul_ = false;  // the buffer ends just before a NUL byte
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::int64_t buffer_offset_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  bool error_ = false;
};

template <class Sink>
int ByteReader::read_line(Sink&& sink) {
  for (;;) {
    if (pos_ == end_ && !refill()) return kEnd;
    const char* a = buf_.get() + pos_;
    const std::size_t n = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(a, '\n', n));
    const std::size_t len = nl ? static_cast<std::size_t>(nl - a) : n;
    if (nl) {
      const std::size_t k = (len > 0 && a[len - 1] == '\r') ? len - 1 : len;
      const std::size_t used = sink(a, k);
      if (used < k) {
        pos_ += used;
        return kStopped;
      }
      pos_ += len + 1;
      return kNewline;
    }
    // No line end in the buffer. A trailing carriage return is held back until the next byte
    // shows whether it ends the line.
    const std::size_t k = (a[n - 1] == '\r') ? n - 1 : n;
    const std::size_t used = sink(a, k);
    pos_ += used;
    if (used < k) return kStopped;
    if (k < n && !refill()) {  // the carriage return is the file's last byte: an ordinary byte
      const std::size_t last = sink(buf_.get() + pos_, 1);
      pos_ += last;
      return last < 1 ? kStopped : kEnd;
    }
  }
}

}  // namespace tw::input_detail
