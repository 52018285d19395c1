/*
 * Stops a run before mapping when its lists or output names would lose results, and takes the
 * output locks. One helper expands an output into its files in a fixed order, and the collision
 * check and the locking both walk that expansion. The collision check has to come first: a file
 * named twice would otherwise meet this run's own lock and be reported as busy. A refusal prints
 * its line and ends the run, so callers get no error value.
 */
#include "app/output_checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "app/lock_file.hpp"
#include "config/run_exit.hpp"
#include "output/output.hpp"

namespace tw {
namespace {

// Line `number` (from 1) of `path` without its line end, or empty when it cannot be read.
std::string line_of(const std::string& path, std::size_t number) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (std::size_t k = 0; k < number && std::getline(in, line); ++k) {
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Who writes a file of the run, for the collision line.
std::string role_of(std::size_t file_index, const std::string& output) {
  switch (file_index) {
    case 0: return "output file " + output;
    case 1: return "the not-mapped side file of " + output;
    default: return "the mate not-mapped side file of " + output;
  }
}

}  // namespace

void check_list_lines(const std::vector<std::string>& names, const std::string& list_file) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) continue;
    const std::string line = line_of(list_file, i + 1);
    // The explicit length 3 makes the NUL byte one of the blanks; a plain literal would end before
    // it. A line such as "  reads.fq" is not blank but yields an empty name, hence the second
    // message.
    const bool blank = line.find_first_not_of(std::string_view(" \t\0", 3)) == std::string::npos;
    if (blank) {
      say("empty line " + std::to_string(i + 1) + " in list file " + list_file);
    } else {
      say("line " + std::to_string(i + 1) + " in list file " + list_file +
          " begins with a blank: a file name ends at the first blank");
    }
    end_run(kExitError);
  }
}

std::vector<std::string> files_of_output(const std::string& output, bool sam, bool paired) {
  if (sam) return {output};
  // The order matters: role_of reads index 1 as the not-mapped file and index 2 as the mate one.
  std::vector<std::string> files{output, output + kNotMappedSuffix};
  if (paired) files.push_back(output + kNotMappedPairSuffix);
  return files;
}

void check_output_collisions(const std::vector<std::string>& outputs, bool sam, bool paired) {
  struct Seen {
    FileIdentity id;
    std::string path, role;
  };
  std::vector<Seen> seen;
  for (const std::string& output : outputs) {
    const std::vector<std::string> files = files_of_output(output, sam, paired);
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string& path = files[k];
      // Several outputs may go to one stream (standard output, a terminal, /dev/null).
      if (path == kStandardOutput) continue;
      struct stat st {};
      // A path that does not exist yet fails stat and is still compared; only existing non-files
      // are skipped.
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
      FileIdentity id = identify(path);
      for (const Seen& earlier : seen) {
        if (!(earlier.id == id)) continue;
        // Outputs a and a give "named twice". A match with an earlier side file, or with an
        // earlier output under another name, is reported with the earlier file's role.
        if (earlier.path == path && k == 0 && earlier.role.rfind("output file ", 0) == 0)
          say("Refused output file: " + path + " is named twice");
        else
          say("Refused output file: " + path + " is the same file as " + earlier.role);
        end_run(kExitError);
      }
      seen.push_back({std::move(id), path, role_of(k, output)});
    }
  }
}

void prepare_outputs(OutputSet& set, const std::vector<std::string>& outputs, bool sam, bool paired) {
  for (const std::string& output : outputs) {
    // Side files are locked too: another run's output may be this one's side file.
    for (const std::string& file : files_of_output(output, sam, paired)) {
      if (is_standard_output(file)) continue;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;  // a stream
      // The lock goes on the resolved file, so two runs that reach it through different links meet
      // at one lock.
      const std::string target = identify(file).path;
      switch (lock_output(target)) {
        case OutputLock::Taken:
          break;
        case OutputLock::Busy:
          say("Refused output file: " + file + " is being written by another run (lock file " +
              output_lock_path(target) + ")");
          end_run(kExitError);
        case OutputLock::Failed:
          report_file_problem(file, "cannot lock it with " + output_lock_path(target) + ": " + std::strerror(errno));
          program_close(-1, kExitError);
      }
    }
    // An output's files are added only after all of them are locked.
    for (const std::string& file : files_of_output(output, sam, paired)) set.add(file);
  }
}

bool writes_standard_output(const std::vector<std::string>& args) {
  if (args.size() == 4) return is_standard_output(args[3]);
  if (args.size() == 6 && args[1] == "-p") return is_standard_output(args[5]);
  if (args.size() >= 5 && args[1] == "-f") {
    std::ifstream in(args[4], std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The name ends at the first blank, so further text on the line does not hide a match.
      const std::string name = line.substr(0, line.find_first_of(std::string_view(" \t\0", 3)));
      if (!name.empty() && name != kStandardOutput && is_standard_output(name)) return true;
    }
  }
  return false;
}

}  // namespace tw
