// Interleaved read files: one file holding the first read of each pair followed by its mate. The
// file is read once, by one splitter shared by two streams: records 1, 3, 5, ... go to the read
// stream and records 2, 4, 6, ... to the mate stream, byte for byte, so that the read and mate
// readers see two ordinary files. The records a stream has not read yet are held in memory (the
// mates of the read batch in hand while the reads are read).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "input/input.hpp"
#include "input/input_stream.hpp"

namespace tw::input_detail {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

class Splitter {
 public:
  explicit Splitter(std::unique_ptr<InputStream> source) : source_(std::move(source)) {}

  std::size_t read(int half, char* out, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    Queue& q = queues_[half];
    while (q.bytes.size() == q.taken && !ended_) pull();
    const std::size_t k = std::min(n, q.bytes.size() - q.taken);
    if (k > 0) std::memcpy(out, q.bytes.data() + q.taken, k);
    q.taken += k;
    if (q.taken == q.bytes.size()) {
      q.bytes.clear();
      q.taken = 0;
    } else if (q.taken > kPiece && q.taken * 2 > q.bytes.size()) {
      q.bytes.erase(0, q.taken);
      q.taken = 0;
    }
    return k;
  }

 private:
  struct Queue {
    std::string bytes;
    std::size_t taken = 0;
  };
  enum class Phase { kHeader, kSequence, kQuality };

  // Reads one piece of the source and routes its whole lines (at the end, the last one too).
  void pull() {
    const std::size_t at = carry_.size();
    carry_.resize(at + kPiece);
    const std::size_t got = source_->read(carry_.data() + at, kPiece);
    carry_.resize(at + got);
    if (got == 0) ended_ = true;
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(carry_.data() + start, '\n', carry_.size() - start);
      if (nl == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - carry_.data()) + 1;
      route(start, end);
      start = end;
    }
    if (ended_ && start < carry_.size()) {
      route(start, carry_.size());
      start = carry_.size();
    }
    carry_.erase(0, start);
  }

  // The line carry_[start, end) goes to the stream of the record it belongs to.
  void route(std::size_t start, std::size_t end) {
    const char* line = carry_.data() + start;
    std::size_t length = end - start;  // without its line end
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
    const char first = length > 0 ? line[0] : '\0';
    if (format_ == 0 && length > 0) format_ = (first == '>' || first == '@') ? first : 'x';
    bool header = false;
    if (format_ == '>') {
      header = first == '>';
    } else if (format_ == '@') {
      switch (phase_) {
        case Phase::kHeader:
          header = first == '@';
          break;
        case Phase::kSequence:
          if (first == '+') {
            phase_ = Phase::kQuality;
            quality_ = 0;
          } else {
            header = first == '@';  // a record without quality: the reader names it
            if (!header) sequence_ += length;
          }
          break;
        case Phase::kQuality:
          // A record of an empty sequence may lack its empty quality line.
          if (sequence_ == 0 && first == '@') {
            header = true;
          } else {
            quality_ += length;
            if (quality_ >= sequence_) phase_ = Phase::kHeader;
          }
          break;
      }
      if (header) {
        phase_ = Phase::kSequence;
        sequence_ = 0;
      }
    }
    if (header) half_ = records_++ % 2 == 0 ? 0 : 1;
    queues_[half_].bytes.append(carry_, start, end - start);
  }

  std::mutex mutex_;
  std::unique_ptr<InputStream> source_;
  std::string carry_;  // bytes read from the source that do not end a line yet
  bool ended_ = false;
  Queue queues_[2];
  char format_ = 0;  // '>', '@', 'x' (neither: everything goes to the reads, whose reader refuses it)
  Phase phase_ = Phase::kHeader;
  std::size_t sequence_ = 0, quality_ = 0;
  std::uint64_t records_ = 0;
  int half_ = 0;
};

class HalfStream final : public InputStream {
 public:
  HalfStream(std::string name, std::shared_ptr<Splitter> splitter, int half)
      : splitter_(std::move(splitter)), half_(half) {
    name_ = std::move(name);
  }
  std::size_t read(char* out, std::size_t n) override { return splitter_->read(half_, out, n); }

 private:
  std::shared_ptr<Splitter> splitter_;
  int half_;
};

struct Entry {
  std::shared_ptr<Splitter> splitter;
  bool opened[2] = {false, false};
};

std::mutex registry_mutex;
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> files;
  return files;
}

}  // namespace

void mark_interleaved(const std::string& path) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry().try_emplace(path);
}

bool is_interleaved(const std::string& path) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return registry().count(path) != 0;
}

std::unique_ptr<InputStream> open_interleaved_half(const std::string& path, int half, OpenFailure* why) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  Entry& entry = registry()[path];
  // A half opened again (a later run over the file) starts a new pass over it.
  if (!entry.splitter || entry.opened[half]) {
    std::unique_ptr<InputStream> source = open_input(path, why);
    if (!source) return nullptr;
    entry.splitter = std::make_shared<Splitter>(std::move(source));
    entry.opened[0] = entry.opened[1] = false;
  }
  entry.opened[half] = true;
  auto stream = std::make_unique<HalfStream>(path, entry.splitter, half);
  // Once both halves hold it, the splitter lives as long as they do.
  if (entry.opened[0] && entry.opened[1]) entry.splitter.reset();
  return stream;
}

}  // namespace tw::input_detail

namespace tw {
void read_interleaved(const std::string& path) { input_detail::mark_interleaved(path); }
}  // namespace tw
