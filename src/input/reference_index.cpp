/*
 * Saves the keyed batches of a reference in one file and maps that file back, so that a run can
 * take them without keying the reference again. write_reference_index streams header space,
 * sections and a directory into a temporary file, fills in the header last and renames the file
 * into place. ReferenceIndex::open maps such a file and parse checks its structure; check_content
 * then hashes the sections and checks the key tables; load_batch decodes a batch's letters and
 * hands out its key table. The tables are views into the mapping, so they are valid only while the
 * index object lives. Functions that can fail return a reason as text, with "" meaning success.
 */
#include "input/reference_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/run_exit.hpp"
#include "input/reference_batches.hpp"

namespace tw {
namespace {

constexpr char kMagic[8] = {'T', 'W', '2', 'I', 'N', 'D', 'E', 'X'};
constexpr std::uint32_t kVersion = 1;
// Stored as a native integer: a machine of the other byte order reads it as 0x04030201, and parse
// refuses the file before it uses a number from it.
constexpr std::uint32_t kByteOrder = 0x01020304;
// Space kept for the header at the start of the file. Sections begin after it, and parse refuses a
// section or directory offset below 4096.
constexpr std::uint64_t kHeaderBytes = 4096;
constexpr std::uint64_t kSampleBytes = 1 << 20;  // hashed at each end of the reference
// The block number seeds each block's hash, so another block size changes the stored hashes and
// old files would be refused as damaged.
constexpr std::uint64_t kHashBlock = 4 << 20;
constexpr std::size_t kPathBytes = 3072;

// Version of the key table layout the saved arrays follow (seeding/key_table.hpp): slots,
// entries, values, index, sequence_starts and block_sequences, 32-bit each.
constexpr std::uint32_t kTableLayout = 2;
// An array's place in this order gives its section kind: array 0 is kind 6 and array 5 is kind 11.
constexpr std::size_t kTableArrays = 6;

// These numbers are stored in the directory, so they must keep their meaning within a format
// version. Names and scaffolds are filed once, under batch 0; the other kinds occur once per
// batch. Kinds from kKeyArray0 up must stay key arrays, as parse puts off their hash check by that
// comparison.
enum Kind : std::uint32_t {
  kNames = 1,
  kScaffolds = 2,
  kBatch = 3,
  kPacked = 4,
  kOtherLetters = 5,
  kKeyArray0 = 6,  // the key table's arrays follow, in the order of kTableArrays
};

// Copied to and from the file byte for byte, so a changed, added or moved field makes a different
// format and needs another kVersion.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t byte_order;
  std::uint64_t file_bytes;
  std::uint64_t directory_offset;
  std::uint64_t directory_count;
  std::uint64_t check;  // hash of the header (this field 0) and the directory
  std::uint32_t table_layout;
  // 1 when a batch holds a cut scaffold or starts inside one; the batches then depend on
  // `overlap`.
  std::uint32_t cut;
  std::uint64_t key_length;
  std::int64_t key_count;
  std::uint64_t scaffold_batch_size;
  std::int64_t overlap;
  std::uint64_t repeat_bound;
  std::uint64_t batch_count;
  std::uint64_t ref_size;
  std::int64_t ref_sec;
  std::int64_t ref_nsec;
  std::uint64_t ref_sample;
  // Hash of the whole reference, compared only when size and sample agree but the modification
  // time does not.
  std::uint64_t ref_hash;
  std::uint32_t ref_path_bytes;
  char ref_path[kPathBytes];
};
static_assert(sizeof(Header) <= kHeaderBytes);

// `offset` counts from the start of the file and `bytes` leaves out the padding before the
// section. `hash` is the content_hash of those bytes.
struct DirectoryEntry {
  std::uint32_t kind;
  std::uint32_t batch;
  std::uint64_t offset;
  std::uint64_t bytes;
  std::uint64_t hash;
};
// 4 + 4 + 8 + 8 + 8 bytes leave no hidden padding, so what is hashed and written is fully defined.
static_assert(sizeof(DirectoryEntry) == 32);

// One batch's descriptor, followed by its sequences' lengths (u64 each).
struct BatchRecord {
  std::int32_t first_scaffold;
  std::int32_t first_offset;
  // Scaffold names known once this batch is read, earlier batches included; first_scaffold +
  // sequence_count may not exceed it.
  std::uint64_t names_end;
  std::uint32_t cut;
  std::uint32_t key_count;     // of its key table
  std::int32_t table_scaffold; // the table's first_scaffold
  std::uint32_t compact;
  std::uint32_t index_shift;
  // Fills bytes 36 to 39, so that sequence_count starts at byte 40 without hidden padding. The
  // record is written zeroed, which keeps its hash reproducible.
  std::uint32_t pad;
  std::uint64_t sequence_count;
};

// Fixes the order in which the arrays are saved. parse assigns arrays[0] to arrays[5] to the same
// fields, so both places must change together.
std::array<std::span<const std::uint32_t>, kTableArrays> table_arrays(const KeyTableView& v) {
  return {v.slots, v.entries, v.values, v.index, v.sequence_starts, v.block_sequences};
}

// Why saved arrays cannot form a table whose every lookup stays inside them, or "", for all but
// the slots and their lists (check_slots).
std::string table_shape_problem(const KeyTableView& v, const std::vector<std::uint64_t>& lengths) {
  if (v.compact > 1) return "a table kind that does not exist";
  // A batch without a key table is saved with key count 0 and six empty sections; there is nothing
  // further to check.
  if (v.key_count == 0) {
    for (const auto& a : table_arrays(v))
      if (!a.empty()) return "arrays of an empty table";
    return "";
  }
  // The batch's sequences: their starts and the blocks that find them.
  if (v.sequence_starts.size() != lengths.size() + 1 || v.sequence_starts[0] != 0) return "sequence starts that do not fit the batch";
  // Lengths 5 and 3 must give starts 0, 5, 8. The sum is taken in 64 bits, so lengths that run
  // past 32 bits cannot wrap round to a matching start.
  for (std::size_t j = 0; j < lengths.size(); ++j)
    if (std::uint64_t{v.sequence_starts[j + 1]} != v.sequence_starts[j] + lengths[j]) return "sequence starts that do not fit the batch";
  const std::uint64_t characters = v.characters();
  if (v.block_sequences.size() != ((characters + (1u << kSequenceBlockShift) - 1) >> kSequenceBlockShift))
    return "sequence blocks that do not fit the batch";
  // A block's sequence must start at or before the block's first place, so that a walk forward
  // from it can reach the sequence holding a place in the block. The numbers may repeat but not
  // fall.
  for (std::size_t b = 0; b < v.block_sequences.size(); ++b) {
    const std::uint32_t j = v.block_sequences[b];
    if (j >= lengths.size() || v.sequence_starts[j] > (std::uint64_t{b} << kSequenceBlockShift) ||
        (b > 0 && j < v.block_sequences[b - 1]))
      return "sequence blocks out of order";
  }
  // A dense table has one slot for every key value and is indexed by the value itself, so it needs
  // neither values nor index.
  if (v.compact == 0) {
    if (v.slots.size() != v.key_count || !v.values.empty() || !v.index.empty()) return "dense slots that do not fit the key count";
  } else {
    // A compact table has one slot per listed key value. A shift above 31 would be undefined for
    // the 32-bit values shifted below, so it is refused first.
    if (v.slots.size() != v.values.size() || v.index.size() < 2 || v.index_shift > 31) return "compact slots that do not fit their values";
    for (std::size_t i = 0; i < v.values.size(); ++i) {
      // Strictly ascending also rules out a key value listed twice.
      if (v.values[i] >= v.key_count || (i > 0 && v.values[i] <= v.values[i - 1])) return "compact key values out of order";
      // Bucket b covers the values from index[b] up to index[b + 1], so both entries must exist.
      // With a shift of 4, value 37 falls in bucket 2 and the index needs at least 4 entries.
      if ((std::uint64_t{v.values[i]} >> v.index_shift) + 1 >= v.index.size()) return "a key value beyond its index";
    }
    // The largest possible key value must have a bucket too, not just the listed ones, as a lookup
    // may ask for a value the batch does not hold.
    if (((std::uint64_t{v.key_count} - 1) >> v.index_shift) + 1 >= v.index.size()) return "an index that does not cover the key values";
    // Must come before the next loop, which uses the index entries as bounds for reading the
    // values.
    for (std::size_t b = 0; b < v.index.size(); ++b)
      if (v.index[b] > v.values.size() || (b > 0 && v.index[b] < v.index[b - 1])) return "a compact index out of order";
    for (std::size_t b = 0; b + 1 < v.index.size(); ++b)
      for (std::uint32_t i = v.index[b]; i < v.index[b + 1]; ++i)
        if ((v.values[i] >> v.index_shift) != b) return "a key value in another bucket";
  }
  return "";
}

// What the check of a run of slots found: whether one is unsound, and the counts of the keys.
struct SlotCheck {
  bool bad = false;
  // Places listed by the checked slots, an inline slot counting as one.
  std::uint64_t positions = 0;
  KeyCounts counts;
};

// Checks slots [lo, hi) of a table: each empty, a place inside the batch, or a list inside the
// entries whose places are inside the batch and ascend. Reads nothing outside the arrays, whatever
// they hold.
void check_slots(const KeyTableView& v, std::size_t lo, std::size_t hi, SlotCheck& out) {
  const std::uint64_t characters = v.characters();
  const std::uint32_t* entries = v.entries.data();
  const std::size_t entry_count = v.entries.size();
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t s = v.slots[i];
    if (s == kEmptySlot) {
      // A compact table lists only key values that occur, so an empty slot there is an error. In a
      // dense table it means that the key does not occur.
      if (v.compact != 0) out.bad = true;
      continue;
    }
    // A slot with this bit holds its single place directly, in the remaining bits, and has no list
    // among the entries.
    if (s & kInlineSlot) {
      if ((s & ~kInlineSlot) >= characters) out.bad = true;
      ++out.positions;
      out.counts.add(1);
      continue;
    }
    // Otherwise the slot is the index of a list: its length, then that many places. Subtracting
    // keeps the test from overflowing: with 10 entries and s = 6, at most 10 - 6 - 1 = 3 places
    // can follow.
    if (s >= entry_count || entries[s] == 0 || entries[s] > entry_count - s - 1) {
      out.bad = true;
      // The length cannot be relied on here, so the list is not read. The rest of the run can be
      // skipped, as one bad slot already refuses the index.
      return;
    }
    const std::uint32_t n = entries[s];
    const std::uint32_t* list = entries + s + 1;
    bool ascending = list[0] < characters;
    for (std::uint32_t k = 1; k < n; ++k) ascending &= list[k] > list[k - 1];
    // Ascending places end at the last one: that one inside the batch puts them all inside.
    if (!ascending || list[n - 1] >= characters) out.bad = true;
    out.positions += n;
    out.counts.add(n);
  }
}

