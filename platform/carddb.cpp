// Card database of the WinSCard stand-in (SCardListCardsA, SCardGetCardTypeProviderNameA) over the
// machine hive: one key per card below SOFTWARE\Microsoft\Cryptography\Calais\SmartCards with the
// REG_BINARY values "ATR" and "ATRMask" (none: every bit counts) and a REG_SZ value per provider.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/winscard.h"

namespace win {

namespace {
// Relative to HKEY_LOCAL_MACHINE. Both functions below open it with KEY_WOW64_64KEY, so a card
// listed by one is looked up by the other in the same registry view.
constexpr char kCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr size_t kMaxAtr = 33;

// The length of an ATR from its structure (TS, T0, interface bytes, historical bytes, TCK), or 0 when
// the structure runs past 33 bytes.
size_t atrLength(const BYTE* atr) {
  // No byte count comes with the ATR, so the walk has to bound itself. Example 3B 80 80 01 01: T0
  // = 80 announces one byte at index 2, that 80 announces one at index 3, and that 01 announces
  // none but asks for a check byte, giving 3 + 1 + 0 + 1 = 5.
  size_t pos = 1;  // T0
  BYTE y = static_cast<BYTE>(atr[pos] >> 4);
  const size_t historical = atr[pos] & 0x0F;
  bool tck = false;
  for (;;) {
    // Zero means that no further group follows. It cannot be confused with a real position,
    // because pos is at least 2 after the first increment.
    size_t td = 0;
    for (int bit = 0; bit < 4; ++bit)
      if (y & (1 << bit)) {
        ++pos;
        if (pos >= kMaxAtr) return 0;
        if (bit == 3) td = pos;
      }
    if (!td) break;
    // A protocol number other than 0 in any group brings the trailing check byte, so the flag is
    // never cleared again.
    if ((atr[td] & 0x0F) != 0) tck = true;
    y = static_cast<BYTE>(atr[td] >> 4);
  }
  size_t length = pos + 1 + historical + (tck ? 1 : 0);
  return length <= kMaxAtr ? length : 0;
}

// A REG_BINARY value of up to 36 bytes; false when missing or of another type.
bool readBinary(HKEY key, const char* name, std::vector<BYTE>& out) {
  BYTE data[36];
  DWORD type = 0;
  DWORD size = sizeof data;
  // A value longer than the buffer makes the query fail, so it counts as missing instead of being
  // cut.
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_BINARY) return false;
  out.assign(data, data + size);
  return true;
}

// Compares only the bits set in the mask. With mask F0, a known byte 41 and a card byte 4F both
// reduce to 40 and match; with mask FF they differ. The lengths must be equal, so a longer ATR
// with the same beginning does not match.
bool matches(HKEY card, const BYTE* atr, size_t length) {
  std::vector<BYTE> known, mask;
  if (!readBinary(card, "ATR", known) || known.size() != length) return false;
  if (!readBinary(card, "ATRMask", mask)) mask.assign(known.size(), 0xFF);
  if (mask.size() != known.size()) return false;
  for (size_t i = 0; i < length; ++i)
    if ((atr[i] & mask[i]) != (known[i] & mask[i])) return false;
  return true;
}

bool ciLess(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }
}  // namespace

