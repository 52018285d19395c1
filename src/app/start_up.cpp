#include "app/start_up.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lock_file.hpp"
#include "app/options_text.hpp"
#include "build_commit.hpp"
#include "app/output_checks.hpp"
#include "driver/batch_memory.hpp"
#include "config/core_budget.hpp"
#include "config/parameters.hpp"
#include "config/run_exit.hpp"
#include "context/run_context.hpp"
#include "config/run_progress.hpp"
#include "device/device.hpp"
#include "device/worker_pool.hpp"
#include "driver/driver.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"
#include "input/reference_index.hpp"
#include "seeding/seeding.hpp"
#include "output/output.hpp"

namespace tw {
namespace {

// Upper bound only: run lowers a larger gpu_memory to this value and keeps a smaller one.
constexpr std::int64_t kMemoryBudgetCap = 399900000;

struct Options {
  unsigned threads = 0;  // 0: all hardware threads
  device::Choice device = device::Choice::Auto;
  int output_format = 0;
  bool bam = false;                     // --output-format bam: every output as BAM
  bool format_given = false;            // --output-format given
  bool read_group_given = false;
  std::string read_group_line, read_group_id;  // -R, validated
  bool help = false;
  double insert_median = 0.0, insert_spread = 0.0;  // --insert-size; 0: estimated
  // --max-occurrences: -1 not given (presets derive the bound, a parameter file has none),
  // -2 auto (derived), else the bound (0: none).
  long long max_occurrences = -1;
  // --batch-memory: -1 not given (presets take the derived bound, a parameter file none), -2 auto,
  // else the bytes of one read batch (0: none).
  long long batch_memory = -1;
  bool version = false;
  bool quiet = false;                   // no live progress line
  std::string preset;                   // --preset: no parameter file among the arguments
  std::vector<std::string> settings;    // --set NAME=VALUE, in order
  std::string write_parameters;         // --write-parameters FILE
  std::string stats;                    // --stats FILE
  bool interleaved = false;             // --interleaved: each read file holds its mates
  std::vector<std::string> positional;  // parameter file first (a placeholder with --preset)
  // The index subcommand: what follows "index" (empty when the run maps reads).
  bool index_command = false;
  std::vector<std::string> index_args;
};

// Whether the arguments after a first "index" make the index subcommand rather than a mapping
// run's forms. A parameter file (or, after another parameter file, a reference) named "index"
// keeps its meaning in the forms that name reads and outputs: with -p or -f after it, or with
// exactly `plain` arguments after it none of which is an option of the subcommand (so
// "index ref.fa -o out.twi" is the subcommand; ./index names the file).
bool is_index_command(const std::vector<std::string>& after, std::size_t plain) {
  if (!after.empty() && (after[0] == "-p" || after[0] == "-f")) return false;
  for (const std::string& a : after)
    if (a == "-o" || a == "--check" || a == "--read-length") return true;
  return after.size() != plain;
}

// The usage lines of a run without arguments (and of one that lacks some).
void print_usage_lines() {
  say("./Tarnwick2 paramter_file reference_file read_file output_file");
  say("");
  say("paramterfile :Here you can specify your Parameters");
  say("reference_file :A fasta File containing at least one reference Sequence");
  say("read_file :A fasta or fastq File containing at least one read");
  say("output_file :the file name to where the output should be written");
  say("./Tarnwick2 -f paramter_file reference_file read_file output_file");
  say(" This option allows several files, please see the documentary");
  say(" ./Tarnwick2 paramter_file -p reference_file read_file output_file");
  say("activates the paired end mode");
}

void print_help() {
  const std::string text = help_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

[[noreturn]] void usage_error(long missing) {
  say("Error: There are " + std::to_string(missing) + " parameters are missing!");
  say("");
  print_usage_lines();
  say("Run Tarnwick2 --help for every option, or give --preset NAME (" + preset_names() +
      ") in place of the parameter file.");
  program_close(-1, kExitError);
}

[[noreturn]] void option_error(const std::string& line) {
  say(line);
  say("Run ./Tarnwick2 --help for the command line.");
  end_run(kExitError);
}

// A memory size: digits with an optional k, M or G (thousands, millions, billions of bytes, as
// the run's lines print them); -1 for anything else or above 2^62.
long long parse_memory_size(const std::string& text) {
  unsigned long long v = 0;
  const char* const end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v, 10);
  if (text.empty() || r.ec != std::errc()) return -1;
  unsigned long long unit = 1;
  if (r.ptr != end) {
    if (r.ptr + 1 != end) return -1;
    switch (*r.ptr) {
      case 'k': case 'K': unit = 1000ull; break;
      case 'm': case 'M': unit = 1000000ull; break;
      case 'g': case 'G': unit = 1000000000ull; break;
      default: return -1;
    }
  }
  constexpr unsigned long long kMost = 1ull << 62;
  if (v > kMost / unit) return -1;
  return static_cast<long long>(v * unit);
}

// from_chars takes no leading blank or sign and stops at the first character that is no digit, so
// the end pointer has to be compared with the end of the text. "8" passes; "8x", "+8", "0", an
// empty text and a number too large for unsigned are all refused.
unsigned parse_thread_count(const std::string& text) {
  unsigned v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > 4096)
    option_error("Refused option --threads: " + text + " (must be a number from 1 to 4096)");
  return v;
}

// Whether a positional argument is one of the options, placed after the first positional one.
bool looks_like_option(const std::string& a) {
  // The size test lets a bare "--" through, and -p and -f are missing from the list below because
  // they are valid positional arguments. Other short names that begin with a dash are taken as
  // file names.
  if (a.size() > 2 && a[0] == '-' && a[1] == '-') return true;
  return a == "-t" || a == "-R" || a == "-h" || a == "-q";
}

Options parse_options(int argc, char** argv) {
  Options o;
  bool options_ended = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string given = argv[i];
    std::string a = given;
    if (a == "--") {
      options_ended = true;
      ++i;
      break;
    }
    // -p and -f open the pair and list forms: with a preset they come first among the positional
    // arguments.
    if (a.size() < 2 || a[0] != '-' || a == "-p" || a == "-f") break;
    // The getopt habits: --name=VALUE, and -tVALUE for the short options with a value.
    std::optional<std::string> attached;
    if (a.rfind("--", 0) == 0) {
      if (const std::size_t eq = a.find('='); eq != std::string::npos) {
        attached = a.substr(eq + 1);
        a.resize(eq);
      }
    } else if (a.size() > 2 && (a[1] == 't' || a[1] == 'R')) {
      attached = a.substr(2);
      a.resize(2);
    }
    bool attached_taken = false;
    auto value = [&]() -> std::string {
      if (attached) {
        attached_taken = true;
        return *attached;
      }
      if (i + 1 >= argc) option_error("Option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "-t" || a == "--threads") {
      o.threads = parse_thread_count(value());
    } else if (a == "--device") {
      const std::string v = value();
      if (v == "auto") o.device = device::Choice::Auto;
      else if (v == "host") o.device = device::Choice::Host;
      else if (v == "cuda") o.device = device::Choice::Cuda;
      else option_error("Refused option --device: " + v + " (must be auto, host or cuda)");
    } else if (a == "--sam") {
      o.output_format = 1;
    } else if (a == "--output-format") {
      const std::string v = value();
      if (v == "text") o.output_format = 0;
      else if (v == "sam") o.output_format = 1;
      else if (v == "bam") o.output_format = 1, o.bam = true;
      else option_error("Refused option --output-format: " + v + " (must be text, sam or bam)");
      o.format_given = true;
    } else if (a == "-R") {
      const std::string v = value();
      const std::string problem = parse_read_group(v, o.read_group_line, o.read_group_id);
      if (!problem.empty()) option_error("Refused option -R: " + v + " (" + problem + ")");
      o.read_group_given = true;
    } else if (a == "--max-occurrences") {
      const std::string v = value();
      if (v == "auto") {
        o.max_occurrences = -2;
      } else {
        char* end = nullptr;
        const long long n = std::strtoll(v.c_str(), &end, 10);
        if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || n < 0 ||
            n > 0x7fffffff)
          option_error("Refused option --max-occurrences: " + v + " (must be auto or a count from 0)");
        o.max_occurrences = n;
      }
    } else if (a == "--batch-memory") {
      const std::string v = value();
      if (v == "auto") {
        o.batch_memory = -2;
      } else {
        const long long n = parse_memory_size(v);
        if (n < 0) option_error("Refused option --batch-memory: " + v + " (must be auto or a size from 0, as 64M or 2G)");
        o.batch_memory = n;
      }
    } else if (a == "--insert-size") {
      const std::string v = value();
      char* end = nullptr;
      o.insert_median = std::strtod(v.c_str(), &end);
      o.insert_spread = *end == ',' ? std::strtod(end + 1, &end) : o.insert_median / 10.0;
      if (v.empty() || *end != '\0' || !(o.insert_median >= 1.0 && o.insert_median <= 1e9) ||
          !(o.insert_spread >= 0.0 && o.insert_spread <= 1e9))
        option_error("Refused option --insert-size: " + v + " (must be MEDIAN or MEDIAN,SPREAD, median 1 or more)");
    } else if (a == "--preset") {
      o.preset = value();
      if (!preset_values(o.preset)) {
        option_error("Refused option --preset: " + o.preset + " (presets: " + preset_names() + ")");
      }
    } else if (a == "--set") {
      o.settings.push_back(value());
    } else if (a == "--write-parameters") {
      o.write_parameters = value();
    } else if (a == "--interleaved") {
      o.interleaved = true;
    } else if (a == "--stats") {
      o.stats = value();
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else {
      option_error("Unknown option: " + given);
    }
    if (attached && !attached_taken) option_error("Refused option " + given + ": " + a + " takes no value");
  }
  if (!options_ended && i < argc) {
    // "index" first (settings from --preset or the local preset), or after a parameter file.
    const bool first = std::string(argv[i]) == "index";
    const bool second = !first && o.preset.empty() && i + 1 < argc && std::string(argv[i + 1]) == "index";
    const int after = i + (first ? 1 : 2);
    if (first || second) {
      const std::vector<std::string> rest(argv + std::min(after, argc), argv + argc);
      if (is_index_command(rest, first ? 3 : 2)) {
        o.index_command = true;
        if (second) o.positional.push_back(argv[i]);
        o.index_args = rest;
        return o;
      }
    }
  }
  if (!o.preset.empty()) o.positional.emplace_back();  // stands for the parameter file
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (!options_ended && looks_like_option(a))
      option_error("Refused option " + a + ": options come before the other arguments");
    o.positional.push_back(a);
  }
  return o;
}