// A run of letters other than A, C, G, T in a batch's letters (their place in the packed letters
// holds A).
struct OtherRun {
  std::uint64_t position;  // within the batch's sequences, one after the other
  // pack starts a new run when this would pass 0xffffffff.
  std::uint32_t length;
  // The letter's own byte, which load_batch writes back as it is.
  std::uint8_t letter;
  std::uint8_t pad[3];
};
// The runs are saved and read back as a plain array, and `pad` makes the 16 bytes explicit so that
// each of them is defined when hashed.
static_assert(sizeof(OtherRun) == 16);

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Each step can be undone (the multipliers are odd), so two different inputs never give the same
// result. mix(0) is 0.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 32;
  return x;
}

// Four independent lanes take 8 bytes each per round; whole words left over go into the first lane
// and the last 0 to 7 bytes into `tail`. 45 bytes make one round of 32, one word of 8 and a tail
// of 5. The results are stored in index files, so a change here makes existing files fail their
// checks.
std::uint64_t hash_block(const unsigned char* p, std::uint64_t n, std::uint64_t seed) {
  std::uint64_t h[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull,
                        seed ^ 0xA4093822299F31D0ull, seed ^ 0x082EFA98EC4E6C89ull};
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      // Copied because `p` need not be aligned. The word is in native byte order, so the hashes
      // hold only among machines of one byte order, which parse makes sure of first.
      std::memcpy(&w, p + i + 8 * l, 8);
      h[l] = (h[l] ^ w) * kMul;
      h[l] ^= h[l] >> 29;
    }
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h[0] = mix(h[0] ^ w);
  }
  std::uint64_t tail = 0;
  for (std::uint64_t k = 0; i + k < n; ++k) tail |= std::uint64_t{p[i + k]} << (8 * k);
  // The length goes in as well: zero bytes at the end leave `tail` unchanged and would otherwise
  // go unnoticed.
  return mix(mix(h[0] ^ tail) ^ mix(h[1] + 1) ^ mix(h[2] + 2) ^ mix(h[3] + 3) ^ n);
}

