#include "input/byte_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::input_detail {


ByteReader::~ByteReader() { close(); }

bool ByteReader::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    close();
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  file_size_ = static_cast<std::int64_t>(st.st_size);
  // Not zero-filled: every byte handed out was written by read() first, and a file smaller than
  // the buffer then touches only the pages it fills.
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  pos_ = end_ = 0;
  buffer_offset_ = 0;
  eof_ = error_ = false;
  return true;
}

void ByteReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ByteReader::beyond_end(std::int64_t offset) const { return regular_ && offset > file_size_; }

bool ByteReader::seek(std::int64_t offset) {
  pos_ = end_ = 0;
  if (offset < 0 || beyond_end(offset) || ::lseek(fd_, offset, SEEK_SET) != offset) {
    buffer_offset_ = 0;
    eof_ = true;  // nothing more is read, like a stream whose seek failed
    return false;
  }
  buffer_offset_ = offset;
  eof_ = error_ = false;
  return true;
}

bool ByteReader::refill() {
  if (eof_ || error_ || fd_ < 0) return false;
  // Keep the unread bytes and the last byte read, so that unget() stays valid.
  const std::size_t from = pos_ > 0 ? pos_ - 1 : 0;
  const std::size_t keep = end_ - from;
  if (keep > 0 && from > 0) std::memmove(buf_.get(), buf_.get() + from, keep);
  buffer_offset_ += static_cast<std::int64_t>(from);
  pos_ -= from;
  end_ = keep;
  ssize_t got;
  do {
    got = ::read(fd_, buf_.get() + end_, kBufferSize - end_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = true;
    return false;
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

}  // namespace tw::input_detail
