// SAM header: scaffold lengths as the reference reader reads them, the read-group option, the
// run's settings and the header text.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/run_exit.hpp"
#include "input/input.hpp"
#include "output/bam_encoding.hpp"
#include "output/output.hpp"
#include "output/output_file.hpp"

#ifndef TW_VERSION
// This must stay a string literal, because sam_header joins it to its neighbours by literal
// concatenation.
#define TW_VERSION "unknown"
#endif

namespace tw {
namespace {

// SN of SAM 1.6: [0-9A-Za-z!#$%&+./:;?@^_|~-][0-9A-Za-z!#$%&*+./:;=?@^_|~-]*
bool valid_sequence_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    // The unsigned cast above puts bytes from 128 up beyond '~', so they are refused here along
    // with spaces and control characters.
    if (c < '!' || c > '~') return false;
    switch (c) {
      case '\\': case ',': case '"': case '\'': case '`':
      case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>':
        return false;
      case '*': case '=':
        // These two are refused only in front, because a lone * or = has its own meaning in RNAME
        // and RNEXT: "a*b" passes, "*a" does not.
        if (k == 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// A tab would start a new header field and a line break a new header line, so each becomes a
// space.
void append_header_value(std::string& out, const std::string& text) {
  for (const char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace

std::vector<SamReference> scan_reference_lengths(const std::vector<std::string>& files) {
  std::vector<SamReference> out;
  for (const std::string& file : files)
    for (ScaffoldLength& s : scaffold_lengths(file)) out.push_back({std::move(s.name), s.length});
  return out;
}

// Returns the message for the first problem found, or an empty string when the list can be used.
std::string sam_reference_problem(const std::vector<SamReference>& references) {
  std::unordered_set<std::string> seen;
  seen.reserve(references.size());
  for (const SamReference& r : references) {
    if (!valid_sequence_name(r.name))
      return "the scaffold name \"" + r.name + "\" is not a valid SAM reference name";
    // The name index of SamOutput keeps one entry per name, so a second scaffold of the same name
    // could never be reached.
    if (!seen.insert(r.name).second) return "the scaffold name " + r.name + " occurs more than once";
    // The limit is 2^31 - 1, the largest LN that SAM allows.
    if (r.length > 2147483647) return "the scaffold " + r.name + " is longer than SAM allows";
  }
  return {};
}

// Returns an empty string on success, else what is wrong with the text. The two characters \t
// become a real tab; any other backslash is kept as it stands.
std::string parse_read_group(const std::string& text, std::string& line, std::string& id) {
  std::string l;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == 't') {
      l += '\t';
      ++k;
    } else if (text[k] == '\n' || text[k] == '\r') {
      return "a read group line is one line";
    } else {
      l += text[k];
    }
  }
  if (l.rfind("@RG\t", 0) != 0) return "it must start with @RG and a tab (\\t)";
  std::string found;
  int ids = 0;
  // Skips the four characters of "@RG" and its tab.
  std::size_t at = 4;
  // The <= lets a trailing tab yield one last empty field, which is refused. "@RG\tID:a" has 8
  // characters, so at ends at 9 and the loop stops; with a tab after it the size is 9 and the
  // empty field is seen.
  while (at <= l.size()) {
    const std::size_t end = std::min(l.find('\t', at), l.size());
    const std::string field = l.substr(at, end - at);
    if (field.size() < 3 || field[2] != ':' || !std::isalpha(static_cast<unsigned char>(field[0])) ||
        !std::isalnum(static_cast<unsigned char>(field[1])))
      return "the field \"" + field + "\" is not of the form XX:value";
    if (field.size() == 3) return "the field " + field + " has no value";
    if (field.compare(0, 3, "ID:") == 0) {
      ++ids;
      found = field.substr(3);
    }
    at = end + 1;
  }
  if (ids != 1) return ids == 0 ? "it must hold an ID field" : "it must hold one ID field";
  for (const char c : found)
    if (c < ' ' || c > '~') return "the ID holds a character that SAM does not allow";
  // Both outputs are set only here, so a refused text leaves the caller's strings as they were.
  line = std::move(l);
  id = std::move(found);
  return {};
}

// The index maps each name to its position in settings_.references. It reads the member, since the
// parameter has been moved from.
SamOutput::SamOutput(SamSettings settings) : settings_(std::move(settings)) {
  index_.reserve(settings_.references.size());
  for (std::size_t k = 0; k < settings_.references.size(); ++k)
    index_.emplace(settings_.references[k].name, static_cast<std::int32_t>(k));
}

// Defined here because destroying bam_ needs the complete BamEncoder type.
SamOutput::~SamOutput() = default;

bool named_as_bam(const std::string& path) {
  // The test is case-sensitive, and a path that is nothing but ".bam" does not count.
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
}

bool SamOutput::writes_bam(const std::string& path) const { return settings_.bam || named_as_bam(path); }

const BamEncoder& SamOutput::bam_encoder() const {
  // The encoder is built at the first call, and call_once lets several threads make that call at
  // the same time.
  std::call_once(bam_once_, [this] { bam_ = std::make_unique<BamEncoder>(settings_); });
  return *bam_;
}

// Appends the closing BAM block, so it has to run after the last record has reached the file. SAM
// text needs no such ending.
void finish_sam_output(const SamOutput& sam, const std::string& output_path) {
  if (!sam.writes_bam(output_path)) return;
  OutputFile out;
  out.open(output_path, OutputFile::Mode::Append);
  out.write(BamEncoder::end_of_file_block());
  out.close();
}

std::int32_t SamOutput::reference_index(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

std::string sam_header(const SamSettings& settings) {
  std::string h = "@HD\tVN:1.6\tSO:unsorted\n";
  // The @SQ lines keep the order of settings.references, the same order that reference_index
  // counts in.
  for (const SamReference& r : settings.references) {
    h += "@SQ\tSN:";
    h += r.name;
    h += "\tLN:";
    h += std::to_string(r.length);
    h += '\n';
  }
  if (!settings.read_group_line.empty()) {
    h += settings.read_group_line;
    h += '\n';
  }
  h += "@PG\tID:Tarnwick2\tPN:Tarnwick2\tVN:" TW_VERSION;
  if (!settings.command_line.empty()) {
    h += "\tCL:";
    append_header_value(h, settings.command_line);
  }
  h += '\n';
  return h;
}

}  // namespace tw