// Must be called before another library call can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Works on the text of the path and does not resolve symbolic links; if the working directory
// cannot be told, the path is returned as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// What fingerprints a reference file without reading all of it.
struct Fingerprint {
  std::uint64_t size = 0, sample = 0;
  std::int64_t sec = 0, nsec = 0;
};

// A read-only mapping of a whole file (empty files map to nothing).
struct FileMap {
  // Stays null for an empty file and after a failed open, and the destructor then unmaps nothing.
  const unsigned char* data = nullptr;
  std::uint64_t bytes = 0;
  FileMap() = default;
  // A copy would unmap the same memory a second time.
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap() {
    if (data != nullptr) ::munmap(const_cast<unsigned char*>(data), bytes);
  }
  // Returns "" or the reason for the failure. `st_out` is filled from the descriptor that is
  // mapped, so size and time belong to the very file whose bytes are read. Meant for one call per
  // object, as the destructor releases only the latest mapping.
  std::string open(const std::string& path, struct stat* st_out = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_text();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return "not a regular file";
    }
    if (st_out) *st_out = st;
    bytes = static_cast<std::uint64_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is left unmapped and still counts as opened.
    if (bytes > 0) {
      void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        // Taken before close, which may change errno.
        const std::string why = errno_text();
        ::close(fd);
        bytes = 0;
        return why;
      }
      // The mapping stays valid after the descriptor is closed.
      data = static_cast<const unsigned char*>(p);
    }
    ::close(fd);
    return "";
  }
};

// Hashes the first and the last MiB. They overlap in a file under 2 MiB and both cover all of a
// file up to 1 MiB. A change in the middle of a larger file does not alter the sample, so times
// are recorded too and `whole`, when not null, receives the hash of the full content.
std::string fingerprint(const std::string& path, Fingerprint& f, std::uint64_t* whole, HostExecutor* host) {
  FileMap map;
  struct stat st {};
  const std::string why = map.open(path, &st);
  if (!why.empty()) return why;
  f.size = map.bytes;
  f.sec = st.st_mtim.tv_sec;
  f.nsec = st.st_mtim.tv_nsec;
  const std::uint64_t head = std::min(map.bytes, kSampleBytes);
  const std::uint64_t tail_start = map.bytes - std::min(map.bytes, kSampleBytes);
  f.sample = mix(hash_block(map.data, head, 1) ^ mix(hash_block(map.data + tail_start, map.bytes - tail_start, 2)));
  if (whole) *whole = content_hash(map.data, map.bytes, host);
  return "";
}

// Packs letters at 2 bits each (A 0, C 1, G 2, T 3; others as A with a run noted), first letter in
// the low bits of its byte.
struct Packed {
  std::vector<unsigned char> bytes;
  // In ascending order of position, which load_batch's binary search needs.
  std::vector<OtherRun> others;
};

// Lays the sequences end to end and packs them without regard to their borders: ACGT becomes 0 +
// (1 << 2) + (2 << 4) + (3 << 6) = 0xE4. Parts run in parallel, each with a run list of its own,
// so no locking is needed.
Packed pack(const std::vector<std::string>& sequences, HostExecutor* host) {
  std::uint64_t total = 0;
  for (const std::string& s : sequences) total += s.size();
  Packed out;
  // Must start as zeros, since codes are OR-ed in and other letters are left at 0, the code of A.
  out.bytes.assign((total + 3) / 4, 0);
  // Parts of 4 Mi letters (a multiple of 4, so that no byte is shared between parts).
  constexpr std::uint64_t kPart = 4 << 20;
  const std::size_t parts = static_cast<std::size_t>((total + kPart - 1) / kPart);
  std::vector<std::vector<OtherRun>> others(parts);
  std::vector<std::uint64_t> starts;
  starts.reserve(sequences.size() + 1);
  std::uint64_t at = 0;
  for (const std::string& s : sequences) starts.push_back(at), at += s.size();
  // The total as a last start, so that starts[j + 1] exists for the last sequence too.
  starts.push_back(at);
  for_each_part(host, parts, [&](std::size_t part) {
    const std::uint64_t lo = part * kPart, hi = std::min(total, lo + kPart);
    // Finds the last sequence starting at or before `lo`. With starts 0, 5, 5, 9 and lo = 5 this
    // gives j = 2, passing over the empty sequence 1.
    std::size_t j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
    std::vector<OtherRun>& runs = others[part];
    for (std::uint64_t g = lo; g < hi;) {
      while (g >= starts[j + 1]) ++j;
      const std::string& s = sequences[j];
      const std::uint64_t end = std::min(hi, starts[j + 1]);
      for (std::uint64_t i = g - starts[j]; g < end; ++g, ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::uint8_t code = kLetterCodes[c];
        if (code < 4) {
          // Letter 6, for example, goes to byte 1, bits 4 and 5.
          out.bytes[g >> 2] |= static_cast<unsigned char>(code << (2 * (g & 3)));
        } else if (!runs.empty() && runs.back().letter == c && runs.back().position + runs.back().length == g &&
                   runs.back().length < 0xffffffffu) {
          // A run is extended only when the letter is the same and directly follows. Positions
          // count through all sequences, so a run may cross from one sequence into the next, while
          // one that crosses a part border is stored as two.
          ++runs.back().length;
        } else {
          runs.push_back({g, 1, c, {0, 0, 0}});
        }
      }
    }
  });
  // Joining the lists in part order keeps the positions ascending whichever thread finished first.
  for (auto& r : others) out.others.insert(out.others.end(), r.begin(), r.end());
  return out;
}

