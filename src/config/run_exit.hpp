#pragma once
// How a run ends. Nothing below the application layer calls exit(): an orderly or fatal end is a
// RunExit exception that main() catches; it then releases this run's device lock and exits.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
// The destination is process-wide, not in the run context: the readers, the parameter file and
// the writers print through entry points whose forms carry no context. Start-up sets it before
// its first line, and nothing else changes it.
void say(std::string_view line);
void redirect_progress_to_stderr(bool on);
// Quiet runs (-q): say() prints only errors and warnings; the progress lines of the run (see
// is_progress_line) are dropped.
void set_quiet(bool on);
// Whether `line` is one of the run's progress lines rather than an error or a warning: the lines
// of the batch loop (every line that starts with a tab), the start-up, pass and end lines, and the
// notes on settings that start-up adapts.
bool is_progress_line(std::string_view line);

// A line drawn in place on a terminal (the live progress line). While one is set, say() hands it
// every line it prints, so that it can clear itself before the line and draw itself again after
// it: the live line then keeps a line of its own instead of being cut into the others.
class LiveLine {
 public:
  virtual ~LiveLine() = default;
  // Writes `line` and a newline to `out` and flushes it.
  virtual void print_line(std::FILE* out, std::string_view line) = 0;
};
void set_live_line(LiveLine* line);

// A device error or a warning on standard error: printed at once (never held back with a step's
// lines, never left out by -q), clearing the live line around it like say().
void say_to_stderr(std::string_view line);
// While set, the lines said on the calling thread are appended to `lines` instead of being
// printed (null: printed again). A step run ahead on another thread keeps its lines for the
// moment it would have printed them.
void capture_progress(std::vector<std::string>* lines);

// The "There is a problem with the file: " line for `path`, followed by a line "PATH: REASON".
// Without a reason, the reason is found from the system (describe_file_problem).
void report_file_problem(std::string_view path);
void report_file_problem(std::string_view path, std::string_view reason);

// Why `path` cannot be used as an input, as far as the system tells: the error of stat or open
// ("No such file or directory", "Permission denied"), "is a directory", "is empty", or an error the
// failing call left in errno; for a readable file that starts like neither FASTA nor FASTQ,
// "not FASTA/FASTQ: starts with ..."; else "could not be read as expected".
std::string describe_file_problem(std::string_view path);

}  // namespace tw
