// The program's option and environment texts for the docs: `tw_doc_texts man OUTPUT` writes the man
// page Tarnwick2.1 (roff); `tw_doc_texts options` and `tw_doc_texts environment` print the Markdown
// tables that README.md and docs/manual.md hold (scripts/update_doc_tables.sh puts them in place).
#include <cstdio>
#include <string>

#include "app/options_text.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "options" && argc == 2) {
    std::fputs(tw::markdown_option_table().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (mode == "environment" && argc == 2) {
    std::fputs(tw::markdown_environment_table().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (mode != "man" || argc != 3) {
    std::fputs("usage: tw_doc_texts man OUTPUT | options | environment\n", stderr);
    return 2;
  }
  const std::string page = tw::man_page();
  std::FILE* out = std::fopen(argv[2], "wb");
  bool ok = out != nullptr && std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::perror(argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