// Writes sections in sequence and notes them in `dir`. After the first failed write the later ones
// do nothing, so a caller may write several sections and test ok() once.
class Writer {
 public:
  explicit Writer(std::FILE* f) : f_(f) {}
  bool ok() const { return ok_; }
  std::uint64_t at() const { return at_; }
  // `to` may be at most 4096, the size of the zero block. At 4100, aligning to 64 writes 60 zeros
  // and ends at 4160; an aligned position gets none.
  void align(std::uint64_t to) {
    static const unsigned char zeros[4096] = {};
    const std::uint64_t pad = (to - at_ % to) % to;
    write(zeros, pad);
  }
  void write(const void* p, std::uint64_t n) {
    if (n == 0 || !ok_) return;
    ok_ = std::fwrite(p, 1, n, f_) == n;
    at_ += n;
  }
  // Sections of 1 MiB and more start on a 4096-byte boundary, smaller ones on 64, the least parse
  // accepts. The padding must come first, because the entry records at_ as the section's offset.
  void section(std::uint32_t kind, std::uint32_t batch, const void* p, std::uint64_t n, HostExecutor* host) {
    align(n >= (1u << 20) ? 4096 : 64);
    dir.push_back({kind, batch, at_, n, content_hash(p, n, host)});
    write(p, n);
  }
  std::vector<DirectoryEntry> dir;

 private:
  std::FILE* f_;
  // Counted here instead of asked of the file, so it is right only while output goes through
  // write().
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

void put_bytes(std::vector<unsigned char>& out, const void* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  // An empty vector may give a null pointer, which memcpy must not be handed even for 0 bytes.
  if (n > 0) std::memcpy(out.data() + at, p, n);
}
// Appends the raw bytes of a value, so T must be a plain type without pointers; take() reads them
// back in the same order.
template <class T>
void put(std::vector<unsigned char>& out, const T& v) {
  put_bytes(out, &v, sizeof(T));
}

// Reads a T at `at` of a section, moving `at`; false when the section ends first.
template <class T>
bool take(const unsigned char* data, std::uint64_t bytes, std::uint64_t& at, T& v) {
  // Comparing with bytes - sizeof(T) avoids a sum that could overflow when a damaged file gives a
  // huge number. The copy below serves unaligned places, which occur after strings of odd length.
  if (bytes < sizeof(T) || at > bytes - sizeof(T)) return false;
  std::memcpy(&v, data + at, sizeof(T));
  at += sizeof(T);
  return true;
}

// Writes the number of strings, then for each its size, the matching entry of `lengths` if given,
// and its bytes. "a" and "bc" without lengths take 8 + 9 + 10 = 27 bytes. `lengths` must be as
// long as `strings`.
std::vector<unsigned char> strings_section(const std::vector<std::string>& strings,
                                           const std::vector<std::int64_t>* lengths) {
  std::vector<unsigned char> out;
  put(out, static_cast<std::uint64_t>(strings.size()));
  for (std::size_t i = 0; i < strings.size(); ++i) {
    put(out, static_cast<std::uint64_t>(strings[i].size()));
    if (lengths) put(out, (*lengths)[i]);
    put_bytes(out, strings[i].data(), strings[i].size());
  }
  return out;
}

}  // namespace

// Hashes blocks in parallel and combines them in block order, so the result does not depend on the
// number of threads. 9 MiB make blocks of 4, 4 and 1 MiB; no bytes at all give mix(0x51).
// check_content repeats this combination by hand, so the two must change together.
std::uint64_t content_hash(const void* data, std::uint64_t bytes, HostExecutor* host) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t blocks = static_cast<std::size_t>((bytes + kHashBlock - 1) / kHashBlock);
  std::vector<std::uint64_t> h(blocks);
  for_each_part(blocks > 1 ? host : nullptr, blocks, [&](std::size_t b) {
    const std::uint64_t lo = b * kHashBlock;
    h[b] = hash_block(p + lo, std::min(kHashBlock, bytes - lo), b);
  });
  std::uint64_t out = mix(bytes + 0x51);
  for (const std::uint64_t x : h) out = mix(out ^ x) + kMul;
  return out;
}

std::string index_path_beside(const std::string& reference) { return reference + ".twi"; }

// Looks at the first 8 bytes only, so a file that passes may still be refused by open. Anything
// but a regular file is turned away before it is opened, since reading from a pipe would take
// bytes from its real reader.
bool is_reference_index(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[8] = {};
  const bool is = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, kMagic, 8) == 0;
  std::fclose(f);
  return is;
}

