#include "config/run_exit.hpp"

#include <cstdio>

namespace tw {
namespace {
bool g_progress_to_stderr = false;
}

void say(std::string_view line) {
  std::FILE* out = g_progress_to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void redirect_progress_to_stderr(bool on) { g_progress_to_stderr = on; }

void report_file_problem(std::string_view path) {
  std::string line = "There is a problem with the file: ";
  line.append(path);
  say(line);
}

void program_close(int gpu, int status) {
  say("Program shuts down.");
  throw RunExit{gpu, status};
}

void end_run(int status) { throw RunExit{-1, status}; }

}  // namespace tw
