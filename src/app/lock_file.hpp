#pragma once
// Device lock files: "/tmp/.Tarnwick" followed by one "1" per device index. A run claims the lock of
// the CUDA device it uses and removes only a lock it claimed itself.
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

// Removes every lock this run holds (used on every exit path and on SIGINT/SIGTERM).
void release_own_locks();

// Removes this run's lock and re-raises the signal on SIGINT and SIGTERM.
void install_lock_signal_handlers();

}  // namespace tw
