#pragma once
// Test support: run the real binary, capture what it prints, and make scratch files.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// Whether every file of `names` is in the shared data folder (../shared/data beside the repository);
// tests that map it skip, saying so, on a checkout without it.
inline bool shared_data_present(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!std::filesystem::exists(std::string(TW_SHARED_DATA) + "/" + name)) return false;
  return true;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// In a child process: runs `binary` with `args` in its place (exit status 127 if it cannot).
[[noreturn]] inline void exec_binary(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The CUDA column of the end-to-end tests: the mapper over the CUDA stand-in runs in place of
  // the mapper, under the mapper's name, and takes the stand-in device by default.
#ifdef TW_BINARY
  const char* standin = std::getenv("TW_TEST_STANDIN_BINARY");
  if (standin != nullptr && *standin != '\0' && binary == TW_BINARY) ::execv(standin, argv.data());
#endif
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// Runs `binary` with `args`, standard input from /dev/null, in working directory `cwd` (if set).
inline RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd = "") {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  std::string out_name = tmp + "/tw_test_outXXXXXX";
  std::string err_name = tmp + "/tw_test_errXXXXXX";
  const int out_fd = ::mkstemp(out_name.data());
  const int err_fd = ::mkstemp(err_name.data());
  RunResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    exec_binary(binary, args);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  ::close(out_fd);
  ::close(err_fd);
  r.out = slurp(out_name);
  r.err = slurp(err_name);
  ::unlink(out_name.c_str());
  ::unlink(err_name.c_str());
  return r;
}

// Runs `binary` with `args` as on a terminal: standard output and standard error are one pseudo
// terminal (in raw mode, so its bytes are what the program wrote), standard input /dev/null.
// `out` holds everything written to the terminal, `err` stays empty.
inline RunResult run_binary_on_terminal(const std::string& binary, const std::vector<std::string>& args) {
  RunResult r;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios mode {};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    exec_binary(binary, args);
  }
  ::close(slave);
  char buffer[4096];
  while (true) {  // read while it runs: a full terminal buffer would stop it
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) r.out.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the program and its children have closed the terminal
  }
  ::close(master);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// A scratch directory removed when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw_testXXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    // A folder that cannot be made (a full disk) fails the test here, not as a null path later.
    if (made == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    write_file(file(name), text);
    return file(name);
  }

 private:
  std::string path_;
};

}  // namespace tw::test
