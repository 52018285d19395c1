#pragma once
// The saved reference index: one file holding what the reference batches of a run need, so that
// later runs map it into memory instead of reading and keying the FASTA file. It holds, for one
// reference file: the scaffold names and lengths, the batches as the reference reader cuts them
// (their origin, their sequences at 2 bits a letter plus the runs of other letters) and each
// batch's key table as saved arrays. The tables are used in place (read-only views of the mapped
// file), so that several runs share them through the page cache.
//
// File layout (little-endian, every section 64-byte aligned, large ones 4096):
//   header       4096 bytes: magic "TW2INDEX", format version, file size, directory place, the
//                settings the tables depend on (key_length, key values, scaffold_batch_size,
//                the overlap the batches were cut with and whether any scaffold was cut, the
//                repeat bound), the key table layout, and the fingerprint of the reference
//                (its size, modification time, a hash of its first and last MiB and of all of it)
//                with its path.
//   directory    one entry per section: kind, batch, offset, bytes, 64-bit content hash.
//   sections     names (the reader's name list, continuation pieces included), scaffolds (name
//                and length of every scaffold, for the SAM header), per batch: its descriptor
//                (first scaffold, first offset, names known, whether it ends with a cut, the
//                lengths of its sequences), its packed letters, its runs of other letters and
//                the four arrays of its key table.
// Opening checks the header, the directory and the small sections against their hashes;
// check_content hashes every section and checks that every lookup of the key tables stays inside
// them (a run does so before it uses the index, on all threads; Tarnwick2 index --check too).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/host_executor.hpp"
#include "config/parameters.hpp"
#include "input/input.hpp"
#include "seeding/seeding.hpp"

namespace tw {

// The index file used beside a reference of this name.
std::string index_path_beside(const std::string& reference);
// Whether `path` is a regular file that begins as an index file does.
bool is_reference_index(const std::string& path);

// The settings an index was built with: what its tables depend on.
struct IndexSettings {
  std::uint64_t key_length = 0;
  std::int64_t key_count = 0;
  std::uint64_t scaffold_batch_size = 0;
  std::int64_t overlap = 0;       // read length + corridor the batches were cut with
  bool cut = false;               // some scaffold was cut: the batches serve this overlap only
  std::uint64_t repeat_bound = 0; // 0: no bound on key occurrences
};

// Writes the index of `reference` to `output` (through a temporary file beside it, renamed when
// complete), for the settings of `parameters` and batches cut with `overlap`. Returns "" or why it
// could not be written (nothing is left behind then). Progress goes to `progress` lines.
std::string write_reference_index(const std::string& reference, const std::string& output,
                                  const Parameters& parameters, std::int64_t overlap,
                                  HostExecutor* host = nullptr);

class ReferenceIndex {
 public:
  // Maps and checks the file; null with `why` set when it cannot be used.
  static std::unique_ptr<ReferenceIndex> open(const std::string& path, std::string& why);
  ~ReferenceIndex();
  ReferenceIndex(const ReferenceIndex&) = delete;
  ReferenceIndex& operator=(const ReferenceIndex&) = delete;

  const std::string& path() const { return path_; }
  // The reference file it was built from, as it was named then (made absolute).
  const std::string& reference() const { return reference_; }
  const IndexSettings& settings() const { return settings_; }
  std::uint32_t version() const;

  // Why a run with these settings cannot use the index, or "".
  std::string settings_problem(const Parameters& parameters) const;
  // Why `reference` is not the file the index was built from, or "". Its size and modification
  // time are compared, and a hash of its first and last MiB; a file whose time changed but whose
  // size did not is hashed whole.
  std::string reference_problem(const std::string& reference, HostExecutor* host = nullptr) const;
  // Checks every section against its hash and every key table's lookups: "" or why not. The
  // tables' key counts are gathered on the way (key_counts).
  std::string check_content(HostExecutor* host = nullptr);
  // The key counts of batch b's table once check_content found the index sound, else null.
  const KeyCounts* key_counts(std::size_t b) const;

  const std::vector<ScaffoldLength>& scaffolds() const { return scaffolds_; }
  const std::vector<std::string>& names() const { return names_; }

  struct Batch {
    std::int32_t first_scaffold = 0;
    std::int32_t first_offset = 0;
    std::uint64_t names_end = 0;
    bool cut = false;
    std::vector<std::uint64_t> lengths;  // of its sequences
  };
  const std::vector<Batch>& batches() const { return batches_; }
  // The sequences of batch `b`, decoded, and its key table as a view of the mapped file.
  void load_batch(std::size_t b, std::vector<std::string>& sequences, KeyTable& keys,
                  HostExecutor* host = nullptr) const;
  // Bytes of the mapped file.
  std::uint64_t file_bytes() const { return bytes_; }

 private:
  ReferenceIndex() = default;
  struct Section {
    std::uint32_t kind = 0, batch = 0;
    std::uint64_t offset = 0, bytes = 0, hash = 0;
  };
  const Section* find(std::uint32_t kind, std::uint32_t batch) const;
  std::string parse(std::string& why);

  std::string path_, reference_;
  const unsigned char* base_ = nullptr;
  std::uint64_t bytes_ = 0;
  IndexSettings settings_;
  std::uint32_t version_ = 0;
  std::uint64_t ref_size_ = 0, ref_sample_ = 0, ref_hash_ = 0;
  std::int64_t ref_sec_ = 0, ref_nsec_ = 0;
  std::vector<Section> sections_;
  std::vector<std::string> names_;
  std::vector<ScaffoldLength> scaffolds_;
  std::vector<Batch> batches_;
  std::vector<KeyTableView> tables_;
  bool checked_ = false;
  std::vector<std::uint64_t> positions_;
  std::vector<KeyCounts> counts_;
};

// 64-bit hash of a byte range (blocks hashed on `host`'s threads, then combined in order): the
// same value for every thread count.
std::uint64_t content_hash(const void* data, std::uint64_t bytes, HostExecutor* host = nullptr);

}  // namespace tw
