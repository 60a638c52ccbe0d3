// Environment through secure_getenv only.
#include "platform/env.h"

#include <cstdlib>

namespace win {
const char* getEnv(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return secure_getenv(name);
}
}  // namespace win
