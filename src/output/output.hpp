#pragma once
// Output writers. The text writer prints the kept hits of one read batch (and of its mates in a
// paired run) as four-line hit blocks, sends reads whose best hit fails the thresholds to the
// not-mapped side files, prints the batch's alignment counts and empties the hit lists.
// Every write, flush and close is checked: a failure prints "There is a problem with the file: "
// with the path and ends the run with exit status 2. The SAM writer takes the same arguments and
// writes every read of the batch as SAM records instead (no side files).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/parameters.hpp"
#include "device/device.hpp"
#include "config/run_progress.hpp"
#include "hits/hits.hpp"
#include "input/input.hpp"

namespace tw {

class BamEncoder;

// Side file names, appended to the output path.
inline constexpr const char* kNotMappedSuffix = "_notmapped.fa";
inline constexpr const char* kNotMappedPairSuffix = "_notmapped_pair.fa";

// The end of a written batch, shared by both writers: its "aligned" lines, its hit lists emptied,
// and its figures for the run summary (the counts of the formatted ranges in `figures`).
BatchFigures finish_batch(Reads& reads, Reads& mates, bool paired, long long aligned, long long pairs_aligned,
                          BatchFigures figures);

// Writes the batch `reads` (and `mates`; a batch without sequences when the run is not paired) to
// `output_path` and its side files: truncating them when reads.part is 1, appending otherwise.
// Only `reference.names` is used. Afterwards the `hits` vectors of both batches are empty. Records
// are formatted on `workers` (null: on the calling thread); the bytes do not depend on it.
// Returns the batch's figures for the run's summary.
BatchFigures printToFile(const std::string& output_path, Reads& reads, Reads& mates,
                 const Parameters& parameters, const Reference& reference,
                 device::HostExecutor* workers = nullptr);

// The text records of reads [begin, end) of a batch: their hit blocks (with their mates' blocks),
// the not-mapped FASTA records of reads and of mates, and the batch counts of these reads. The
// hit lists of these reads are emptied, as printToFile leaves them. Ranges of one batch are
// independent: formatted in any order, and joined in read order, they give printToFile's bytes.
struct TextRecords {
  std::string hits, not_mapped, not_mapped_pair;
  long long aligned = 0, pairs_aligned = 0;
  long long mates = 0, mates_aligned = 0;  // paired: second reads written, and as aligned
  long long no_hit = 0, low_score = 0, low_identity = 0;  // reads not written as aligned, by cause
};
void format_text_records(Reads& reads, Reads& mates, const Parameters& parameters,
                         const Reference& reference, std::size_t begin, std::size_t end,
                         TextRecords& records);

// Print order of a read that kept more hits than best_hits: sorts `hits` by identity (highest
// first), drops every hit on the position of its predecessor, and returns the indices of the
// forward hits followed by those of the others.
std::vector<int> print_order(Matches& hits);
// The print order under its established name.
inline std::vector<int> sort_bla_id(Matches& hits) { return print_order(hits); }

// Whether mate hit `mate_hit` is printed with read hit `read_hit`: same scaffold name, an identity
// above min_identity (any in mode 2), and on the side of the read hit its strand points to.
bool correct(const Match& read_hit, const Match& mate_hit, const std::string& read_scaffold,
             const std::string& mate_scaffold, const Parameters& parameters);

// Checks at start-up that the output files of `output_path` can be opened for writing (the main
// file, the not-mapped file and, when `paired`, the mate not-mapped file), so that a long run does
// not die at its first write. Files of the run's OutputSet were checked when they were added; any
// other file that does not exist yet is created empty, an existing one is left unchanged. A failure
// is reported like any write failure (exit status 2).
// With SAM output (`sam`) only the main file is checked, and standard output ("-") not at all.
void check_output_files(const std::string& output_path, bool paired, bool sam);

// ---- SAM output ----

// The output path that means standard output (SAM only).
inline constexpr const char* kStandardOutput = "-";

// Whether a batch is written as pairs: its mate batch holds mates, or names a mate file (a last
// batch of refused reads only has no kept mates, but its refused pairs are still pairs).
inline bool paired_batch(const Reads& mates) { return !mates.sequences.empty() || !mates.file_name.empty(); }

// One @SQ line: a scaffold with at least one sequence character, as the reference reader reads it.
struct SamReference {
  std::string name;
  std::int64_t length = 0;
};

// What the SAM header needs beyond the batch: fixed for the whole run.
struct SamSettings {
  std::vector<SamReference> references;  // every scaffold of every reference file, in order
  std::string read_group_line;           // "@RG\tID:...", or empty for none
  std::string read_group_id;             // its ID, added as RG:Z to every record
  std::string command_line;              // @PG CL
  bool bam = false;                      // every output as BAM (else those named *.bam)
};

// Names and lengths of the scaffolds of `files`, in order, read in one pass over each file without
// keeping sequence. A file that cannot be opened prints "There is a problem with the file: " and
// ends the run (status 2).
std::vector<SamReference> scan_reference_lengths(const std::vector<std::string>& files);

// Why these scaffolds cannot be named in SAM (an empty or malformed name, a name given twice), or
// empty when they can.
std::string sam_reference_problem(const std::vector<SamReference>& references);

// Parses a read-group option: "\t" stands for a tab. On success fills `line` and `id` and returns an
// empty text; otherwise returns why the text is refused.
std::string parse_read_group(const std::string& text, std::string& line, std::string& id);

// The SAM output of a run: its settings and the @SQ index of every scaffold name. Start-up builds
// it once, and the run context carries it to the writers.
class SamOutput {
 public:
  explicit SamOutput(SamSettings settings);
  ~SamOutput();
  const SamSettings& settings() const { return settings_; }
  // Index of the @SQ line named `name`, or -1.
  std::int32_t reference_index(const std::string& name) const;
  // Whether `path` is written as BAM: every output when the settings say so, else a name ending in
  // ".bam".
  bool writes_bam(const std::string& path) const;
  // The BAM encoder of these settings, made on first use.
  const BamEncoder& bam_encoder() const;

