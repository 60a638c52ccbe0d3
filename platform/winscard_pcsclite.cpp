// WinSCard stand-in over pcsc-lite. The only translation unit that sees pcsc-lite's headers: they are
// read inside namespace `lite`, after Windows' values were taken from win32.h. pcsc-lite's DWORD is
// unsigned long (8 bytes), so every DWORD* goes through a local 64-bit temporary.
#include "platform/winscard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Windows' values, taken before pcsc-lite's headers redefine the macros of the same names.
constexpr DWORD kWinAutoAllocate = SCARD_AUTOALLOCATE;
// Windows has the raw protocol at 0x10000 and pcsc-lite at 0x0004, so this bit must be moved in
// both directions; T=0 and T=1 are 1 and 2 on both sides.
constexpr DWORD kWinProtocolRaw = SCARD_PROTOCOL_RAW;
constexpr LONG kWinUnsupportedFeature = SCARD_E_UNSUPPORTED_FEATURE;
constexpr LONG kWinInvalidParameter = SCARD_E_INVALID_PARAMETER;
constexpr LONG kWinInvalidValue = SCARD_E_INVALID_VALUE;
constexpr LONG kWinInsufficientBuffer = SCARD_E_INSUFFICIENT_BUFFER;
constexpr LONG kWinSuccess = SCARD_S_SUCCESS;
constexpr DWORD kWinAttrAtr = SCARD_ATTR_ATR_STRING;
constexpr DWORD kWinStateUnknown = SCARD_UNKNOWN;
constexpr DWORD kWinStateSpecific = SCARD_SPECIFIC;
constexpr DWORD kWinProtocolT1 = SCARD_PROTOCOL_T1;
}  // namespace

// The C headers pcsc-lite's headers pull in, so that they are not declared inside the namespace.
#include <stdint.h>
#include <stdlib.h>
#include <stddef.h>
namespace lite {
#include <winscard.h>
}  // namespace lite

namespace {
constexpr lite::DWORD kLiteAutoAllocate = (lite::DWORD)(-1);
constexpr unsigned long kLiteProtocolRaw = 0x0004;
constexpr unsigned long kLiteUnexpected = 0x8010001F;  // also pcsc-lite's UNSUPPORTED_FEATURE
constexpr lite::DWORD kLiteInsufficientBuffer = 0x80100008;
constexpr size_t kLiteAtrSize = 33;
// SCardGetStatusChangeA copies exactly this many ATR bytes in each direction, so a header with
// another array size must stop the build.
static_assert(sizeof(lite::SCARD_READERSTATE::rgbAtr) == kLiteAtrSize, "pcsc-lite ATR buffer");
constexpr DWORD kMaxReaderStates = 256;

// Widens a caller's buffer length. Plain widening would turn 0xFFFFFFFF into a capacity of
// 4294967295 bytes instead of an auto-allocate request, so that one value is mapped by hand; 300
// stays 300.
lite::DWORD toLiteLength(DWORD length) { return length == kWinAutoAllocate ? kLiteAutoAllocate : length; }
// Anything above 0xFFFFFFFE, pcsc-lite's 64-bit auto-allocate value included, becomes the 32-bit
// marker instead of losing its upper half: 0x100000005 would otherwise look like 5.
DWORD fromLiteLength(lite::DWORD length) {
  return length > 0xFFFFFFFEul ? kWinAutoAllocate : static_cast<DWORD>(length);
}
}  // namespace

namespace win {

// Gives callers an address to pass as the send PCI; SCardTransmit below does not read it.
const SCARD_IO_REQUEST g_rgSCardT1Pci = {kWinProtocolT1, sizeof(SCARD_IO_REQUEST)};

// Keeps the low 32 bits, so a code such as 0x80100008, positive in a 64-bit long, becomes the
// negative LONG that Windows callers compare with. Codes keep their number except 0x8010001F,
// which has two meanings in pcsc-lite and is reported here as the unsupported feature.
LONG scardResultFromLite(long rv) {
  uint32_t value = static_cast<uint32_t>(rv);
  if (value == kLiteUnexpected) return kWinUnsupportedFeature;
  return static_cast<LONG>(value);
}

// Clears pcsc-lite's raw bit before setting the Windows one, so 0x0006 gives 0x10002. Zero, no
// protocol, stays zero.
DWORD scardProtocolFromLite(unsigned long protocol) {
  DWORD out = static_cast<DWORD>(protocol & ~kLiteProtocolRaw);
  if (protocol & kLiteProtocolRaw) out |= kWinProtocolRaw;
  return out;
}

// Inverse of scardProtocolFromLite; it also takes a mask of several preferred protocols: 0x10003
// gives 0x0007.
unsigned long scardProtocolToLite(DWORD protocol) {
  unsigned long out = protocol & ~kWinProtocolRaw;
  if (protocol & kWinProtocolRaw) out |= kLiteProtocolRaw;
  return out;
}

// pcsc-lite reports the state as a set of bits, Windows as one number from 0 to 6. An active
// protocol settles it as specific; otherwise the position of the highest set bit is the answer:
// 0x34 has bits 2, 4 and 5 and gives 5, negotiable.
DWORD scardStateFromLite(unsigned long state, unsigned long activeProtocol) {
  if (activeProtocol != 0) return kWinStateSpecific;
  unsigned long low = state & 0x7F;
  if (low == 0) return kWinStateUnknown;
  DWORD index = 0;
  while (low >>= 1) ++index;
  return index;
}

// The handle is stored whatever the result; it is zero when pcsc-lite fails without setting it.
LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext) {
  if (!phContext) return kWinInvalidParameter;
  lite::SCARDCONTEXT context = 0;
  long rv = lite::SCardEstablishContext(dwScope, pvReserved1, pvReserved2, &context);
  *phContext = static_cast<SCARDCONTEXT>(context);
  return scardResultFromLite(rv);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  return scardResultFromLite(lite::SCardReleaseContext(static_cast<lite::SCARDCONTEXT>(hContext)));
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  return scardResultFromLite(lite::SCardIsValidContext(static_cast<lite::SCARDCONTEXT>(hContext)));
}

