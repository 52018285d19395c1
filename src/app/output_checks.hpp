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

// Refuses outputs that are one file under two names, or the same name twice (compared as files, by
// device and inode, or as resolved paths before they exist), counting side files: the later one
// would overwrite the earlier one's results.
void check_output_collisions(const std::vector<std::string>& outputs, bool sam, bool paired);

// Locks every output file and side file that is a file (not a stream) and adds them all to `set`
// (their temporary files are made now). A file locked by another run stops the run with a line
// naming it (exit status 2).
void prepare_outputs(OutputSet& set, const std::vector<std::string>& outputs, bool sam, bool paired);

// Whether the command line's outputs include standard output: "-" or a file that is the same file
// as standard output (such as /dev/stdout). `args` are the positional arguments, parameter file
// first; for the -f form the output list is looked through for files that are standard output ("-"
// is refused there later), without reporting its faults, which its reading at start-up reports.
bool writes_standard_output(const std::vector<std::string>& args);

}  // namespace tw
