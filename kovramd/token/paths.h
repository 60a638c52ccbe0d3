// The fixed card paths of the main applet and the companion applet, filled once at process attach.
#pragma once
#include <cstdint>

struct CardPath;

void kvjInitPaths();
void mvkInitPaths();

// The companion applet's fixed paths; FFFF stands for its root (3F00 on the card).
enum MvkPathId : int32_t {
  MVK_P_ROOT,        // FFFF
  MVK_P_ADMIN_PIN,   // FFFF/0001
  MVK_P_PUK,         // FFFF/0002
  MVK_P_USER_PIN,    // FFFF/0003
  MVK_P_IMPORT_PIN,  // FFFF/0006
  MVK_P_COUNT
};
const CardPath* mvkPath(MvkPathId id);
