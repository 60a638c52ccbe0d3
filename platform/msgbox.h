// Message boxes: the text goes to a replaceable sink (stderr by default, a recorder in tests).
#pragma once
#include "kovra/win32.h"

namespace win {
// A sink receives every message box; its result is MessageBoxA's.
using MessageBoxSink = int (*)(HWND owner, const char* text, const char* caption, UINT type);

// Hands the box to the current sink and returns its answer (the default sink writes
// "<caption>: <text>\n" to stderr with write(2), which is async-signal-safe, and returns IDOK).
// Null text or caption are shown as "".
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// Replace the sink (null restores the stderr sink); returns the previous one. The sink is read
// atomically, so a report on another thread sees either the old or the new sink.
MessageBoxSink setMessageBoxSink(MessageBoxSink sink);
}  // namespace win
