#pragma once
// BAM output: the SAM text the writer formats, turned into BAM records by htslib's own SAM parser
// (so that a BAM record holds exactly what its SAM line says) and compressed as BGZF blocks. The
// blocks of one piece of text are independent of every other piece, so the pieces of a batch are
// encoded on the run's threads and written in order.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw {

struct SamSettings;

class BamEncoder {
 public:
  explicit BamEncoder(const SamSettings& settings);
  ~BamEncoder();
  BamEncoder(const BamEncoder&) = delete;
  BamEncoder& operator=(const BamEncoder&) = delete;

  // The BAM header (magic, header text, reference list) as BGZF blocks.
  std::string header_blocks() const;

  // Appends to `out` the BGZF blocks of the records of `sam` (whole SAM lines, no header lines).
  // Safe to call from several threads at once. A line htslib does not take is an internal fault:
  // it ends the run with a line naming the record.
  void encode(std::string_view sam, std::string& out) const;

  // The empty block that ends every BGZF file.
  static std::string_view end_of_file_block();

 private:
  struct Header;
  std::unique_ptr<Header> header_;
  std::string header_text_;
};

}  // namespace tw
