#pragma once
// Lock files. Device locks: "/tmp/.Tarnwick" followed by one "1" per device index; a run claims the
// lock of the CUDA device it uses and removes only a lock it claimed itself. Output locks: an
// exclusive flock on "<output>.lock" beside each output file, held for the whole run, so that two
// runs never write one output at once. All of it is released on every exit path and on a
// terminating signal, which also removes the run's temporary output files.
#include <string>

namespace tw {

inline constexpr const char* kLockBase = "/tmp/.Tarnwick";

std::string lock_path(int gpu, const std::string& base = kLockBase);

// Claims device `gpu`: creates its lock file exclusively (never through a link, mode 0600) and
// returns true, or returns false when the file already exists or cannot be created.
bool claim_gpu(unsigned gpu, const std::string& base = kLockBase);
// The claim under its established name.
inline bool allwoed(unsigned gpu, const std::string& base = kLockBase) { return claim_gpu(gpu, base); }

// Removes the lock file of device `gpu` if this run claimed it; anything else is left alone.
void clean_File(int gpu);

// The lock file of an output whose file (links followed) is `target`.
std::string output_lock_path(const std::string& target);

enum class OutputLock { Taken, Busy, Failed };

// Takes the exclusive lock of the output file `target` for the rest of the run: Busy when another
// run holds it, Failed when the lock file cannot be opened. A lock file this run created is
// removed when the lock is released; one found in place (left by a killed run) is only locked.
OutputLock lock_output(const std::string& target);

// Removes every lock this run holds (used on every exit path and on a terminating signal).
void release_own_locks();

// On SIGINT, SIGTERM, SIGHUP and SIGPIPE: removes this run's temporary output files and its lock
// files, then ends the process by the same signal.
void install_lock_signal_handlers();

}  // namespace tw
