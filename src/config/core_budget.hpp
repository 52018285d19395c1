#pragma once
// The cores a run may keep busy (-t N). Every thread of the run that computes holds one of N
// cores while it does: the workers of the host pools, the mapping lanes, the reader, the writer,
// the host emulation's launch runners, the decompression thread. A thread that blocks (a wait for
// another thread, a join) gives its core back for the wait, so that the average number of busy
// cores stays at N however many threads the run has. Without a limit set every call here does
// nothing (unit tests, tools).
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw {

// Names the calling thread for profilers and `top -H` (at most 15 characters are kept).
void name_this_thread(const char* name);

// Sets the number of cores (0: no limit). Called once, before the run starts its threads.
void set_core_limit(unsigned cores);
// The limit set (0: none).
unsigned core_limit();

// Whether a thread other than a pool worker waits for a core (workers then give theirs back).
bool cores_wanted();

// Holds a core on this thread for its lifetime: waits for a free one unless the thread holds one
// already (holds nest; the outermost gives it back). A pool worker waits while other threads wait.
class CoreHold {
 public:
  enum class Holder { kThread, kPoolWorker };
  explicit CoreHold(Holder holder = Holder::kThread);
  ~CoreHold();
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;
};

// Gives this thread's core (if it holds one) back until resume(), or until the object ends.
// Never resume while holding a lock that a holder of a core may wait for.
class CorePause {
 public:
  CorePause();
  ~CorePause() { resume(); }
  CorePause(const CorePause&) = delete;
  CorePause& operator=(const CorePause&) = delete;
  void resume();

 private:
  bool paused_ = false;
};

// cv.wait(lock, ready), with this thread's core given back while it waits. `ready` must stay true
// once it is true while the lock is let go (the core is taken again without the lock).
template <class Lock, class Ready>
void wait_without_core(std::condition_variable& cv, Lock& lock, Ready ready) {
  if (ready()) return;
  CorePause pause;
  cv.wait(lock, ready);
  lock.unlock();
  pause.resume();
  lock.lock();
}

// Joins `t` with this thread's core given back meanwhile.
inline void join_without_core(std::thread& t) {
  if (!t.joinable()) return;
  CorePause pause;
  t.join();
}

}  // namespace tw
