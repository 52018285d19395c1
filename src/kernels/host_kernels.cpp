// Host emulation of the kernels: decodes a launch, picks the vector version of the chosen instruction
// set when the launch is one it computes exactly, and otherwise runs the per-task definitions. Tasks
// are spread over the worker threads in chunks.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/cuda_launchers.hpp"
#include "kernels/host_jobs.hpp"
#include "kernels/kernel_args.hpp"
#include "kernels/kernels.hpp"

namespace tw::kernels {

using device::HostExecutor;
using device::HostOptions;
using device::LaunchConfig;

// ---- instruction sets and options ---------------------------------------------------------------

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Portable: return "portable";
  }
  // Reached only by a value outside the three enumerators.
  return "portable";
}

// Asks the running processor, not the build settings, because the vector files are compiled for
// instruction sets that the rest of the program does not assume.
bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Portable: return true;
#if TW_KERNELS_X86
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Avx512:
      // All four features are required since the AVX-512 file is compiled with all four enabled. A
      // processor with only the F subset would stop on an illegal instruction in the byte and
      // 16-bit operations.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
#else
    default: return false;
#endif
  }
  return false;
}

// Tries the widest set first, so the order of the tests is the preference.
Isa best_isa() {
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

// Treats the requested set as an upper limit. A request for Avx512 falls to Avx2 and then to
// Portable where support is missing, while a request for Avx2 stays there even on an AVX-512
// machine.
Isa isa_in_use(const HostOptions& options) {
  if (options.isa == Isa::Avx512 && isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (options.isa != Isa::Portable && isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

namespace {

// Goes through isa_in_use, so a table is never handed out for a set the processor lacks, whatever
// the options ask for. Builds for other processors ignore the request and use the portable table.
const host::VectorImpl& impl_of(Isa isa) {
#if TW_KERNELS_X86
  switch (isa_in_use(HostOptions{isa})) {
    case Isa::Avx512: return host::avx512_impl();
    case Isa::Avx2: return host::avx2_impl();
    case Isa::Portable: break;
  }
#else
  (void)isa;
#endif
  return host::portable_impl();
}

}  // namespace

// Reports the lane count for the table a launch with these options would use. It does not check
// whether a launch qualifies for integer lanes; the caller states that. With AVX2 in use the
// answer is 16 for integer and 8 for float.
unsigned host_score_lanes(const HostOptions& options, bool integer) {
  const host::VectorImpl& impl = impl_of(options.isa);
  return integer && impl.int_lanes != 0 ? impl.int_lanes : impl.float_lanes;
}

// Entries not assigned below remain zero. The window is read length plus corridor, one more than
// the minimum that counts_ok demands: a read of 100 with a corridor of 20 gives 120, where 119
// would do.
std::array<float, kParamCount> make_param_block(unsigned read_length, unsigned corridor, const ScoreSet& s) {
  std::array<float, kParamCount> p{};
  p[kReadLength] = static_cast<float>(read_length);
  p[kWindowLength] = static_cast<float>(read_length + corridor);
  p[kMatchScore] = s.match;
  p[kMismatchScore] = s.mismatch;
  p[kGapReadScore] = s.gap_read;
  p[kCorridor] = static_cast<float>(corridor);
  p[kGapRefScore] = s.gap_ref;
  p[kBsMatchScore] = s.bs_match;
  p[kBsConvertScore] = s.bs_convert;
  return p;
}

// Here the counts stay integers, and the scores travel separately as four floats per scheme, so
// host_mixed needs no check for fractional counts.
std::array<std::uint32_t, 4> make_mixed_param_block(unsigned read_length, unsigned corridor, unsigned schemes) {
  std::array<std::uint32_t, 4> p{};
  p[kMixedReadLength] = read_length;
  p[kMixedWindowLength] = read_length + corridor;
  p[kMixedCorridor] = corridor;
  p[kMixedSchemes] = schemes;
  return p;
}

// ---- shared helpers of the vector versions ------------------------------------------------------

namespace host {

// The buffer only grows, and growing discards its contents, so a caller must not hold an earlier
// pointer or expect old data across calls. A first request for zero bytes returns null.
void* thread_scratch(std::size_t bytes) {
  struct Buffer {
    void* data = nullptr;
    std::size_t size = 0;
    // Runs at thread exit and releases the thread's buffer.
    ~Buffer() { std::free(data); }
  };
  thread_local Buffer buffer;
  if (bytes > buffer.size) {
    // The old block is freed before the new one is requested, so the two never exist together.
    // Clearing both fields first matters if the allocation fails: the destructor then frees null
    // instead of the same block twice, and the next call starts from empty.
    std::free(buffer.data);
    buffer.data = nullptr;
    buffer.size = 0;
    // aligned_alloc expects a size that is a multiple of the alignment. Rounding to 4096 meets
    // that and also absorbs small increases: 5000 bytes become 8192.
    const std::size_t size = (bytes + 4095) / 4096 * 4096;
    void* p = std::aligned_alloc(64, size);
    if (p == nullptr) throw std::bad_alloc();
    buffer.data = p;
    buffer.size = size;
  }
  return buffer.data;
}

#if defined(__SSE2__)
// Transposes a 16 x 16 byte block: 16 bytes from position `at` of the 16 slots s[0..15] go to
// out[(at + c) * lanes + l0 + k].
void transpose_block(const char* const* s, unsigned at, unsigned lanes, unsigned l0, std::uint8_t* out) {
  // Four rounds of interleaving replace 256 single byte moves. The element width doubles each
  // round, from 8 to 64 bits, while the number of adjacent slots grows from 2 to 16.
  __m128i x[16], a[16], b[16], c[16];
  for (int k = 0; k < 16; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + at));
  // After this round a[2p] holds positions 0-7 and a[2p + 1] positions 8-15 of slots 2p and 2p +
  // 1.
  for (int p = 0; p < 8; ++p) {
    a[2 * p] = _mm_unpacklo_epi8(x[2 * p], x[2 * p + 1]);
    a[2 * p + 1] = _mm_unpackhi_epi8(x[2 * p], x[2 * p + 1]);
  }
  // The second operand is two entries further on because entries 4q and 4q + 2 cover the same
  // positions for neighbouring slot pairs.
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm_unpacklo_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm_unpackhi_epi16(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm_unpacklo_epi16(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm_unpackhi_epi16(a[4 * q + 1], a[4 * q + 3]);
  }
  // Entry 8r + 2g covers positions 4g and 4g + 1, and the entry after it 4g + 2 and 4g + 3, for
  // the eight slots of half r.
  for (int r = 0; r < 2; ++r)
    for (int g = 0; g < 4; ++g) {
      c[8 * r + 2 * g] = _mm_unpacklo_epi32(b[8 * r + g], b[8 * r + 4 + g]);
      c[8 * r + 2 * g + 1] = _mm_unpackhi_epi32(b[8 * r + g], b[8 * r + 4 + g]);
    }
  // Joining both slot halves gives complete rows: the low 64-bit parts are position 2m, the high
  // parts 2m + 1. For m = 5 these are rows 10 and 11 of the block.
  for (int m = 0; m < 8; ++m) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{at + 2u * m} * lanes + l0),
                     _mm_unpacklo_epi64(c[m], c[8 + m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{at + 2u * m + 1u} * lanes + l0),
                     _mm_unpackhi_epi64(c[m], c[8 + m]));
  }
}
#endif

// Handles any shape: full groups of 16 slots go through the SSE2 block routine when a slot has at
// least 16 positions, and what remains is copied byte by byte. The wider transposes rely on it for
// the shapes they do not take.
void transpose_slots(const char* const* src, unsigned lanes, unsigned len, std::uint8_t* out) {
  unsigned l0 = 0;
#if defined(__SSE2__)
  if (len >= 16) {
    for (; l0 + 16 <= lanes; l0 += 16) {
      // Blocks of 16 positions; the last one overlaps its predecessor instead of running past the slot.
      for (unsigned at = 0;; at += 16) {
        // With len = 36 the blocks start at 0, 16 and 20. Moving the last one back rewrites rows
        // 20 to 31 with the same values.
        if (at + 16 > len) at = len - 16;
        transpose_block(src + l0, at, lanes, l0, out);
        if (at + 16 >= len) break;
      }
    }
  }
#endif
  // Continues at the first slot not yet done, which is slot 0 when the slots are too short for
  // blocks or SSE2 is absent.
  for (; l0 < lanes; ++l0)
    for (unsigned pos = 0; pos < len; ++pos) out[std::size_t{pos} * lanes + l0] = static_cast<std::uint8_t>(src[l0][pos]);
}

}  // namespace host

// ---- launch decoding ----------------------------------------------------------------------------

namespace {

using host::BackJob;
using host::BackKind;
using host::ScoreJob;
using host::ScoreKind;

// Counts the vector versions take: integral, within exact float range, and a band without skipped
// cells (W >= L + B - 1) and with at least one cell per row.
bool counts_ok(float L, float W, float B, unsigned& l, unsigned& w, unsigned& b) {
  constexpr float kLimit = 16777216.0f;  // 2^24: every counter is exact as a float
  // The condition is negated as a whole so that a NaN, for which each comparison is false, is
  // rejected too. These checks come before the casts because converting an out-of-range float to
  // unsigned is undefined.
  for (float v : {L, W, B})
    if (!(v >= 1.0f && v < kLimit && v == std::floor(v))) return false;
  l = static_cast<unsigned>(L);
  w = static_cast<unsigned>(W);
  b = static_cast<unsigned>(B);
  // The band condition W >= L + B - 1 is written without a subtraction. For L = 100 and B = 20 it
  // accepts W from 119 up. The second condition limits the longest sum of scores and is evaluated
  // in 64 bits.
  return l + b <= w + 1u && 2ull * l + b + 2ull < (1ull << 24);
}

// Largest magnitude of the scores, or a negative value when one is not finite.
float magnitude(const float* scores, unsigned count) {
  // The result -1 for infinities and NaN fails the m >= 0 test in both float_ok and int16_ok, so
  // callers need no separate check.
  float m = 0.0f;
  for (unsigned k = 0; k < count; ++k) {
    if (!std::isfinite(scores[k])) return -1.0f;
    m = std::fmax(m, std::fabs(scores[k]));
  }
  return m;
}

// Every value of a fill is a sum of at most 2L + B scores and, for the global fills, a missing
// neighbour. Floats stay far from overflow (no infinity, no NaN) below this bound ...
bool float_ok(float m, unsigned L, unsigned B) {
  // Multiplying in double keeps the product itself finite even for scores near the top of the
  // float range.
  return m >= 0.0f && static_cast<double>(m) * (2.0 * L + B + 2.0) < 1e30;
}
// ... and 16-bit integers hold every value exactly (see kInt16Bound).
bool integral(const float* scores, unsigned count) {
  // An infinity would pass this comparison; it is magnitude that rules it out.
  for (unsigned k = 0; k < count; ++k)
    if (scores[k] != std::trunc(scores[k])) return false;
  return true;
}
// For L = 100 and B = 20 the factor is 222. Scores up to 10 reach 2220 and fit, whereas a score of
// 100 reaches 22200 and keeps the launch on float lanes.
bool int16_ok(float m, unsigned L, unsigned B) {
  return m >= 0.0f && static_cast<double>(m) * (2.0 * L + B + 2.0) <= host::kInt16Bound;
}

// Work is handed out in whole chunks, so the task count has to be a multiple of kChunkTasks: 1024
// tasks make 8 chunks, and a remainder would get none. The job is captured by reference, so it
// must outlive the parallel loop.
void run_score(const ScoreJob& job, std::size_t tasks, HostExecutor& executor, const host::VectorImpl& impl) {
  const std::size_t chunks = tasks / host::kChunkTasks;
  executor.parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) { impl.score(job, b, e); });
}

// Same division into chunks as run_score, but it calls the traceback entry of the table.
void run_back(const BackJob& job, std::size_t tasks, HostExecutor& executor, const host::VectorImpl& impl) {
  const std::size_t chunks = tasks / host::kChunkTasks;
  executor.parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) { impl.back(job, b, e); });
}

