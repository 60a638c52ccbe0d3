/*
 * Replaces the win::SCard functions at link time, so driver code runs without a reader. A test
 * sets results and answer bytes in one shared State, the driver then calls SCardTransmit or
 * SCardControl, and these record their arguments before returning what was set. The remaining
 * service calls just report SCARD_E_NO_SERVICE. Since the State lives as long as the process, call
 * reset() before each test.
 */
#include "fake_winscard.h"

#include <cstring>

#include "platform/winscard.h"

namespace fakescard {
State& state() {
  static State s;
  return s;
}
// Assigns in place, so references obtained from state() earlier stay valid and see the defaults
// again, including the answer 90 00.
void reset() { state() = State{}; }
}  // namespace fakescard

namespace win {
using fakescard::state;

const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   PSCARD_IO_REQUEST, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  auto& s = state();
  // Recording comes before the outcome is chosen, so failed calls are counted and can be inspected
  // as well.
  ++s.transmits;
  s.lastCard = hCard;
  // The two pointers are kept only to compare addresses; the command bytes are copied, because the
  // caller's buffer may be gone when the test looks.
  s.sendBuffer = pbSendBuffer;
  s.recvBuffer = pbRecvBuffer;
  s.sent.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
  // Must be read here: on success the same variable is overwritten with the answer's length.
  s.capacity = *pcbRecvLength;
  if (s.transmitResult != 0) return s.transmitResult;
  // An answer that does not fit leaves the caller's buffer and length untouched.
  if (s.answer.size() > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(pbRecvBuffer, s.answer.data(), s.answer.size());
  *pcbRecvLength = static_cast<DWORD>(s.answer.size());
  return 0;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID, DWORD, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                  LPDWORD lpBytesReturned) {
  auto& s = state();
  ++s.controls;
  s.lastCard = hCard;
  s.controlCode = dwControlCode;
  s.controlCapacity = cbOutBufferSize;
  if (s.controlResult != 0) return s.controlResult;
  // The fill happens only if the claimed bytes fit, yet the claimed count is reported either way.
  // A test can thus claim 17 bytes for a 16-byte buffer without memory being overrun.
  if (lpOutBuffer && s.controlReturned <= cbOutBufferSize) std::memset(lpOutBuffer, 0x77, s.controlReturned);
  *lpBytesReturned = s.controlReturned;
  return 0;
}

// Everything else of the pcsc-lite translation unit is absent in this seam (the card database, a
// translation unit of its own, stays real).
LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) { return SCARD_E_NO_SERVICE; }
LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_E_NO_SERVICE; }
LONG SCardIsValidContext(SCARDCONTEXT) { return SCARD_E_NO_SERVICE; }
LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID) { return SCARD_E_NO_SERVICE; }
LONG SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardBeginTransaction(SCARDHANDLE) { return SCARD_E_NO_SERVICE; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardStatusA(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardGetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATEA*, DWORD) { return SCARD_E_NO_SERVICE; }
LONG SCardCancel(SCARDCONTEXT) { return SCARD_E_NO_SERVICE; }
LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { return SCARD_E_NO_SERVICE; }
// These conversions hand the value through without mapping it; scardStateFromLite ignores its
// second argument.
LONG scardResultFromLite(long rv) { return static_cast<LONG>(rv); }
DWORD scardProtocolFromLite(unsigned long protocol) { return static_cast<DWORD>(protocol); }
unsigned long scardProtocolToLite(DWORD protocol) { return protocol; }
DWORD scardStateFromLite(unsigned long state, unsigned long) { return static_cast<DWORD>(state); }
}  // namespace win
