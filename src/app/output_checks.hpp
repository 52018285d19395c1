#pragma once
// Start-up checks of a run's file lists and outputs, made before any mapping: empty list lines,
// outputs that collide with each other or with the run's list files, the lock of every output,
// and whether an output is standard output (progress then goes to standard error).
#include <string>
#include <vector>

#include "output/output_file.hpp"

namespace tw {

// Refuses a list file with an empty line ("empty line N in list file F", exit status 2).
// `names` are the entries parse_files read from `list_file`, one per line.
void check_list_lines(const std::vector<std::string>& names, const std::string& list_file);

// The files a run writes for each output: the output itself and, for text output, its not-mapped
// side file and (paired) its mate not-mapped side file.
std::vector<std::string> files_of_output(const std::string& output, bool sam, bool paired);

// A file the run writes besides its outputs: the statistics (--stats) or the settings
// (--write-parameters). `role` names it in messages ("statistics file"); `in_set`: written through
// the run's output set (put in place when the run has completed), else written at once.
struct ExtraOutput {
  std::string path, role;
  bool in_set = false;
};

// Refuses outputs that are one file under two names, or the same name twice (compared as files, by
// device and inode, or as resolved paths before they exist), counting side files, the extra files
// and the lock file of each: the later one would overwrite the earlier one's results, or its lock.
// An extra file may not be standard output when an output is.
void check_output_collisions(const std::vector<std::string>& outputs, bool sam, bool paired,
                             const std::vector<ExtraOutput>& extras = {});

// Locks every output file, side file and extra file that is a file (not a stream) and adds them to
// `set` (extra files only when `in_set`); their temporary files are made now, and temporary files
// left by dead runs on those files are removed. A file locked by another run, or that is another
// run's lock file, stops the run with a line naming it (exit status 2).
void prepare_outputs(OutputSet& set, const std::vector<std::string>& outputs, bool sam, bool paired,
                     const std::vector<ExtraOutput>& extras = {});

// Whether the command line's outputs include standard output: "-" or a file that is the same file
// as standard output (such as /dev/stdout). `args` are the positional arguments, parameter file
// first; for the -f form the output list is looked through for files that are standard output ("-"
// is refused there later), without reporting its faults, which its reading at start-up reports.
bool writes_standard_output(const std::vector<std::string>& args);

}  // namespace tw
