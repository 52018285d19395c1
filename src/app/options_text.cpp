/*
 * Holds the program's descriptive texts once and renders them in three forms: plain help for a
 * terminal, Markdown tables and a roff man page. Options and environment variables are listed in
 * tables here, while presets and settings come from the configuration code. Each renderer walks
 * these tables in order and passes the entries through its own helpers, which wrap text into
 * columns, escape table cells or escape roff. An edit to a table entry therefore reaches the help,
 * the man page and, for options and variables, the Markdown tables alike.
 */
#include "app/options_text.hpp"

#include <cstddef>
#include <string_view>

#include "config/parameters.hpp"

#ifndef TW_VERSION_TEXT
// Has to be a string literal: help_text and man_page join it to the literals beside it at compile
// time, so a number or a variable would not build.
#define TW_VERSION_TEXT "unknown"
#endif

namespace tw {

// Joins the names in table order with ", " between them and none at the ends; an empty table gives
// an empty string. preset_meaning puts the result into the text of --preset, so a new preset shows
// up there by itself.
std::string preset_names() {
  std::string names;
  for (const PresetInfo& preset : preset_table()) {
    if (!names.empty()) names += ", ";
    names += preset.name;
  }
  return names;
}

namespace {

// Appends every part to `out` (one append each, no temporary strings).
template <typename... Parts>
void append(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
}

// Words of `text` in lines of at most `width` characters, each line after the first indented by
// `indent` blanks.
std::string wrapped(const std::string& text, std::size_t width, std::size_t indent) {
  // `out` collects finished lines and `line` the one being filled. The indent is not counted in
  // `width`, so a caller that indents passes the width left beside it.
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the blank that would join the word to the line. With width 10, "aaa bbb cccc"
    // breaks after "aaa bbb", as 7 + 1 + 4 = 12 is over 10. The test for an empty line lets a word
    // longer than the width stand whole on its own line instead of putting an empty line before
    // it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line;
      out += '\n';
      out.append(indent, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    // Steps over one blank only. A second blank in a row yields an empty word, which still adds
    // its joining blank, so double blanks inside a line are kept. After the last word `start`
    // passes the end and the loop stops.
    start = end + 1;
  }
  // The last line comes back without a newline; callers add their own.
  return out + line;
}

// Name and meaning side by side: the name in a column of `column` characters (the meaning on the
// next line when the name is longer), the meaning wrapped to 100 columns.
std::string two_columns(const std::string& name, const std::string& meaning, std::size_t column) {
  std::string line = "  ";
  line += name;
  // The 1 keeps at least one blank between name and meaning. With column 28 a name of 25
  // characters still shares the line (2 + 25 + 1 = 28), while one of 26 sends the meaning to the
  // next line.
  if (line.size() + 1 > column) {
    line += '\n';
    line.append(column, ' ');
  } else {
    line.resize(column, ' ');
  }
  // For column 28 this leaves 72 characters a line. `column` must stay below 100, since the
  // unsigned subtraction would otherwise wrap round to a huge width.
  line += wrapped(meaning, 100 - column, column);
  line += '\n';
  return line;
}

// A bare | would end the table cell, even between backticks, so "auto|host" becomes "auto\|host".
// Newlines pass through unchanged and would end the row, so the table texts must be single lines.
std::string markdown_cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// "-t N, --threads N" as "`-t N`, `--threads N`".
std::string markdown_forms(const std::string& forms) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Only a comma followed by a blank separates two forms: "-t N, --threads N" is cut at 4 and
    // goes on at 6, while "--insert-size M[,S]" stays whole because its comma has no blank after
    // it.
    const std::size_t comma = forms.find(", ", start);
    out += '`';
    out += markdown_cell(forms.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    out += '`';
    if (comma == std::string::npos) break;
    out += ", ";
    start = comma + 2;
  }
  return out;
}

// roff text: backslashes doubled, a leading dot or quote protected.
std::string roff(const std::string& text) {
  // A backslash becomes \e, which prints as a backslash, so the \t shown for the -R option comes
  // out as typed. A hyphen becomes \-, which keeps option names as plain minus signs that can be
  // searched and copied.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // roff reads a line starting with a dot or a single quote as a request and would not print it;
  // \& has no width and stops that. Only the first character is looked at, so the text passed in
  // has to be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// man_page cuts this text at its newlines and starts each piece at the program's name, so every
// line, the last included, must contain "Tarnwick2" and end with a newline.
constexpr const char* kUsage =
    "Usage: Tarnwick2 [options] SETTINGS reference.fa reads.fq output\n"
    "       Tarnwick2 [options] SETTINGS -p reference.fa reads_1.fq reads_2.fq output\n"
    "       Tarnwick2 [options] SETTINGS -f reference_list read_list output_list [pair_list]\n"
    "       Tarnwick2 --interleaved [options] SETTINGS reference.fa reads.fq output\n"
    "       Tarnwick2 [options] [SETTINGS] index [--read-length N] reference.fa [-o FILE]\n"
    "       Tarnwick2 index --check FILE\n";

constexpr const char* kSettingsLine =
    "SETTINGS is a parameter file, or nothing when --preset is given. A list file names one file per line; a "
    "pair list turns on paired mode.";

constexpr const char* kIndexLine =
    "index writes the reference's saved index (default reference.fa.twi) for the settings given (without "
    "SETTINGS or --preset: the local preset), its batches cut for reads of up to N letters (default 150). A run "
    "whose one reference has an index beside it (reference.fa.twi), or that names the index file as its "
    "reference, maps the index instead of reading and keying the reference; an index that does not match the "
    "reference or the settings is not used, with a line saying why. --check verifies every part of an index "
    "against its hashes and its reference. A parameter file named index keeps its meaning where a mapping "
    "form follows it (three files, or -p or -f); write ./index before FILE -o FILE.";

// Starts in lower case because it is continued from "Options: " in the help and from "The " in the
// man page.
constexpr const char* kOptionsLine =
    "options come before the other arguments; -- ends them. An option with a value also takes the forms -t4 "
    "and --threads=4.";

constexpr const char* kMessages =
    "Progress lines go to standard output; with SAM output they go to standard error when the SAM goes to "
    "standard output or standard output is not a terminal. On a terminal a live progress line is shown on "
    "standard error, on a line of its own; the end-of-run summary goes to standard error. With -q only "
    "errors and warnings are printed.";

constexpr const char* kExitStatus =
    "0 the run completed; 1 a device operation failed; 2 any other error that stopped the run (command "
    "line, settings, input or output files).";

std::string preset_meaning() {
  std::string text = "built-in settings instead of a parameter file: ";
  append(text, preset_names(), " (see Presets)");
  return text;
}

}  // namespace

// The table is built on the first call, which is when the preset names are read, and the reference
// stays valid from then on. Two forms of one option must be separated by ", ", as markdown_forms
// splits there.
const std::vector<OptionText>& option_table() {
  static const std::vector<OptionText> table{
      {"--preset NAME", preset_meaning()},
      {"--set NAME=VALUE",
       "change one setting of the file or preset by its name (see Settings); repeatable, applied in order "
       "after the file or preset; an unknown name or a bad value is refused with a \"Refused setting\" line "
       "and status 2"},
      {"--write-parameters FILE",
       "write the chosen settings (preset, or file, with the --set changes) as a parameter file with one "
       "description line per setting, readable as it is; without the run's files nothing is mapped (default "
       "preset: local)"},
      {"-t N, --threads N", "cores the run keeps busy, every thread counted, 1 to 4096 (default: all hardware threads)"},
      {"--device auto|host|cuda",
       "auto (default): a CUDA device if one is present, else the host emulation; host: always the host "
       "emulation; cuda: a CUDA device or fail"},
      {"--sam", "write SAM instead of the text output; an output of - writes it to standard output"},
      {"--output-format F",
       "text, sam or bam (BGZF-compressed BAM; with - as output_file, to standard output); an output_file "
       "named *.bam is written as BAM"},
      {"-R '@RG\\tID:x\\tSM:y'",
       "with --sam: the read group line of the header (\\t for a tab; it must start with @RG and hold one "
       "ID); its ID is added to every record as RG:Z"},
      {"--insert-size M[,S]",
       "paired runs: fragment length median M and spread S of the library (default: estimated from the "
       "first confidently paired batch; S: M/10)"},
      {"--max-occurrences N|auto",
       "keys listed at more than N places of a reference batch are looked up only for reads whose other "
       "keys find no candidate supported by as many places as the read has such keys (their rarest ones "
       "then, at most 32 candidates); auto derives N from the "
       "most frequent 0.02 % of the batch's key values (at least 100); 0: no bound (default: auto with "
       "--preset, 0 with a parameter file)"},
      {"--batch-memory SIZE|auto",
       "a read batch ends before its reads and hit lists (the mates' too) would take more than SIZE "
       "bytes (k, M, G: thousands, millions, billions), even short of reads_per_batch; auto: 16 MB and "
       "2 MB a thread, at most 64 MB, in single-end runs (paired runs: none, as their insert size is "
       "estimated from the first batch); 0: reads_per_batch alone (default: auto with --preset, 0 with a "
       "parameter file)"},
      {"--interleaved",
       "paired runs from one read file holding each read followed by its mate (in place of -p and a mate "
       "file; with -f, every file of the read list)"},
      {"--stats FILE", "write the end-of-run figures as JSON to FILE (a completed run only)"},
      {"-q, --quiet", "quiet: only errors and warnings (no progress lines, no live progress line, no summary)"},
      {"--version", "print the version and the commit it was built from"},
      {"-h, --help",
       "print the command line, the options, the presets, the settings, the environment variables and the "
       "exit statuses"},
  };
  return table;
}

const std::vector<EnvironmentText>& environment_table() {
  // The 1000 named for MIMALLOC_DECOMMIT_DELAY is the value main() sets when the variable is
  // absent; the two have to change together.
  static const std::vector<EnvironmentText> table{
      {"TW_LANES",
       "mapping lanes (read batches mapped at once), 1 to 8; a number outside is taken as the nearest end, "
       "text as 1; default: 2 from 4 threads on, 3 for paired runs from 8 threads on, else 1; host "
       "emulation only, and lanes that do not fit the memory budget are dropped"},
      {"TW_DEVICE_CHECKS",
       "1: the host emulation runs in its checking mode: device memory is handed out as handles the host "
       "cannot dereference, every launch's arguments are checked against the allocations and canaries "
       "catch a kernel writing past its buffers (slower; the tests use it)"},
      {"MIMALLOC_DECOMMIT_DELAY",
       "milliseconds before memory freed by the allocator is given back to the system; the program sets "
       "1000 unless this variable is set"},
  };
  return table;
}

// The usage lines go in unwrapped, as their layout is fixed. Prose is wrapped at 98 columns
// together with its heading word, so that "Options: " counts towards the first line.
std::string help_text() {
  std::string text = "Tarnwick2 " TW_VERSION_TEXT ": maps DNA reads to reference sequences.\n\n";
  text += kUsage;
  text += wrapped(kSettingsLine, 98, 0) + "\n\n";
  text += wrapped(kIndexLine, 98, 0) + "\n\n";
  text += wrapped(std::string("Options: ") + kOptionsLine, 98, 0) + "\n";
  for (const OptionText& option : option_table()) text += two_columns(option.forms, option.meaning, 28);
  text += "\nPresets:\n";
  // Column 13 leaves room for names of up to 10 characters beside their summary; the settings
  // below, at 23, for up to 20.
  for (const PresetInfo& preset : preset_table()) text += two_columns(preset.name, preset.summary, 13);
  text += "\nSettings (--set NAME=VALUE; the parameter file holds them in this order, each value on\n"
          "the line below its description):\n";
  for (const SettingInfo& setting : setting_table()) text += two_columns(setting.name, setting.description, 23);
  text += "\nEnvironment:\n";
  for (const EnvironmentText& variable : environment_table())
    text += two_columns(variable.name, variable.meaning, 28);
  append(text, "\n", wrapped(std::string("Messages: ") + kMessages, 98, 0), "\n");
  append(text, "\n", wrapped(std::string("Exit status: ") + kExitStatus, 98, 0), "\n");
  return text;
}

std::string markdown_option_table() {
  std::string text = "| option | meaning |\n|---|---|\n";
  for (const OptionText& option : option_table())
    append(text, "| ", markdown_forms(option.forms), " | ", markdown_cell(option.meaning), " |\n");
  return text;
}

std::string markdown_environment_table() {
  std::string text = "| variable | meaning |\n|---|---|\n";
  for (const EnvironmentText& variable : environment_table())
    append(text, "| `", markdown_cell(variable.name), "` | ", markdown_cell(variable.meaning), " |\n");
  return text;
}

std::string man_page() {
  // The empty third argument is the page's date, so the output depends only on the version and the
  // texts.
  std::string page = ".TH TARNWICK2 1 \"\" \"Tarnwick2 " TW_VERSION_TEXT "\" \"User Commands\"\n";
  page += ".SH NAME\nTarnwick2 \\- maps DNA reads to reference sequences\n";
  page += ".SH SYNOPSIS\n";
  std::string usage = kUsage;
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t end = usage.find('\n', start);
    std::string line = usage.substr(start, end - start);
    // Drops what stands before the program's name: "Usage: " on the first line, the blanks that
    // align with it on the others.
    const std::size_t at = line.find("Tarnwick2");
    // Without .br roff would fill the usage lines into one paragraph.
    append(page, ".B ", roff(line.substr(at)), "\n.br\n");
    start = end + 1;
  }
  append(page, ".SH DESCRIPTION\n", roff(kSettingsLine), "\n.PP\n", roff(kIndexLine), "\n.PP\nThe ", roff(kOptionsLine), "\n");
  page += ".SH OPTIONS\n";
  // .TP takes the next line as the tag and what follows as its indented body, so name and meaning
  // must each start on a line of their own.
  for (const OptionText& option : option_table())
    append(page, ".TP\n.B ", roff(option.forms), "\n", roff(option.meaning), "\n");
  page += ".SH PRESETS\n";
  for (const PresetInfo& preset : preset_table())
    append(page, ".TP\n.B ", roff(preset.name), "\n", roff(preset.summary), "\n");
  // The count 23 is fixed text, while the entries after it come from setting_table(); adding or
  // removing a setting means changing it here too.
  page += ".SH SETTINGS\nThe parameter file holds 23 pairs of lines, a description line and a value line, in this "
          "order; \\-\\-set NAME=VALUE changes one by its name.\n";
  for (const SettingInfo& setting : setting_table())
    append(page, ".TP\n.B ", roff(setting.name), "\n", roff(setting.description), "\n");
  page += ".SH ENVIRONMENT\n";
  for (const EnvironmentText& variable : environment_table())
    append(page, ".TP\n.B ", roff(variable.name), "\n", roff(variable.meaning), "\n");
  append(page, ".SH MESSAGES\n", roff(kMessages), "\n");
  append(page, ".SH EXIT STATUS\n", roff(kExitStatus), "\n");
  page += ".SH SEE ALSO\nThe manual docs/manual.md of the source tree.\n";
  return page;
}

}  // namespace tw
