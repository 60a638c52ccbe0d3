// Card, container, algorithm and key properties. The card's properties are answered from the token's
// state and limits, the container properties from the container's public keys; the algorithm and key
// properties and the two key-handle entries are refused.
#include <cstring>

#include "minidriver/cm_internal.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/policy.h"
#include "platform/window.h"
#include "tool/tool.h"

namespace {

const char* const kModule = "cmProperty";

// The caller's NUL-terminated name equals `known`; no unit past the first difference is read.
bool nameIs(LPCWSTR name, const char16_t* known) {
  // The match is exact and case-sensitive. A shorter caller name differs at its own terminator and
  // a longer one at the terminator of `known`, so the loop ends in both cases.
  for (size_t i = 0;; ++i) {
    if (name[i] != known[i]) return false;
    if (known[i] == 0) return true;
  }
}

// Login state of the context's roles.
bool userIn(PkcsToken* token) { return cmIsUserLoggedIn(&token->context); }
bool adminIn(PkcsToken* token) { return cmIsAdminLoggedIn(&token->context); }

// The copy avoids reading a DWORD through a caller pointer that may not be aligned. The caller
// must have made sure that four bytes are there.
DWORD readDword(const BYTE* data) {
  DWORD v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Fills the record for one key specification. RSA takes its range from the token, while an EC
// specification stands for a single curve size that must lie within the token's EC limits. On
// failure the record may be partly filled, so the caller must not hand it out.
int32_t keySizes(PkcsToken* token, DWORD keySpec, CARD_KEY_SIZES* sizes) {
  if (keySpec == 0 || keySpec > 8) return SCARD_E_INVALID_PARAMETER;
  // The P-521 specifications are known but not served, so they answer differently from a number
  // outside 1 to 8.
  if (keySpec == AT_ECDSA_P521 || keySpec == AT_ECDHE_P521) return SCARD_E_UNSUPPORTED_FEATURE;
  KeyInfo limits{};
  sizes->dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
  if (keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE) {
    if (tokenGetKeySizeLimits(token, CKK_RSA, &limits) != 0) return SCARD_E_UNSUPPORTED_FEATURE;
    sizes->dwMinimumBitlen = limits.minimum;
    sizes->dwDefaultBitlen = limits.minimum;
    sizes->dwMaximumBitlen = limits.maximum;
    sizes->dwIncrementalBitlen = limits.step;
    return 0;
  }
  // Only the P-256 and P-384 specifications are left at this point, so whatever is not P-256 means
  // 384.
  const DWORD bits = keySpec == AT_ECDSA_P256 || keySpec == AT_ECDHE_P256 ? 256 : 384;
  if (tokenGetKeySizeLimits(token, CKK_EC, &limits) != 0 || bits < limits.minimum || bits > limits.maximum)
    return SCARD_E_UNSUPPORTED_FEATURE;
  // A curve has one size, so minimum, default and maximum are equal and the increment has no range
  // to step through.
  sizes->dwMinimumBitlen = sizes->dwDefaultBitlen = sizes->dwMaximumBitlen = bits;
  sizes->dwIncrementalBitlen = 1;
  return 0;
}

// Describes one of two roles: the user PIN is alphanumeric and can be unblocked by the
// administrator, the administrator's is challenge-response and nobody can unblock it. Any
// identifier other than ROLE_USER gets the administrator's record, so callers must check the
// identifier first.
PIN_INFO pinInfo(DWORD pinId) {
  PIN_INFO info{};
  info.dwVersion = PIN_INFO_CURRENT_VERSION;
  if (pinId == ROLE_USER) {
    info.PinType = AlphaNumericPinType;
    info.PinPurpose = AuthenticationPin;
    info.dwChangePermission = CREATE_PIN_SET(ROLE_USER);
    info.dwUnblockPermission = CREATE_PIN_SET(ROLE_ADMIN);
  } else {
    info.PinType = ChallengeResponsePinType;
    info.PinPurpose = AdministratorPin;
    info.dwChangePermission = CREATE_PIN_SET(ROLE_ADMIN);
    info.dwUnblockPermission = 0;
  }
  info.PinCachePolicy.dwVersion = PIN_CACHE_POLICY_CURRENT_VERSION;
  info.PinCachePolicy.PinCachePolicyType = PinCacheNormal;
  info.PinCachePolicy.dwPinCachePolicyInfo = 0;
  info.dwFlags = 0;
  return info;
}

// The answer of one card property into the caller's buffer (see copyOut).
int32_t getCardProperty(PkcsToken* token, LPCWSTR name, BYTE* data, DWORD capacity, DWORD* length, DWORD flags) {
  auto dword = [&](DWORD value) { return copyOutDword(value, data, capacity, length); };
  // The answer is a callable, so with non-zero flags it is never run. That matters for
  // CP_CARD_GUID, whose answer can use up a pending identifier.
  auto flagsZero = [&](auto answer) -> int32_t { return flags == 0 ? answer() : SCARD_E_INVALID_PARAMETER; };

  // The names are tried one after another and the first match returns. Each branch decides what
  // `flags` means: most want 0, while the PIN and key size properties take a role or key
  // specification there.
  if (nameIs(name, CP_CARD_READ_ONLY)) return flagsZero([&] { return dword(0); });
  if (nameIs(name, CP_PARENT_WINDOW)) {
    const HWND window = token->parentWindow;
    return copyOut(&window, sizeof window, data, capacity, length);
  }
  // A PIN set has one bit per role identifier: roles 0, 1 and 2 give 1 | 2 | 4 = 7.
  if (nameIs(name, CP_CARD_LIST_PINS))
    return flagsZero([&] { return dword(CREATE_PIN_SET(ROLE_EVERYONE) | CREATE_PIN_SET(ROLE_USER) |
                                        CREATE_PIN_SET(ROLE_ADMIN)); });
  if (nameIs(name, CP_CARD_CAPABILITIES))
    return flagsZero([&] {
      const CARD_CAPABILITIES caps{CARD_CAPABILITIES_CURRENT_VERSION, TRUE, TRUE};
      return copyOut(&caps, sizeof caps, data, capacity, length);
    });
  if (nameIs(name, CP_CARD_PIN_INFO)) {
    // Here `flags` is the PIN identifier, not a set of options.
    if (flags != ROLE_USER && flags != ROLE_ADMIN) return SCARD_E_INVALID_PARAMETER;
    // The buffer is input as well as output: the caller puts the expected record version in its
    // first DWORD. A pure length query has no buffer and skips the test.
    if (data != nullptr) {
      // The caller's record version comes first; a buffer too short to hold it is too short for the record.
      if (capacity < sizeof(DWORD)) {
        *length = sizeof(PIN_INFO);
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      if (readDword(data) != PIN_INFO_CURRENT_VERSION) return RC_REVISION_MISMATCH;
    }
    const PIN_INFO info = pinInfo(flags);
    return copyOut(&info, sizeof info, data, capacity, length);
  }
  if (nameIs(name, CP_CARD_PIN_STRENGTH_VERIFY)) {
    if (flags != ROLE_USER && flags != ROLE_ADMIN) return SCARD_E_INVALID_PARAMETER;
    return dword(flags == ROLE_USER ? CARD_PIN_STRENGTH_PLAINTEXT : 0);
  }
  if (nameIs(name, CP_CARD_KEYSIZES)) {
    CARD_KEY_SIZES sizes{};
    // For this property `flags` carries the key specification, which keySizes checks itself.
    const int32_t rc = keySizes(token, flags, &sizes);
    return rc != 0 ? rc : copyOut(&sizes, sizeof sizes, data, capacity, length);
  }
  if (nameIs(name, CP_CARD_CACHE_MODE)) return flagsZero([&] { return dword(CP_CACHE_MODE_GLOBAL_CACHE); });
  if (nameIs(name, CP_KEY_IMPORT_SUPPORT)) return flagsZero([&] { return dword(0); });
  // With no string set this is a null source of length 0, which copyOut answers as an empty value.
  if (nameIs(name, CP_PIN_CONTEXT_STRING))
    return copyOut(token->pinContextString, static_cast<size_t>(token->pinContextLength), data, capacity, length);
  if (nameIs(name, CP_CARD_AUTHENTICATED_STATE))
    return flagsZero([&] {
      // ROLE_EVERYONE is always in the set. With only the user logged in the answer is 1 | 2 = 3.
      DWORD state = CREATE_PIN_SET(ROLE_EVERYONE);
      if (userIn(token)) state |= CREATE_PIN_SET(ROLE_USER);
      if (adminIn(token)) state |= CREATE_PIN_SET(ROLE_ADMIN);
      return dword(state);
    });
  if (nameIs(name, CP_CARD_GUID))
    return flagsZero([&]() -> int32_t {
      uint8_t id[16];
      // Called without a buffer this only asks whether an identifier is pending; the call with
      // `id` takes it. A length query or a short buffer therefore uses a zeroed array, whose
      // content never reaches the caller because copyOut then reports just the length.
      if (cmTakePendingCardId(token, nullptr, 0)) {
        // Handed out (and so cleared) only when the caller's buffer takes it.
        if (data != nullptr && capacity >= sizeof id) cmTakePendingCardId(token, id, sizeof id);
        else std::memset(id, 0, sizeof id);
      } else {
        // With nothing pending the identifier is built from the token, and a failure is returned
        // before the length is written.
        const int32_t rc = cmBuildCardId(token, id);
        if (rc != 0) return rc;
      }
      return copyOut(id, sizeof id, data, capacity, length);
    });
  if (nameIs(name, CP_SUPPORTS_WIN_X509_ENROLLMENT)) return flagsZero([&] { return dword(1); });
  if (nameIs(name, CP_CARD_FREE_SPACE))
    return flagsZero([&] {
      const CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, CARD_DATA_VALUE_UNKNOWN,
                                       CARD_DATA_VALUE_UNKNOWN, CARD_DATA_VALUE_UNKNOWN};
      return copyOut(&space, sizeof space, data, capacity, length);
    });
  // These names are recognised but cannot be read; a name that matches nothing falls through to
  // the invalid parameter below.
  if (nameIs(name, CP_CARD_SERIAL_NO) || nameIs(name, CP_CARD_PIN_STRENGTH_CHANGE) ||
      nameIs(name, CP_CARD_PIN_STRENGTH_UNBLOCK))
    return SCARD_E_UNSUPPORTED_FEATURE;
  return SCARD_E_INVALID_PARAMETER;
}

// A set that the card cannot take: refused for the administrator, a security violation for anyone else.
int32_t adminOnlyRefusal(PkcsToken* token) {
  return adminIn(token) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_W_SECURITY_VIOLATION;
}

// Handles one property write. The caller has already checked that `size` bytes are readable and
// refreshed the token state, on which the administrator checks rely. Size and flags are tested
// before the rights, so a malformed request gets the same answer from every role.
int32_t setCardProperty(PkcsToken* token, LPCWSTR name, const BYTE* data, DWORD size, DWORD flags) {
  if (nameIs(name, CP_PARENT_WINDOW)) {
    if (flags != 0 || size != sizeof(HWND)) return SCARD_E_INVALID_PARAMETER;
    HWND window;
    std::memcpy(&window, data, sizeof window);
    // Null is accepted and removes the parent window; any other handle must belong to an existing
    // window.
    if (window != nullptr && !win::IsWindow(window)) return SCARD_E_UNSUPPORTED_FEATURE;
    token->parentWindow = window;
    return 0;
  }
  if (nameIs(name, CP_PIN_CONTEXT_STRING)) {
    if (flags != 0) return SCARD_E_INVALID_PARAMETER;
    // The length is kept as an int32_t and the allocator takes an int, so a larger size cannot be
    // represented.
    if (size > static_cast<DWORD>(INT32_MAX)) return RC_NO_MEMORY;
    char* copy = nullptr;
    if (size != 0) {
      // The new bytes first: without memory the old string stays.
      copy = static_cast<char*>(toolAlloc(static_cast<int>(size)));
      if (copy == nullptr) return RC_NO_MEMORY;
      std::memcpy(copy, data, size);
    }
    // The token owns the string. The old one is released only after the copy succeeded, and a size
    // of 0 leaves a null pointer with length 0.
    if (token->pinContextString != nullptr) toolFree(token->pinContextString);
    token->pinContextString = copy;
    token->pinContextLength = static_cast<int32_t>(size);
    return 0;
  }
  // The flags are checked first, and then the answer depends only on whether the administrator is
  // logged in.
  if (nameIs(name, CP_CARD_SERIAL_NO)) return flags != 0 ? SCARD_E_INVALID_PARAMETER : adminOnlyRefusal(token);
  if (nameIs(name, CP_CARD_PIN_STRENGTH_VERIFY)) {
    if ((flags != ROLE_USER && flags != ROLE_ADMIN) || size != sizeof(DWORD)) return SCARD_E_INVALID_PARAMETER;
    if (!adminIn(token)) return SCARD_W_SECURITY_VIOLATION;
    // The size was checked above, so the four bytes are present.
    const DWORD value = readDword(data);
    return value == 1 || value == 2 ? 0 : SCARD_E_INVALID_PARAMETER;
  }
  if (nameIs(name, CP_CARD_PIN_INFO)) {
    if (size != sizeof(PIN_INFO) || (flags != ROLE_USER && flags != ROLE_ADMIN)) return SCARD_E_INVALID_PARAMETER;
    if (!adminIn(token)) return SCARD_W_SECURITY_VIOLATION;
    PIN_INFO info;
    std::memcpy(&info, data, sizeof info);
    // Both the record and its nested cache policy carry a version. Only when both match does the
    // caller learn that the change is unsupported; otherwise the mismatch is reported.
    if (info.dwVersion == PIN_INFO_CURRENT_VERSION && info.PinCachePolicy.dwVersion == PIN_CACHE_POLICY_CURRENT_VERSION)
      return SCARD_E_UNSUPPORTED_FEATURE;
    return RC_REVISION_MISMATCH;
  }
  if (nameIs(name, CP_CARD_GUID)) {
    if (flags != 0 || size != 16) return SCARD_E_INVALID_PARAMETER;
    if (!adminIn(token)) return SCARD_W_SECURITY_VIOLATION;
    // The identifier is kept as pending only for such a host, and CP_CARD_GUID hands it out later.
    // For other hosts the call succeeds and stores nothing.
    if (cmIsCmckHost()) cmSetPendingCardId(token, data);
    return 0;
  }
  if (nameIs(name, CP_CARD_CACHE_MODE)) {
    if (size != sizeof(DWORD) || flags != 0) return SCARD_E_INVALID_PARAMETER;
    const DWORD value = readDword(data);
    // The value is checked before the role, so 0 or 4 is invalid even for the administrator, while
    // 1 to 3 get the refusal that fits the role.
    if (value < 1 || value > 3) return SCARD_E_INVALID_PARAMETER;
    return adminOnlyRefusal(token);
  }
  if (nameIs(name, CP_SUPPORTS_WIN_X509_ENROLLMENT)) {
    if (size != sizeof(DWORD) || flags != 0) return SCARD_E_INVALID_PARAMETER;
    if (readDword(data) > 1) return SCARD_E_INVALID_PARAMETER;
    return adminOnlyRefusal(token);
  }
  return SCARD_E_INVALID_PARAMETER;
}

}  // namespace

// Shared two-step answer of the properties. The needed length is written before the buffer is
// looked at, so a null destination is a successful length query and a short buffer still tells the
// caller how much to bring: 16 bytes into a capacity of 8 sets the length to 16 and copies
// nothing.
int32_t copyOut(const void* source, size_t length, void* destination, size_t capacity, DWORD* outLength) {
  if (outLength == nullptr || length > UINT32_MAX) return SCARD_E_INVALID_PARAMETER;
  *outLength = static_cast<DWORD>(length);
  if (destination == nullptr) return 0;
  if (capacity < length) return SCARD_E_INSUFFICIENT_BUFFER;
  // A zero-length value may come with a null source, which must not reach memcpy.
  if (length != 0) std::memcpy(destination, source, length);
  return 0;
}

int32_t copyOutDword(DWORD value, void* destination, size_t capacity, DWORD* outLength) {
  return copyOut(&value, sizeof value, destination, capacity, outLength);
}

// A null context counts as logged out, here and for the administrator.
bool cmIsUserLoggedIn(TokenContext* context) { return context != nullptr && context->userLoggedIn != 0; }
bool cmIsAdminLoggedIn(TokenContext* context) { return context != nullptr && context->adminLoggedIn != 0; }

DWORD WINAPI CardGetProperty(PCARD_DATA card, LPCWSTR name, PBYTE data, DWORD capacity, PDWORD length,
                             DWORD flags) {
  CmCall call(card, "CardGetProperty", kModule);
  logWideString(call.log, "wszProperty", name);
  logNumber(call.log, "cbData", capacity);
  logNumberHex(call.log, "dwFlags", flags);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || name == nullptr || !cmWritable(length, sizeof *length) ||
        length == nullptr || (capacity != 0 && !cmWritable(data, capacity)))
      return SCARD_E_INVALID_PARAMETER;
    // Capacity 0 turns the call into a length query even when a data pointer was given, so it
    // succeeds instead of reporting a short buffer.
    const int32_t rc = getCardProperty(token, name, capacity != 0 ? data : nullptr, capacity, length, flags);
    // The value is logged only when it was really copied; otherwise the buffer still holds the
    // caller's bytes and the length may exceed it.
    if (rc == 0 && data != nullptr && capacity != 0)
      logHexBuffer(call.log, "pbData", data, static_cast<int32_t>(*length));
    return rc;
  });
}

