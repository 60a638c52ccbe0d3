/*
 * Simulates the PC/SC card service for tests by answering the win:: calls from one shared State
 * instead of a real reader. A test first sets up readers and scripted results, then runs the code
 * under test, and finally checks the counters, call names and captured buffers left in State.
 * SCardConnectA issues a handle bound to a reader name, and the disconnect, status and attribute
 * calls look it up again. pull() marks such handles as removed, which those later queries report.
 * With the service flag off most calls return SCARD_E_NO_SERVICE, but SCardTransmit and
 * SCardControl check neither that flag nor the handle. Nothing here is locked, so tests must not
 * use it from several threads at once.
 */
#include "fake_winscard.h"

#include <cstring>

#include "platform/winscard.h"

namespace fakescard {
State& state() {
  // Created on first use. References to the State itself survive reset(), which assigns over it in
  // place, but pointers to readers or handles inside it do not.
  static State s;
  return s;
}
void reset() { state() = State{}; }

namespace {
// The pointer leads into the reader vector, so a later addReader() may invalidate it.
Reader* findReader(const std::string& name) {
  for (Reader& r : state().readers)
    if (r.name == name) return &r;
  return nullptr;
}
}  // namespace

// Names are not checked for duplicates, and lookups would then disagree: findReader() takes the
// first match and SCardConnectA the last. Add each name once.
void addReader(const std::string& name, const std::vector<uint8_t>& atr, bool present) {
  Reader r;
  r.name = name;
  r.atr = atr;
  r.present = present;
  state().readers.push_back(r);
}

void pull(const std::string& reader) {
  if (Reader* r = findReader(reader)) {
    r->present = false;
    ++r->events;
  }
  // The handles stay in the map, so SCardDisconnect still accepts them while SCardStatusA answers
  // SCARD_W_REMOVED_CARD.
  for (auto& [handle, h] : state().handles)
    if (h.reader == reader) h.removed = true;
}

// Handles marked by pull() stay removed, as with a real card, so the code under test has to
// connect again.
void insert(const std::string& reader) {
  if (Reader* r = findReader(reader)) {
    r->present = true;
    ++r->events;
  }
}
}  // namespace fakescard

namespace win {
using fakescard::state;

const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   PSCARD_IO_REQUEST, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  auto& s = state();
  ++s.transmits;
  s.lastCard = hCard;
  s.sendBuffer = pbSendBuffer;
  s.recvBuffer = pbRecvBuffer;
  // The bytes are copied because the caller may reuse its buffer. The two pointers above are kept
  // as addresses to compare, not to read from later.
  s.sent.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
  s.capacity = *pcbRecvLength;
  // A scripted failure returns after the call was recorded but before the output is touched.
  if (s.transmitResult != 0) return s.transmitResult;
  // A short buffer leaves both the data and the length as the caller passed them; the size needed
  // is not reported.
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
  // The fill is skipped when the scripted count exceeds the buffer, yet the count is still
  // reported, so a test can claim more bytes than fit without overrunning memory.
  if (lpOutBuffer && s.controlReturned <= cbOutBufferSize) std::memset(lpOutBuffer, 0x77, s.controlReturned);
  *lpBytesReturned = s.controlReturned;
  return 0;
}

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  auto& s = state();
  s.calls.push_back("SCardEstablishContext");
  // The service check comes before the argument check, so a stopped service hides a null pointer.
  // The call is logged in either case.
  if (!s.service) return SCARD_E_NO_SERVICE;
  if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
  *phContext = s.nextContext++;
  ++s.contextsEstablished;
  return 0;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  auto& s = state();
  s.calls.push_back("SCardReleaseContext");
  if (!s.service) return SCARD_E_NO_SERVICE;
  // Only zero is refused. Contexts are not tracked one by one, so a test finds leaks by comparing
  // the established and released counters.
  if (context == 0) return SCARD_E_INVALID_HANDLE;
  ++s.contextsReleased;
  return 0;
}

