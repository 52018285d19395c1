#pragma once
// The interface of the run's host threads: every layer that spreads work over them (key tables,
// read keys, the stages, the writers, the host emulation's launches) takes one of these.
#include <cstddef>
#include <functional>

namespace tw {

class HostExecutor {
 public:
  virtual ~HostExecutor() = default;
  virtual unsigned thread_count() const = 0;
  // Calls fn(begin, end) for consecutive ranges covering [0, n), each at most `grain` long, spread
  // over the worker threads; returns when every range is done.
  virtual void parallel_for(std::size_t n, std::size_t grain,
                            const std::function<void(std::size_t, std::size_t)>& fn) = 0;
};

}  // namespace tw