// Entry i of reads, outputs and, in paired runs, pairs belongs together. The list file names stay
// empty outside the -f form, and later checks use that to tell whether a list was read.
struct FileLists {
  std::vector<std::string> references, reads, outputs, pairs;
  std::string reference_list, read_list, output_list, pair_list;  // the -f form's list files
};

// Builds the file lists from the positional arguments (parameter file first). With `interleaved`
// every read file is also its own mate file.
// What a command line that matches no form was understood as, and what to write instead. `args`
// holds the parameter file first (empty with a preset), then the files.
std::string form_hint(const std::vector<std::string>& args, bool preset) {
  const std::size_t files = args.size() - 1;
  std::string line = std::to_string(files) + " files given";
  if (!preset) line += " after the parameter file";
  if (args[1] == "-f") return line + ": the list form takes 3 or 4 list files: -f REF_LIST READ_LIST OUT_LIST [PAIR_LIST]";
  if (args[1] == "-p") return line + ": the pair form takes 4 files: -p REF R1 R2 OUT";
  if (files == 4) return line + ": for read pairs use -p REF R1 R2 OUT";
  return line + ": the forms are REF READS OUT, -p REF R1 R2 OUT and -f REF_LIST READ_LIST OUT_LIST [PAIR_LIST]";
}