LONG SCardIsValidContext(SCARDCONTEXT context) {
  if (!state().service) return SCARD_E_NO_SERVICE;
  return context != 0 ? 0 : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  auto& s = state();
  if (!s.service) return SCARD_E_NO_SERVICE;
  if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (s.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  // Builds the usual multi-string, in which every name ends with a zero and one more zero closes
  // the list: "A" and "B" take 5 bytes.
  std::string all;
  for (const auto& r : s.readers) {
    all += r.name;
    all += '\0';
  }
  all += '\0';
  // A null buffer asks for the size, and a buffer that is too short also gets the required size,
  // but with an error.
  if (mszReaders == nullptr) {
    *pcchReaders = static_cast<DWORD>(all.size());
    return 0;
  }
  if (*pcchReaders < all.size()) {
    *pcchReaders = static_cast<DWORD>(all.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(mszReaders, all.data(), all.size());
  *pcchReaders = static_cast<DWORD>(all.size());
  return 0;
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID) { return state().service ? 0 : SCARD_E_NO_SERVICE; }

LONG SCardConnectA(SCARDCONTEXT, LPCSTR szReader, DWORD, DWORD, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  auto& s = state();
  s.calls.push_back("SCardConnectA");
  if (!s.service) return SCARD_E_NO_SERVICE;
  if (szReader == nullptr || phCard == nullptr) return SCARD_E_INVALID_PARAMETER;
  // A scripted result wins over the reader lookup, so it applies even to an unknown or empty
  // reader.
  if (s.connectResult != 0) return s.connectResult;
  const fakescard::Reader* reader = nullptr;
  for (const auto& r : s.readers)
    if (r.name == szReader) reader = &r;
  if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
  if (!reader->present) return SCARD_E_NO_SMARTCARD;
  const SCARDHANDLE handle = s.nextHandle++;
  // Stores the reader's name and not a pointer, so the handle stays meaningful when the reader
  // vector grows.
  s.handles[handle] = fakescard::Handle{reader->name, false};
  ++s.connects;
  *phCard = handle;
  if (pdwActiveProtocol) *pdwActiveProtocol = SCARD_PROTOCOL_T1;
  return 0;
}

// Fails regardless of state, as do the transaction calls and SCardCancel, so code that depends on
// one of them sees a stopped service.
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_NO_SERVICE; }

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  auto& s = state();
  s.calls.push_back("SCardDisconnect");
  if (!s.service) return SCARD_E_NO_SERVICE;
  // Erasing also catches a second disconnect of the same handle, which fails and changes neither
  // the counter nor the last disposition.
  if (s.handles.erase(hCard) == 0) return SCARD_E_INVALID_HANDLE;
  ++s.disconnects;
  s.lastDisposition = dwDisposition;
  return 0;
}

LONG SCardBeginTransaction(SCARDHANDLE) { return SCARD_E_NO_SERVICE; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_E_NO_SERVICE; }

LONG SCardStatusA(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  auto& s = state();
  if (!s.service) return SCARD_E_NO_SERVICE;
  auto it = s.handles.find(hCard);
  if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
  if (s.statusResult != 0) return s.statusResult;
  std::string reader = it->second.reader;
  DWORD cardState = SCARD_SPECIFIC;
  // A forced status replaces both name and state, and it is tested first, so it also hides the
  // removal of the card.
  if (s.statusForced) {
    reader = s.statusReader;
    cardState = s.statusState;
  } else if (it->second.removed) {
    return SCARD_W_REMOVED_CARD;
  }
  if (szReaderName && pcchReaderLen) {
    // The length includes the closing zero, so "R1" needs 3. A short buffer returns before state,
    // protocol and ATR are written.
    if (*pcchReaderLen < reader.size() + 1) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(szReaderName, reader.c_str(), reader.size() + 1);
    *pcchReaderLen = static_cast<DWORD>(reader.size() + 1);
  }
  if (pdwState) *pdwState = cardState;
  if (pdwProtocol) *pdwProtocol = SCARD_PROTOCOL_T1;
  if (pbAtr && pcbAtrLen) {
    for (const auto& r : s.readers)
      if (r.name == it->second.reader && r.atr.size() <= *pcbAtrLen) {
        std::memcpy(pbAtr, r.atr.data(), r.atr.size());
        *pcbAtrLen = static_cast<DWORD>(r.atr.size());
      }
  }
  return 0;
}

// Returns at once whatever the timeout, and it sets the changed flag on every entry without
// comparing it with the state the caller passed in.
LONG SCardGetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATEA* rgReaderStates, DWORD cReaders) {
  auto& s = state();
  if (!s.service) return SCARD_E_NO_SERVICE;
  for (DWORD i = 0; i < cReaders; ++i) {
    SCARD_READERSTATEA& rs = rgReaderStates[i];
    const fakescard::Reader* reader = nullptr;
    for (const auto& r : s.readers)
      if (rs.szReader && r.name == rs.szReader) reader = &r;
    // An unknown or null name marks just that entry and the call still succeeds, so the remaining
    // readers are filled in.
    if (reader == nullptr) {
      rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
      rs.cbAtr = 0;
      continue;
    }
    bool inUse = false;
    for (const auto& [handle, h] : s.handles)
      if (h.reader == reader->name && !h.removed) inUse = true;
    // The event count sits in the upper 16 bits, as in PC/SC: two events with a card present and
    // idle give 0x00020022.
    DWORD event = (reader->events << 16) | SCARD_STATE_CHANGED;
    event |= reader->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    if (reader->present && reader->exclusive) event |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
    if (reader->present && inUse) event |= SCARD_STATE_INUSE;
    rs.dwEventState = event;
    rs.cbAtr = 0;
    if (reader->present && reader->atr.size() <= sizeof rs.rgbAtr) {
      std::memcpy(rs.rgbAtr, reader->atr.data(), reader->atr.size());
      rs.cbAtr = static_cast<DWORD>(reader->atr.size());
    }
  }
  return 0;
}

