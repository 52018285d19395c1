#pragma once
// How a run ends. Nothing below the application layer calls exit(): an orderly or fatal end is a
// RunExit exception that main() catches; it then releases this run's device lock and exits.
#include <string>
#include <string_view>

namespace tw {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;            // the run completed
inline constexpr int kExitDeviceFailure = 1; // a device operation failed
inline constexpr int kExitError = 2;         // any other error that stops the run

struct RunExit {
  int gpu;     // device index the run was using, -1 when none is concerned
  int status;  // process exit status
};

// The shutdown routine: prints "Program shuts down." and ends the run with `status`.
[[noreturn]] void program_close(int gpu, int status = kExitError);

// Ends the run at once with `status`, printing nothing further.
[[noreturn]] void end_run(int status);

// One progress or input-error line: written with a newline and flushed. Goes to standard output
// unless progress has been redirected to standard error (when the main output is standard output).
void say(std::string_view line);
void redirect_progress_to_stderr(bool on);

// The "There is a problem with the file: " line for `path`.
void report_file_problem(std::string_view path);

}  // namespace tw