FileLists build_lists(const std::vector<std::string>& args, bool interleaved, bool preset) {
  FileLists lists;
  if (interleaved) {
    if (args.size() >= 2 && args[1] == "-p")
      option_error("Refused option --interleaved: the read file holds the mates, so the -p form's mate file has no place");
    if (args.size() == 6 && args[1] == "-f")
      option_error("Refused option --interleaved: the read files hold the mates, so a pair list has no place");
  }
  if (args.size() == 4) {
    lists.references = {args[1]};
    lists.reads = {args[2]};
    lists.outputs = {args[3]};
  } else if (args[1] == "-f" && args.size() <= 6) {
    lists.references = parse_files(args[2]);
    lists.reads = parse_files(args[3]);
    lists.outputs = parse_files(args[4]);
    lists.reference_list = args[2];
    lists.read_list = args[3];
    lists.output_list = args[4];
    if (args.size() == 6) {
      lists.pairs = parse_files(args[5]);
      lists.pair_list = args[5];
    }
  } else if (args[1] == "-p" && args.size() == 6) {
    lists.references = {args[2]};
    lists.reads = {args[3]};
    lists.pairs = {args[4]};
    lists.outputs = {args[5]};
  } else {
    say("invalid input!");
    say(form_hint(args, preset));
    end_run(kExitError);
  }
  if (interleaved) lists.pairs = lists.reads;
  return lists;
}

