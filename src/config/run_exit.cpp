/*
 * Routes the run's lines to their destination and ends a run by throwing RunExit. In say() a line
 * meets the calling thread's capture list first, then the quiet filter, then the live line or the
 * plain stream. The destination, quiet flag and live line are process-wide, while the capture list
 * belongs to one thread. File problems are worded here and leave through say() too.
 */
#include "config/run_exit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tw {
namespace {
bool g_progress_to_stderr = false;
}

namespace {
thread_local std::vector<std::string>* t_captured = nullptr;
}

void capture_progress(std::vector<std::string>* lines) { t_captured = lines; }

namespace {
std::atomic<bool> g_quiet{false};
std::atomic<LiveLine*> g_live_line{nullptr};

// The progress lines that do not start with a tab: whole lines, then beginnings of lines.
constexpr std::string_view kProgressLines[] = {
    "reading parameters",
    "BS mode",
    "Smith Waterman approach for BS mapping is chosen",
    "Smith Waterman approach is chosen",
    "global alignment approach is chosen",
    "Mixed alignment is chosen",
    "BS_pair",
    "cleaning up memory",
    "closing the program",
    "Program shuts down.",
};
constexpr std::string_view kProgressStarts[] = {
    "Your Pc is equipped with: ", "Read File: ",         "Pair File: ",   "Part: ",
    "erased reads: ",             "Placeholder mates: ", "Insert size: ", "reads_per_batch raised to ",
    "reads_per_batch lowered to ", "Settings written to ",
};
}  // namespace

void set_quiet(bool on) { g_quiet = on; }

bool is_progress_line(std::string_view line) {
  if (!line.empty() && line[0] == '\t') return true;
  for (std::string_view whole : kProgressLines)
    if (line == whole) return true;
  // substr stops at the end of a short line, so "Part" is compared whole with "Part: " and does
  // not match.
  for (std::string_view start : kProgressStarts)
    if (line.substr(0, start.size()) == start) return true;
  return false;
}

void set_live_line(LiveLine* line) { g_live_line = line; }

// Capture skips the quiet test, so a captured progress line is dropped or printed by the setting
// in force when it is said again.
void say(std::string_view line) {
  if (t_captured != nullptr) {
    t_captured->emplace_back(line);
    return;
  }
  if (g_quiet && is_progress_line(line)) return;
  std::FILE* out = g_progress_to_stderr ? stderr : stdout;
  // One load into a local, so the null test and the call use the same pointer.
  if (LiveLine* live = g_live_line) {
    live->print_line(out, line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void say_to_stderr(std::string_view line) {
  if (LiveLine* live = g_live_line) {
    live->print_line(stderr, line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void redirect_progress_to_stderr(bool on) { g_progress_to_stderr = on; }

std::string describe_file_problem(std::string_view path) {
  // Saved first, because stat and open below may overwrite errno.
  const int failed_call = errno;  // what the caller's failing operation left, if anything
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  // stat has just found the path, so an ENOENT left in errno is out of date, and EINTR says
  // nothing about the file.
  if (failed_call != 0 && failed_call != ENOENT && failed_call != EINTR) return std::strerror(failed_call);
  // O_NONBLOCK lets open return at once on a FIFO without a writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  char head[16];
  // Anything but a regular file gets n = -1, which skips the look at its first bytes.
  const ssize_t n = S_ISREG(st.st_mode) ? ::read(fd, head, sizeof head) : -1;
  ::close(fd);
  if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
  if (n > 0 && head[0] != '>' && head[0] != '@') {
    std::string shown;
    for (ssize_t k = 0; k < n && k < 8; ++k) {
      const unsigned char c = static_cast<unsigned char>(head[k]);
      if (c >= 0x20 && c < 0x7f) {
        shown += static_cast<char>(c);
      } else {
        // A byte outside printable ASCII is shown as two hex digits: 0x1f gives indexes 1 and 15,
        // so \x1f.
        static const char* hex = "0123456789abcdef";
        shown += "\\x";
        shown += hex[c >> 4];
        shown += hex[c & 15];
      }
    }
    return "not FASTA/FASTQ: starts with \"" + shown + "\"";
  }
  return "could not be read as expected";
}

void report_file_problem(std::string_view path, std::string_view reason) {
  std::string line = "There is a problem with the file: ";
  line.append(path);
  say(line);
  line.assign(path);
  line += ": ";
  line.append(reason);
  say(line);
}

void report_file_problem(std::string_view path) { report_file_problem(path, describe_file_problem(path)); }

void program_close(int gpu, int status) {
  say("Program shuts down.");
  throw RunExit{gpu, status};
}

void end_run(int status) { throw RunExit{-1, status}; }

}  // namespace tw
