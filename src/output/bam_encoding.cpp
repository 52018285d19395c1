/*
 * Turns SAM text into the bytes of a BAM file, which the callers write out in order. The
 * constructor parses the header text into an htslib header that encode only reads, so threads can
 * share one encoder while each call keeps its own record, line buffer and raw bytes. Text goes
 * through htslib's parser, then append_record lays the record out in BAM's byte order, and
 * compress_blocks packs the raw bytes into BGZF blocks. A file is the header blocks, then the
 * encoded pieces, then the end-of-file block. A header or record that cannot be encoded ends the
 * run through encoding_fault.
 */
#include "output/bam_encoding.hpp"

#include <htslib/bgzf.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>

#include <algorithm>
#include <climits>
#include <new>
#include <cstdlib>
#include <cstring>

#include "config/run_exit.hpp"
#include "output/output.hpp"

namespace tw {
namespace {

// Level of the BGZF blocks: htslib's default, as samtools writes them.
constexpr int kCompressionLevel = -1;

// BAM integers are little-endian; shifting the bytes out gives that order on any host. For
// example, 0x01020304 is appended as 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                         static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
  out.append(bytes, 4);
}

[[noreturn]] void encoding_fault(std::string_view what, std::string_view line) {
  std::string text = "BAM output: ";
  text += what;
  text += ": ";
  // A record can be very long, so only its first 200 characters go into the message.
  text += line.substr(0, 200);
  say(text);
  end_run(kExitError);
}

// Compresses `data` into BGZF blocks appended to `out`.
void compress_blocks(std::string_view data, std::string& out) {
  unsigned char block[BGZF_MAX_BLOCK_SIZE];
  while (!data.empty()) {
    // Input is cut at BGZF_BLOCK_SIZE, below BGZF_MAX_BLOCK_SIZE, which leaves room for the
    // block's header and footer when the data does not shrink.
    const std::size_t n = std::min<std::size_t>(data.size(), BGZF_BLOCK_SIZE);
    // bgzf_compress takes the buffer's capacity here and returns the block's size in it, so it is
    // set anew for each block.
    std::size_t length = sizeof block;
    if (bgzf_compress(block, &length, data.data(), n, kCompressionLevel) != 0)
      encoding_fault("compression failed", {});
    out.append(reinterpret_cast<const char*>(block), length);
    data.remove_prefix(n);
  }
}

// One record as BAM stores it: the fixed fields, then the name without its alignment padding and
// the rest of the variable data.
void append_record(const bam1_t& b, std::string& out, std::string_view line) {
  const bam1_core_t& c = b.core;
  // The count is stored in 16 bits below, so a larger one would be cut off silently.
  if (c.n_cigar > 0xffff) encoding_fault("more than 65535 CIGAR operations", line);
  // htslib holds positions in 64 bits, while the record has 32-bit signed fields for them.
  if (c.pos > INT_MAX || c.mpos > INT_MAX || c.isize < INT_MIN || c.isize > INT_MAX)
    encoding_fault("a position beyond the BAM range", line);
  // htslib pads the name with extra NULs in memory. For the name "r1", l_qname is 4 and l_extranul
  // is 1, so 3 bytes are stored: the two letters and the NUL.
  const std::uint32_t name_length = c.l_qname - c.l_extranul;
  const std::uint32_t data_length = static_cast<std::uint32_t>(b.l_data) - c.l_extranul;
  put32(out, 32 + data_length);  // block_size: the fixed fields after it and the data
  put32(out, static_cast<std::uint32_t>(c.tid));
  put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.pos)));
  put32(out, static_cast<std::uint32_t>(c.bin) << 16 | static_cast<std::uint32_t>(c.qual) << 8 | name_length);
  put32(out, static_cast<std::uint32_t>(c.flag) << 16 | (c.n_cigar & 0xffff));
  put32(out, static_cast<std::uint32_t>(c.l_qseq));
  put32(out, static_cast<std::uint32_t>(c.mtid));
  put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.mpos)));
  put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.isize)));
  out.append(reinterpret_cast<const char*>(b.data), name_length);
  out.append(reinterpret_cast<const char*>(b.data) + c.l_qname, static_cast<std::size_t>(b.l_data) - c.l_qname);
}

}  // namespace

