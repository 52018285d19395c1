#pragma once
// Typed kernel arguments: one struct per kernel family, the only place where the argument order of
// a kernel is written down. Stages build them with designated initialisers, so a missing, extra or
// misplaced argument does not compile:
//
//   kernels::launch(dev, kernels::SW_Cuda2, config,
//                   kernels::ScoreArgs{.scaffold = scaffold_gpu.ptr, .reads = reads_gpu.ptr,
//                                      .matrix = matrix_gpu.ptr, .results = results_gpu.ptr,
//                                      .param = param.ptr});
//
// The device layer carries them as a flat list of device pointers tagged with the family
// (pack); the host emulation and the CUDA launchers turn that list back into the struct (unpack).
// Every field is a device pointer; the declaration order of the fields is the kernel's argument order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "device/device.hpp"
#include "kernels/kernel_definitions.hpp"

namespace tw::kernels {

// One device pointer argument of element type T. It has no default value: every argument must be given.
template <class T>
struct DevicePtr {
  DevicePtr(void* p) : ptr(p) {}  // NOLINT: device buffers hand out untyped pointers
  TW_HOST_DEVICE T* get() const { return static_cast<T*>(ptr); }
  void* ptr;
};

// Score kernels with the float parameter block: SW_Cuda2, Global_Cuda2, SW_CudaBS_TC, SW_CudaBS_AG,
// SW_CudaBS.
struct ScoreArgs {
  static constexpr unsigned kFamily = 1;
  DevicePtr<const char> scaffold;  // windows, W per task
  DevicePtr<const char> reads;     // reads, L per task
  DevicePtr<float> matrix;         // score scratch, 2B floats per task
  DevicePtr<float> results;        // one score per task
  DevicePtr<const float> param;    // the nine-float parameter block
};

// SW_CudaBS_Pair: the score arguments and one strand byte per task (0 = T/C rule, else A/G rule).
struct PairScoreArgs {
  static constexpr unsigned kFamily = 2;
  DevicePtr<const char> scaffold;
  DevicePtr<const char> reads;
  DevicePtr<float> matrix;
  DevicePtr<float> results;
  DevicePtr<const float> param;
  DevicePtr<const std::uint8_t> bs;
};

// Traceback kernels SW_Cuda_Back2 and Global_Cuda_Back2.
struct BackArgs {
  static constexpr unsigned kFamily = 3;
  DevicePtr<const char> scaffold;     // windows, W per task
  DevicePtr<const char> reads;        // reads, L per task
  DevicePtr<float> matrix;            // band, L * B floats per task
  DevicePtr<char> result;             // read row then window row, 2W per task
  DevicePtr<const float> parameters;  // received, never read
  DevicePtr<int> pos;                 // window offset, read offset per task
  DevicePtr<float> matches;           // one per task
  DevicePtr<const float> param;       // the nine-float parameter block
};

// SW_CudaBS_Back2: the traceback arguments with one strand byte per task before the parameter block.
struct BsBackArgs {
  static constexpr unsigned kFamily = 4;
  DevicePtr<const char> scaffold;
  DevicePtr<const char> reads;
  DevicePtr<float> matrix;
  DevicePtr<char> result;
  DevicePtr<const float> parameters;
  DevicePtr<int> pos;
  DevicePtr<float> matches;
  DevicePtr<const std::uint8_t> rev;
  DevicePtr<const float> param;
};

// Score_Calc_Double: K schemes, two results per scheme and task.
struct MixedArgs {
  static constexpr unsigned kFamily = 5;
  DevicePtr<const char> scaffold;
  DevicePtr<const char> reads;
  DevicePtr<float> matrix;               // 2B floats per task
  DevicePtr<float> results;              // 2K floats per task
  DevicePtr<const std::uint32_t> param;  // L, W, B, K
  DevicePtr<const float> scores;         // 4 floats per scheme
};

// Fill_Slots: the read and window slots of a launch cut on the device from the read batch and the
// reference batch kept there, so that a launch sends only its slot records. 32 threads per slot.
struct SlotFillArgs {
  static constexpr unsigned kFamily = 6;
  DevicePtr<const char> read_bytes;                // the reads in use, one after the other
  DevicePtr<const std::uint64_t> read_offsets;     // read r is bytes [r], [r + 1]
  DevicePtr<const char> reference_bytes;           // the reference batch's sequences, one after the other
  DevicePtr<const std::uint64_t> reference_offsets;
  DevicePtr<const std::int32_t> records;           // three words per filled slot
  DevicePtr<char> reads;                           // read slots, L per slot
  DevicePtr<char> windows;                         // window slots, W per filled slot
  DevicePtr<const std::int32_t> param;             // the integer block (FillParamIndex)
};

// Number of arguments of a family: its fields are all one pointer wide.
template <class Args>
inline constexpr unsigned kArgCount = static_cast<unsigned>(sizeof(Args) / sizeof(void*));

namespace detail {
template <class Args, std::size_t... I>
Args unpack(void* const* p, std::index_sequence<I...>) {
  return Args{p[I]...};
}
template <class Args>
void check_layout() {
  static_assert(std::is_standard_layout_v<Args> && std::is_trivially_copyable_v<Args> && sizeof(Args) == kArgCount<Args> * sizeof(void*));
  static_assert(kArgCount<Args> <= device::kMaxKernelArgs);
}
}  // namespace detail

// The flat device-layer list of one launch's arguments, in declaration order.
template <class Args>
device::LaunchArgs pack(const Args& a) {
  detail::check_layout<Args>();
  device::LaunchArgs out;
  out.family = Args::kFamily;
  out.count = kArgCount<Args>;
  std::memcpy(out.ptr, &a, sizeof(Args));  // the fields are one pointer each, in declaration order
  return out;
}

// The struct back from a flat list that pack made for the same family.
template <class Args>
Args unpack(void* const* p) {
  detail::check_layout<Args>();
  return detail::unpack<Args>(p, std::make_index_sequence<kArgCount<Args>>{});
}

// Device bytes each argument of a launch needs, from the host views of its arguments (the parameter
// block is read to size the slots). `available[i]` holds the bytes from argument i to the end of
// its allocation; false when one of them is too short. The host emulation's checking mode runs it
// before every launch.
template <class Args>
bool extents_hold(const device::LaunchConfig& config, void* const* host_args, const std::size_t* available);

// A kernel of family Args: its host computation and, when built, its CUDA launcher.
template <class Args>
constexpr device::Kernel make_kernel(const char* name, device::HostKernelFn host, device::CudaKernelFn cuda) {
  return device::Kernel{name, Args::kFamily, host, cuda,
                        [](const device::LaunchConfig& c, void* const* a, const std::size_t* n) {
                          return extents_hold<Args>(c, a, n);
                        }};
}

// Queues one launch of a kernel of family Args. A kernel of another family refuses it.
template <class Args>
device::Status launch(device::Device& dev, const device::Kernel& kernel, const device::LaunchConfig& config,
                      const Args& args) {
  return dev.launch(kernel, config, pack(args));
}

// ---- extents --------------------------------------------------------------------------------------

namespace detail {
// Slot counts from the float parameter block, as the kernels truncate them.
struct FloatCounts {
  std::size_t L, W, B;
};
inline bool float_counts(const void* param, std::size_t available, FloatCounts& c) {
  if (available < kParamCount * sizeof(float)) return false;
  const float* p = static_cast<const float*>(param);
  auto count = [](float v) -> std::size_t { return v >= 1.0f && v < 16777216.0f ? static_cast<std::size_t>(v) : 0; };
  c = FloatCounts{count(p[kReadLength]), count(p[kWindowLength]), count(p[kCorridor])};
  return true;
}
inline bool holds(const std::size_t* available, std::initializer_list<std::pair<unsigned, std::size_t>> need) {
  for (const auto& [i, bytes] : need)
    if (available[i] < bytes) return false;
  return true;
}
}  // namespace detail

template <>
inline bool extents_hold<ScoreArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  detail::FloatCounts c{};
  if (!detail::float_counts(a[4], n[4], c)) return false;
  const std::size_t t = config.tasks();
  // An empty task reads the first byte of its read slot only; a full one its whole slots.
  return detail::holds(n, {{0, t * c.W}, {1, t * std::max<std::size_t>(c.L, 1)}, {2, t * 2 * c.B * sizeof(float)},
                           {3, t * sizeof(float)}});
}
template <>
inline bool extents_hold<PairScoreArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  return extents_hold<ScoreArgs>(config, a, n) && n[5] >= config.tasks();
}
template <>
inline bool extents_hold<BackArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  detail::FloatCounts c{};
  if (!detail::float_counts(a[7], n[7], c)) return false;
  const std::size_t t = config.tasks();
  return detail::holds(n, {{0, t * c.W},
                           {1, t * std::max<std::size_t>(c.L, 1)},
                           {2, t * c.L * c.B * sizeof(float)},
                           {3, t * 2 * c.W},
                           {5, t * 2 * sizeof(int)},
                           {6, t * sizeof(float)}});
}
template <>
inline bool extents_hold<BsBackArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  detail::FloatCounts c{};
  if (!detail::float_counts(a[8], n[8], c)) return false;
  const std::size_t t = config.tasks();
  return detail::holds(n, {{0, t * c.W},
                           {1, t * std::max<std::size_t>(c.L, 1)},
                           {2, t * c.L * c.B * sizeof(float)},
                           {3, t * 2 * c.W},
                           {5, t * 2 * sizeof(int)},
                           {6, t * sizeof(float)},
                           {7, t}});
}
template <>
inline bool extents_hold<MixedArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  if (n[4] < 4 * sizeof(std::uint32_t)) return false;
  const auto* p = static_cast<const std::uint32_t*>(a[4]);
  const std::size_t L = p[kMixedReadLength], W = p[kMixedWindowLength], B = p[kMixedCorridor], K = p[kMixedSchemes];
  const std::size_t t = config.tasks();
  return detail::holds(n, {{0, t * W},
                           {1, t * std::max<std::size_t>(L, 1)},
                           {2, t * 2 * B * sizeof(float)},
                           {3, t * 2 * std::max<std::size_t>(K, 1) * sizeof(float)},
                           {5, K * 4 * sizeof(float)}});
}

template <>
inline bool extents_hold<SlotFillArgs>(const device::LaunchConfig& config, void* const* a, const std::size_t* n) {
  if (n[7] < kFillParamCount * sizeof(std::int32_t)) return false;
  const auto* p = static_cast<const std::int32_t*>(a[7]);
  if (p[kFillReadLength] < 0 || p[kFillWindowLength] < 0 || p[kFillFilled] < 0) return false;
  const std::size_t slots = config.tasks() / kFillLanes;
  const std::size_t filled = std::min<std::size_t>(slots, static_cast<std::size_t>(p[kFillFilled]));
  const std::size_t L = static_cast<std::size_t>(p[kFillReadLength]), W = static_cast<std::size_t>(p[kFillWindowLength]);
  return detail::holds(n, {{4, filled * kRecordWords * sizeof(std::int32_t)}, {5, slots * L}, {6, filled * W}});
}

}  // namespace tw::kernels