DWORD WINAPI CardSetProperty(PCARD_DATA card, LPCWSTR name, PBYTE data, DWORD size, DWORD flags) {
  CmCall call(card, "CardSetProperty", kModule);
  logWideString(call.log, "wszProperty", name);
  logHexBuffer(call.log, "pbData", data, data != nullptr ? static_cast<int32_t>(size) : 0);
  logNumberHex(call.log, "dwFlags", flags);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || name == nullptr || !cmReadable(data, size))
      return SCARD_E_INVALID_PARAMETER;
    // The refresh comes before the property code, which decides by login state.
    const int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    return setCardProperty(token, name, data, size, flags);
  });
}

namespace {

// A container without a key answers as such, whatever layer found it missing.
int32_t noKeyAsNoContainer(int32_t rc) {
  // Both codes become the one a host expects for an empty container; every other result, including
  // 0, passes unchanged.
  return rc == SCARD_E_FILE_NOT_FOUND || rc == RC_NOT_FOUND ? SCARD_E_NO_KEY_CONTAINER : rc;
}

// Whether the container has a key; its blobs are released at once.
int32_t containerHasKey(CARD_DATA* card, PkcsToken* token, BYTE index) {
  // Starting from zero makes the release below valid whatever the lookup did:
  // cmFreeContainerPublicKeys skips null pointers, and a failed lookup has already reset them.
  CONTAINER_INFO info{};
  const int32_t rc = cmGetContainerPublicKeys(card, token, index, &info);
  cmFreeContainerPublicKeys(card, &info);
  return noKeyAsNoContainer(rc);
}

}  // namespace

