#include "input/byte_reader.hpp"

#include <algorithm>

namespace tw::input_detail {

// The first bytes of a file (up to this many, and up to a NUL byte) are probed for line ends: no
// newline but at least two carriage returns is a file whose lines end in carriage returns only
// (one alone may be a character of a line).
constexpr std::size_t kLineEndProbe = std::size_t{64} << 10;

ByteReader::~ByteReader() { close(); }

bool ByteReader::open(const std::string& path, OpenFailure* why) {
  std::unique_ptr<InputStream> stream = open_input(path, why);
  if (!stream) {
    close();
    return false;
  }
  open(std::move(stream));
  return true;
}

void ByteReader::open(std::unique_ptr<InputStream> stream) {
  stream_ = std::move(stream);
  // Not zero-filled: every byte handed out was written by read() first, and a file smaller than
  // the buffer then touches only the pages it fills.
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    capacity_ = kBufferSize;
  }
  pos_ = end_ = 0;
  buffer_offset_ = 0;
  mark_ = -1;
  eof_ = error_ = false;
  probed_ = at_nul_ = false;
}

void ByteReader::close() { stream_.reset(); }

bool ByteReader::beyond_end(std::int64_t offset) const {
  return stream_ && stream_->size() >= 0 && offset > stream_->size();
}

bool ByteReader::seek(std::int64_t offset) {
  if (stream_ && end_ > 0 && offset >= buffer_offset_ &&
      offset <= buffer_offset_ + static_cast<std::int64_t>(end_)) {
    pos_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  pos_ = end_ = 0;
  at_nul_ = false;
  if (!stream_ || offset < 0 || beyond_end(offset) || !stream_->seek(offset)) {
    buffer_offset_ = 0;
    eof_ = true;  // nothing more is read, like a stream whose seek failed
    return false;
  }
  buffer_offset_ = offset;
  eof_ = error_ = false;
  return true;
}

void ByteReader::check_new_bytes(std::size_t from) {
  const char* a = buf_.get() + from;
  const std::size_t n = end_ - from;
  // The bytes before a NUL are handed out; the run ends when the reader reaches the NUL.
  if (const void* z = std::memchr(a, '\0', n)) {
    end_ = static_cast<std::size_t>(static_cast<const char*>(z) - buf_.get());
    if (end_ == pos_) nul_reached();
    at_nul_ = true;
  }
}

void ByteReader::probe_line_ends() {
  probed_ = true;
  while (end_ < kLineEndProbe) {  // a pipe may hand over less than the probe at a time
    const std::size_t got = stream_->read(buf_.get() + end_, kLineEndProbe - end_);
    if (got == 0) break;
    end_ += got;
  }
  const char* a = buf_.get();
  std::size_t n = end_;
  if (const void* z = std::memchr(a, '\0', n)) n = static_cast<std::size_t>(static_cast<const char*>(z) - a);
  if (std::memchr(a, '\n', n)) return;
  std::size_t crs = 0;
  for (const char* r = a; crs < 2 && (r = static_cast<const char*>(std::memchr(r, '\r', n - (r - a)))); ++r)
    ++crs;
  if (crs >= 2) lone_carriage_returns();
}

void ByteReader::nul_reached() {
  input_fault(stream_->name(), "it holds a NUL byte at byte " +
                                   std::to_string(buffer_offset_ + static_cast<std::int64_t>(end_) + 1) +
                                   " (a damaged or zero-filled file?)");
}

bool ByteReader::refill() {
  if (at_nul_) nul_reached();
  if (eof_ || error_ || !stream_) return false;
  // Keep the unread bytes and the last byte read, so that unget() stays valid, and on a stream
  // that cannot seek every byte from the mark on.
  std::size_t from = pos_ > 0 ? pos_ - 1 : 0;
  if (!stream_->seekable() && mark_ >= buffer_offset_)
    from = std::min(from, static_cast<std::size_t>(mark_ - buffer_offset_));
  const std::size_t keep = end_ - from;
  if (keep > 0 && from > 0) std::memmove(buf_.get(), buf_.get() + from, keep);
  buffer_offset_ += static_cast<std::int64_t>(from);
  pos_ -= from;
  end_ = keep;
  if (capacity_ - end_ < kBufferSize / 2)  // the held bytes fill the buffer: grow it
    grow_buffer(std::max(2 * capacity_, end_ + kBufferSize));
  const std::size_t old_end = end_;
  if (!probed_ && buffer_offset_ == 0 && end_ == 0) {
    probe_line_ends();
  } else {
    end_ += stream_->read(buf_.get() + end_, capacity_ - end_);
  }
  if (end_ == old_end) {
    eof_ = true;
    return false;
  }
  check_new_bytes(old_end);
  return true;
}

void ByteReader::grow_buffer(std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

void ByteReader::lone_carriage_returns() {
  input_fault(stream_->name(),
              "its lines end in carriage returns only; convert the line ends to newlines "
              "(for example with tr '\\r' '\\n')");
}

}  // namespace tw::input_detail