// With auto-allocate, mszReaders is really the address of a pointer, which pcsc-lite sets to
// memory the caller returns through SCardFreeMemory. The length is written back on failure too, so
// a short buffer still learns the size needed.
LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders) {
  if (!pcchReaders) return kWinInvalidParameter;
  lite::DWORD length = toLiteLength(*pcchReaders);
  long rv = lite::SCardListReaders(static_cast<lite::SCARDCONTEXT>(hContext), mszGroups, mszReaders, &length);
  *pcchReaders = fromLiteLength(length);
  return scardResultFromLite(rv);
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  return scardResultFromLite(lite::SCardFreeMemory(static_cast<lite::SCARDCONTEXT>(hContext), pvMem));
}

// Both outputs are written even on failure, as zero unless pcsc-lite set them, so callers must
// test the result before using the handle.
LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  if (!phCard || !pdwActiveProtocol) return kWinInvalidParameter;
  lite::SCARDHANDLE card = 0;
  lite::DWORD active = 0;
  long rv = lite::SCardConnect(static_cast<lite::SCARDCONTEXT>(hContext), szReader, dwShareMode,
                               scardProtocolToLite(dwPreferredProtocols), &card, &active);
  *phCard = static_cast<SCARDHANDLE>(card);
  *pdwActiveProtocol = scardProtocolFromLite(active);
  return scardResultFromLite(rv);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  if (!pdwActiveProtocol) return kWinInvalidParameter;
  lite::DWORD active = 0;
  long rv = lite::SCardReconnect(static_cast<lite::SCARDHANDLE>(hCard), dwShareMode,
                                 scardProtocolToLite(dwPreferredProtocols), dwInitialization, &active);
  *pdwActiveProtocol = scardProtocolFromLite(active);
  return scardResultFromLite(rv);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  return scardResultFromLite(lite::SCardDisconnect(static_cast<lite::SCARDHANDLE>(hCard), dwDisposition));
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  return scardResultFromLite(lite::SCardBeginTransaction(static_cast<lite::SCARDHANDLE>(hCard)));
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  return scardResultFromLite(lite::SCardEndTransaction(static_cast<lite::SCARDHANDLE>(hCard), dwDisposition));
}

// Null output pointers are skipped, but state and protocol are fetched regardless, because the
// Windows state cannot be worked out without the protocol.
LONG SCardStatusA(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  lite::DWORD readerLength = pcchReaderLen ? toLiteLength(*pcchReaderLen) : 0;
  lite::DWORD atrLength = pcbAtrLen ? toLiteLength(*pcbAtrLen) : 0;
  lite::DWORD state = 0;
  lite::DWORD protocol = 0;
  long rv = lite::SCardStatus(static_cast<lite::SCARDHANDLE>(hCard), szReaderName,
                              pcchReaderLen ? &readerLength : nullptr, &state, &protocol, pbAtr,
                              pcbAtrLen ? &atrLength : nullptr);
  if (pcchReaderLen) *pcchReaderLen = fromLiteLength(readerLength);
  if (pcbAtrLen) *pcbAtrLen = fromLiteLength(atrLength);
  if (pdwState) *pdwState = scardStateFromLite(state, protocol);
  if (pdwProtocol) *pdwProtocol = scardProtocolFromLite(protocol);
  return scardResultFromLite(rv);
}

