#pragma once
// Lock files. Device locks: "/tmp/.Tarnwick" followed by one "1" per device index; a run claims the
// lock of the CUDA device it uses and removes only a lock it claimed itself. A device lock names its
// run as an output lock does; the lock of a run that has died (a killed job) is taken over. Output locks:
// "<output>.lock" beside each output file, for the whole run, so that two runs never write one
// output at once. An output lock is a small file that names the run owning it (process number,
// start time, boot); it keeps no descriptor open. A lock whose owner has died is taken over. All
// of it is released on every exit path and on a terminating signal, which also removes the run's
// temporary output files; a lock file is removed only while it is still the file this run made.
#include <string>

namespace tw {

inline constexpr const char* kLockBase = "/tmp/.Tarnwick";

std::string lock_path(int gpu, const std::string& base = kLockBase);

// Claims device `gpu`: creates its lock file exclusively (never through a link, mode 0600) and
// returns true, or returns false when a live run holds it, when something other than a lock of
// this program holds its name, or when it cannot be created.
bool claim_gpu(unsigned gpu, const std::string& base = kLockBase);
// The claim under its established name.
inline bool allwoed(unsigned gpu, const std::string& base = kLockBase) { return claim_gpu(gpu, base); }

// Removes the lock file of device `gpu` if this run claimed it; anything else is left alone.
void clean_File(int gpu);

// The lock file of an output whose file (links followed) is `target`.
std::string output_lock_path(const std::string& target);

enum class OutputLock { Taken, Busy, Failed, Foreign };

// Takes the lock of the output file `target` for the rest of the run: Busy when a live run holds it
// (its process number in `owner_pid`, 0 when unknown), Foreign when a file that is not a lock (or
// a link) holds the lock's name, Failed when the lock file cannot be made (errno tells why).
OutputLock lock_output(const std::string& target, long* owner_pid = nullptr);

// Whether `path` is the output lock of another live run (its process number in `owner_pid`).
bool is_held_lock(const std::string& path, long& owner_pid);

// Removes every lock this run holds (used on every exit path and on a terminating signal).
void release_own_locks();

// On SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGABRT: removes this run's temporary output files and
// its lock files, then hands the signal to what took it before (by default: the process ends by it).
void install_lock_signal_handlers();

}  // namespace tw
