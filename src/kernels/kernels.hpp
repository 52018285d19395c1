#pragma once
// The alignment kernels as the stages launch them through the device layer, with the typed
// argument struct of their family (kernel_args.hpp):
//
//   kernels::launch(dev, kernels::SW_Cuda2, {blocks, kernels::kScoreSharedBytes},
//                   kernels::ScoreArgs{.scaffold = scaffold_gpu.ptr, .reads = reads_gpu.ptr,
//                                      .matrix = matrix_gpu.ptr, .results = results_gpu.ptr, .param = param.ptr});
//
// Families: ScoreArgs (SW_Cuda2, Global_Cuda2, SW_CudaBS_TC, SW_CudaBS_AG, SW_CudaBS), PairScoreArgs
// (SW_CudaBS_Pair), BackArgs (SW_Cuda_Back2, Global_Cuda_Back2), BsBackArgs (SW_CudaBS_Back2),
// MixedArgs (Score_Calc_Double).
//
// Slots of task t: read t*L .. t*L+L-1 (first byte blank = empty task), window t*W .. t*W+W-1,
// score scratch 2*B floats from t*2B, traceback band L*B floats from t*L*B, traceback rows 2*W chars
// from t*2W (read row, then window row; blank-filled by the caller), pos_gpu 2 ints from 2t (zeroed
// by the caller). Per-task definitions: kernel_definitions.hpp.
#include <array>
#include <cstddef>
#include <cstdint>

#include "device/device.hpp"
#include "kernels/kernel_args.hpp"
#include "kernels/kernel_definitions.hpp"

namespace tw::kernels {

extern const device::Kernel SW_Cuda2;
extern const device::Kernel Global_Cuda2;
extern const device::Kernel SW_CudaBS_TC;
extern const device::Kernel SW_CudaBS_AG;
extern const device::Kernel SW_CudaBS_Pair;
extern const device::Kernel SW_CudaBS;
extern const device::Kernel SW_Cuda_Back2;
extern const device::Kernel Global_Cuda_Back2;
extern const device::Kernel SW_CudaBS_Back2;
extern const device::Kernel Score_Calc_Double;
// Not one of the alignment kernels: cuts the read and window slots of a launch on the device
// (SlotFillArgs); kFillSlotsPerBlock slots per block.
extern const device::Kernel Fill_Slots;
inline constexpr unsigned kFillSlotsPerBlock = device::kThreadsPerBlock / kFillLanes;

// Dynamic shared memory per block of each kernel family.
inline constexpr unsigned kScoreSharedBytes = 3328;
inline constexpr unsigned kTracebackSharedBytes = 3072;

// The nine-float parameter block for read slots of length L and band width B (W = L + B).
struct ScoreSet {
  float match = 0.0f, mismatch = 0.0f, gap_read = 0.0f, gap_ref = 0.0f, bs_match = 0.0f, bs_convert = 0.0f;
};
std::array<float, kParamCount> make_param_block(unsigned read_length, unsigned corridor, const ScoreSet& scores);

// The four-integer parameter block of Score_Calc_Double (L, W = L + B, B, K schemes).
std::array<std::uint32_t, 4> make_mixed_param_block(unsigned read_length, unsigned corridor, unsigned schemes);

// Device bytes of one score task (read, window, two scratch rows, result).
inline std::size_t score_task_bytes(std::size_t L, std::size_t B) { return L + (L + B) + 8 * B + 4; }

// ---- host emulation ----------------------------------------------------------------------------

// Instruction sets of the fast host versions. A host device's options name the widest one it may
// use (by default the widest there is, so the processor's best); tests and benchmarks make
// devices with other options.
using device::HostOptions;
using device::Isa;
const char* isa_name(Isa isa);
bool isa_supported(Isa isa);
Isa best_isa();
// The instruction set the fast versions run with under `options` on this processor.
Isa isa_in_use(const HostOptions& options);

// Lanes per vector of the fast score path under `options` (floats or 16-bit integers).
unsigned host_score_lanes(const HostOptions& options, bool integer);

}  // namespace tw::kernels
