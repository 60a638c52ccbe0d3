// Injectable process and session facts (what Windows would answer about the process, its session and
// its window station), with Linux defaults. Tests set them before first use.
#pragma once
#include <cstddef>

#include "kovra/win32.h"

namespace win {
struct Facts {
  char processPath[MAX_PATH];  // the host executable; default: the realpath of /proc/self/exe
  DWORD sessionId;             // default: 1 when DISPLAY or WAYLAND_DISPLAY is set, else 0
  bool vistaOrLater;           // default: true
  bool win7OrLater;            // default: true
  char windowStation[32];      // default: "WinSta0"
  char clientName[64];         // WTSClientName; default: ""
  WORD protocolType;           // WTSClientProtocolType; default: 0 (console)
};

// The Linux defaults, computed afresh.
Facts defaultFacts();
// The current facts: the defaults on first use unless setFacts ran before. The reference stays valid
// for the process; its content changes only through setFacts/resetFacts.
const Facts& facts();
// Replace the facts, then run the reset hooks (so that cached results computed from them are dropped).
void setFacts(const Facts& newFacts);
// Back to the defaults, then run the reset hooks.
void resetFacts();

// A routine that drops caches derived from the facts; run, in the order added, by setFacts/resetFacts.
using FactsResetHook = void (*)();
// Add a hook once (adding it again does nothing); false when the list (16 entries) is full.
bool addFactsResetHook(FactsResetHook hook);
void runFactsResetHooks();

// The session id of a process (only the current process is known): TRUE and facts().sessionId; FALSE
// and 87 for another pid or a null output.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
// Session information of the current server and session from the facts: WTSClientName gives
// clientName with its NUL, WTSClientProtocolType the 16-bit protocolType. TRUE with a buffer to free
// with WTSFreeMemory and its size in bytes; FALSE and 87 for another server, session or class, or null
// outputs; FALSE and 8 when out of memory.
BOOL WTSQuerySessionInformationA(HANDLE server, DWORD sessionId, int infoClass, LPSTR* buffer,
                                 DWORD* bytesReturned);
void WTSFreeMemory(void* memory);
}  // namespace win