// Returns "" once the index stands at `output`, or else a reason. Until the final rename, a file
// already at `output` stays as it was, and failures after the temporary file is opened remove that
// file again.
std::string write_reference_index(const std::string& reference, const std::string& output,
                                  const Parameters& parameters, std::int64_t overlap, HostExecutor* host) {
  struct stat st {};
  if (::stat(reference.c_str(), &st) != 0) return reference + ": " + errno_text();
  if (!S_ISREG(st.st_mode)) return reference + " is not a regular file";
  const std::string ref_path = absolute(reference);
  // Same limit as in parse; it also keeps the copy into h.ref_path within the array.
  if (ref_path.size() >= kPathBytes) return "the path of " + reference + " is too long to record";
  Fingerprint before;
  std::uint64_t whole = 0;
  // Taken before the batches are read, so that the comparison at the end covers the whole time of
  // reading.
  std::string why = fingerprint(reference, before, &whole, host);
  if (!why.empty()) return reference + ": " + why;

  // Beside the output, so that the rename stays within one file system and replaces the old index
  // in one step.
  const std::string temporary = output + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return output + ": " + errno_text();
  // The callers build the reason, errno text included, before this runs, so closing and removing
  // cannot alter it.
  auto fail = [&](const std::string& reason) {
    std::fclose(f);
    std::remove(temporary.c_str());
    return reason;
  };
  Writer w(f);
  // Holds the header's place. Until the real header replaces these zeros, the file has no magic
  // and is not taken for an index.
  std::vector<unsigned char> zero(kHeaderBytes, 0);
  w.write(zero.data(), zero.size());

  // The batches as a run visits them, streamed one by one into the file. The file is not synced
  // before it is renamed into place (that would wait for gigabytes to reach the disk): an index
  // torn by a crash fails its size and hash checks and is refused, never used.
  ReferenceBatches batches({reference}, parameters, 0, host);
  std::uint32_t batch = 0;
  bool cut = false;
  batches.for_each_reference_batch(
      overlap, true, [](const std::string&) {},
      [&](Reference& b) {
        // The view borrows the batch's arrays, and with a budget of 0 the next batch reuses that
        // storage, so everything must be written before this visit returns.
        const KeyTableView view = b.keys.view();
        const auto arrays = table_arrays(view);
        std::vector<unsigned char> record;
        BatchRecord r{};
        r.first_scaffold = b.first_scaffold;
        r.first_offset = b.first_offset;
        r.names_end = b.names.size();
        r.cut = b.cut ? 1 : 0;
        r.key_count = view.key_count;
        r.table_scaffold = view.first_scaffold;
        r.compact = view.compact;
        r.index_shift = view.index_shift;
        r.sequence_count = b.sequences.size();
        put(record, r);
        for (const std::string& s : b.sequences) put(record, static_cast<std::uint64_t>(s.size()));
        // A batch that starts inside a scaffold also depends on the overlap, even if it cuts none
        // itself.
        cut = cut || b.cut || b.first_offset != 0;
        w.section(kBatch, batch, record.data(), record.size(), host);
        const Packed packed = pack(b.sequences, host);
        w.section(kPacked, batch, packed.bytes.data(), packed.bytes.size(), host);
        w.section(kOtherLetters, batch, packed.others.data(), packed.others.size() * sizeof(OtherRun), host);
        for (std::size_t a = 0; a < kTableArrays; ++a)
          w.section(kKeyArray0 + static_cast<std::uint32_t>(a), batch, arrays[a].data(),
                    arrays[a].size() * sizeof(std::uint32_t), host);
        ++batch;
        // Ends the visit at the first failed write, for instance on a full disk, instead of keying
        // the remaining batches for nothing.
        return w.ok();
      });
  if (!w.ok()) return fail(output + ": " + errno_text());
  // The name list is complete only after a visit that went through every batch, so this must
  // follow the loop and its check.
  const std::vector<unsigned char> names = strings_section(batches.named().names, nullptr);
  w.section(kNames, 0, names.data(), names.size(), host);
  std::vector<std::string> scaffold_names;
  std::vector<std::int64_t> lengths;
  // Reads the reference once more, and therefore stands before the second fingerprint.
  for (ScaffoldLength& s : scaffold_lengths(reference)) {
    scaffold_names.push_back(std::move(s.name));
    lengths.push_back(s.length);
  }
  const std::vector<unsigned char> scaffolds = strings_section(scaffold_names, &lengths);
  w.section(kScaffolds, 0, scaffolds.data(), scaffolds.size(), host);

  // The reference must not have changed while it was read.
  Fingerprint after;
  // Without a whole-file hash: size, modification time and sample are compared.
  why = fingerprint(reference, after, nullptr, host);
  if (!why.empty()) return fail(reference + ": " + why);
  if (after.size != before.size || after.sec != before.sec || after.nsec != before.nsec || after.sample != before.sample)
    return fail(reference + " changed while the index was built");

  w.align(64);
  Header h{};
  std::memcpy(h.magic, kMagic, 8);
  h.version = kVersion;
  h.byte_order = kByteOrder;
  h.directory_offset = w.at();
  h.directory_count = w.dir.size();
  // The directory is the last thing in the file, so the final size is known before it is written.
  // parse uses it to notice a truncated file.
  h.file_bytes = w.at() + w.dir.size() * sizeof(DirectoryEntry);
  h.table_layout = kTableLayout;
  h.cut = cut ? 1 : 0;
  h.key_length = parameters.key_length;
  h.key_count = parameters.key_count;
  h.scaffold_batch_size = parameters.scaffold_batch_size;
  h.overlap = overlap;
  h.repeat_bound = 0;
  h.batch_count = batch;
  h.ref_size = before.size;
  h.ref_sec = before.sec;
  h.ref_nsec = before.nsec;
  h.ref_sample = before.sample;
  h.ref_hash = whole;
  h.ref_path_bytes = static_cast<std::uint32_t>(ref_path.size());
  std::memcpy(h.ref_path, ref_path.data(), ref_path.size());
  w.write(w.dir.data(), w.dir.size() * sizeof(DirectoryEntry));
  std::vector<unsigned char> check(sizeof(Header) + w.dir.size() * sizeof(DirectoryEntry));
  std::memcpy(check.data(), &h, sizeof(Header));
  std::memcpy(check.data() + sizeof(Header), w.dir.data(), w.dir.size() * sizeof(DirectoryEntry));
  // h.check is still 0 in the hashed copy, and parse sets it to 0 before it compares. As the
  // directory holds each section's hash, this one value ties the whole content together.
  h.check = content_hash(check.data(), check.size());
  // The header goes over the zeros at the start, past the Writer, whose position no longer
  // matters. Flushing brings out write errors while the temporary file can still be dropped.
  if (!w.ok() || std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(&h, 1, sizeof(Header), f) != sizeof(Header) ||
      std::fflush(f) != 0)
    return fail(output + ": " + errno_text());
  // Closing can report a late write error. The stream is gone even then, so `fail`, which would
  // close it again, cannot be used.
  if (std::fclose(f) != 0) {
    std::remove(temporary.c_str());
    return output + ": " + errno_text();
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    const std::string reason = output + ": " + errno_text();
    std::remove(temporary.c_str());
    return reason;
  }
  return "";
}

// Returns null with the reason in `why`, or an index with `why` empty. The letters and key arrays
// have not been verified at this point; that is left to check_content.
std::unique_ptr<ReferenceIndex> ReferenceIndex::open(const std::string& path, std::string& why) {
  std::unique_ptr<ReferenceIndex> index(new ReferenceIndex());
  index->path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = errno_text();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return nullptr;
  }
  index->bytes_ = static_cast<std::uint64_t>(st.st_size);
  // Needed before parse, which reads the header from the mapping without a further size test.
  if (index->bytes_ < kHeaderBytes) {
    ::close(fd);
    why = "the file is too short to be an index (truncated?)";
    return nullptr;
  }
  void* p = ::mmap(nullptr, index->bytes_, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    why = errno_text();
    index->bytes_ = 0;
    return nullptr;
  }
  // From here on the destructor releases the mapping, also when parse refuses the file.
  index->base_ = static_cast<const unsigned char*>(p);
  why = index->parse(why);
  if (!why.empty()) return nullptr;
  return index;
}

