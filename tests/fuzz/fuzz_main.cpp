// libFuzzer entry of one harness, chosen at build time by TW_FUZZ_HARNESS. A broken invariant is
// reported and aborts, so that libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "harnesses.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    tw::fuzz::TW_FUZZ_HARNESS(data, size);
  } catch (const tw::fuzz::InvariantBroken& e) {
    std::fprintf(stderr, "invariant broken: %s\n", e.what());
    std::abort();
  }
  return 0;
}
