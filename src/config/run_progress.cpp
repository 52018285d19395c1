/*
 * Gathers the figures of a run batch by batch, shows them on a live terminal line and reports them
 * at the end as text or JSON. batch_written adds to the totals and notes how far each input file
 * has been read; set_read_files has to come first for the share of the input to be known. While
 * the live line is on, the object is registered with set_live_line, so other output passes through
 * print_line and does not cut into it. One mutex guards the totals, file positions, pipeline times
 * and drawing state.
 */
#include "config/run_progress.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tw {
namespace {

// At most four redraws of the live line per second.
constexpr std::chrono::milliseconds kRedrawInterval{250};

// The number is rounded to the given decimals: fixed(3.14159, 2) gives "3.14". snprintf bounds the
// text to the buffer, cutting anything past 63 characters.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// An empty whole gives "0.0%" instead of a division by zero; 1 of 8 gives "12.5%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? std::string("0.0%") : fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "%";
}

}  // namespace

// Works field by field, so a counter added to BatchFigures needs a line here or it stays at zero
// in the run's totals.
void BatchFigures::add(const BatchFigures& o) {
  reads += o.reads;
  mapped += o.mapped;
  no_hit += o.no_hit;
  low_score += o.low_score;
  low_identity += o.low_identity;
  too_short += o.too_short;
  too_many_ns += o.too_many_ns;
  pairs += o.pairs;
  pairs_mapped += o.pairs_mapped;
  placeholder_mates += o.placeholder_mates;
  mates += o.mates;
  mates_mapped += o.mates_mapped;
}

// The live line needs both the caller's wish and a terminal on standard error; otherwise the
// object just counts and is not registered.
RunProgress::RunProgress(bool live) : start_(std::chrono::steady_clock::now()) {
  live_ = live && ::isatty(STDERR_FILENO) == 1;
  errno = 0;  // isatty's ENOTTY is no error of the run
  if (live_) set_live_line(this);
}

// Unregisters before erasing, so that lines said afterwards no longer look for this object.
RunProgress::~RunProgress() {
  if (!live_) return;
  set_live_line(nullptr);
  clear_line();
}

