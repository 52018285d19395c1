#pragma once
// Test fixtures: text written as gzip (zlib, one or more members) or BGZF (htslib).
#include <htslib/bgzf.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::test {

enum class Packing { kGzip, kBgzf };

// Writes `text` to `path`; gzip as `members` members of about equal size.
inline void write_packed(const std::string& path, std::string_view text, Packing how, int members = 1) {
  if (how == Packing::kBgzf) {
    BGZF* out = bgzf_open(path.c_str(), "w1");
    if (!out || (!text.empty() && bgzf_write(out, text.data(), text.size()) < 0) || bgzf_close(out) != 0)
      std::abort();
    return;
  }
  std::remove(path.c_str());
  const std::size_t step = text.size() / static_cast<std::size_t>(members) + 1;
  for (int m = 0; m < members; ++m) {
    gzFile out = gzopen(path.c_str(), m == 0 ? "wb1" : "ab1");
    if (!out) std::abort();
    const std::string_view part = text.substr(std::min(text.size(), m * step), step);
    if (!part.empty() && gzwrite(out, part.data(), static_cast<unsigned>(part.size())) <= 0) std::abort();
    if (gzclose(out) != Z_OK) std::abort();
  }
}

}  // namespace tw::test