// Calls fn once for each index below tasks. The index is a task for the score and traceback
// kernels and a slot for host_fill. It is narrowed to unsigned, so the count must fit in 32 bits.
template <class Fn>
void run_definition(std::size_t tasks, HostExecutor& executor, Fn fn) {
  executor.parallel_for(tasks, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) fn(static_cast<unsigned>(t));
  });
}

// Fills the counts and scores of a score job from the float parameter block; false when the launch
// must run the definitions.
bool score_job(const float* param, ScoreKind kind, const HostOptions& options, const host::VectorImpl& impl,
               ScoreJob& job) {
  if (!options.vector_paths) return false;
  if (!counts_ok(param[kReadLength], param[kWindowLength], param[kCorridor], job.L, job.W, job.B)) return false;
  job.kind = kind;
  job.match = param[kMatchScore];
  job.mismatch = param[kMismatchScore];
  job.gap_read = param[kGapReadScore];
  job.gap_ref = param[kGapRefScore];
  // Only these kinds read the two bisulfite entries. For the others the job keeps its zero
  // defaults and only four scores are checked, so odd values in unused entries cannot push a
  // launch off the vector path.
  const bool bisulfite = kind != ScoreKind::Local && kind != ScoreKind::Global;
  if (bisulfite) {
    job.bs_match = param[kBsMatchScore];
    job.bs_convert = param[kBsConvertScore];
  }
  const float scores[6] = {job.match, job.mismatch, job.gap_read, job.gap_ref, job.bs_match, job.bs_convert};
  const unsigned count = bisulfite ? 6 : 4;
  const float m = magnitude(scores, count);
  // This bound decides between vector code and the definitions; the integer test after it only
  // chooses the lane type. A launch with a score of 0.5 therefore still runs on float lanes.
  if (!float_ok(m, job.L, job.B)) return false;
  job.integer =
      options.integer_path && impl.int_lanes != 0 && integral(scores, count) && int16_ok(m, job.L, job.B);
  return true;
}

