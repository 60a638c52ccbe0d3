// The fixed card paths of both applets.
#include "token/paths.h"

#include <cstring>
#include <mutex>

#include "tool/tool.h"

void kvjInitPaths() {}

namespace {
CardPath gMvkPaths[MVK_P_COUNT];
std::once_flag gMvkFilled;

void fillMvk() {
  constexpr uint16_t kIds[MVK_P_COUNT] = {0, 0x0001, 0x0002, 0x0003, 0x0006};
  for (int32_t i = 0; i < MVK_P_COUNT; ++i) {
    std::memset(&gMvkPaths[i], 0, sizeof gMvkPaths[i]);
    cardPathSet(&gMvkPaths[i], 0xFFFF, kIds[i], 0, 0);
  }
}
}  // namespace

void mvkInitPaths() { std::call_once(gMvkFilled, fillMvk); }

const CardPath* mvkPath(MvkPathId id) {
  // Filled at process attach; a caller before it (a test without the library's start) fills it here.
  std::call_once(gMvkFilled, fillMvk);
  return id >= 0 && id < MVK_P_COUNT ? &gMvkPaths[id] : &gMvkPaths[MVK_P_ROOT];
}
