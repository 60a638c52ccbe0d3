// Stand-ins for the platform services routines until they are part of the library.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "tool/tool.h"

[[noreturn]] void toolAssertFail(const char* source, int line, const char* expression) {
  std::fprintf(stderr, "Core assertion failed: %s:%d: %s\n", source, line, expression);
  _exit(255);
}

int toolRandom() {
  static unsigned state = 0;
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7FFF);
}