// Takes the same decision as score_job but without the table, since tracebacks have no 16-bit
// version to choose. On false the job may be partly filled and must not be run.
bool back_job(const float* param, BackKind kind, const HostOptions& options, BackJob& job) {
  if (!options.vector_paths) return false;
  if (!counts_ok(param[kReadLength], param[kWindowLength], param[kCorridor], job.L, job.W, job.B)) return false;
  job.kind = kind;
  job.match = param[kMatchScore];
  job.mismatch = param[kMismatchScore];
  job.gap_read = param[kGapReadScore];
  job.gap_ref = param[kGapRefScore];
  if (kind == BackKind::Bisulfite) {
    job.bs_match = param[kBsMatchScore];
    job.bs_convert = param[kBsConvertScore];
  }
  const float scores[6] = {job.match, job.mismatch, job.gap_read, job.gap_ref, job.bs_match, job.bs_convert};
  return float_ok(magnitude(scores, kind == BackKind::Bisulfite ? 6 : 4), job.L, job.B);
}

// Score kernels with the float parameter block (ScoreArgs, or PairScoreArgs for SW_CudaBS_Pair).
template <ScoreKind kKind>
void host_score(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions& options) {
  using Args = std::conditional_t<kKind == ScoreKind::BsPair, PairScoreArgs, ScoreArgs>;
  // The argument structure has to match the one the kernel was registered with in the table below,
  // because args is an untyped pointer array.
  const Args a = kernels::unpack<Args>(args);
  const char* scaffold = a.scaffold.get();
  const char* reads = a.reads.get();
  float* matrix = a.matrix.get();
  float* results = a.results.get();
  const float* param = a.param.get();
  const std::uint8_t* bs = nullptr;
  if constexpr (kKind == ScoreKind::BsPair) bs = a.bs.get();
  // Looked up before score_job, which needs the integer lane count of the chosen set.
  const host::VectorImpl& impl = impl_of(options.isa);
  ScoreJob job;
  // The data pointers are added only once the launch is accepted. The job has no field for matrix,
  // so a vector launch delivers its output through results and matrix should not be read
  // afterwards.
  if (score_job(param, kKind, options, impl, job)) {
    job.scaffold = scaffold;
    job.reads = reads;
    job.results = results;
    job.bs = bs;
    run_score(job, config.tasks(), executor, impl);
    return;
  }
  run_definition(config.tasks(), executor, [&](unsigned t) {
    // kKind is a template constant, so each instantiation has just one reachable case.
    switch (kKind) {
      case ScoreKind::Local: def::SW_Cuda2_task(t, scaffold, reads, matrix, results, param); break;
      case ScoreKind::Global: def::Global_Cuda2_task(t, scaffold, reads, matrix, results, param); break;
      case ScoreKind::BsTC: def::SW_CudaBS_TC_task(t, scaffold, reads, matrix, results, param); break;
      case ScoreKind::BsAG: def::SW_CudaBS_AG_task(t, scaffold, reads, matrix, results, param); break;
      case ScoreKind::BsPair: def::SW_CudaBS_Pair_task(t, scaffold, reads, matrix, results, param, bs); break;
      case ScoreKind::BsBoth: def::SW_CudaBS_task(t, scaffold, reads, matrix, results, param); break;
      // host_score is not instantiated for this kind; host_mixed serves it.
      case ScoreKind::Mixed: break;
    }
  });
}

