#pragma once
// Sequence input: read batches (FASTA/FASTQ), mate batches matched by name, reference batches of
// whole or cut scaffolds, the reverse complement, and the key operations of these batches.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/parameters.hpp"
#include "hits/hits.hpp"
#include "seeding/seeding.hpp"

namespace tw {

// The name of a placeholder mate: the mate batch's entry for a read whose mate was not found.
inline constexpr std::string_view kPlaceholderMateName = "FAKE";

namespace input_detail {
class ByteReader;
}

// A record the read reader did not keep for mapping (too many N's, too short, or empty), kept with
// its reason so that SAM output can give every input read a record. In a mate batch, entry k is the
// mate of the read batch's refused entry k ("FAKE" with no sequence when it was not found).
struct RefusedRead {
  enum class Reason : char { TooManyNs, TooShort };
  std::size_t before = 0;  // kept reads of the batch that precede it in the file
  Reason reason = Reason::TooShort;
  std::string name;
  std::string sequence;    // as read (upper case, leading N's included)
  std::string quality;     // empty when none fits
  std::vector<Match> hits; // paired runs, a refused read's mate: its hits when mapped on its own
};

// Heap storage of emptied batches, kept for the reads of a later batch: strings and hit lists
// keep their buffers, so that a batch after the first allocates little per read. They are taken
// in the order they were kept, which is the order the reader first filled them, so that memory is
// walked forwards. Not carried by a copy of a batch (a copy starts with none).
class SpareStorage {
 public:
  SpareStorage() = default;
  SpareStorage(const SpareStorage&) {}
  SpareStorage& operator=(const SpareStorage&) { return *this; }
  SpareStorage(SpareStorage&&) noexcept = default;
  SpareStorage& operator=(SpareStorage&&) noexcept = default;

  // Gives `s` the storage of the next spare string (s emptied); false when none is left.
  bool take(std::string& s);
  // The next spare hit list as it was kept; false when none is left.
  bool take(Matches& m);
  // Keeps the storage of strings that hold any of their own (short ones live in the object).
  void keep(std::vector<std::string>& from, std::size_t i);
  // Keeps every list of `from` and empties it.
  void keep(std::vector<Matches>& from);
  // Takes over everything `other` holds.
  void keep(SpareStorage& other);
  void make_room();  // drops the taken entries before more are kept

 private:
  std::vector<std::string> strings_;
  std::size_t next_string_ = 0;
  std::vector<Matches> hits_;
  std::size_t next_hits_ = 0;
};

// One batch of reads of one file. The reader keeps the file open in `stream` from the first call
// to the end of the file and resumes at `next_position`, a byte offset (-1: no further batch), so
// standard input ("-"), pipes and compressed files are read once, batch after batch.
struct Reads {
  char format = ' ';                 // ' ' until detected, then '>' (FASTA) or '@' (FASTQ)
  std::uint64_t max_length = 0;      // longest read of the batch
  std::string file_name;
  std::int64_t next_position = 0;
  std::int32_t id_offset = 0;        // reads in earlier batches (kept by the driver)
  std::int32_t part = 0;             // batch counter (kept by the driver)
  std::uint64_t longest_before = 0;  // longest read of the file's batches read so far (reader state)
  bool forward = true;               // strand being scored (set by the driver)
  std::vector<std::string> sequences;
  std::vector<std::string> reverse_sequences;
  // FASTQ quality of read i, or empty when it has none that fits (FASTA, or a quality line whose
  // length differs from the sequence). When present it is as long as sequences[i] before padding.
  std::vector<std::string> qualities;
  std::vector<std::vector<HashKey>> forward_keys;
  std::vector<std::vector<HashKey>> reverse_keys;
  std::vector<Matches> hits;         // one list per read, same index as sequences
  // Leading N's the reader dropped from read i, and their quality characters (empty without a
  // fitting quality); the SAM writer gives back the whole read.
  std::vector<std::uint32_t> leading_ns;
  std::vector<std::string> leading_qualities;
  std::vector<RefusedRead> refused;  // in file order
  std::shared_ptr<input_detail::ByteReader> stream;  // open between calls (null before and after)
  SpareStorage spare;                // storage of emptied reads and hit lists, reused by the reader

