// The fixed card paths of the main applet and the companion applet, filled once at process attach.
#pragma once

void kvjInitPaths();
void mvkInitPaths();
