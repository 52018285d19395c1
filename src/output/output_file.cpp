#include "output/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/run_exit.hpp"

namespace tw {

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::open(const std::string& path, Mode mode) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  buffer_.clear();
  if (path == "-") {
    // Standard output: a duplicate descriptor, so that close() reports errors without closing it.
    fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  } else {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
    do {
      fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) fail();
  buffer_.reserve(kChunk + (kChunk >> 2));
}

void OutputFile::write_buffer() {
  const char* data = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (n == 0) fail();
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::close() {
  if (fd_ < 0) return;
  write_buffer();
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; an EINTR must not be retried.
  if (::close(fd) != 0 && errno != EINTR) {
    report_file_problem(path_);
    program_close(-1, kExitError);
  }
}

void OutputFile::fail() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  buffer_.clear();
  report_file_problem(path_);
  program_close(-1, kExitError);
}

}  // namespace tw