  // Keys of `sequences` (forward) or `reverse_sequences`: one every key_step characters, for every
  // read (a read with perfect hits is searched on for its runner-up).
  // The reads are keyed on `host`'s threads (null: the calling thread).
  void map_keys(bool forward, const Parameters& parameters, HostExecutor* host = nullptr);
  // Pads every read with '#' to max_length; `both` pads the reverse complements too.
  void fit_size(bool both);
  void clear_keys();
  // Empties sequences, reverse_sequences, qualities, the leading N's and the refused reads; hits
  // and keys stay. The strings' storage is kept for the next reads.
  void clear_reads();
  // Empties the hit lists, keeping their storage for the next reads.
  void clear_hits();
  // Takes the storage of a batch that is done with (its reads and hit lists are emptied first),
  // for the reads of this one.
  void reuse_storage(Reads& done);
};

// The current batch of one reference file. A call with next_position 0 starts the file again from
// its first batch: a file is opened again, a pipe was read into memory on first use and is read
// from there, so every pass sees the same scaffolds.
struct Reference {
  std::int64_t next_position = 0;    // byte offset to resume at; 0 start, -1 after the end
  std::string file_name;
  std::int32_t first_scaffold = 0;   // sequence j belongs to names[first_scaffold + j]
  std::int64_t overlap = 0;          // cut pieces share overlap + 1 characters
  std::int64_t key_count = 0;        // lists of the key table (0: no table)
  bool cut_again = true;
  std::int32_t first_offset = 0;     // position of sequence 0 within its scaffold
  bool cut = false;                  // the previous call cut a scaffold
  std::vector<std::string> names;    // one per scaffold, plus one per continuation piece
  std::vector<std::string> sequences;
  KeyTable keys;
  std::shared_ptr<input_detail::ByteReader> stream;  // the file being read (null between files)