// Whether two input names are one file: the same name, or the same regular file under two names.
bool same_input(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A mate file that is its read file would pair every read with itself.
void check_mates_are_not_reads(const FileLists& lists) {
  for (std::size_t k = 0; k < lists.pairs.size() && k < lists.reads.size(); ++k) {
    // Standard input named twice is refused with the other inputs.
    if (lists.reads[k] == "-" || !same_input(lists.reads[k], lists.pairs[k])) continue;
    say("Refused input files: " + lists.pairs[k] + " is given both as reads and as their mates; a file "
        "holding each read followed by its mate is read with --interleaved");
    end_run(kExitError);
  }
}

void check_lists(const FileLists& lists) {
  // A list file that names nothing would make a run that maps nothing (or, for the mate list, a
  // single-end run) and still ends as if it had done its work.
  if (lists.references.empty()) {
    say("Refused file lists: no reference file in " + lists.reference_list);
    end_run(kExitError);
  }
  if (lists.reads.empty()) {
    say("Refused file lists: no read file in " + lists.read_list);
    end_run(kExitError);
  }
  // Empty pairs are normal for a single-end run; they are an error only when a mate list was
  // named.
  if (!lists.pair_list.empty() && lists.pairs.empty()) {
    say("Refused file lists: no mate file in " + lists.pair_list);
    end_run(kExitError);
  }
  // Reads and outputs are matched by position, so three read files with two outputs leave one
  // without a place to go.
  if (lists.reads.size() != lists.outputs.size()) {
    say("Refused file lists: " + std::to_string(lists.reads.size()) + " read files but " +
        std::to_string(lists.outputs.size()) + " output files");
    end_run(kExitError);
  }
  if (!lists.pairs.empty() && lists.pairs.size() != lists.reads.size()) {
    say("Refused file lists: " + std::to_string(lists.reads.size()) + " read files but " +
        std::to_string(lists.pairs.size()) + " mate files");
    end_run(kExitError);
  }
}

// Refuses an output file, or one of its side files, that is also an input of the run (compared as
// files, so that other names of one file count too): the first batch would truncate it, losing the
// input and, for a read or reference file, mapping what was just written.
void check_outputs_are_not_inputs(const FileLists& lists, const std::string& parameter_file,
                                  const std::vector<ExtraOutput>& extras) {
  std::vector<std::pair<dev_t, ino_t>> inputs;
  auto add = [&inputs](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputs.emplace_back(st.st_dev, st.st_ino);
  };
  add(parameter_file);
  for (const std::string* list_file : {&lists.reference_list, &lists.read_list, &lists.output_list, &lists.pair_list})
    if (!list_file->empty()) add(*list_file);
  for (const auto* list : {&lists.references, &lists.reads, &lists.pairs})
    for (const std::string& path : *list) add(path);
  for (const std::string& output : lists.outputs) {
    if (output == kStandardOutput) continue;
    for (const std::string& path : {output, output + kNotMappedSuffix, output + kNotMappedPairSuffix}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      for (const auto& [dev, ino] : inputs) {
        if (dev == st.st_dev && ino == st.st_ino) {
          say("Refused output file: " + path + " is also an input file");
          end_run(kExitError);
        }
      }
    }
  }
  for (const ExtraOutput& extra : extras) {
    struct stat st {};
    if (::stat(extra.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const auto& [dev, ino] : inputs) {
      if (dev == st.st_dev && ino == st.st_ino) {
        say("Refused " + extra.role + ": " + extra.path + " is also an input file");
        end_run(kExitError);
      }
    }
  }
}

// The settings of the run: the preset or the parameter file, then the --set overrides in order.
ParameterValues chosen_values(const Options& options, const std::string& parameter_file) {
  // The preset name must have passed parse_options, since the lookup is dereferenced directly. The
  // overrides then work on whichever base was chosen, one after the other, so their order on the
  // command line counts.
  ParameterValues values = options.preset.empty() ? read_parameter_values(parameter_file)
                                                  : *preset_values(options.preset);
  for (const std::string& assignment : options.settings) {
    try {
      apply_setting(values, assignment);
    } catch (const SettingError& e) {
      say(e.line);
      end_run(kExitError);
    }
  }
  return values;
}

void write_parameter_file(const std::string& path, const ParameterValues& values, const Options& options,
                          const std::string& parameter_file) {
  std::string title = "Tarnwick2 " TW_VERSION_TEXT " settings";
  if (!options.preset.empty()) title += ", preset " + options.preset;
  if (options.preset.empty() && !parameter_file.empty()) title += " from " + parameter_file;
  if (!options.settings.empty()) title += " with --set changes";
  write_whole_file(path, parameter_file_text(values, title));
  say("Settings written to " + path);
}

// The run's figures as JSON, written through the run's output set: put in place with the outputs
// (a file), or written to (a stream).
void write_stats(const std::string& path, const RunProgress& progress) {
  OutputFile out;
  out.open(path, OutputFile::Mode::Truncate);
  out.write(progress.json());
  out.close();
}

// The files the run writes besides its outputs, checked like them.
std::vector<ExtraOutput> extra_outputs(const Options& options) {
  std::vector<ExtraOutput> extras;
  if (!options.stats.empty()) extras.push_back({options.stats, "statistics file", true});
  if (!options.write_parameters.empty()) extras.push_back({options.write_parameters, "settings file", false});
  return extras;
}

// Whether the run's messages go to standard error: when the output is standard output, and for
// SAM output whenever standard output is not a terminal (it may be the SAM itself, or a pipe that
// a following tool reads). The text output keeps its progress lines on standard output.
bool messages_to_stderr(bool sam, bool output_is_stdout) {
  if (output_is_stdout) return true;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  errno = 0;  // isatty's ENOTTY is no error of the run
  return sam && !terminal;
}

[[noreturn]] void index_usage(const std::string& line) {
  say(line);
  say("Usage: Tarnwick2 [options] [SETTINGS] index [--read-length N] reference.fa [-o FILE]");
  say("       Tarnwick2 index --check FILE");
  end_run(kExitError);
}

int run_index_command(const Options& options) {
  std::string reference, output, check;
  std::uint64_t read_length = 150;
  const std::vector<std::string>& a = options.index_args;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto value = [&]() -> std::string {
      if (k + 1 >= a.size()) index_usage("Option " + a[k] + " needs a value");
      return a[++k];
    };
    if (a[k] == "-o") {
      output = value();
    } else if (a[k] == "--check") {
      check = value();
    } else if (a[k] == "--read-length") {
      const std::string v = value();
      std::uint64_t n = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), n, 10);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1 || n > 1000000)
        index_usage("Refused option --read-length: " + v + " (must be a number from 1 to 1000000)");
      read_length = n;
    } else if (reference.empty() && !(a[k].size() > 1 && a[k][0] == '-')) {
      reference = a[k];
    } else {
      index_usage("Refused argument of index: " + a[k]);
    }
  }
  device::WorkerPool threads(options.threads != 0 ? options.threads : device::default_thread_count());
  HostExecutor* host = threads.thread_count() > 1 ? &threads : nullptr;
  if (!check.empty()) {
    if (!reference.empty() || !output.empty()) index_usage("--check takes the index file alone");
    std::string why;
    const auto index = ReferenceIndex::open(check, why);
    if (index) why = index->check_content(host);
    if (index && why.empty()) why = index->reference_problem(index->reference(), host);
    if (!why.empty()) {
      say("Refused index " + check + ": " + why);
      return kExitError;
    }
    say("Index " + check + " is sound: " + std::to_string(index->batches().size()) + " batches of " +
        index->reference() + ", key_length " + std::to_string(index->settings().key_length) +
        ", scaffold_batch_size " + std::to_string(index->settings().scaffold_batch_size) +
        (index->settings().cut ? ", cut for reads of " +
                                     std::to_string(index->settings().overlap) + " letters with the corridor"
                               : ", for reads of any length"));
    return kExitOk;
  }
  if (reference.empty()) index_usage("index needs a reference file");
  if (output.empty()) output = index_path_beside(reference);
  if (is_reference_index(reference)) index_usage("Refused reference " + reference + ": it is an index file itself");
  const std::string parameter_file = options.positional.empty() ? "" : options.positional[0];
  Options base = options;
  if (parameter_file.empty() && base.preset.empty()) base.preset = "local";
  const ParameterValues values = chosen_values(base, parameter_file);
  const Parameters parameters = settle_parameters(values);
  const auto overlap = static_cast<std::int64_t>(read_length + parameters.corridor);
  const std::string why = write_reference_index(reference, output, parameters, overlap, host);
  if (!why.empty()) {
    say("Refused index " + output + ": " + why);
    return kExitError;
  }
  say("Index written to " + output);
  return kExitOk;
}

