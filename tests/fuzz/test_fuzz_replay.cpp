// Replays every committed seed and regression input through its harness, so that the normal test
// run checks what the fuzzers found without needing libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "harnesses.hpp"

namespace tw::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(TW_SOURCE_DIR) / "tests" / "fuzz";

std::vector<fs::path> inputs_of(std::string_view harness, const char* kind) {
  std::vector<fs::path> files;
  const fs::path dir = kFuzzDir / kind / std::string(harness);
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void replay(const NamedHarness& h, const char* kind, std::size_t& replayed) {
  for (const fs::path& file : inputs_of(h.name, kind)) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(in.good() || in.eof()) << file;
    try {
      h.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const InvariantBroken& e) {
      ADD_FAILURE() << file.filename() << ": " << e.what();
    }
    ++replayed;
  }
}

}  // namespace

void PrintTo(const NamedHarness& h, std::ostream* os) { *os << h.name; }

namespace {

class FuzzReplay : public testing::TestWithParam<NamedHarness> {};

TEST_P(FuzzReplay, SeedCorpusPasses) {
  std::size_t replayed = 0;
  replay(GetParam(), "corpus", replayed);
  // Every harness has a seed corpus; an empty folder would make this test pass vacuously.
  EXPECT_GE(replayed, 3u) << GetParam().name;
}

TEST_P(FuzzReplay, RegressionInputsPass) {
  std::size_t replayed = 0;
  replay(GetParam(), "regressions", replayed);
  SUCCEED() << replayed << " regression inputs";
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay, testing::ValuesIn(kHarnesses),
                         [](const testing::TestParamInfo<NamedHarness>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tw::fuzz