ReferenceIndex::~ReferenceIndex() {
  // Key tables handed out by load_batch point into this memory and must not be used afterwards.
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), bytes_);
}

std::uint32_t ReferenceIndex::version() const { return version_; }

// Returns null when there is no such section; if there were two, the first in directory order
// would be used.
const ReferenceIndex::Section* ReferenceIndex::find(std::uint32_t kind, std::uint32_t batch) const {
  for (const Section& s : sections_)
    if (s.kind == kind && s.batch == batch) return &s;
  return nullptr;
}

// The order of the checks matters: magic and byte order before other numbers are read, file size
// and directory bounds before the directory is touched, and its hash before the settings and
// entries are used. Returns "" or what is wrong.
std::string ReferenceIndex::parse(std::string&) {
  Header h;
  std::memcpy(&h, base_, sizeof(Header));
  if (std::memcmp(h.magic, kMagic, 8) != 0) return "not an index file";
  if (h.byte_order != kByteOrder) return "written on a machine of the other byte order";
  if (h.version != kVersion)
    return "index format version " + std::to_string(h.version) + ", this program reads version " + std::to_string(kVersion) +
           " (build it again)";
  if (h.file_bytes != bytes_)
    return "the file holds " + std::to_string(bytes_) + " bytes, its header says " + std::to_string(h.file_bytes) +
           " (truncated or damaged)";
  // The count is bounded first, so that the multiplication cannot overflow. The directory must end
  // exactly where the file ends.
  if (h.directory_count > (bytes_ / sizeof(DirectoryEntry)) || h.directory_offset < kHeaderBytes ||
      h.directory_offset > bytes_ || h.directory_count * sizeof(DirectoryEntry) != bytes_ - h.directory_offset)
    return "its directory does not fit the file (damaged)";
  std::vector<unsigned char> check(sizeof(Header) + h.directory_count * sizeof(DirectoryEntry));
  Header zeroed = h;
  zeroed.check = 0;
  std::memcpy(check.data(), &zeroed, sizeof(Header));
  std::memcpy(check.data() + sizeof(Header), base_ + h.directory_offset, h.directory_count * sizeof(DirectoryEntry));
  if (content_hash(check.data(), check.size()) != h.check) return "its header or directory is damaged (hash mismatch)";
  if (h.table_layout != kTableLayout)
    return "key table layout " + std::to_string(h.table_layout) + ", this program uses layout " +
           std::to_string(kTableLayout) + " (build it again)";
  if (h.ref_path_bytes >= kPathBytes) return "its reference path is damaged";
  version_ = h.version;
  settings_ = {h.key_length, h.key_count, h.scaffold_batch_size, h.overlap, h.cut != 0, h.repeat_bound};
  reference_.assign(h.ref_path, h.ref_path_bytes);
  ref_size_ = h.ref_size;
  ref_sec_ = h.ref_sec;
  ref_nsec_ = h.ref_nsec;
  ref_sample_ = h.ref_sample;
  ref_hash_ = h.ref_hash;
  for (std::uint64_t i = 0; i < h.directory_count; ++i) {
    DirectoryEntry e;
    std::memcpy(&e, base_ + h.directory_offset + i * sizeof(DirectoryEntry), sizeof e);
    // Sections must lie between header and directory. As the mapping starts on a page boundary,
    // offsets that are multiples of 64 let the key arrays and letter runs be read in place,
    // without copying.
    if (e.offset < kHeaderBytes || e.offset > h.directory_offset || e.bytes > h.directory_offset - e.offset ||
        e.offset % 64 != 0)
      return "a section lies outside the file (damaged)";
    sections_.push_back({e.kind, e.batch, e.offset, e.bytes, e.hash});
  }
  // Small sections are checked now; the letters and key arrays by check_content.
  for (const Section& s : sections_) {
    // Hashing these large sections here would read almost the whole file on one thread.
    if (s.kind == kPacked || s.kind >= kKeyArray0) continue;
    if (content_hash(base_ + s.offset, s.bytes) != s.hash) return "a section is damaged (hash mismatch)";
  }
  auto strings = [&](const Section* s, std::vector<std::string>& out, std::vector<std::int64_t>* lengths) {
    if (!s) return false;
    const unsigned char* d = base_ + s->offset;
    std::uint64_t at = 0, n = 0;
    // Each string takes at least 8 bytes, so a count above the section's size is impossible;
    // refusing it also bounds the reserve below.
    if (!take(d, s->bytes, at, n) || n > s->bytes) return false;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t len = 0;
      std::int64_t length = 0;
      if (!take(d, s->bytes, at, len) || (lengths && !take(d, s->bytes, at, length)) || len > s->bytes - at) return false;
      out.emplace_back(reinterpret_cast<const char*>(d + at), len);
      if (lengths) lengths->push_back(length);
      at += len;
    }
    // Bytes left over mean that the counts do not match the content.
    return at == s->bytes;
  };
  if (!strings(find(kNames, 0), names_, nullptr)) return "its name list is damaged";
  std::vector<std::string> scaffold_names;
  std::vector<std::int64_t> lengths;
  if (!strings(find(kScaffolds, 0), scaffold_names, &lengths)) return "its scaffold list is damaged";
  for (std::size_t i = 0; i < scaffold_names.size(); ++i) scaffolds_.push_back({std::move(scaffold_names[i]), lengths[i]});
  // Batches are numbered from 0 without gaps, and each needs its record, letters, run list and six
  // key arrays.
  for (std::uint64_t b = 0; b < h.batch_count; ++b) {
    const auto bi = static_cast<std::uint32_t>(b);
    const Section* rec = find(kBatch, bi);
    const Section* packed = find(kPacked, bi);
    const Section* others = find(kOtherLetters, bi);
    if (!rec || !packed || !others) return "batch " + std::to_string(b) + " is missing (damaged)";
    BatchRecord r;
    std::uint64_t at = 0;
    const unsigned char* d = base_ + rec->offset;
    // Each sequence has an 8-byte length in the record, which bounds the count before the loop
    // runs on it.
    if (!take(d, rec->bytes, at, r) || r.sequence_count > rec->bytes / 8) return "a batch record is damaged";
    Batch batch;
    batch.first_scaffold = r.first_scaffold;
    batch.first_offset = r.first_offset;
    batch.names_end = r.names_end;
    batch.cut = r.cut != 0;
    std::uint64_t letters = 0;
    for (std::uint64_t j = 0; j < r.sequence_count; ++j) {
      std::uint64_t len = 0;
      if (!take(d, rec->bytes, at, len)) return "a batch record is damaged";
      batch.lengths.push_back(len);
      letters += len;
    }
    // The negative case is tested before the cast, which would turn it into a huge number.
    if (r.names_end > names_.size() || r.first_scaffold < 0 ||
        static_cast<std::uint64_t>(r.first_scaffold) + r.sequence_count > r.names_end)
      return "a batch names scaffolds the index does not hold (damaged)";
    // Four letters go in a byte, rounded up: 10 letters need exactly 3 bytes.
    if (packed->bytes != (letters + 3) / 4 || others->bytes % sizeof(OtherRun) != 0)
      return "the letters of a batch do not fit its sequences (damaged)";
    const auto* runs = reinterpret_cast<const OtherRun*>(base_ + others->offset);
    for (std::uint64_t k = 0; k < others->bytes / sizeof(OtherRun); ++k)
      if (runs[k].position > letters || runs[k].length > letters - runs[k].position) return "a run of other letters lies outside its batch (damaged)";
    // Numbers come from the record, arrays point into the mapping. Only their sizes in bytes are
    // looked at here; whether they form a sound table is decided in check_content.
    KeyTableView view;
    view.key_count = r.key_count;
    view.first_scaffold = r.table_scaffold;
    view.compact = r.compact;
    view.index_shift = r.index_shift;
    std::array<std::span<const std::uint32_t>, kTableArrays> arrays;
    for (std::size_t a = 0; a < kTableArrays; ++a) {
      const Section* s = find(kKeyArray0 + static_cast<std::uint32_t>(a), bi);
      if (!s || s->bytes % sizeof(std::uint32_t) != 0) return "a key table of batch " + std::to_string(b) + " is missing (damaged)";
      arrays[a] = {reinterpret_cast<const std::uint32_t*>(base_ + s->offset), static_cast<std::size_t>(s->bytes / 4)};
    }
    view.slots = arrays[0];
    view.entries = arrays[1];
    view.values = arrays[2];
    view.index = arrays[3];
    view.sequence_starts = arrays[4];
    view.block_sequences = arrays[5];
    // An empty table has nothing to look up, so its first scaffold does not matter.
    if (view.key_count != 0 && view.first_scaffold != r.first_scaffold) return "a key table of another batch (damaged)";
    // batches_ and tables_ grow together, so one batch number serves both.
    batches_.push_back(std::move(batch));
    tables_.push_back(view);
  }
  return "";
}

