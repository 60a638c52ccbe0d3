// Window handles: which handles name windows of this process. Nothing is drawn here; a host that owns
// a window registers its handle, and a handle counts as a window from its registration until it is
// unregistered. No handle is registered by default.
#pragma once
#include "kovra/win32.h"

namespace win {
// TRUE for a non-null handle that is registered now.
BOOL IsWindow(HWND window);
// Registers a handle (null is ignored); registering one twice keeps it once.
void registerWindow(HWND window);
// Forgets a handle (an unknown one is ignored).
void unregisterWindow(HWND window);
}  // namespace win