// The saved index a run with these references uses: one file named as the reference, or an index
// beside the one reference. Refusals of an index the run names end it; an index found beside the
// reference that does not fit is passed over with a line saying why.
struct ChosenIndex {
  std::unique_ptr<ReferenceIndex> index;
  bool fallback = true;
};

ChosenIndex choose_index(std::vector<std::string>& references, const Parameters& parameters, HostExecutor* host) {
  ChosenIndex chosen;
  for (const std::string& r : references) {
    if (references.size() > 1 && is_reference_index(r)) {
      say("Refused reference " + r + ": an index file serves a run with one reference file");
      end_run(kExitError);
    }
  }
  if (references.size() != 1) return chosen;
  const std::string& named = references[0];
  const bool explicit_index = is_reference_index(named);
  const std::string path = explicit_index ? named : index_path_beside(named);
  if (!explicit_index) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return chosen;
  }
  auto refuse = [&](const std::string& why) {
    if (explicit_index) {
      say("Refused index " + path + ": " + why);
      end_run(kExitError);
    }
    say("Index " + path + " not used: " + why);
  };
  std::string why;
  std::unique_ptr<ReferenceIndex> index = ReferenceIndex::open(path, why);
  if (!index) {
    refuse(why);
    return chosen;
  }
  why = index->settings_problem(parameters);
  if (why.empty()) why = index->check_content(host);
  if (!why.empty()) {
    refuse(why);
    return chosen;
  }
  if (explicit_index) {
    // The index holds the whole reference; its file is needed only for reads of another length.
    chosen.fallback = index->reference_problem(index->reference(), host).empty();
    if (chosen.fallback) references[0] = index->reference();
  } else {
    why = index->reference_problem(named, host);
    if (!why.empty()) {
      refuse(why);
      return chosen;
    }
  }
  say("Reference index: " + path);
  chosen.index = std::move(index);
  return chosen;
}