DWORD WINAPI CardGetContainerProperty(PCARD_DATA card, BYTE index, LPCWSTR name, PBYTE data, DWORD capacity,
                                      PDWORD length, DWORD flags) {
  CmCall call(card, "CardGetContainerProperty", kModule);
  logNumber(call.log, "bContainerIndex", index);
  logWideString(call.log, "wszProperty", name);
  logNumber(call.log, "cbData", capacity);
  logNumberHex(call.log, "dwFlags", flags);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0 || name == nullptr || length == nullptr ||
        !cmWritable(length, sizeof *length) || (capacity != 0 && !cmWritable(data, capacity)))
      return SCARD_E_INVALID_PARAMETER;
    // The state is refreshed before the keys are looked up, so the answer does not rest on an
    // earlier view of the card.
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    BYTE* out = capacity != 0 ? data : nullptr;
    if (nameIs(name, CCP_CONTAINER_INFO)) {
      CONTAINER_INFO info{};
      info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
      // This builds the key blobs even for a length query, so a missing container is reported then
      // too.
      rc = noKeyAsNoContainer(cmGetContainerPublicKeys(card, token, index, &info));
      if (rc == 0) rc = copyOut(&info, sizeof info, out, capacity, length);
      // The host owns the blobs only when it receives the record.
      if (rc != 0 || out == nullptr) cmFreeContainerPublicKeys(card, &info);
    } else if (nameIs(name, CCP_PIN_IDENTIFIER)) {
      // The answer is the same for every container, but a container without a key must still be
      // refused.
      rc = containerHasKey(card, token, index);
      if (rc == 0) rc = copyOutDword(ROLE_USER, out, capacity, length);
    } else {
      return SCARD_E_INVALID_PARAMETER;
    }
    if (rc == 0 && out != nullptr) logHexBuffer(call.log, "pbData", out, static_cast<int32_t>(*length));
    return rc;
  });
}