// Score_Calc_Double (MixedArgs).
void host_mixed(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions& options) {
  const MixedArgs a = kernels::unpack<MixedArgs>(args);
  const char* scaffold = a.scaffold.get();
  const char* reads = a.reads.get();
  float* matrix = a.matrix.get();
  float* results = a.results.get();
  const std::uint32_t* param = a.param.get();
  const float* scores = a.scores.get();
  const host::VectorImpl& impl = impl_of(options.isa);
  ScoreJob job;
  job.kind = ScoreKind::Mixed;
  job.L = param[kMixedReadLength];
  job.W = param[kMixedWindowLength];
  job.B = param[kMixedCorridor];
  job.K = param[kMixedSchemes];
  // Does the work of counts_ok for integer counts. With L and B below 2^22, L + B cannot wrap and
  // 2L + B + 2 stays below 2^24. Zero counts or zero schemes go to the definitions.
  bool vector = options.vector_paths && job.L >= 1 && job.B >= 1 && job.K >= 1 && job.L < (1u << 22) &&
                job.B < (1u << 22) && job.W < (1u << 24) && job.L + job.B <= job.W + 1u;
  bool integer = options.integer_path && impl.int_lanes != 0;
  // One decision covers all schemes. A single fractional score moves the whole launch to float
  // lanes, and a single non-finite one sends it to the definitions and ends the loop, since vector
  // is part of the condition.
  for (unsigned s = 0; vector && s < job.K; ++s) {
    const float* set = scores + 4u * s;
    const float m = magnitude(set, 4);
    vector = float_ok(m, job.L, job.B);
    integer = integer && integral(set, 4) && int16_ok(m, job.L, job.B);
  }
  if (vector) {
    job.scaffold = scaffold;
    job.reads = reads;
    job.results = results;
    // The schemes are passed by pointer, not copied, so the score array must stay valid until
    // run_score returns.
    job.schemes = scores;
    job.integer = integer;
    run_score(job, config.tasks(), executor, impl);
    return;
  }
  run_definition(config.tasks(), executor, [&](unsigned t) {
    def::Score_Calc_Double_task(t, scaffold, reads, matrix, results, param, scores);
  });
}

