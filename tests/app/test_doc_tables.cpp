// The options and environment texts have one source: --help prints them, and the tables of
// README.md and docs/manual.md must be the ones rendered from them (scripts/update_doc_tables.sh
// writes them). The manual's settings table lists the settings in file order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options_text.hpp"
#include "config/parameters.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

// The text between "<!-- MARKER: begin -->\n" and "<!-- MARKER: end -->", or "(no MARKER)".
std::string block(const std::string& text, const std::string& marker) {
  const std::string begin = "<!-- " + marker + ": begin -->\n", end = "<!-- " + marker + ": end -->";
  const std::size_t b = text.find(begin);
  if (b == std::string::npos) return "(no " + marker + ")";
  const std::size_t e = text.find(end, b);
  if (e == std::string::npos) return "(no end of " + marker + ")";
  return text.substr(b + begin.size(), e - b - begin.size());
}

TEST(DocTables, ReadmeAndManualHoldTheProgramsOwnTables) {
  struct Case {
    const char* doc;
    const char* marker;
    std::string table;
  };
  const std::vector<Case> cases{{"README.md", "options table", markdown_option_table()},
                                {"docs/manual.md", "options table", markdown_option_table()},
                                {"docs/manual.md", "environment table", markdown_environment_table()}};
  for (const Case& c : cases) {
    const std::string text = test::slurp(std::string(TW_SOURCE_DIR) + "/" + c.doc);
    EXPECT_EQ(block(text, c.marker), c.table)
        << c.doc << ": its " << c.marker << " differs from the program's; run scripts/update_doc_tables.sh";
  }
}

TEST(DocTables, HelpPrintsEveryOptionAndVariable) {
  const auto help = test::run_binary(TW_BINARY, {"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text());
  for (const OptionText& option : option_table()) {
    EXPECT_NE(help.out.find("  " + option.forms + " "), std::string::npos) << option.forms;
    std::string roff_forms;  // as the man page writes them: minus signs and backslashes escaped
    for (char c : option.forms) roff_forms += c == '-' ? std::string("\\-") : c == '\\' ? std::string("\\e") : std::string(1, c);
    EXPECT_NE(man_page().find(".TP\n.B " + roff_forms + "\n"), std::string::npos) << roff_forms;
  }
  for (const EnvironmentText& variable : environment_table())
    EXPECT_NE(help.out.find("  " + variable.name + " "), std::string::npos) << variable.name;
}

// Every option the command line recognises (each `a == "-x"` test of start_up.cpp) has its row in
// the table (or, for a subcommand's options, stands in its usage line), so that an option added
// there without its text fails here.
TEST(DocTables, EveryRecognisedOptionHasItsText) {
  const std::string source = test::slurp(std::string(TW_SOURCE_DIR) + "/src/app/start_up.cpp");
  const std::string probe = "a == \"";
  std::vector<std::string> recognised;
  for (std::size_t at = source.find(probe); at != std::string::npos; at = source.find(probe, at + 1)) {
    const std::size_t start = at + probe.size();
    const std::string form = source.substr(start, source.find('"', start) - start);
    if (form == "--" || form == "-p" || form == "-f") continue;  // the end of the options and the two forms
    recognised.push_back(form);
  }
  EXPECT_GE(recognised.size(), 10u);
  for (const std::string& form : recognised) {
    bool listed = false;
    for (const OptionText& option : option_table()) {
      // The row's forms, "-t N, --threads N": one of them is the option, alone or with its value.
      std::size_t start = 0;
      while (!listed) {
        const std::size_t comma = option.forms.find(", ", start);
        const std::string piece = option.forms.substr(start, comma == std::string::npos ? comma : comma - start);
        listed = piece == form || piece.rfind(form + " ", 0) == 0;
        if (comma == std::string::npos) break;
        start = comma + 2;
      }
    }
    // The index subcommand's options stand in its usage line instead.
    const std::string help = help_text();
    const bool in_usage = help.find(" " + form + " ") != std::string::npos || help.find("[" + form + " ") != std::string::npos;
    EXPECT_TRUE(listed || in_usage) << form << " is recognised by the command line but has no row in option_table()";
  }
}

TEST(DocTables, ManualListsTheSettingsInFileOrder) {
  const std::string text = test::slurp(std::string(TW_SOURCE_DIR) + "/docs/manual.md");
  std::vector<std::string> names;
  for (int pair = 1; pair <= kSettingCount; ++pair) {
    const std::string row = "| " + std::to_string(pair) + " | `";
    const std::size_t at = text.find(row);
    if (at == std::string::npos) break;
    const std::size_t start = at + row.size();
    names.push_back(text.substr(start, text.find('`', start) - start));
  }
  std::vector<std::string> expected;
  for (const SettingInfo& setting : setting_table()) expected.emplace_back(setting.name);
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tw