  // Empties the key table and releases its memory.
  void clear_scaff_keys();
  PieceOrigin origin() const { return {first_scaffold, first_offset, &names}; }
};

// Reverse complement over A, C, G, T; every other character becomes 'N'.
std::string reverse_comp(std::string sequence);

// Copies the reference window of W characters from `start` of `sequence` into `window`; where the
// window leaves the sequence (before 0 or past its end) it holds `filler`.
inline void cut_window(char* window, std::string_view sequence, std::int64_t start, std::size_t W, char filler) {
  const std::int64_t n = static_cast<std::int64_t>(sequence.size());
  const std::int64_t w = static_cast<std::int64_t>(W);
  const std::int64_t first = std::clamp<std::int64_t>(-start, 0, w);       // first position inside
  const std::int64_t last = std::clamp<std::int64_t>(n - start, first, w);  // one past the last one
  std::memset(window, filler, static_cast<std::size_t>(first));
  if (last > first)
    std::memcpy(window + first, sequence.data() + start + first, static_cast<std::size_t>(last - first));
  std::memset(window + last, filler, static_cast<std::size_t>(w - last));
}

// Appends one read: max_length, hit list (named, with the read's length), reverse complement,
// sequence and quality (empty: none), and the leading N's dropped from it with their quality.
void store_read(Reads& reads, Matches hits, std::string name, std::string sequence,
                std::string quality = {}, std::uint32_t leading_ns = 0,
                std::string leading_quality = {});

// Appends one read as the readers gather it: like store_read, with a list of `best_hits` sentinel
// hits (none when <= 0) and the reverse complement in storage from the batch's spare storage.
// `sequence` and `quality` are moved in; the reader gathers the next ones in spare_string()s.
void store_gathered_read(Reads& reads, std::int32_t best_hits, std::string_view name,
                         std::string& sequence, std::string& quality, std::uint32_t leading_ns,
                         std::string_view leading_quality);
// Gives `s`, emptied, the storage of a spare string of the batch unless it holds storage of its own.
void spare_string(Reads& reads, std::string& s);

// Bytes one stored read of `length` letters holds in a batch until the batch is freed: its
// sequence, reverse complement and quality, its name, its hit list of best_hits slots (or
// max_equal_hits with one best hit) with the traced rows of one hit, its keys and the batch's
// entries for it (about 1.3 kB for 100 letters and one slot).
std::uint64_t read_storage_bytes(std::uint64_t length, const Parameters& parameters);

// The most reads a batch may hold when reads of `longest` letters came before it: reads_per_batch,
// lowered so that batch_bytes (when set) holds that many reads of that length (at least one read;
// 150 letters are assumed before any read is seen).
std::uint64_t batch_read_limit(const Parameters& parameters, std::uint64_t longest);

// Reads the next batch of at most batch_read_limit(parameters, reads.longest_before) reads into
// `reads` and prints its counts. The batch stops before a further record (next_position != -1)
// only when it is full.
// Fatal input errors print their line and end the run (RunExit, status 2). With `host`, the
// records are made into reads on its threads; the batch is the same.
void getPartOfReads(Reads& reads, const Parameters& parameters, HostExecutor* host = nullptr);

// Appends to `mates` one mate for each of the first `read_count` lists of `read_hits`, in order,
// matched by name key (the name before its last '/'). A read whose mate is not among the next 201
// records, or not before the end of the file, gets the placeholder "FAKE" (ten N's).
// The mates of `refused` (the read batch's refused reads) are sought in their file order among the
// others and go to mates.refused.
void getPartOfReads_paired(Reads& mates, const std::vector<Matches>& read_hits,
                           const Parameters& parameters, std::uint64_t read_count,
                           const std::vector<RefusedRead>& refused = {});

// After the mates of the read file's last batch: a mate record still left in the mate file would
// be in no output, so it ends the run with a line naming it (status 2).
void check_no_mates_left(Reads& mates);

// Replaces reference.sequences by the next batch of whole scaffolds (at most scaffold_batch_size
// characters, cutting a scaffold that alone would overflow it into overlapping pieces). The end
// of the file is a batch whose first sequence is empty.
void getNextScaff(Reference& reference, const Parameters& parameters);

// A scaffold of a reference file as getNextScaff reads it: its name and its number of sequence
// characters (every scaffold with at least one).
struct ScaffoldLength {
  std::string name;
  std::int64_t length = 0;
};
// The scaffolds of `file` in order, read in one pass without keeping sequence. A file that cannot
// be opened prints "There is a problem with the file: " and ends the run (status 2).
std::vector<ScaffoldLength> scaffold_lengths(const std::string& file);

// From now on (for the rest of the process) an input file that is opened again must be unchanged
// since its first opening (same file, size and modification time), or the run ends with a line
// naming it: a file rewritten in place during the run would mix its old and new content.
void watch_inputs_for_changes();

// Checks the run's input files before any mapping: an endless device (/dev/zero) is refused, and
// so is standard input ("-") named more than once; a reference that can be read only once (a
// pipe, a FIFO, process substitution) is read into memory now, for every later pass.
void prepare_inputs(const std::vector<std::string>& references, const std::vector<std::string>& reads,
                    const std::vector<std::string>& mates);

// Reads `path` as an interleaved file: each read followed by its mate. A run over it names the
// file both as its read file and as its mate file; the file is read once for both.
void read_interleaved(const std::string& path);

// Builds reference.keys for the current batch (reference.key_count lists, keys of key_length), on
// `host`'s threads (null: the calling thread).
void build_key_table(Reference& reference, const Parameters& parameters, HostExecutor* host = nullptr);

// The hit-list operations with the position translation of a reference batch.
inline void store(Matches& hits, const Reference& reference, std::int32_t pos,
                  std::int32_t scaffold, float score, bool forward, bool ag_pass) {
  store(hits, reference.origin(), pos, scaffold, score, forward, ag_pass);
}
inline void insert_equal_scoring(Matches& hits, const Reference& reference, std::int32_t pos,
                                 std::int32_t scaffold, float score, bool forward,
                                 std::int32_t window, bool ag_pass) {
  insert_equal_scoring(hits, reference.origin(), pos, scaffold, score, forward, window, ag_pass);
}
inline void insert_sort(Matches& hits, const Reference& reference, std::int32_t pos,
                        std::int32_t scaffold, float score, bool forward, std::int32_t window,
                        bool ag_pass) {
  insert_sort(hits, reference.origin(), pos, scaffold, score, forward, window, ag_pass);
}

}  // namespace tw
