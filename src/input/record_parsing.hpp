#pragma once
// Internal to the readers: the header-name and sequence-line rules shared by read and mate files.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "input/byte_reader.hpp"

namespace tw::input_detail {

// The reader of a read or mate file, opened on the first call: the format is detected from the
// first byte ('>' FASTA, '@' FASTQ; anything else prints "unknown format!" and ends the run with
// `gpu`). A file that cannot be opened ends the run with the file-problem line, an endless device
// with a line saying so. Later calls resume the open reader at `position` (one byte before it,
// the record marker that ended the previous batch); a reader left by an earlier run over a plain
// file is reopened and seeks there. Returns the first byte to dispatch on (-1: nothing to read).
// `half` says which records of an interleaved file (mark_interleaved) are read: 0 the reads, 1 the
// mates; -1 (and any file not marked) reads the whole file.
int open_records(std::shared_ptr<ByteReader>& in, const std::string& file, char& format,
                 std::int64_t position, int gpu, int half = -1);

// Opens a reference file for a pass from its first batch: a file that can be read only once
// is read into memory on first use and every later pass reads the kept bytes. False when the
// file cannot be opened; an endless device ends the run with a line saying so.
bool open_reference(ByteReader& in, const std::string& file);

// Reads the quality after a '+' line of a FASTQ record holding `sequence_length` sequence
// characters: lines are joined until the quality is as long as the sequence (a wrapped record).
// A quality of another length, or a record of a named read without one, ends the run with a line
// naming the file and the record.
void read_quality(ByteReader& in, std::string& quality, std::size_t sequence_length);
[[noreturn]] void bad_quality(const ByteReader& in, const std::string& record, std::size_t quality,
                              std::size_t sequence, bool at_end);
[[noreturn]] void missing_quality(const ByteReader& in, const std::string& record, bool at_end);

// Whether read batches take records of the common shapes straight from the reader's buffer (on
// by default). Off, every record goes through the general reader: for tests comparing the two.
void use_simple_records(bool on);

// Writes the reverse complement of `sequence` to `out` (emptied first): A, C, G, T exchanged, every
// other character 'N'.
void reverse_complement_into(std::string_view sequence, std::string& out);

// Standard toupper in the C locale: a..z become A..Z, every other byte stays.
inline constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return t;
}();
inline char upper(char c) { return kUpper[static_cast<unsigned char>(c)]; }

// Upper-cases n bytes in place (the same mapping as kUpper, in a form the compiler vectorises)
// and returns how many of them are 'N'.
inline std::size_t upper_in_place(char* d, std::size_t n) {
  std::size_t ns = 0;
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(d[k]);
    c = static_cast<unsigned char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) ? 32 : 0));
    d[k] = static_cast<char>(c);
    ns += (c == 'N');
  }
  return ns;
}

// Reads a read or mate header line (after its marker) into `name`: its first word, which ends at
// the first blank or tab; the rest of the line (a FASTQ comment such as "1:N:0:ATCACG") is skipped.
// Blanks before the first word are skipped, so that such a header does not give an empty name.
inline void read_header_name(ByteReader& in, std::string& name) {
  bool ended = false;  // a blank after the word: the rest of the line is skipped
  in.read_line([&](const char* p, std::size_t n) {
    if (ended) return n;
    std::size_t i = 0;
    if (name.empty())
      while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < n && p[j] != ' ' && p[j] != '\t') ++j;
    name.append(p + i, j - i);
    ended = j < n;
    return n;
  });
}

// A sequence line being gathered: upper-cased, leading N's dropped (counted in `dropped`), inner
// N's counted.
struct PendingSequence {
  std::string sequence;
  std::uint64_t n_count = 0;
  std::size_t dropped = 0;
  void reset() {
    sequence.clear();
    n_count = 0;
    dropped = 0;
  }
};

// Appends the line the reader stands on (its first byte not yet consumed) to `s`.
inline int append_sequence_line(ByteReader& in, PendingSequence& s) {
  return in.read_line([&s](const char* p, std::size_t n) {
    std::size_t i = 0;
    if (s.sequence.empty()) {
      while (i < n && upper(p[i]) == 'N') ++i;
      s.dropped += i;
    }
    const std::size_t old = s.sequence.size();
    s.sequence.append(p + i, n - i);
    s.n_count += upper_in_place(s.sequence.data() + old, n - i);
    return n;
  });
}

// Makes `quality` the quality that goes with a sequence: the quality line without the
// characters of the dropped leading N's (those go to `leading`), or empty (both) when its length
// does not match the sequence as read.
inline void fit_quality(std::string& quality, const PendingSequence& s, std::string& leading) {
  leading.clear();
  if (quality.size() != s.dropped + s.sequence.size()) {
    quality.clear();
    return;
  }
  leading.assign(quality, 0, s.dropped);
  quality.erase(0, s.dropped);
}

}  // namespace tw::input_detail
