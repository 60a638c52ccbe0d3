// The fixed card paths of the on-card object format, filled once at process attach.
#pragma once

void format5InitPaths();
