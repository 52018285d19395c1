#pragma once
// The traceback stage: turns the kept hits of a read batch into printable alignments. It reads the
// reference files once more, cuts a window around every kept hit, traces batches of read/window
// tasks with the traceback kernel of the alignment mode, and writes into each hit its alignment
// start, both alignment rows, its identity and its unaligned read ends.
#include <cstdint>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "context/run_context.hpp"
#include "device/device.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"

namespace tw {

// Traces every taken hit of `reads` against the reference files (in list order, read as the
// mapping passes read them) and fills its alignment fields in place. Afterwards a read whose
// later hit came to lie exactly on its first hit has lost its first hit.
void CalcOutput3(const RunContext& context, const std::vector<std::string>& references, Reads& reads,
                 const Parameters& parameters);
// The same over the batches of a run, which may hold them already.
void CalcOutput3(const RunContext& context, ReferenceBatches& references, Reads& reads,
                 const Parameters& parameters);

namespace traceback {

// The traceback kernel of an alignment mode; null when the mode has none.
const device::Kernel* kernel_for_mode(Mode mode);

// CalcOutput3 with an explicit kernel (null: the batches are still copied and read back).
void trace_hits(const RunContext& context, const std::vector<std::string>& references, Reads& reads,
                const Parameters& parameters, const device::Kernel* kernel);
void trace_hits(const RunContext& context, ReferenceBatches& references, Reads& reads,
                const Parameters& parameters, const device::Kernel* kernel);

// Blocks of 256 tasks per launch for reads of length L: whole rounds of one block per multiprocessor
// that the device memory holds, less one round; one round (or all that fit) where the memory holds
// fewer than two; at most 1125, halved above 200 characters, at most 300 above 700, and never fewer
// than one.
std::uint32_t batch_blocks(const Parameters& parameters, std::uint64_t L);

// Whether a kept hit is traced: every hit in mode 2, else a score strictly above min_score.
bool taken(const Match& hit, const Parameters& parameters);

// Writes the W window characters from `start` of `sequence`, 'I' outside the sequence.
void cut_window(char* window, const std::string& sequence, std::int64_t start, std::size_t W);

// The alignment read from one task's rows (read row, then window row, W characters each): columns
// left to right up to the first '#' in the read row, blanks skipped. Appends to the two strings.
struct RowCounts {
  float read_chars = 0.0f;  // read characters in the alignment
  float columns = 0.0f;     // columns with a read and a window character
};
RowCounts append_rows(const char* rows, std::size_t W, std::string& read_row, std::string& ref_row);

}  // namespace traceback
}  // namespace tw