LONG SCardListCardsA(SCARDCONTEXT, LPCBYTE pbAtr, LPCVOID, DWORD cguidInterfaceCount, LPSTR mszCards,
                     LPDWORD pcchCards) {
  if (!pcchCards || *pcchCards == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
  size_t length = 0;
  if (pbAtr) {
    length = atrLength(pbAtr);
    if (length == 0) return SCARD_E_INVALID_ATR;
  }
  std::vector<std::string> names;
  HKEY cards = nullptr;
  // The database has no interface lists: a request for interfaces matches no card.
  if (cguidInterfaceCount == 0 &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCardsKey, 0, KEY_READ | KEY_WOW64_64KEY, &cards) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[MAX_PATH];
      // Set again on each pass, because the call overwrites it with the length of the name it
      // returned.
      DWORD chars = sizeof name;
      LONG rv = RegEnumKeyExA(cards, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rv == ERROR_NO_MORE_ITEMS) break;
      if (rv != ERROR_SUCCESS) continue;
      HKEY card = nullptr;
      if (RegOpenKeyExA(cards, name, 0, KEY_READ, &card) != ERROR_SUCCESS) continue;
      if (!pbAtr || matches(card, pbAtr, length)) names.emplace_back(name);
      RegCloseKey(card);
    }
    RegCloseKey(cards);
  }
  std::sort(names.begin(), names.end(), ciLess);
  std::string list;
  // Each name carries its own NUL and one more ends the list: "A" and "BC" give A, NUL, B, C, NUL,
  // NUL, so needed is 6.
  for (const auto& name : names) list.append(name).push_back('\0');
  list.push_back('\0');
  if (list.size() == 1) list.push_back('\0');  // an empty multi-string: two NULs
  const DWORD needed = static_cast<DWORD>(list.size());
  // Without a buffer the call only reports the size. With one that is too short it reports the
  // size too, but copies nothing.
  if (mszCards) {
    if (*pcchCards < needed) {
      *pcchCards = needed;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(mszCards, list.data(), list.size());
  }
  *pcchCards = needed;
  return SCARD_S_SUCCESS;
}

LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT, LPCSTR szCardName, DWORD dwProviderId, LPSTR szProvider,
                                   LPDWORD pcchProvider) {
  if (!szCardName || !pcchProvider || *pcchProvider == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
  const char* valueName = nullptr;
  switch (dwProviderId) {
    case SCARD_PROVIDER_CARD_MODULE: valueName = "80000001"; break;
    case SCARD_PROVIDER_CSP: valueName = "Crypto Provider"; break;
    case SCARD_PROVIDER_KSP: valueName = "Smart Card Key Storage Provider"; break;
    default: return SCARD_E_INVALID_PARAMETER;
  }
  // A backslash would let the name reach a key deeper than the cards' own level, and an empty name
  // would open the cards key itself.
  if (!*szCardName || std::strchr(szCardName, '\\') || std::strlen(szCardName) >= MAX_PATH)
    return SCARD_E_UNKNOWN_CARD;
  std::string path = std::string(kCardsKey) + "\\" + szCardName;
  HKEY card = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &card) != ERROR_SUCCESS)
    return SCARD_E_UNKNOWN_CARD;
  DWORD type = 0;
  DWORD size = 0;
  // The first query fetches only type and size, so a wrong type is refused before the caller's
  // buffer is touched.
  LONG rv = RegQueryValueExA(card, valueName, nullptr, &type, nullptr, &size);
  if (rv == ERROR_SUCCESS && (type != REG_SZ || size == 0)) rv = ERROR_INVALID_DATA;
  if (rv != ERROR_SUCCESS) {
    RegCloseKey(card);
    return rv;
  }
  if (!szProvider) {
    RegCloseKey(card);
    *pcchProvider = size;
    return SCARD_S_SUCCESS;
  }
  if (*pcchProvider < size) {
    RegCloseKey(card);
    *pcchProvider = size;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  DWORD got = *pcchProvider;
  rv = RegQueryValueExA(card, valueName, nullptr, &type, reinterpret_cast<BYTE*>(szProvider), &got);
  RegCloseKey(card);
  if (rv != ERROR_SUCCESS) return rv == ERROR_MORE_DATA ? SCARD_E_INSUFFICIENT_BUFFER : rv;
  // Registry strings may be stored without their final NUL. It is added here when the buffer has a
  // spare byte, and got then counts it.
  if (got == 0 || szProvider[got - 1] != '\0') {
    if (got >= *pcchProvider) return SCARD_E_INSUFFICIENT_BUFFER;
    szProvider[got++] = '\0';
  }
  *pcchProvider = got;
  return SCARD_S_SUCCESS;
}

}  // namespace win