 private:
  SamSettings settings_;
  std::unordered_map<std::string, std::int32_t> index_;
  mutable std::once_flag bam_once_;
  mutable std::unique_ptr<BamEncoder> bam_;
};

// Whether an output name asks for BAM by its ending.
bool named_as_bam(const std::string& path);

// Ends an output file of the run: a BAM output gets the end-of-file block after its last batch.
void finish_sam_output(const SamOutput& sam, const std::string& output_path);

// The header: @HD, one @SQ per scaffold, the @RG line if any, @PG.
std::string sam_header(const SamSettings& settings);

// The SAM records of reads [begin, end) of a batch, with the refused reads that stand before
// them in the file (and, for the range that ends the batch, those after its last read), and the
// batch counts of these reads; their hit lists are emptied. Ranges joined in read order give
// printToFile_sam's records.
struct SamRecords {
  std::string text;
  std::string encoded;  // BAM output: the records as BGZF blocks
  long long aligned = 0, pairs_aligned = 0;
  long long mates = 0, mates_aligned = 0;  // paired: second reads written, and as aligned
  long long no_hit = 0, low_score = 0, low_identity = 0;  // reads not written as aligned, by cause
};
void format_sam_records(const SamOutput& sam, Reads& reads, Reads& mates, const Parameters& parameters,
                        const Reference& reference, std::size_t begin, std::size_t end,
                        SamRecords& records);

// Writes the batch `reads` (with `mates` in a paired run) to `output_path` (or standard output for
// "-") as SAM: the header and a new file when reads.part is 1, appending otherwise. Every read
// gets one primary record (flag 4 when no printed hit passes the thresholds) and one secondary
// record per further printed hit. Prints the batch's alignment counts and empties the hit lists,
// as printToFile does (and returns its figures), formatting on `workers` like it. The header and
// the @SQ names come from `sam`.
BatchFigures printToFile_sam(const SamOutput& sam, const std::string& output_path, Reads& reads, Reads& mates,
                             const Parameters& parameters, const Reference& reference,
                             device::HostExecutor* workers = nullptr);

}  // namespace tw
