/*
 * Refuses a run whose list files or outputs cannot work, then takes the locks that keep other runs
 * off its files. The list and collision checks only compare names and files, while prepare_outputs
 * locks each file and hands it to the output set, so the checks belong before it. Every refusal
 * prints one line and ends the run at the first problem. Files are compared through identify, so
 * two names of one file count as one.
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
  // The last line read stays in `line`: for number 3, getline runs three times and overwrites the
  // first two.
  for (std::size_t k = 0; k < number && std::getline(in, line); ++k) {
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Who writes a file of the run, for the collision line.
std::string role_of(std::size_t file_index, const std::string& output) {
  // The index is the position in the vector files_of_output returns, so the two must keep the same
  // order.
  switch (file_index) {
    case 0: return "output file " + output;
    case 1: return "the not-mapped side file of " + output;
    default: return "the mate not-mapped side file of " + output;
  }
}

}  // namespace

// Entry i of `names` must come from line i + 1. An empty name alone does not tell an empty line
// from one that begins with a blank, so the line is read again to choose the message.
void check_list_lines(const std::vector<std::string>& names, const std::string& list_file) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) continue;
    const std::string line = line_of(list_file, i + 1);
    // The length 3 keeps the NUL in the set of blanks. An empty line gives npos too, while "
    // a.fa" gives 2 and so gets the second message.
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
  std::vector<std::string> files{output, output + kNotMappedSuffix};
  if (paired) files.push_back(output + kNotMappedPairSuffix);
  return files;
}

namespace {

std::string refusal_prefix(const ExtraOutput* extra) {
  return extra != nullptr ? "Refused " + extra->role + ": " : std::string("Refused output file: ");
}

}  // namespace

// Each path is compared with the files before it; locks are compared only once all files are
// known, since a lock may clash with a later file as well as an earlier one.
void check_output_collisions(const std::vector<std::string>& outputs, bool sam, bool paired,
                             const std::vector<ExtraOutput>& extras) {
  struct Seen {
    FileIdentity id;
    std::string path, role;
    const ExtraOutput* extra = nullptr;
  };
  std::vector<Seen> seen, locks;
  bool standard_output_taken = false;
  auto check = [&](const std::string& path, std::string role, bool first_of_output, const ExtraOutput* extra) {
    // Several outputs may go to one stream (standard output, a terminal, /dev/null); a file of
    // the run's own figures may not share standard output with the SAM records.
    if (path == kStandardOutput || is_standard_output(path)) {
      // Extras are checked after all outputs, so the flag already covers every output here.
      if (extra != nullptr && standard_output_taken) {
        say(refusal_prefix(extra) + path + " is standard output, which another output of the run writes");
        end_run(kExitError);
      }
      standard_output_taken = true;
      if (path == kStandardOutput) return;
    }
    struct stat st {};
    // A path that does not exist yet fails stat and goes on to the comparison.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    FileIdentity id = identify(path);
    for (const Seen& earlier : seen) {
      if (!(earlier.id == id)) continue;
      // Depends on the text role_of gives index 0: changing "output file " there would lose the
      // "named twice" message. A clash with a side file or an extra names the earlier role
      // instead.
      if (earlier.path == path && first_of_output && extra == nullptr && earlier.extra == nullptr &&
          earlier.role.rfind("output file ", 0) == 0)
        say("Refused output file: " + path + " is named twice");
      else
        say(refusal_prefix(extra) + path + " is the same file as " + earlier.role);
      end_run(kExitError);
    }
    // Must come before the next line, which moves `id` away.
    locks.push_back({identify(output_lock_path(id.path)), path, "the lock file of " + path, extra});
    seen.push_back({std::move(id), path, std::move(role), extra});
  };
  for (const std::string& output : outputs) {
    const std::vector<std::string> files = files_of_output(output, sam, paired);
    for (std::size_t k = 0; k < files.size(); ++k) check(files[k], role_of(k, output), k == 0, nullptr);
  }
  for (const ExtraOutput& extra : extras) check(extra.path, "the " + extra.role + " " + extra.path, true, &extra);
  // A file of the run under the name of another one's lock: the lock would be made over it, and
  // removed at the end of the run.
  for (const Seen& file : seen) {
    for (const Seen& lock : locks) {
      if (!(lock.id == file.id)) continue;
      say(refusal_prefix(file.extra) + file.path + " is the same file as " + lock.role);
      end_run(kExitError);
    }
  }
}

namespace {

void lock_one(const std::string& file, const ExtraOutput* extra) {
  if (is_standard_output(file)) return;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;  // a stream
  long owner = 0;
  // Asked before locking, because this file would otherwise be taken as an ordinary output and
  // replace the other run's lock.
  if (file.ends_with(".lock") && is_held_lock(file, owner)) {
    say(refusal_prefix(extra) + file + " is the lock file of another run" +
        (owner > 0 ? " (process " + std::to_string(owner) + ")" : std::string()));
    end_run(kExitError);
  }
  // The lock is named after the resolved path, as in check_output_collisions, so runs that reach
  // one file by different names meet at the same lock.
  const std::string target = identify(file).path;
  // Only Taken returns to the caller; the other cases need no break because end_run and
  // program_close do not return.
  switch (lock_output(target, &owner)) {
    case OutputLock::Taken:
      // No other run writes this file now: temporary files of it are left by runs that died.
      remove_stale_temporaries(target);
      break;
    case OutputLock::Busy:
      say(refusal_prefix(extra) + file + " is being written by another run (lock file " +
          output_lock_path(target) + ")");
      end_run(kExitError);
    case OutputLock::Foreign:
      say(refusal_prefix(extra) + file + ": its lock file " + output_lock_path(target) +
          " is taken by a file that is not a lock of this program; move it away");
      end_run(kExitError);
    case OutputLock::Failed:
      report_file_problem(file, "cannot lock it with " + output_lock_path(target) + ": " + std::strerror(errno));
      program_close(-1, kExitError);
  }
}

}  // namespace

void prepare_outputs(OutputSet& set, const std::vector<std::string>& outputs, bool sam, bool paired,
                     const std::vector<ExtraOutput>& extras) {
  for (const std::string& output : outputs) {
    // Side files are locked too: another run's output may be this one's side file.
    for (const std::string& file : files_of_output(output, sam, paired)) lock_one(file, nullptr);
    // Added only once all files of this output are locked: a paired text output takes three locks,
    // then adds three files.
    for (const std::string& file : files_of_output(output, sam, paired)) set.add(file);
  }
  for (const ExtraOutput& extra : extras) {
    lock_one(extra.path, &extra);
    // An extra outside the set is still locked here, but its writer puts it in place itself.
    if (extra.in_set) set.add(extra.path);
  }
}

bool writes_standard_output(const std::vector<std::string>& args) {
  // Counts include the parameter file: four are parameters, reference, reads, output; the pair
  // form has six, with the output last.
  if (args.size() == 4) return is_standard_output(args[3]);
  if (args.size() == 6 && args[1] == "-p") return is_standard_output(args[5]);
  if (args.size() >= 5 && args[1] == "-f") {
    std::ifstream in(args[4], std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts the name at the first blank, so "out.sam x" gives "out.sam"; a line beginning with a
      // blank gives an empty name and is passed over.
      const std::string name = line.substr(0, line.find_first_of(std::string_view(" \t\0", 3)));
      if (!name.empty() && name != kStandardOutput && is_standard_output(name)) return true;
    }
  }
  return false;
}

}  // namespace tw
