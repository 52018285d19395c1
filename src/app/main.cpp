#include <malloc.h>

#include <cstdlib>
#ifdef TW_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "app/start_up.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef TW_ADDRESS_SANITIZER
// Sanitizer builds: htslib's threaded BGZF reader keeps a small block of a job it abandons when it
// meets a corrupt block (the run then ends with its error line); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhts.so\n"; }
#endif

int main(int argc, char** argv) {
  // Reads and hits are many small strings freed in bulk per batch; glibc's fast bins only slow
  // that pattern down. (A program linked with mimalloc does not allocate through glibc: no effect.)
  mallopt(M_MXFAST, 0);
#ifdef TW_WITH_MIMALLOC
  // Each batch is freed while the next one of the same size is read: memory mimalloc gives back
  // to the system after its default 25 ms is faulted in again by that batch. Keep it a second
  // (unless the user set the delay in the environment).
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, 1000);
#endif
  return tw::run_program(argc, argv);
}
