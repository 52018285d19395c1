// Start-up checks of the run's input files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/run_exit.hpp"
#include "input/byte_reader.hpp"
#include "input/input_stream.hpp"
#include "input/input.hpp"
#include "input/record_parsing.hpp"

namespace tw {
namespace {

using input_detail::kStandardInput;

// Endless devices are found without reading, so that a FIFO is not opened (its writer would see
// its reader come and go).
bool endless_device(const std::string& path) {
  struct stat st {};
  if (path == kStandardInput) return ::fstat(0, &st) == 0 && input_detail::endless_device(0, st);
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;  // left to the reader's own message
  const bool endless = input_detail::endless_device(fd, st);
  ::close(fd);
  return endless;
}

}  // namespace

void watch_inputs_for_changes() { input_detail::watch_input_files(); }

void prepare_inputs(const std::vector<std::string>& references, const std::vector<std::string>& reads,
                    const std::vector<std::string>& mates) {
  int standard_input_uses = 0;
  for (const auto* list : {&references, &reads, &mates}) {
    for (const std::string& path : *list) {
      if (endless_device(path))
        input_detail::input_fault(path, open_failure_text(input_detail::OpenFailure::kEndlessDevice));
      if (path == kStandardInput && ++standard_input_uses > 1) {
        say("Refused input files: standard input (-) is named more than once; it can be read only once");
        program_close(-1, kExitError);
      }
    }
  }
  // A reference that can be read only once is read now, before any mapping, and kept. Every
  // reference is looked at here: one that holds FASTQ reads (the reads given in its place) would
  // give no scaffold, or scaffolds made of quality lines, and a run that maps nothing.
  for (const std::string& path : references) {
    input_detail::ByteReader in;
    if (!input_detail::open_reference(in, path)) continue;  // a missing file is reported where it is read
    int c = in.get();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = in.get();
    if (c == '@')
      input_detail::input_fault(path, "it holds FASTQ reads (its first record starts with '@'), but a reference "
                                      "must be FASTA: are the reference and the read file swapped?");
  }
}

}  // namespace tw