void RunProgress::print_line(std::FILE* out, std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a line to a terminal meets the live line (standard error, or standard output on the
  // same screen); a file or a pipe takes the line as it is.
  const bool redraw = drawn_ && ::isatty(::fileno(out)) == 1;
  errno = 0;
  // The erase goes to stderr even when `out` is stdout, because that is where the live line was
  // drawn. Erasing, printing and redrawing share one lock, so a draw from batch_written cannot
  // fall between them.
  if (redraw) std::fputs("\r\033[K", stderr);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
  if (redraw) draw_locked();
}

void RunProgress::set_read_files(const std::vector<std::string>& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_bytes_ = 0;
  sizes_.clear();
  for (const std::string& file : files) {
    struct stat st {};
    // A file named twice counts once. A path that stat fails on, or a pipe, has no usable size and
    // is left out of both sides of the percentage.
    if (sizes_.count(file) != 0 || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sizes_[file] = static_cast<std::uint64_t>(st.st_size);
    input_bytes_ += static_cast<std::uint64_t>(st.st_size);
  }
  errno = 0;
}

void RunProgress::batch_written(const BatchFigures& figures, const std::string& file, std::int64_t next_position) {
  std::lock_guard<std::mutex> lock(mutex_);
  totals_.add(figures);
  // The position is absolute, so it replaces the previous one instead of adding to it. A negative
  // position means the whole file is done, and a larger one is capped at the size: for 1000 bytes,
  // both -1 and 1200 are stored as 1000.
  const auto size = sizes_.find(file);
  if (size != sizes_.end())
    done_[file] = next_position < 0 ? size->second : std::min<std::uint64_t>(static_cast<std::uint64_t>(next_position), size->second);
  const auto now = std::chrono::steady_clock::now();
  // Only the drawing is throttled; the totals above are updated for every batch.
  if (live_ && now - last_draw_ >= kRedrawInterval) {
    last_draw_ = now;
    draw_locked();
  }
}

BatchFigures RunProgress::totals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

// Uses the steady clock, which changes to the system time do not move. It takes no lock, so the
// methods that already hold mutex_ can call it.
double RunProgress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// The caller must hold mutex_. The text starts by returning to the first column and erasing the
// line, and ends without a newline, so the next draw replaces it.
void RunProgress::draw_locked() {
  const double s = seconds();
  const std::uint64_t reads = totals_.all_reads();
  std::string line = "\r\033[K[Tarnwick2] " + std::to_string(reads) + " reads, " +
                     fixed(s > 0 ? static_cast<double>(reads) / s : 0.0, 0) + " reads/s";
  // With no sized input file the share is left out, since there is nothing to measure it against.
  if (input_bytes_ > 0) {
    std::uint64_t done = 0;
    for (const auto& [file, bytes] : done_) done += bytes;
    line += ", " + percent(done, input_bytes_) + " of the input";
  }
  line += ", " + fixed(s, 0) + " s";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

// Takes mutex_ itself, so it must not be called with the lock held: std::mutex is not recursive.
void RunProgress::clear_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

std::vector<std::string> RunProgress::summary_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const BatchFigures& t = totals_;
  const double s = seconds();
  const std::uint64_t reads = t.all_reads();
  const std::uint64_t mapped = t.all_mapped();
  // Unsigned subtraction: it relies on the mapped count never exceeding the reads.
  const std::uint64_t unmapped = reads - mapped;
  std::string causes = "no hit " + std::to_string(t.no_hit) + ", below min_score " + std::to_string(t.low_score) +
                       ", below min_identity " + std::to_string(t.low_identity) + ", too short " +
                       std::to_string(t.too_short) + ", too many N's " + std::to_string(t.too_many_ns);
  // Second reads without a hit are listed as a cause of their own, mates less mates_mapped, and
  // only when the run had pairs.
  if (t.pairs > 0) causes += ", second reads " + std::to_string(t.mates - t.mates_mapped);
  std::vector<std::string> lines{
      "Summary:",
      "  reads          " + std::to_string(reads),
      "  mapped         " + std::to_string(mapped) + " (" + percent(mapped, reads) + ")",
      "  unmapped       " + std::to_string(unmapped) + " (" + percent(unmapped, reads) + "): " + causes,
  };
  if (t.pairs > 0)
    lines.push_back("  pairs          " + std::to_string(t.pairs) + ", both ends mapped " + std::to_string(t.pairs_mapped) +
                    " (" + percent(t.pairs_mapped, t.pairs) + "), placeholder mates " +
                    std::to_string(t.placeholder_mates));
  lines.push_back("  wall time      " + fixed(s, 2) + " s");
  lines.push_back("  reads/s        " + fixed(s > 0 ? static_cast<double>(reads) / s : 0.0, 0));
  lines.push_back("  peak memory    " + fixed(static_cast<double>(peak_memory_bytes()) / (1024.0 * 1024.0), 1) + " MiB");
  return lines;
}

// Keeps the largest values seen over repeated calls: 4 lanes and then 2 leaves 4.
void RunProgress::set_lanes(unsigned lanes, unsigned most_at_once) {
  std::lock_guard<std::mutex> lock(mutex_);
  lanes_ = std::max(lanes_, lanes);
  most_at_once_ = std::max(most_at_once_, most_at_once);
}

// Adds to the earlier times, unlike set_lanes, so several calls yield their sum.
void RunProgress::add_pipeline_seconds(const PipelineSeconds& seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  pipeline_.reading += seconds.reading;
  pipeline_.mapping += seconds.mapping;
  pipeline_.writing += seconds.writing;
  pipeline_.waiting_for_reader += seconds.waiting_for_reader;
  pipeline_.waiting_for_lanes += seconds.waiting_for_lanes;
  pipeline_.waiting_for_writer += seconds.waiting_for_writer;
  pipeline_.reader_cpu += seconds.reader_cpu;
  pipeline_.writer_cpu += seconds.writer_cpu;
}

// The text is put together by hand without escaping, which holds as long as the values are numbers
// and fixed strings. The pair and second-read fields are written even when they are zero, so the
// set of keys stays the same for every run.
std::string RunProgress::json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const BatchFigures& t = totals_;
  const double s = seconds();
  const std::uint64_t reads = t.all_reads();
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  std::string j = "{\n";
  j += "  \"program\": \"Tarnwick2\",\n";
  j += "  \"reads\": " + n(reads) + ",\n";
  j += "  \"mapped\": " + n(t.all_mapped()) + ",\n";
  j += "  \"unmapped\": " + n(reads - t.all_mapped()) + ",\n";
  j += "  \"unmapped_by_cause\": {\"no_hit\": " + n(t.no_hit) + ", \"below_min_score\": " + n(t.low_score) +
       ", \"below_min_identity\": " + n(t.low_identity) + ", \"too_short\": " + n(t.too_short) +
       ", \"too_many_ns\": " + n(t.too_many_ns) + ", \"second_reads\": " + n(t.mates - t.mates_mapped) + "},\n";
  j += "  \"first_reads\": " + n(reads - t.mates) + ",\n";
  j += "  \"second_reads\": " + n(t.mates) + ",\n";
  j += "  \"second_reads_mapped\": " + n(t.mates_mapped) + ",\n";
  j += "  \"pairs\": " + n(t.pairs) + ",\n";
  j += "  \"pairs_mapped\": " + n(t.pairs_mapped) + ",\n";
  j += "  \"placeholder_mates\": " + n(t.placeholder_mates) + ",\n";
  j += "  \"wall_seconds\": " + fixed(s, 3) + ",\n";
  j += "  \"reads_per_second\": " + fixed(s > 0 ? static_cast<double>(reads) / s : 0.0, 1) + ",\n";
  j += "  \"mapping_lanes\": " + n(lanes_) + ",\n";
  j += "  \"batches_mapped_at_once\": " + n(most_at_once_) + ",\n";
  const PipelineSeconds& q = pipeline_;
  j += "  \"pipeline_seconds\": {\"reading\": " + fixed(q.reading, 3) + ", \"mapping\": " + fixed(q.mapping, 3) +
       ", \"writing\": " + fixed(q.writing, 3) + ", \"waiting_for_reader\": " + fixed(q.waiting_for_reader, 3) +
       ", \"waiting_for_lanes\": " + fixed(q.waiting_for_lanes, 3) +
       ", \"waiting_for_writer\": " + fixed(q.waiting_for_writer, 3) +
       ", \"reader_thread_cpu\": " + fixed(q.reader_cpu, 3) + ", \"writer_thread_cpu\": " + fixed(q.writer_cpu, 3) +
       "},\n";
  // CPU time of the process so far, and what it makes per second of wall time: the busy cores.
  struct rusage usage {};
  // Stays 0 when getrusage fails. Otherwise it is user plus system time: 12 s of CPU over 4 s of
  // wall time gives 3.00 busy cores.
  double cpu = 0;
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  j += "  \"cpu_seconds\": " + fixed(cpu, 3) + ",\n";
  j += "  \"busy_cores\": " + fixed(s > 0 ? cpu / s : 0.0, 2) + ",\n";
  j += "  \"peak_memory_bytes\": " + n(peak_memory_bytes()) + "\n";
  j += "}\n";
  return j;
}

// The highest resident size so far, not the current one, or 0 when getrusage fails. A reading of
// 2048 becomes 2097152 bytes, which the summary prints as 2.0 MiB.
std::uint64_t peak_memory_bytes() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;  // Linux reports KiB
}

}  // namespace tw
