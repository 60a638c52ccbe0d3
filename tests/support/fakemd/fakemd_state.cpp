// The fake minidriver's script and log.
#include "fakemd_state.h"

namespace fakemd {
Script& script() {
  static Script s;
  return s;
}
Log& log() {
  static Log l;
  return l;
}
void reset() {
  script() = Script{};
  log() = Log{};
}
int countCalls(const std::string& prefix) {
  int n = 0;
  for (const std::string& call : log().calls)
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}
}  // namespace fakemd