int run(int argc, char** argv) {
  // A refused option of a SAM run already follows the stream rule below.
  for (int k = 1; k < argc; ++k)
    if (std::string(argv[k]) == "--sam" || std::string(argv[k]).rfind("--output-format", 0) == 0)
      redirect_progress_to_stderr(messages_to_stderr(true, false));
  Options options = parse_options(argc, argv);
  set_quiet(options.quiet);
  // -t N: the run keeps at most N cores busy, its reading, writing and launch threads included.
  set_core_limit(options.threads != 0 ? options.threads : device::default_thread_count());
  // An output named *.bam is BAM output without a format option (the plain and -p forms here, a
  // list's outputs below).
  if (!options.format_given && options.output_format == 0 && !options.positional.empty() &&
      options.positional.size() >= 4 && named_as_bam(options.positional.back()) &&
      (options.positional.size() < 2 || options.positional[1] != "-f"))
    options.output_format = 1;
  if (options.help) {
    print_help();
    return kExitOk;
  }
  if (options.version) {
    std::fputs("Tarnwick2 " TW_VERSION_TEXT " (commit " TW_BUILD_COMMIT ")\n", stdout);
    return kExitOk;
  }
  if (options.index_command) return run_index_command(options);
  std::vector<std::string> args = options.positional;
  if (!options.write_parameters.empty() && args.size() <= 1) {
    // Only the settings: written, and nothing is mapped.
    const std::string parameter_file = options.preset.empty() && !args.empty() ? args[0] : "";
    Options base = options;
    if (parameter_file.empty() && base.preset.empty()) base.preset = "local";
    const ParameterValues values = chosen_values(base, parameter_file);
    settle_parameters(values);
    write_parameter_file(options.write_parameters, values, base, parameter_file);
    return kExitOk;
  }
  if (args.size() < 4) usage_error(4 - static_cast<long>(args.size()));
  if (args.size() == 5 && args[1] == "-p") usage_error(1);
  if (options.read_group_given && options.output_format == 0)
    option_error("Option -R needs --sam (a read group belongs to SAM output)");
  // Output to standard output ("-", /dev/stdout or the file standard output goes to): progress
  // lines go to standard error.
  const bool to_stdout = writes_standard_output(args);
  if (to_stdout && options.output_format == 0) option_error("Standard output (-) as output_file needs --sam");
  redirect_progress_to_stderr(messages_to_stderr(options.output_format != 0, to_stdout));

  say("reading parameters");
  const ParameterValues values = chosen_values(options, args[0]);
  Parameters parameters = settle_parameters(values);
  if (const std::string problem = mixed_hits_problem(parameters); !problem.empty()) {
    // The mixed score stage would stop on it after the first reference batch.
    say(problem);
    say("curr not available ");
    end_run(kExitError);
  }
  parameters.output_format = options.output_format;
  parameters.insert_median = options.insert_median;
  parameters.insert_spread = options.insert_spread;
  // The occurrence bound: the presets derive it from the reference's key counts; a parameter
  // file, which has no such setting, expands every key in full unless the option says otherwise.
  const long long bound = options.max_occurrences == -1 ? (options.preset.empty() ? 0 : -2) : options.max_occurrences;
  parameters.max_key_occurrences = bound >= 0 ? static_cast<std::uint32_t>(bound) : 0;
  parameters.frequent_key_share = bound == -2 ? kPresetFrequentKeyShare : 0.0;
  // Equally good places beyond max_equal_hits: a preset shares them out by the read's tie order, a
  // parameter file keeps the first ones in place order.
  parameters.equal_hits_by_read = !options.preset.empty();
  const std::string parameter_file = args[0];
  if (!options.preset.empty()) args[0].clear();

  FileLists lists = build_lists(args, options.interleaved, !options.preset.empty());
  check_lists(lists);
  if (!options.format_given && parameters.output_format == 0 && !lists.output_list.empty()) {
    const auto bam_outputs = std::count_if(lists.outputs.begin(), lists.outputs.end(), named_as_bam);
    if (bam_outputs > 0 && bam_outputs < static_cast<long>(lists.outputs.size())) {
      say("Refused output list: some outputs are named *.bam and others are not; give --sam (or "
          "--output-format) to write the others as SAM");
      end_run(kExitError);
    }
    if (bam_outputs > 0) parameters.output_format = 1;
  }
  if (!options.interleaved) check_mates_are_not_reads(lists);
  for (const auto& [names, list_file] : {std::pair{&lists.references, &lists.reference_list},
                                         std::pair{&lists.reads, &lists.read_list},
                                         std::pair{&lists.outputs, &lists.output_list},
                                         std::pair{&lists.pairs, &lists.pair_list}})
    if (!list_file->empty()) check_list_lines(*names, *list_file);
  watch_inputs_for_changes();
  prepare_inputs(lists.references, lists.reads, options.interleaved ? std::vector<std::string>{} : lists.pairs);
  if (options.interleaved)
    for (const std::string& path : lists.reads) read_interleaved(path);
  const std::vector<ExtraOutput> extras = extra_outputs(options);
  check_outputs_are_not_inputs(lists, args[0], extras);
  // A saved index in place of reading and keying the reference, checked against it, the
  // settings and its own hashes first.
  ChosenIndex chosen;
  {
    device::WorkerPool check_threads(options.threads != 0 ? options.threads : device::default_thread_count());
    chosen = choose_index(lists.references, parameters, check_threads.thread_count() > 1 ? &check_threads : nullptr);
  }
  const bool sam_output = parameters.output_format != 0, paired = !lists.pairs.empty();
  check_output_collisions(lists.outputs, sam_output, paired, extras);
  std::optional<SamOutput> sam_settings;
  if (parameters.output_format != 0) {
    if (!lists.output_list.empty()) {
      for (const std::string& output : lists.outputs) {
        if (output == kStandardOutput) {
          say("Refused output list: standard output (-) is accepted only as the output_file of the plain and -p forms");
          end_run(kExitError);
        }
      }
    }
    SamSettings sam;
    if (chosen.index) {
      for (const ScaffoldLength& r : chosen.index->scaffolds()) sam.references.push_back({r.name, r.length});
    } else {
      sam.references = scan_reference_lengths(lists.references);
    }
    const std::string problem = sam_reference_problem(sam.references);
    if (!problem.empty()) {
      say("Refused reference for SAM output: " + problem);
      end_run(kExitError);
    }
    sam.read_group_line = options.read_group_line;
    sam.read_group_id = options.read_group_id;
    sam.bam = options.bam;
    for (int k = 0; k < argc; ++k) {
      if (k > 0) sam.command_line += ' ';
      sam.command_line += argv[k];
    }
    sam_settings.emplace(std::move(sam));
  }
  // Every output is locked and gets its temporary file before any mapping; the files are put in
  // place only when the run has completed.
  OutputSet outputs;
  OutputSet::make_active(&outputs);
  prepare_outputs(outputs, lists.outputs, sam_output, paired, extras);
  if (!options.write_parameters.empty())
    write_parameter_file(options.write_parameters, values, options, parameter_file);

  // The run's device; every step below takes it from the run context.
  device::Device& dev = device::choose_device(options.device, options.threads);
  const int count = device::cudaDevCount(dev);
  say("Your Pc is equipped with: " + std::to_string(count) +
      " cards. You selected card number: " + std::to_string(parameters.gpu_id));
  if (parameters.gpu_id >= count || parameters.gpu_id < 0) {
    say("Refused setting gpu_id: " + std::to_string(parameters.gpu_id) + " (" +
        (count > 1   ? "the devices are numbered 0 to " + std::to_string(count - 1)
         : count == 1 ? std::string("the only device is number 0")
                      : std::string("no device")) +
        ")");
  }
  if (parameters.gpu_id >= count) {
    say("The GPU ID that you have chosen does not exists.");
    program_close(parameters.gpu_id, kExitError);
  }
  if (dev.needs_lock() && parameters.gpu_id >= 0) {
    if (!claim_gpu(static_cast<unsigned>(parameters.gpu_id))) {
      say("GPU " + std::to_string(parameters.gpu_id) + " is in use by another run (lock file " +
          lock_path(parameters.gpu_id) + "); choose another gpu_id or remove the lock file.");
      end_run(kExitError);
    }
  }
  device::initCudaParameter(dev, parameters);
  if (parameters.gpu_memory > kMemoryBudgetCap) parameters.gpu_memory = kMemoryBudgetCap;
  // The index's batches are kept in the page cache whatever the budget.
  // The memory bound of a read batch: derived with a preset, none with a parameter file, unless
  // the option says otherwise.
  const long long batch_memory =
      options.batch_memory == -1 ? (options.preset.empty() ? 0 : -2) : options.batch_memory;
  fit_batches_to_memory(parameters, lists.references, !lists.pairs.empty(),
                        chosen.index ? ~std::uint64_t{0} : ReferenceBatches::default_budget(),
                        BatchMemory{batch_memory, options.threads != 0 ? options.threads : device::default_thread_count()});

  // One pool of host threads serves all host-side work of the run (the host emulation's launches
  // run on a pool of the device's own).
  device::WorkerPool host_threads(options.threads != 0 ? options.threads : device::default_thread_count());
  RunProgress progress(!options.quiet);
  progress.set_read_files(lists.reads);
  // The stages' buffers are allocated once for the run and reused by every batch.
  device::BufferPool stage_buffers(dev);
  const RunContext context{.device = dev,
                           .host = host_threads.thread_count() > 1 ? &host_threads : nullptr,
                           .progress = &progress,
                           .sam = sam_settings ? &*sam_settings : nullptr,
                           .buffers = &stage_buffers,
                           .reference_index = chosen.index.get(),
                           .index_fallback = chosen.fallback};
  try {
    alignment_SW(context, parameters, lists.references, lists.reads, lists.outputs, lists.pairs);
  } catch (int code) {
    say("Exception occurred, please tell the programmer. " + std::to_string(code));
    say("Please send the output that was generated, plus some information about the input data");
    say("Program is closing");
    program_close(parameters.gpu_id, kExitError);
  }
  progress.clear_line();
  if (!options.stats.empty()) write_stats(options.stats, progress);
  outputs.commit();
  for (const std::string& line : options.quiet ? std::vector<std::string>{} : progress.summary_lines()) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  program_close(parameters.gpu_id, kExitOk);
}

}  // namespace

// The handlers are installed first so that a signal during start-up already cleans up. The
// bad_alloc handler must stand before the one for std::exception, its base class, or its own
// message would never be printed.
int run_program(int argc, char** argv) {
  install_lock_signal_handlers();
  int status = kExitError;
  try {
    status = run(argc, argv);
  } catch (const RunExit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    say("Out of memory: the run needs more memory than this machine can give.");
    status = kExitError;
  } catch (const std::exception& e) {
    say(std::string("Error: ") + e.what());
    status = kExitError;
  }
  // run has been left by now, so the buffers that refer to the device are gone before it is
  // dropped. The test is needed because --help and early refusals end without choosing one.
  if (device::has_current()) device::set_current(nullptr);
  // Released after run's own output set has been destroyed; released earlier, another run could
  // take an output that this one is still handling.
  release_own_locks();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace tw
