// The command line as a whole: one fuzz input is the program's arguments, one per line, run in
// this process through the program's own entry against small input files in a scratch folder.
// "%p" in an argument stands for the parameter file, "%r" the reference, "%q" / "%a" the FASTQ /
// FASTA reads, "%1" / "%m" the read and mate files of the pairs, "%R", "%Q", "%O", "%M" the
// reference, read, output and mate list files, "%o" an output name and "%d" the scratch folder.
// Arguments with a '/' of their own are not run (every file the program writes stays in the
// scratch folder), nor are thread counts (every run uses one worker thread).
//
// Invariants: the run returns an exit status of 0, 1 or 2 (never a crash or a signal); no file the
// run reads (named as an input, or by a list) is changed, replaced or removed; no temporary output
// file or output lock is left behind. A file of the folder the run was free to write is put back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/start_up.hpp"
#include "fuzz_support.hpp"
#include "input/input_stream.hpp"
#include "harnesses.hpp"
#include "support/parameter_file.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxArguments = 32;
constexpr std::size_t kMaxArgument = 300;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::abort();
}

// The scratch folder (the process's working folder while a run goes) and its input files.
struct Scratch {
  std::string dir;
  std::map<std::string, std::string> placeholders;  // "%p" -> path
  std::map<std::string, std::string> inputs;         // path -> content
  std::map<std::string, ino_t> inodes;

  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tw_fuzz_cl_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const std::string a = test::random_sequence(600, 1), b = test::random_sequence(400, 2);
    test::ParameterFile p;
    p[1] = "8";    // key_length
    p[7] = "10";   // corridor
    p[8] = "1";    // best_hits
    p[9] = "60";   // min_score
    p[12] = "2";   // key_step
    p[17] = "0.9"; // min_identity
    std::vector<std::pair<std::string, std::string>> pairs, mates;
    for (int i = 0; i < 3; ++i) {
      pairs.push_back({"p" + std::to_string(i) + "/1", a.substr(static_cast<std::size_t>(40 + 100 * i), 50)});
      mates.push_back({"p" + std::to_string(i) + "/2", test::revcomp(a.substr(static_cast<std::size_t>(200 + 100 * i), 50))});
    }
    add("%p", "p.par", p.text());
    add("%r", "ref.fa", test::fasta({{"chrA", a}, {"chrB", b}}));
    add("%q", "reads.fq", test::fastq({{"r1", a.substr(100, 50)}, {"r2", b.substr(200, 50)}}));
    add("%a", "reads.fa", ">r1\n" + a.substr(100, 50) + "\n>r3\n" + test::random_sequence(50, 3) + "\n");
    add("%1", "pairs.fq", test::fastq(pairs));
    add("%m", "mates.fq", test::fastq(mates));
    add("%R", "refs.list", dir + "/ref.fa\n");
    add("%Q", "reads.list", dir + "/reads.fq\n" + dir + "/pairs.fq\n");
    add("%O", "outs.list", dir + "/out\n" + dir + "/out2\n");
    add("%M", "mates.list", dir + "/mates.fq\n" + dir + "/mates.fq\n");
    placeholders["%o"] = dir + "/out";
    placeholders["%d"] = dir;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void add(const std::string& key, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    write(path, text);
    placeholders[key] = path;
    inputs[path] = text;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    inodes[path] = st.st_ino;
  }

  // Removes whatever the last run wrote; the inputs stay.
  void clean() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (inputs.count(entry.path().string()) != 0) continue;
      fs::remove_all(entry.path(), ec);
    }
  }

  // The files `token` names as inputs of a run: a placeholder's file, and the files a list names.
  void add_inputs(const std::string& token, std::set<std::string>& named) const {
    const auto it = placeholders.find(token);
    if (it == placeholders.end() || inputs.count(it->second) == 0) return;
    named.insert(it->second);
    if (!it->second.ends_with(".list")) return;
    const std::string& list = inputs.at(it->second);
    for (std::size_t at = 0, end; at < list.size(); at = end + 1) {
      end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string name = list.substr(at, end - at);
      if (inputs.count(name) != 0) named.insert(name);
    }
  }

  // Puts back every input file a run was allowed to write (one it did not read).
  void restore() {
    for (auto& [path, text] : inputs) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == inodes[path] && slurp(path) == text)
        continue;
      std::error_code ec;
      fs::remove_all(path, ec);
      write(path, text);
      if (::stat(path.c_str(), &st) != 0) std::abort();
      inodes[path] = st.st_ino;
    }
  }

  void check_after_run(int status, const std::set<std::string>& read) const {
    TW_FUZZ_CHECK(status == 0 || status == 1 || status == 2, "exit status " + std::to_string(status));
    for (const auto& [path, text] : inputs) {
      if (read.count(path) == 0) continue;
      struct stat st {};
      TW_FUZZ_CHECK(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), path + " is gone or no file");
      TW_FUZZ_CHECK(st.st_ino == inodes.at(path), path + " was replaced");
      TW_FUZZ_CHECK(slurp(path) == text, path + " was changed");
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // (A file the run was asked to write may have any name, "x.lock" too: only the program's own
      // temporary files and locks count.)
      TW_FUZZ_CHECK(!(name[0] == '.' && name.find(".partial-") != std::string::npos), "temporary file left: " + name);
      TW_FUZZ_CHECK(!(name.ends_with(".lock") && slurp(entry.path().string()).rfind("Tarnwick2 output lock\n", 0) == 0),
                    "lock file left: " + name);
    }
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Standard input is empty and both output streams are discarded while a run goes; the process's
// own come back afterwards.
class QuietRun {
 public:
  QuietRun() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC), null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::close(null_in);
    ::close(null_out);
    cwd_ = fs::current_path();
    fs::current_path(scratch().dir);
  }
  ~QuietRun() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::clearerr(stdin);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }

 private:
  int saved_[3] = {-1, -1, -1};
  fs::path cwd_;
};

}  // namespace

void fuzz_command_line(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Scratch& s = scratch();
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string arg(text.substr(at, end - at));
    at = end + 1;
    if (tokens.size() >= kMaxArguments || arg.size() > kMaxArgument) return;
    if (arg.find('/') != std::string::npos || arg.find('\0') != std::string::npos) return;
    if (arg.rfind("-t", 0) == 0 || arg.rfind("--th", 0) == 0) return;
    tokens.push_back(std::move(arg));
  }
  // The inputs the run reads: every file named as an argument, or by a list named as one, except
  // as the value of an option that writes a file and, in the forms without lists, as the last
  // argument (the output).
  std::set<std::string> read;
  const bool lists = std::find(tokens.begin(), tokens.end(), "-f") != tokens.end();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && (tokens[i - 1] == "--stats" || tokens[i - 1] == "--write-parameters")) continue;
    if (!lists && i + 1 == tokens.size()) continue;
    s.add_inputs(tokens[i], read);
  }
  std::vector<std::string> args{"Tarnwick2", "-t", "1"};
  for (std::string arg : tokens) {
    for (const auto& [key, path] : s.placeholders)
      for (std::size_t k; (k = arg.find(key)) != std::string::npos;) arg.replace(k, key.size(), path);
    args.push_back(std::move(arg));
  }
  s.clean();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status;
  {
    QuietRun quiet;
    status = run_program(static_cast<int>(args.size()), argv.data());
  }
  input_detail::watch_input_files(false);  // a run watches its inputs for the rest of the process
  s.check_after_run(status, read);
  s.clean();
  s.restore();
}

}  // namespace tw::fuzz
