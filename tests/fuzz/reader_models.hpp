#pragma once
// Plain models of the read and reference file rules, written byte by byte from the format
// description, against which one batch of a whole file is compared. A carriage return directly
// before a newline belongs to the line end; every other byte rule follows the readers' contract.
// A file the readers refuse gives the model's `fault`: the refusal line after "Input file NAME: ".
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
  std::string fault;
};

inline std::string model_record(const std::string& name, bool at_end) {
  return at_end ? "the file ends inside record " + name : "record " + name;
}

// The first bytes probed for line ends, as the readers probe them.
inline constexpr std::size_t kModelLineEndProbe = std::size_t{64} << 10;

// Reading stops (get and peek give -1) at the first refusal, which `fault` then holds: a NUL byte
// where it is reached, or, before anything, a file whose lines end in carriage returns only.
class ModelCursor {
 public:
  explicit ModelCursor(std::string_view text) : text_(text) {
    std::string_view probe = text_.substr(0, std::min(text_.size(), kModelLineEndProbe));
    probe = probe.substr(0, std::min(probe.size(), probe.find('\0')));
    if (!probe.empty() && probe.find('\n') == std::string_view::npos &&
        std::count(probe.begin(), probe.end(), '\r') >= 2)
      stop("its lines end in carriage returns only; convert the line ends to newlines "
           "(for example with tr '\\r' '\\n')");
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++i_;
    return c;
  }
  int peek() {
    if (!fault.empty() || i_ >= text_.size()) return -1;
    if (text_[i_] == '\0') {
      stop("it holds a NUL byte at byte " + std::to_string(i_ + 1) + " (a damaged or zero-filled file?)");
      return -1;
    }
    return static_cast<unsigned char>(text_[i_]);
  }
  // Reads the rest of the line (its end consumed); a CR before the newline is not part of it.
  std::string line() {
    std::string out;
    for (int c; (c = get()) >= 0 && c != '\n';) out.push_back(static_cast<char>(c));
    if (!out.empty() && out.back() == '\r' && i_ <= text_.size() && i_ > 0 && text_[i_ - 1] == '\n')
      out.pop_back();
    return out;
  }
  void stop(std::string why) {
    if (fault.empty()) fault = std::move(why);
  }
  std::string fault;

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
  auto close_record = [&](bool at_end) {
    if (format == '@' && !name.empty() && !has_quality && in.fault.empty())
      in.stop(model_record(name, at_end) + ": no quality line ('+' line)");
    if (!in.fault.empty()) return;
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
      if (format == '@' && !name.empty()) {
        // Quality lines are joined until they hold as many characters as the sequence lines.
        const std::size_t characters = dropped + sequence.size();
        quality = in.line();
        while (quality.size() < characters && in.peek() >= 0) quality += in.line();
        if (quality.size() != characters && in.fault.empty())
          in.stop(model_record(name, in.peek() < 0 && in.fault.empty()) + ": its quality holds " +
                  std::to_string(quality.size()) + " characters for " + std::to_string(characters) +
                  " sequence characters");
        has_quality = true;
      } else {
        in.line();
      }
      c = in.get();
    } else if (c == format) {
      close_record(false);
      name.clear();
      sequence.clear();
      n_count = 0;
      dropped = 0;
      has_quality = false;
      for (;;) {
        const int h = in.get();
        if (h < 0 || h == '\n') break;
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
      } else if (c != '\n') {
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
  if (in.fault.empty()) close_record(true);
  out.fault = in.fault;
  return out;
}

struct ModelReference {
  std::vector<std::string> names;
  std::vector<std::string> sequences;
  std::string fault;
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
        if (h < 0 || h == '\n') break;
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
    } else if (c == ' ' || c == '\n') {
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
  out.fault = in.fault;
  return out;
}

}  // namespace tw::fuzz
