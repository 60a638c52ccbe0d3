// The card-selection dialog: the platform's OPENCARDNAMEA record and its callbacks, and
// win::GetOpenCardNameA, which lists the readers, lets the user pick a card and hands back a
// connected card that the caller's check accepted. A Qt dialog of our own; it is linked by
// Travane, never by the minidriver.
#pragma once
#include "kovra/win32.h"

#define SC_DLG_MINIMAL_UI 0x01
#define SC_DLG_NO_UI 0x02
#define SC_DLG_FORCE_UI 0x04

typedef SCARDHANDLE (*LPOCNCONNPROCA)(SCARDCONTEXT context, LPSTR reader, LPSTR card, PVOID userData);
typedef BOOL (*LPOCNCHKPROC)(SCARDCONTEXT context, SCARDHANDLE card, PVOID userData);
typedef void (*LPOCNDSCPROC)(SCARDCONTEXT context, SCARDHANDLE card, PVOID userData);

struct GUID;

// Windows field order, 64-bit layout (the 32-bit record is 92 bytes).
typedef struct {
  DWORD dwStructSize;
  HWND hwndOwner;  // here a QWidget*
  SCARDCONTEXT hSCardContext;
  LPSTR lpstrGroupNames;
  DWORD nMaxGroupNames;
  LPSTR lpstrCardNames;
  DWORD nMaxCardNames;
  const GUID* rgguidInterfaces;
  DWORD cguidInterfaces;
  LPSTR lpstrRdr;
  DWORD nMaxRdr;
  LPSTR lpstrCard;
  DWORD nMaxCard;
  LPCSTR lpstrTitle;
  DWORD dwFlags;
  LPVOID pvUserData;
  DWORD dwShareMode;
  DWORD dwPreferredProtocols;
  DWORD dwActiveProtocol;
  LPOCNCONNPROCA lpfnConnect;
  LPOCNCHKPROC lpfnCheck;
  LPOCNDSCPROC lpfnDisconnect;
  SCARDHANDLE hCardHandle;
} OPENCARDNAMEA, *LPOPENCARDNAMEA;

static_assert(sizeof(OPENCARDNAMEA) == 176, "OPENCARDNAMEA layout");
static_assert(offsetof(OPENCARDNAMEA, lpstrRdr) == 72, "OPENCARDNAMEA.lpstrRdr");
static_assert(offsetof(OPENCARDNAMEA, lpfnConnect) == 144, "OPENCARDNAMEA.lpfnConnect");
static_assert(offsetof(OPENCARDNAMEA, hCardHandle) == 168, "OPENCARDNAMEA.hCardHandle");

namespace win {
// Shows the dialog modally over `hwndOwner`, titled `lpstrTitle`, always (whatever dwFlags says).
// The list is re-read every 500 ms. Selecting a row with a card connects it through lpfnConnect
// (0: refused) and asks lpfnCheck; a refused check disconnects it (lpfnDisconnect) and disables OK.
// A new selection, or the card leaving, disconnects the candidate first.
// OK: 0, the candidate still connected in hCardHandle, reader and card names in lpstrRdr and
// lpstrCard (names that do not fit: the candidate is disconnected, SCARD_E_INSUFFICIENT_BUFFER).
// Cancel, Escape or the close box: the candidate is disconnected, SCARD_W_CANCELLED_BY_USER.
// A dwStructSize other than sizeof(OPENCARDNAMEA), group, card or interface filters, null callbacks
// or buffers: SCARD_E_INVALID_PARAMETER with nothing called.
LONG GetOpenCardNameA(LPOPENCARDNAMEA record);
}  // namespace win

namespace scarddlg {
// Unattended use: the next dialogs select `reader` (ASCII case-insensitive, whole name) as soon as
// it holds a card and press OK once that card passed the check; a dialog that could not do so
// within `timeoutMs` cancels itself. An empty reader ends unattended use.
void setAutoSelect(const char* reader, int timeoutMs);

// The poll period of the reader list, in milliseconds (500).
inline constexpr int kPollMs = 500;
}  // namespace scarddlg