// Traceback kernels (BackArgs, or BsBackArgs for SW_CudaBS_Back2).
template <BackKind kKind>
void host_back(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions& options) {
  constexpr bool kBisulfite = kKind == BackKind::Bisulfite;
  using Args = std::conditional_t<kBisulfite, BsBackArgs, BackArgs>;
  const Args a = kernels::unpack<Args>(args);
  const char* scaffold = a.scaffold.get();
  const char* reads = a.reads.get();
  float* matrix = a.matrix.get();
  char* result = a.result.get();
  // Used by the definitions only; the vector job has no place for it, nor for matrix.
  const float* parameters = a.parameters.get();
  int* pos = a.pos.get();
  float* matches = a.matches.get();
  // Stays null except for the bisulfite kernel, whose argument structure is the only one with this
  // member.
  const std::uint8_t* rev = nullptr;
  if constexpr (kBisulfite) rev = a.rev.get();
  const float* param = a.param.get();
  BackJob job;
  if (back_job(param, kKind, options, job)) {
    job.scaffold = scaffold;
    job.reads = reads;
    job.result = result;
    job.pos = pos;
    job.matches = matches;
    job.rev = rev;
    // The table is fetched only here because back_job does not depend on it.
    run_back(job, config.tasks(), executor, impl_of(options.isa));
    return;
  }
  // The per-task route for launches that back_job declines, including those with the vector paths
  // switched off. It passes the full argument set on.
  run_definition(config.tasks(), executor, [&](unsigned t) {
    switch (kKind) {
      case BackKind::Local:
        def::SW_Cuda_Back2_task(t, scaffold, reads, matrix, result, parameters, pos, matches, param);
        break;
      case BackKind::Global:
        def::Global_Cuda_Back2_task(t, scaffold, reads, matrix, result, parameters, pos, matches, param);
        break;
      case BackKind::Bisulfite:
        def::SW_CudaBS_Back2_task(t, scaffold, reads, matrix, result, parameters, pos, matches, rev, param);
        break;
    }
  });
}