// Defined here so that the class declaration needs no htslib types.
struct BamEncoder::Header {
  sam_hdr_t* h = nullptr;
  ~Header() {
    if (h != nullptr) sam_hdr_destroy(h);
  }
};

BamEncoder::BamEncoder(const SamSettings& settings) : header_(std::make_unique<Header>()) {
  header_text_ = sam_header(settings);
  header_->h = sam_hdr_parse(header_text_.size(), header_text_.c_str());
  if (header_->h == nullptr) encoding_fault("htslib does not take the header", header_text_);
  // The name index is built now, so that the threads that encode records only read it.
  if (!settings.references.empty()) (void)sam_hdr_name2tid(header_->h, settings.references.front().name.c_str());
  if (sam_hdr_nref(header_->h) != static_cast<int>(settings.references.size()))
    encoding_fault("the header's reference count differs", header_text_);
}

// Defaulted here, where Header is complete, because unique_ptr must be able to delete it.
BamEncoder::~BamEncoder() = default;

std::string BamEncoder::header_blocks() const {
  std::string raw = "BAM\1";
  put32(raw, static_cast<std::uint32_t>(header_text_.size()));
  raw += header_text_;
  const int n = sam_hdr_nref(header_->h);
  put32(raw, static_cast<std::uint32_t>(n));
  for (int k = 0; k < n; ++k) {
    const char* name = sam_hdr_tid2name(header_->h, k);
    // The stored length counts the terminating NUL, which is appended with the name.
    put32(raw, static_cast<std::uint32_t>(std::strlen(name) + 1));
    raw.append(name, std::strlen(name) + 1);
    put32(raw, static_cast<std::uint32_t>(sam_hdr_tid2len(header_->h, k)));
  }
  std::string out;
  compress_blocks(raw, out);
  return out;
}

void BamEncoder::encode(std::string_view sam, std::string& out) const {
  bam1_t* b = bam_init1();
  if (b == nullptr) throw std::bad_alloc();
  kstring_t line = KS_INITIALIZE;
  std::string raw;
  raw.reserve(std::min<std::size_t>(sam.size(), std::size_t{16} << 20));
  std::string_view rest = sam;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    // A last line without a newline is still taken whole, and the loop then ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (text.empty()) continue;
    // The parser cuts its line into fields in place: it gets a copy.
    line.l = 0;
    if (kputsn(text.data(), text.size(), &line) < 0) {
      ks_free(&line);
      bam_destroy1(b);
      throw std::bad_alloc();
    }
    if (sam_parse1(&line, header_->h, b) < 0) {
      ks_free(&line);
      bam_destroy1(b);
      encoding_fault("htslib does not take the record", text);
    }
    append_record(*b, raw, text);
    // Blocks are cut from whole pieces of records; what is left waits for the next records.
    if (raw.size() >= std::size_t{4} * BGZF_BLOCK_SIZE) {
      // With blocks of 65280 bytes, 270000 raw bytes give 261120 to compress now and leave 8880.
      const std::size_t whole = raw.size() - raw.size() % BGZF_BLOCK_SIZE;
      compress_blocks(std::string_view(raw).substr(0, whole), out);
      raw.erase(0, whole);
    }
  }
  compress_blocks(raw, out);
  ks_free(&line);
  bam_destroy1(b);
}

std::string_view BamEncoder::end_of_file_block() {
  static const char kBlock[28] = {'\x1f', '\x8b', '\x08', '\x04', 0, 0, 0, 0, 0, '\xff', '\x06', 0, 'B', 'C',
                                  '\x02', 0, '\x1b', 0, '\x03', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The view carries the length, since the zero bytes inside would end a C string early.
  return {kBlock, sizeof kBlock};
}

}  // namespace tw