DWORD WINAPI CardSetContainerProperty(PCARD_DATA card, BYTE index, LPCWSTR name, PBYTE data, DWORD size,
                                      DWORD flags) {
  CmCall call(card, "CardSetContainerProperty", kModule);
  logNumber(call.log, "bContainerIndex", index);
  logWideString(call.log, "wszProperty", name);
  logHexBuffer(call.log, "pbData", data, data != nullptr ? static_cast<int32_t>(size) : 0);
  logNumberHex(call.log, "dwFlags", flags);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0 || name == nullptr || !cmReadable(data, size))
      return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    // The PIN identifier is the only container property that can be written.
    if (!nameIs(name, CCP_PIN_IDENTIFIER)) return SCARD_E_INVALID_PARAMETER;
    // A missing key is reported before a wrong size or missing rights; moving this check changes
    // which error a host sees.
    rc = containerHasKey(card, token, index);
    if (rc != 0) return rc;
    if (size != sizeof(DWORD)) return SCARD_E_INVALID_PARAMETER;
    if (!userIn(token) && !adminIn(token)) return SCARD_W_SECURITY_VIOLATION;
    const DWORD value = readDword(data);
    // Setting the PIN that already applies succeeds without changing anything. 0 is refused as a
    // security violation and other values as invalid.
    if (value == ROLE_USER) return 0;
    return value == 0 ? SCARD_W_SECURITY_VIOLATION : SCARD_E_INVALID_PARAMETER;
  });
}
DWORD WINAPI CardGetAlgorithmProperty(PCARD_DATA card, LPCWSTR, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetAlgorithmProperty", kModule);
}
DWORD WINAPI CardGetKeyProperty(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetKeyProperty", kModule);
}
DWORD WINAPI CardSetKeyProperty(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) {
  return cmPendingEntry(card, "CardSetKeyProperty", kModule);
}
DWORD WINAPI CardDestroyKey(PCARD_DATA card, CARD_KEY_HANDLE) {
  return cmPendingEntry(card, "CardDestroyKey", kModule);
}
DWORD WINAPI CardProcessEncryptedData(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PCARD_ENCRYPTED_DATA, DWORD, PBYTE,
                                      DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardProcessEncryptedData", kModule);
}
