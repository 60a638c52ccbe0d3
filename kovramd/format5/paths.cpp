// The fixed card paths of the on-card object format.
#include "format5/paths.h"

void format5InitPaths() {}