LONG SCardCancel(SCARDCONTEXT) { return SCARD_E_NO_SERVICE; }

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  auto& s = state();
  if (!s.service) return SCARD_E_NO_SERVICE;
  auto it = s.handles.find(hCard);
  if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
  if (s.getAttribResult != 0) return s.getAttribResult;
  // Tested before the removal check, so an unsupported attribute gives SCARD_E_INVALID_PARAMETER
  // even on a pulled card.
  if (dwAttrId != SCARD_ATTR_ATR_STRING || pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (it->second.removed) return SCARD_W_REMOVED_CARD;
  for (const auto& r : s.readers) {
    if (r.name != it->second.reader) continue;
    // A null buffer asks for the ATR length alone.
    if (pbAttr == nullptr) {
      *pcbAttrLen = static_cast<DWORD>(r.atr.size());
      return 0;
    }
    if (*pcbAttrLen < r.atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(pbAttr, r.atr.data(), r.atr.size());
    *pcbAttrLen = static_cast<DWORD>(r.atr.size());
    return 0;
  }
  // Reached when the handle is still known but its reader is no longer in the list.
  return SCARD_E_READER_UNAVAILABLE;
}

// These conversions change the type and not the value, so results and protocols pass through with
// the numbers they came with; scardStateFromLite ignores its second argument.
LONG scardResultFromLite(long rv) { return static_cast<LONG>(rv); }
DWORD scardProtocolFromLite(unsigned long protocol) { return static_cast<DWORD>(protocol); }
unsigned long scardProtocolToLite(DWORD protocol) { return protocol; }
DWORD scardStateFromLite(unsigned long state, unsigned long) { return static_cast<DWORD>(state); }
}  // namespace win
