#pragma once
// Internal to the kernels library: the work descriptions that the host launchers hand to the vector
// versions of one instruction set, and the helpers those versions share.
#include <cstddef>
#include <cstdint>

namespace tw::kernels::host {

enum class ScoreKind { Local, Global, BsTC, BsAG, BsPair, BsBoth, Mixed };

// A score launch the vector versions can take: integral counts with L >= 1, B >= 1 and
// W >= L + B - 1 (no cell is skipped), finite scores far from overflow.
struct ScoreJob {
  ScoreKind kind = ScoreKind::Local;
  const char* scaffold = nullptr;
  const char* reads = nullptr;
  float* results = nullptr;
  const std::uint8_t* bs = nullptr;  // SW_CudaBS_Pair only
  unsigned L = 0, W = 0, B = 0;
  float match = 0, mismatch = 0, gap_read = 0, gap_ref = 0, bs_match = 0, bs_convert = 0;
  unsigned K = 1;                 // Score_Calc_Double: schemes
  const float* schemes = nullptr;  // Score_Calc_Double: 4 floats per scheme
  bool integer = false;            // 16-bit integer lanes compute every value exactly
};

enum class BackKind { Local, Global, Bisulfite };

struct BackJob {
  BackKind kind = BackKind::Local;
  const char* scaffold = nullptr;
  const char* reads = nullptr;
  char* result = nullptr;
  int* pos = nullptr;
  float* matches = nullptr;
  const std::uint8_t* rev = nullptr;  // SW_CudaBS_Back2 only
  unsigned L = 0, W = 0, B = 0;
  float match = 0, mismatch = 0, gap_read = 0, gap_ref = 0, bs_match = 0, bs_convert = 0;
};

// Floor of the 16-bit integer lanes: every reachable value of a launch that uses them lies within
// +-kInt16Bound, and a missing neighbour (the floor) plus one score stays below all of them without
// wrapping around.
inline constexpr float kInt16Bound = 16000.0f;
inline constexpr std::int16_t kInt16Floor = -20000;
inline std::int16_t int16_lane(float x) {
  return x <= kInt16Floor ? kInt16Floor : x >= 32767.0f ? std::int16_t{32767} : static_cast<std::int16_t>(x);
}

// Tasks are handed over in chunks of this many consecutive tasks (a multiple of every lane group).
inline constexpr unsigned kChunkTasks = 128;

// The vector versions of one instruction set. Each function computes the chunks [first, last).
struct VectorImpl {
  const char* name;
  unsigned float_lanes;
  unsigned int_lanes;  // 0 when there is no 16-bit integer version
  void (*score)(const ScoreJob& job, std::size_t first_chunk, std::size_t last_chunk);
  void (*back)(const BackJob& job, std::size_t first_chunk, std::size_t last_chunk);
};
const VectorImpl& portable_impl();
const VectorImpl& avx2_impl();    // only when the processor has AVX2
const VectorImpl& avx512_impl();  // only when the processor has AVX-512 F, BW and VL

// Per-thread scratch, 64-byte aligned, grown on demand; valid until the next call on the same thread.
void* thread_scratch(std::size_t bytes);

// out[pos * lanes + l] = src[l][pos] for pos < len and l < lanes.
void transpose_slots(const char* const* src, unsigned lanes, unsigned len, std::uint8_t* out);

}  // namespace tw::kernels::host
