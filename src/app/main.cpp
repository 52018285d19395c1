#include <malloc.h>

#include "app/start_up.hpp"

int main(int argc, char** argv) {
  // Reads and hits are many small strings freed in bulk per batch; glibc's fast bins only slow
  // that pattern down. (A program linked with mimalloc does not allocate through glibc: no effect.)
  mallopt(M_MXFAST, 0);
  return tw::run_program(argc, argv);
}
