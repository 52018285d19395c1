#pragma once
// The one source of the program's option and environment texts: --help prints them, the tables of
// README.md and docs/manual.md are rendered from them (a test compares), and so is the man page.
#include <string>
#include <vector>

namespace tw {

struct OptionText {
  std::string forms;    // "-t N, --threads N": the forms a user types, comma separated
  std::string meaning;  // plain text, no markup
};

struct EnvironmentText {
  std::string name;
  std::string meaning;
};

// Every option, in the order --help lists them.
const std::vector<OptionText>& option_table();
// Every environment variable the program reads.
const std::vector<EnvironmentText>& environment_table();

// The preset names, comma separated ("local, global, ...").
std::string preset_names();

// The whole text of --help.
std::string help_text();

// The options and environment tables as Markdown (a header row and one row per entry).
std::string markdown_option_table();
std::string markdown_environment_table();

// The man page Tarnwick2.1 (roff), from the same texts as --help.
std::string man_page();

}  // namespace tw