// Compares the settings that the saved batches and tables were built with. The overlap is left
// out, because batches without a cut scaffold serve other overlaps too.
std::string ReferenceIndex::settings_problem(const Parameters& p) const {
  if (p.key_length != settings_.key_length)
    return "built with key_length " + std::to_string(settings_.key_length) + ", the run uses " + std::to_string(p.key_length);
  if (p.key_count != settings_.key_count)
    return "built for " + std::to_string(settings_.key_count) + " key values, the run uses " + std::to_string(p.key_count);
  if (p.scaffold_batch_size != settings_.scaffold_batch_size)
    return "built with scaffold_batch_size " + std::to_string(settings_.scaffold_batch_size) + ", the run uses " +
           std::to_string(p.scaffold_batch_size);
  return "";
}

// Goes from cheap to costly: size, sample, then modification time. If all agree the reference is
// accepted without being read in full; if only the time differs, the hash of the whole file
// decides.
std::string ReferenceIndex::reference_problem(const std::string& reference, HostExecutor* host) const {
  Fingerprint f;
  const std::string why = fingerprint(reference, f, nullptr, host);
  if (!why.empty()) return "its reference " + reference + " cannot be read (" + why + ")";
  if (f.size != ref_size_)
    return "its reference " + reference + " has changed (" + std::to_string(f.size) + " bytes, the index was built from " +
           std::to_string(ref_size_) + ")";
  if (f.sample != ref_sample_) return "its reference " + reference + " has changed (other content)";
  if (f.sec == ref_sec_ && f.nsec == ref_nsec_) return "";
  // Touched or copied: the same bytes throughout are the same reference.
  std::uint64_t whole = 0;
  Fingerprint again;
  const std::string why2 = fingerprint(reference, again, &whole, host);
  if (!why2.empty()) return "its reference " + reference + " cannot be read (" + why2 + ")";
  if (whole != ref_hash_) return "its reference " + reference + " has changed (other content)";
  return "";
}

