// A failed allocation reaches the run's "Out of memory" handler instead of ending the process.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tw {
namespace {

#ifdef TW_ALLOCATION_PROBE
// The probe is linked with mimalloc and the program's operator new, as the program is. (Builds
// without mimalloc, such as the sanitizer builds, keep the standard operator new.)
TEST(AllocationFailure, ComesBackAsBadAlloc) {
  const test::RunResult r = test::run_binary(TW_ALLOCATION_PROBE, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "bad_alloc\n");
}
#endif

}  // namespace
}  // namespace tw
