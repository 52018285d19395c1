// The candidate search kernels on the host emulation: their per-task definitions over the worker
// threads, one read a task.
#include <cstddef>

#include "kernels/cuda_launchers.hpp"
#include "kernels/search_kernels.hpp"

namespace tw::kernels {
namespace {

using device::HostExecutor;
using device::HostOptions;
using device::LaunchConfig;

// Reads per range of the worker threads: a read's expansion is far more work than one alignment
// cell, and its cost varies with its keys, so the ranges are small.
constexpr std::size_t kReadsPerRange = 64;

template <class Fn>
void run_reads(const LaunchConfig& config, HostExecutor& executor, Fn fn) {
  executor.parallel_for(config.tasks(), kReadsPerRange, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) fn(static_cast<unsigned>(t));
  });
}

void host_count(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions&) {
  const auto a = unpack<SearchArgs>(args);
  run_reads(config, executor, [&](unsigned r) {
    search::count_places(r, a.table.get(), a.items.get(), a.resolved.get(), a.item_starts.get(), a.starts.get(),
                         a.param.get());
  });
}

void host_expand(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions&) {
  const auto a = unpack<SearchArgs>(args);
  run_reads(config, executor, [&](unsigned r) {
    search::expand_candidates(r, a.table.get(), a.items.get(), a.resolved.get(), a.item_starts.get(), a.starts.get(),
                              a.region.get(),
                              a.places.get(), a.counts.get(), a.param.get());
  });
}

void host_compact(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions&) {
  const auto a = unpack<SearchArgs>(args);
  run_reads(config, executor, [&](unsigned r) {
    search::compact_candidates(r, a.starts.get(), a.places.get(), a.counts.get(), a.records.get(), a.param.get());
  });
}

}  // namespace

#if TW_HAVE_CUDA
#define TW_SEARCH_LAUNCHER(name) &cuda::launch_##name
#else
#define TW_SEARCH_LAUNCHER(name) nullptr
#endif

const device::Kernel Count_Places = make_kernel<SearchArgs>("Count_Places", &host_count, TW_SEARCH_LAUNCHER(Count_Places));
const device::Kernel Expand_Candidates =
    make_kernel<SearchArgs>("Expand_Candidates", &host_expand, TW_SEARCH_LAUNCHER(Expand_Candidates));
const device::Kernel Compact_Candidates =
    make_kernel<SearchArgs>("Compact_Candidates", &host_compact, TW_SEARCH_LAUNCHER(Compact_Candidates));

}  // namespace tw::kernels
