// The fixed card paths of both applets.
#include "token/paths.h"

void kvjInitPaths() {}

void mvkInitPaths() {}
