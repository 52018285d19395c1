#pragma once
// Plain models of the read and reference file rules, written byte by byte from the format
// description, against which one batch of a whole file is compared. A carriage return directly
// before a newline belongs to the line end; every other byte rule follows the readers' contract.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fuzz {

struct ModelRead {
  std::string name;
  std::string sequence;
  std::string quality;  // empty when the record has none of the sequence's length
  bool operator==(const ModelRead&) const = default;
};

struct ModelReads {
  std::vector<ModelRead> stored;
  std::uint64_t deleted = 0;
};

class ModelCursor {
 public:
  explicit ModelCursor(std::string_view text) : text_(text) {}
  int get() { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_++]) : -1; }
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  // Reads the rest of the line (its end consumed); a CR before the newline is not part of it.
  std::string line() {
    const std::size_t end = std::min(text_.find('\n', i_), text_.size());
    const std::size_t nul = text_.substr(i_, end - i_).find('\0');
    std::size_t stop = nul == std::string_view::npos ? end : i_ + nul;
    std::string out(text_.substr(i_, stop - i_));
    if (stop == end && stop < text_.size() && !out.empty() && out.back() == '\r') out.pop_back();
    i_ = std::min(stop + 1, text_.size());
    return out;
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

inline char model_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A read file (its first byte the record marker) read as one batch.
inline ModelReads model_reads(std::string_view text, std::uint64_t key_length, std::uint64_t max_n) {
  ModelReads out;
  ModelCursor in(text);
  const int format = in.get();
  std::string name, sequence, quality;
  bool has_quality = false;
  std::uint64_t n_count = 0;
  std::size_t dropped = 0;
  auto close_record = [&] {
    if (n_count <= max_n && sequence.size() > key_length) {
      std::string q;
      if (has_quality && quality.size() == dropped + sequence.size()) q = quality.substr(dropped);
      out.stored.push_back({name, sequence, q});
    } else if (!sequence.empty()) {
      ++out.deleted;
    }
  };
  int c = format;
  while (c >= 0) {
    if (c == '+') {
      in.line();
      quality = in.line();
      has_quality = format == '@';
      c = in.get();
    } else if (c == format) {
      close_record();
      name.clear();
      sequence.clear();
      n_count = 0;
      dropped = 0;
      has_quality = false;
      for (;;) {
        const int h = in.get();
        if (h < 0 || h == '\n' || h == '\0') break;
        if (h == '\r' && in.peek() == '\n') {
          in.get();
          break;
        }
        if (h == ' ' || h == '\t') {
          if (name.empty()) continue;
          in.line();
          break;
        }
        name.push_back(static_cast<char>(h));
      }
      c = in.get();
    } else if (!name.empty()) {
      std::string line;
      if (c == '\r' && in.peek() == '\n') {
        in.get();
      } else if (c != '\n' && c != '\0') {
        line = static_cast<char>(c) + in.line();
      }
      for (char ch : line) {
        const char u = model_upper(ch);
        if (sequence.empty() && u == 'N') {
          ++dropped;
          continue;
        }
        sequence.push_back(u);
        n_count += (u == 'N');
      }
      c = in.get();
    } else {
      c = in.get();
    }
  }
  close_record();
  return out;
}

struct ModelReference {
  std::vector<std::string> names;
  std::vector<std::string> sequences;
};

// A reference file read as one batch: every scaffold with sequence characters, whole.
inline ModelReference model_reference(std::string_view text) {
  ModelReference out;
  ModelCursor in(text);
  enum { kNone, kNamed, kOpen } state = kNone;
  std::string name, current;
  int c = in.get();
  while (c >= 0) {
    if (c == '>') {
      if (state == kOpen) out.sequences.push_back(current);
      current.clear();
      name.clear();
      for (;;) {
        const int h = in.get();
        if (h < 0 || h == '\n' || h == '\0') break;
        if (h == '\r' && in.peek() == '\n') {
          in.get();
          break;
        }
        if (h == ' ') {
          in.line();
          break;
        }
        name.push_back(static_cast<char>(h));
      }
      state = kNamed;
    } else if (c == ' ' || c == '\n' || c == '\0') {
    } else if (c == '\r' && in.peek() == '\n') {
      in.get();
    } else if (state == kNone) {
      if (c != '\r' || in.peek() != '\n') in.line();
    } else {
      if (state == kNamed) {
        out.names.push_back(name);
        state = kOpen;
      }
      current.push_back(model_upper(static_cast<char>(c)));
      for (char ch : in.line()) current.push_back(model_upper(ch));
    }
    c = in.get();
  }
  if (state == kOpen) out.sequences.push_back(current);
  return out;
}

}  // namespace tw::fuzz