// Slots of a Fill_Slots launch, each by one host thread.
void host_fill(const LaunchConfig& config, void* const* args, HostExecutor& executor, const HostOptions&) {
  // The launch counts kFillLanes tasks per slot, so the division yields the number of slots, and
  // one call then fills a slot completely. The options parameter is unnamed because there is no
  // vector version to choose.
  const auto a = unpack<SlotFillArgs>(args);
  run_definition(static_cast<unsigned>(config.tasks() / kFillLanes), executor, [&](unsigned t) {
    def::fill_slot(t, 0, 1, a.read_bytes.get(), a.read_offsets.get(), a.reference_bytes.get(),
                   a.reference_offsets.get(), a.records.get(), a.reads.get(), a.windows.get(), a.param.get());
  });
}

}  // namespace

// ---- the kernel table ---------------------------------------------------------------------------

#if TW_HAVE_CUDA
#define TW_CUDA_LAUNCHER(name) &cuda::launch_##name
#else
// Without CUDA the kernels are registered with a null device launcher and keep their host
// function. With it, the macro pastes the name onto launch_, so the argument must be spelled
// exactly like the launcher.
#define TW_CUDA_LAUNCHER(name) nullptr
#endif

// Each entry ties a name to an argument structure, a host function and a CUDA launcher. The
// structure given to make_kernel must be the one the host function unpacks; for the kernels here
// that is ScoreArgs.
const device::Kernel SW_Cuda2 =
    make_kernel<ScoreArgs>("SW_Cuda2", &host_score<ScoreKind::Local>, TW_CUDA_LAUNCHER(SW_Cuda2));
const device::Kernel Global_Cuda2 =
    make_kernel<ScoreArgs>("Global_Cuda2", &host_score<ScoreKind::Global>, TW_CUDA_LAUNCHER(Global_Cuda2));
const device::Kernel SW_CudaBS_TC =
    make_kernel<ScoreArgs>("SW_CudaBS_TC", &host_score<ScoreKind::BsTC>, TW_CUDA_LAUNCHER(SW_CudaBS_TC));
const device::Kernel SW_CudaBS_AG =
    make_kernel<ScoreArgs>("SW_CudaBS_AG", &host_score<ScoreKind::BsAG>, TW_CUDA_LAUNCHER(SW_CudaBS_AG));
// Registered with PairScoreArgs, because host_score selects that structure for BsPair to obtain
// the additional bs array.
const device::Kernel SW_CudaBS_Pair =
    make_kernel<PairScoreArgs>("SW_CudaBS_Pair", &host_score<ScoreKind::BsPair>, TW_CUDA_LAUNCHER(SW_CudaBS_Pair));
const device::Kernel SW_CudaBS =
    make_kernel<ScoreArgs>("SW_CudaBS", &host_score<ScoreKind::BsBoth>, TW_CUDA_LAUNCHER(SW_CudaBS));
const device::Kernel SW_Cuda_Back2 =
    make_kernel<BackArgs>("SW_Cuda_Back2", &host_back<BackKind::Local>, TW_CUDA_LAUNCHER(SW_Cuda_Back2));
const device::Kernel Global_Cuda_Back2 =
    make_kernel<BackArgs>("Global_Cuda_Back2", &host_back<BackKind::Global>, TW_CUDA_LAUNCHER(Global_Cuda_Back2));
// BsBackArgs is the structure that carries rev, matching the choice host_back makes for Bisulfite.
const device::Kernel SW_CudaBS_Back2 =
    make_kernel<BsBackArgs>("SW_CudaBS_Back2", &host_back<BackKind::Bisulfite>, TW_CUDA_LAUNCHER(SW_CudaBS_Back2));
// Needs its own host function, since its counts are integers and one launch evaluates several
// score schemes.
const device::Kernel Score_Calc_Double =
    make_kernel<MixedArgs>("Score_Calc_Double", &host_mixed, TW_CUDA_LAUNCHER(Score_Calc_Double));
const device::Kernel Fill_Slots = make_kernel<SlotFillArgs>("Fill_Slots", &host_fill, TW_CUDA_LAUNCHER(Fill_Slots));

}  // namespace tw::kernels