// Works on a converted copy of the array, since the two structures differ in field widths. Reader
// names and user data are borrowed pointers and must stay valid while the call waits.
LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEA* rgReaderStates,
                           DWORD cReaders) {
  if (cReaders > kMaxReaderStates) return kWinInvalidValue;
  if (cReaders > 0 && !rgReaderStates) return kWinInvalidParameter;
  std::vector<lite::SCARD_READERSTATE> states(cReaders);
  for (DWORD i = 0; i < cReaders; ++i) {
    const SCARD_READERSTATEA& in = rgReaderStates[i];
    lite::SCARD_READERSTATE& out = states[i];
    std::memset(&out, 0, sizeof out);
    out.szReader = in.szReader;
    out.pvUserData = in.pvUserData;
    out.dwCurrentState = in.dwCurrentState;
    out.dwEventState = in.dwEventState;
    // A length above 33 is cut so that it does not claim more bytes than pcsc-lite's array holds.
    out.cbAtr = in.cbAtr < kLiteAtrSize ? in.cbAtr : kLiteAtrSize;
    std::memcpy(out.rgbAtr, in.rgbAtr, kLiteAtrSize);
  }
  long rv = lite::SCardGetStatusChange(static_cast<lite::SCARDCONTEXT>(hContext), dwTimeout,
                                       cReaders ? states.data() : nullptr, cReaders);
  // Copied back whatever the result, so the caller also sees the event states left by a timeout.
  // The name, user data and current state belong to the caller and are not written.
  for (DWORD i = 0; i < cReaders; ++i) {
    SCARD_READERSTATEA& out = rgReaderStates[i];
    const lite::SCARD_READERSTATE& in = states[i];
    out.dwEventState = static_cast<DWORD>(in.dwEventState);
    out.cbAtr = static_cast<DWORD>(in.cbAtr < kLiteAtrSize ? in.cbAtr : kLiteAtrSize);
    std::memcpy(out.rgbAtr, in.rgbAtr, kLiteAtrSize);
  }
  return scardResultFromLite(rv);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
  return scardResultFromLite(lite::SCardCancel(static_cast<lite::SCARDCONTEXT>(hContext)));
}

// Both PCI arguments are ignored: sending uses T=1 and no receive header is filled in.
LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   PSCARD_IO_REQUEST, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  if (!pcbRecvLength) return kWinInvalidParameter;
  lite::DWORD length = *pcbRecvLength;
  long rv = lite::SCardTransmit(static_cast<lite::SCARDHANDLE>(hCard), &lite::g_rgSCardT1Pci, pbSendBuffer,
                                cbSendLength, nullptr, pbRecvBuffer, &length);
  *pcbRecvLength = fromLiteLength(length);
  return scardResultFromLite(rv);
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned) {
  if (!lpBytesReturned) return kWinInvalidParameter;
  lite::DWORD returned = 0;
  long rv = lite::SCardControl(static_cast<lite::SCARDHANDLE>(hCard), dwControlCode, lpInBuffer, cbInBufferSize,
                               lpOutBuffer, cbOutBufferSize, &returned);
  *lpBytesReturned = fromLiteLength(returned);
  return scardResultFromLite(rv);
}

// Asks pcsc-lite for the attribute first; only a failed request for the ATR string goes on to
// SCardStatus.
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  if (!pcbAttrLen) return kWinInvalidParameter;
  lite::DWORD length = toLiteLength(*pcbAttrLen);
  long rv = lite::SCardGetAttrib(static_cast<lite::SCARDHANDLE>(hCard), dwAttrId, pbAttr, &length);
  LONG result = scardResultFromLite(rv);
  // The caller's length is overwritten only on success here, because the fallback still needs it
  // as the buffer's capacity.
  if (result == kWinSuccess) {
    *pcbAttrLen = fromLiteLength(length);
    return result;
  }
  // The reader driver may refuse the ATR attribute: answer it from the card status.
  if (dwAttrId != kWinAttrAtr || rv == static_cast<long>(kLiteInsufficientBuffer) ||
      *pcbAttrLen == kWinAutoAllocate)
    return result;
  unsigned char atr[kLiteAtrSize];
  lite::DWORD atrLength = sizeof atr;
  lite::DWORD readerLength = 0;
  lite::DWORD state = 0;
  lite::DWORD protocol = 0;
  LONG status = scardResultFromLite(lite::SCardStatus(static_cast<lite::SCARDHANDLE>(hCard), nullptr,
                                                      &readerLength, &state, &protocol, atr, &atrLength));
  // When the status call fails as well, its error is returned in place of the attribute's.
  if (status != kWinSuccess) return status;
  if (atrLength > sizeof atr) return result;
  // A null buffer is a size query: it gets the length and succeeds.
  if (!pbAttr) {
    *pcbAttrLen = static_cast<DWORD>(atrLength);
    return kWinSuccess;
  }
  // With a 20-byte ATR and a capacity of 10, the length becomes 20 and nothing is copied, so the
  // caller can retry with enough room.
  if (*pcbAttrLen < atrLength) {
    *pcbAttrLen = static_cast<DWORD>(atrLength);
    return kWinInsufficientBuffer;
  }
  std::memcpy(pbAttr, atr, atrLength);
  *pcbAttrLen = static_cast<DWORD>(atrLength);
  return kWinSuccess;
}

}  // namespace win