std::string ReferenceIndex::check_content(HostExecutor* host) {
  // Everything is checked in one sweep on the host threads: the sections' hash blocks (each
  // section's hash combines its blocks as content_hash does) and the tables' slots in parts, so
  // that the mapped file is read once, by all threads at once. The key counts the run needs from
  // the tables (positions listed, the counts the occurrence bound is resolved from) are gathered
  // on the way.
  constexpr std::size_t kSlotPart = 1 << 18;
  struct Task {
    std::size_t item;  // section (hash) or table (slots)
    std::uint64_t part;
  };
  std::vector<Task> tasks;
  // Sized before the threads start, so that each task writes an element of its own.
  std::vector<std::vector<std::uint64_t>> block_hashes(sections_.size());
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    block_hashes[i].resize(static_cast<std::size_t>((sections_[i].bytes + kHashBlock - 1) / kHashBlock));
    for (std::uint64_t b = 0; b < block_hashes[i].size(); ++b) tasks.push_back({i, b});
  }
  // Tasks below this number hash a block, the rest check slots; a slot task's result is found at k
  // - hash_tasks.
  const std::size_t hash_tasks = tasks.size();
  std::vector<std::string> shapes(tables_.size());
  // Running sums of the parts: tables of 3 and 2 parts give 0, 3, 5, so the second table's results
  // are checks 3 and 4.
  std::vector<std::size_t> first_part(tables_.size() + 1, 0);
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    // A problem is only noted here. The slot checks may still run on such a table, as they stay
    // inside its arrays.
    shapes[t] = table_shape_problem(tables_[t], batches_[t].lengths);
    const std::size_t parts = (tables_[t].slots.size() + kSlotPart - 1) / kSlotPart;
    first_part[t + 1] = first_part[t] + parts;
    for (std::uint64_t p = 0; p < parts; ++p) tasks.push_back({t, p});
  }
  std::vector<SlotCheck> checks(tasks.size() - hash_tasks);
  for_each_part(host, tasks.size(), [&](std::size_t k) {
    const Task& task = tasks[k];
    if (k < hash_tasks) {
      const Section& s = sections_[task.item];
      const std::uint64_t lo = task.part * kHashBlock;
      // The block's number is its seed, as in content_hash.
      block_hashes[task.item][task.part] = hash_block(base_ + s.offset + lo, std::min(kHashBlock, s.bytes - lo), task.part);
      return;
    }
    const KeyTableView& v = tables_[task.item];
    const std::size_t lo = task.part * kSlotPart;
    check_slots(v, lo, std::min(v.slots.size(), lo + kSlotPart), checks[k - hash_tasks]);
  });
  // Hashes are judged before the tables, so a damaged file is reported as damaged and not as a
  // badly built table.
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    std::uint64_t h = mix(sections_[i].bytes + 0x51);
    for (const std::uint64_t x : block_hashes[i]) h = mix(h ^ x) + kMul;
    if (h != sections_[i].hash)
      return "a section is damaged (hash mismatch in batch " + std::to_string(sections_[i].batch) + ")";
  }
  positions_.assign(tables_.size(), 0);
  counts_.assign(tables_.size(), KeyCounts{});
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    if (!shapes[t].empty()) return "the key table of batch " + std::to_string(t) + " holds " + shapes[t];
    for (std::size_t p = first_part[t]; p < first_part[t + 1]; ++p) {
      if (checks[p].bad) return "the key table of batch " + std::to_string(t) + " holds a key list outside its batch";
      positions_[t] += checks[p].positions;
      counts_[t].merge(checks[p].counts);
    }
  }
  // Set only when everything has passed; key_counts and load_batch use the gathered counts from
  // then on.
  checked_ = true;
  return "";
}

// Null until check_content has succeeded. The pointer leads into this object.
const KeyCounts* ReferenceIndex::key_counts(std::size_t b) const { return checked_ ? &counts_[b] : nullptr; }

// Replaces `sequences` with the batch's decoded letters and lets `keys` adopt the saved table. `b`
// must be a valid batch number; the sections need no null test, as parse refuses an index that
// lacks one of them.
void ReferenceIndex::load_batch(std::size_t b, std::vector<std::string>& sequences, KeyTable& keys,
                                HostExecutor* host) const {
  const Batch& batch = batches_[b];
  const Section* packed = find(kPacked, static_cast<std::uint32_t>(b));
  const Section* others = find(kOtherLetters, static_cast<std::uint32_t>(b));
  const unsigned char* bits = base_ + packed->offset;
  sequences.assign(batch.lengths.size(), std::string());
  std::vector<std::uint64_t> starts;
  std::uint64_t at = 0;
  for (std::size_t j = 0; j < batch.lengths.size(); ++j) {
    // Full size before the threads start, so that they only write letters in place and no string
    // is moved.
    sequences[j].resize(batch.lengths[j]);
    starts.push_back(at);
    at += batch.lengths[j];
  }
  starts.push_back(at);
  // Turns a packed byte into its four letters at once, lowest bits first, so 0xE4 gives ACGT.
  // Built on the first call.
  static const std::array<std::array<char, 4>, 256> kDecode = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 4; ++i) t[v][i] = "ACGT"[(v >> (2 * i)) & 3];
    return t;
  }();
  const auto* runs = reinterpret_cast<const OtherRun*>(base_ + others->offset);
  const std::size_t run_count = others->bytes / sizeof(OtherRun);
  constexpr std::uint64_t kPart = 4 << 20;
  const std::size_t parts = static_cast<std::size_t>((at + kPart - 1) / kPart);
  for_each_part(host, parts, [&](std::size_t part) {
    const std::uint64_t lo = part * kPart, hi = std::min(at, lo + kPart);
    std::size_t j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
    for (std::uint64_t g = lo; g < hi;) {
      while (g >= starts[j + 1]) ++j;
      char* out = sequences[j].data();
      const std::uint64_t first = starts[j];
      const std::uint64_t end = std::min(hi, starts[j + 1]);
      while (g < end && (g & 3) != 0) out[g - first] = kDecode[bits[g >> 2]][g & 3], ++g;
      // Whole bytes are copied four letters at a time, with single letters before and after. A
      // sequence at places 5 to 13 takes 5, 6, 7 singly, 8 to 11 as one byte, then 12 and 13
      // singly.
      for (; g + 4 <= end; g += 4) std::memcpy(out + (g - first), kDecode[bits[g >> 2]].data(), 4);
      for (; g < end; ++g) out[g - first] = kDecode[bits[g >> 2]][g & 3];
    }
    // Runs of other letters within this part.
    const OtherRun* r = std::lower_bound(runs, runs + run_count, lo, [](const OtherRun& x, std::uint64_t v) {
      return x.position + x.length <= v;
    });
    for (; r < runs + run_count && r->position < hi; ++r) {
      // Clipped to this part, so that neighbouring parts never write the same letter. Decoding
      // left `j` at the part's last sequence, so it is moved back or forward to the one holding
      // `g`.
      for (std::uint64_t g = std::max(lo, r->position); g < std::min(hi, r->position + r->length); ++g) {
        while (g >= starts[j + 1]) ++j;
        while (g < starts[j]) --j;
        // Replaces the A that stood in for this letter, so the runs must be applied after the
        // decoding.
        sequences[j][g - starts[j]] = static_cast<char>(r->letter);
      }
    }
  });
  // The number of listed places is passed along only once check_content has counted it.
  if (checked_) keys.adopt(tables_[b], nullptr, positions_[b]);
  else keys.adopt(tables_[b], nullptr);
}

}  // namespace tw
