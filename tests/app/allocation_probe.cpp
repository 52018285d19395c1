// Linked like the program (with its allocator and its operator new): an allocation that cannot be
// served comes back as std::bad_alloc, never ends the process.
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

int main() {
  try {
    // More than any address space holds.
    char* volatile p = new char[std::size_t{1} << 52];
    p[0] = 1;
    std::puts("allocated");
    return 3;
  } catch (const std::bad_alloc&) {
    std::puts("bad_alloc");
  }
  // The usual allocations still work afterwards.
  std::vector<std::string> v(1000, std::string(100, 'x'));
  return v.back().size() == 100 ? 0 : 4;
}
