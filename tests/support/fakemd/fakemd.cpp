// A fake minidriver for the host's tests: it follows a script (fakemd_state.h), logs every call and
// hands back buffers from the host's allocator. It exports only CardAcquireContext.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fakemd_state.h"

namespace {
using fakemd::log;
using fakemd::script;

// Null gives "(null)" so that a log line still shows the argument. Each unit of 0x80 or above
// becomes one '?', which keeps the call log plain ASCII and lets GetProperty compare names with
// ordinary literals.
std::string narrow(const WCHAR* wide) {
  std::string out;
  if (wide == nullptr) return "(null)";
  for (; *wide; ++wide) out += *wide < 0x80 ? static_cast<char>(*wide) : '?';
  return out;
}
// Numbers without the standard library's digit table, whose unique symbol would pin the fake in
// memory: the tests check that the host really unloads it.
std::string num(unsigned long value) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
  char b[24];
  std::snprintf(b, sizeof b, "%lu", value);
  return b;
}
std::string text(const char* s) { return s ? s : "(null)"; }
// Upper-case digits without separators: the bytes 0x01 0xAB give "01AB". Null data gives an empty
// string whatever the size.
std::string hex(const BYTE* data, DWORD size) {
  std::string out;
  char b[3];
  for (DWORD i = 0; data && i < size; ++i) {
    std::snprintf(b, sizeof b, "%02X", data[i]);
    out += b;
  }
  return out;
}

// Logs before it throws, so a call that fails through `throwingEntry` still shows in the log.
// `call` carries the arguments, while `entry` is the bare name that the script is compared with.
// The default empty `throwingEntry` equals no entry name.
void enter(PCARD_DATA, const std::string& call, const char* entry) {
  log().calls.push_back(call);
  if (script().throwingEntry == entry) throw std::runtime_error(entry);
}

// The block comes from the host's own allocator because the host takes it over and frees it. Empty
// input gives null without any allocation, which goes with a reported size of zero.
PBYTE hostCopy(PCARD_DATA card, const void* data, size_t size) {
  if (size == 0) return nullptr;
  auto* block = static_cast<PBYTE>(card->pfnCspAlloc(size));
  if (block) std::memcpy(block, data, size);
  return block;
}

// Returns a pointer into the script's vector, so a change made through it (WriteFile) changes the
// script itself. It holds only until that vector is resized or reset. A null directory means the
// root, a null name matches nothing, and of two equal entries the first wins.
fakemd::File* findFile(const char* dir, const char* name) {
  const std::string d = dir ? dir : "";
  for (fakemd::File& f : script().files)
    if (f.directory == d && name && f.name == name) return &f;
  return nullptr;
}

// The counter goes up only after enter() returns: a scripted throw leaves the call in the log but
// not in `contextsDeleted`.
DWORD WINAPI DeleteContext(PCARD_DATA card) {
  enter(card, "CardDeleteContext", "CardDeleteContext");
  ++log().contextsDeleted;
  return 0;
}

// Copies the two flags only and leaves the caller's version field as it was, unlike
// QueryFreeSpace, which overwrites the whole structure.
DWORD WINAPI QueryCapabilities(PCARD_DATA card, PCARD_CAPABILITIES caps) {
  enter(card, "CardQueryCapabilities", "CardQueryCapabilities");
  if (caps == nullptr) return SCARD_E_INVALID_PARAMETER;
  caps->fCertificateCompression = script().capabilities.fCertificateCompression;
  caps->fKeyGen = script().capabilities.fKeyGen;
  return 0;
}

DWORD WINAPI QueryFreeSpace(PCARD_DATA card, DWORD flags, PCARD_FREE_SPACE_INFO info) {
  enter(card, "CardQueryFreeSpace " + num(flags), "CardQueryFreeSpace");
  if (info == nullptr) return SCARD_E_INVALID_PARAMETER;
  *info = script().freeSpace;
  return 0;
}

DWORD WINAPI GetContainerInfo(PCARD_DATA card, BYTE index, DWORD flags, PCONTAINER_INFO info) {
  enter(card, "CardGetContainerInfo " + num(index) + " " + num(flags), "CardGetContainerInfo");
  if (info == nullptr) return SCARD_E_INVALID_PARAMETER;
  // An index absent from the map and a container with a forced result both return before any
  // allocation, so the host has nothing to free after an error. A key left empty in the script is
  // reported as size 0 with a null pointer.
  auto it = script().containers.find(index);
  if (it == script().containers.end()) return SCARD_E_NO_KEY_CONTAINER;
  if (it->second.result != 0) return it->second.result;
  info->cbSigPublicKey = static_cast<DWORD>(it->second.signatureKey.size());
  info->pbSigPublicKey = hostCopy(card, it->second.signatureKey.data(), it->second.signatureKey.size());
  info->cbKeyExPublicKey = static_cast<DWORD>(it->second.exchangeKey.size());
  info->pbKeyExPublicKey = hostCopy(card, it->second.exchangeKey.data(), it->second.exchangeKey.size());
  return 0;
}

// The log text names only the user; the PIN bytes go to `lastPin`. They are recorded before the
// scripted result is returned, so a refused PIN can be checked too. The attempts pointer is
// ignored and its target stays unchanged.
DWORD WINAPI AuthenticatePin(PCARD_DATA card, LPWSTR user, PBYTE pin, DWORD size, PDWORD) {
  enter(card, "CardAuthenticatePin " + narrow(user), "CardAuthenticatePin");
  // A null pin makes the range empty whatever the size, which clears the bytes of an earlier call.
  log().lastPin.assign(pin, pin + (pin ? size : 0));
  return script().authenticatePinResult;
}

DWORD WINAPI GetChallenge(PCARD_DATA card, PBYTE* data, PDWORD size) {
  enter(card, "CardGetChallenge", "CardGetChallenge");
  if (data == nullptr || size == nullptr) return SCARD_E_INVALID_PARAMETER;
  // A forced error returns before the outputs are touched, so the host sees its own initial values
  // there.
  if (script().challengeResult != 0) return script().challengeResult;
  *data = hostCopy(card, script().challenge.data(), script().challenge.size());
  *size = static_cast<DWORD>(script().challenge.size());
  return 0;
}

// The text records whether the host passed an attempts pointer: the response 01 02 with one logs
// "CardAuthenticateChallenge 0102 counter", without one "... 0102 null". The counter itself is not
// written.
DWORD WINAPI AuthenticateChallenge(PCARD_DATA card, PBYTE response, DWORD size, PDWORD attempts) {
  enter(card, std::string("CardAuthenticateChallenge ") + hex(response, size) + (attempts ? " counter" : " null"),
        "CardAuthenticateChallenge");
  log().lastResponse.assign(response, response + (response ? size : 0));
  return script().authenticateChallengeResult;
}

DWORD WINAPI Deauthenticate(PCARD_DATA card, LPWSTR user, DWORD flags) {
  enter(card, "CardDeauthenticate " + narrow(user) + " " + num(flags), "CardDeauthenticate");
  return 0;
}

// A file missing from the script is reported before a forced `readResult` can apply, since that
// result belongs to the file entry. An empty file succeeds with a null pointer and size 0.
DWORD WINAPI ReadFile(PCARD_DATA card, LPSTR dir, LPSTR name, DWORD flags, PBYTE* data, PDWORD size) {
  enter(card, "CardReadFile " + text(dir) + " " + text(name) + " " + num(flags), "CardReadFile");
  fakemd::File* f = findFile(dir, name);
  if (f == nullptr) return SCARD_E_FILE_NOT_FOUND;
  if (f->readResult != 0) return f->readResult;
  *data = hostCopy(card, f->content.data(), f->content.size());
  *size = static_cast<DWORD>(f->content.size());
  return 0;
}

// Replaces the whole content in the script, so later reads and size queries see the new bytes. It
// does not create files: an unknown name fails, though its data is already in the log.
DWORD WINAPI WriteFile(PCARD_DATA card, LPSTR dir, LPSTR name, DWORD flags, PBYTE data, DWORD size) {
  enter(card, "CardWriteFile " + text(dir) + " " + text(name) + " " + num(flags) + " " + hex(data, size),
        "CardWriteFile");
  fakemd::File* f = findFile(dir, name);
  if (f == nullptr) return SCARD_E_FILE_NOT_FOUND;
  f->content.assign(data, data + size);
  return 0;
}

// Builds a list of zero-terminated names closed by one more zero. The files "a" and "bc" give a,
// 0, b, c, 0, 0, with a size of 6. Flags 1 lists the scripted directories and ignores `dir`; flags
// 0 lists the files of `dir`.
DWORD WINAPI EnumFiles(PCARD_DATA card, LPSTR dir, LPSTR* names, LPDWORD size, DWORD flags) {
  enter(card, "CardEnumFiles " + text(dir) + " " + num(flags), "CardEnumFiles");
  if (names == nullptr || size == nullptr) return SCARD_E_INVALID_PARAMETER;
  std::string list;
  if (flags == 1) {
    if (script().enumDirectoriesResult != 0) return script().enumDirectoriesResult;
    for (const std::string& d : script().directories) list += d + '\0';
  } else if (flags == 0) {
    const std::string d = dir ? dir : "";
    auto forced = script().enumResults.find(d);
    if (forced != script().enumResults.end() && forced->second != 0) return forced->second;
    for (const fakemd::File& f : script().files)
      if (f.directory == d) list += f.name + '\0';
    // Decides between an empty directory and a missing one. The root, a directory with an
    // `enumResults` entry (even a zero one) and a listed directory are known and give an empty
    // list with success; another directory without files is not found.
    bool known = d.empty() || forced != script().enumResults.end();
    for (const std::string& listed : script().directories) known = known || listed == d;
    if (list.empty() && !known) return SCARD_E_FILE_NOT_FOUND;
  } else {
    return SCARD_E_INVALID_PARAMETER;
  }
  // An empty list is thus one zero byte with size 1, so hostCopy gets a non-zero size here.
  list += '\0';
  *names = reinterpret_cast<LPSTR>(hostCopy(card, list.data(), list.size()));
  *size = static_cast<DWORD>(list.size());
  return 0;
}

DWORD WINAPI GetFileInfo(PCARD_DATA card, LPSTR dir, LPSTR name, PCARD_FILE_INFO info) {
  enter(card, "CardGetFileInfo " + text(dir) + " " + text(name), "CardGetFileInfo");
  fakemd::File* f = findFile(dir, name);
  if (f == nullptr) return SCARD_E_FILE_NOT_FOUND;
  if (f->infoResult != 0) return f->infoResult;
  // Taken from the current content, so the size follows an earlier CardWriteFile.
  info->cbFileSize = static_cast<DWORD>(f->content.size());
  info->AccessCondition = static_cast<CARD_FILE_ACCESS_CONDITION>(f->accessCondition);
  return 0;
}

DWORD WINAPI GetProperty(PCARD_DATA card, LPCWSTR property, PBYTE data, DWORD size, PDWORD length, DWORD flags) {
  const std::string name = narrow(property);
  enter(card, "CardGetProperty " + name + " " + num(size) + " " + num(flags), "CardGetProperty");
  // A forced result comes before the buffer check, so a scripted error shows even with a null
  // buffer. A buffer larger than the value is accepted; one that is too small fails without
  // writing the needed length. `length` may be null.
  auto answer = [&](const void* value, DWORD valueSize, DWORD result) -> DWORD {
    if (result != 0) return result;
    if (data == nullptr || size < valueSize) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(data, value, valueSize);
    if (length) *length = valueSize;
    return 0;
  };
  if (name == "Free Space") return answer(&script().freeSpace, sizeof script().freeSpace, 0);
  if (name == "PIN List") return answer(&script().pinList, sizeof(PIN_SET), script().pinListResult);
  if (name == "Authenticated State")
    return answer(&script().authenticatedState, sizeof(PIN_SET), script().authenticatedStateResult);
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// The value is only logged as hex. It does not change what GetProperty answers afterwards.
DWORD WINAPI SetProperty(PCARD_DATA card, LPCWSTR property, PBYTE data, DWORD size, DWORD flags) {
  enter(card, "CardSetProperty " + narrow(property) + " " + hex(data, size) + " " + num(flags),
        "CardSetProperty");
  return script().setPropertyResult;
}

void callLentCallbacks(PCARD_DATA card) {
  if (script().callPad && card->pfnCspPadData) {
    BYTE hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<BYTE>(i + 1);
    CARD_SIGNING_INFO info{};
    info.dwVersion = 2;
    info.aiHashAlg = CALG_SHA1;
    info.pbData = hash;
    info.cbData = sizeof hash;
    DWORD size = 0;
    PBYTE block = nullptr;
    // The block is copied to the log only on success, but is returned through the host's own free
    // function whenever one was handed out.
    log().padResult = card->pfnCspPadData(&info, 256, &size, &block);
    if (log().padResult == 0) log().padded.assign(block, block + size);
    if (block) card->pfnCspFree(block);
  }
  if (card->pfnCspCacheAddFile) {
    BYTE data[4] = {1, 2, 3, 4};
    // With `cacheAdds` 2 and `duplicateTag` the tags are "tag0", "tag1", "tag0". With `cacheAdds`
    // 0 the single extra add of "tag0" has no earlier one to collide with.
    const int adds = script().cacheAdds + (script().duplicateTag ? 1 : 0);
    for (int i = 0; i < adds; ++i) {
      const int number = i < script().cacheAdds ? i : 0;
      std::u16string tag = u"tag";
      for (char c : num(number)) tag += static_cast<char16_t>(c);
      // Each add carries a different first byte, so the repeated tag brings other data than the
      // first add: 2 instead of 0 in the example above.
      data[0] = static_cast<BYTE>(i);
      log().cacheResults.push_back(
          card->pfnCspCacheAddFile(card->pvCacheContext, tag.data(), 0, data, static_cast<DWORD>(sizeof data)));
    }
  }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD WINAPI CardAcquireContext(PCARD_DATA card, DWORD flags) {
  if (card == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Logged before the checks, so refused versions appear too and a test can follow the order in
  // which the host tries them.
  log().offeredVersions.push_back(card->dwVersion);
  log().calls.push_back("CardAcquireContext " + num(card->dwVersion) + " " + num(flags));
  if (flags != 0) return SCARD_E_INVALID_PARAMETER;
  // The limit of 31 comes first because shifting a 32-bit value by 32 or more is undefined. With
  // the default mask 0xF0, version 7 tests 0x80 and passes, while version 3 tests 0x08 and is
  // refused.
  if (card->dwVersion > 31 || (script().acceptedVersions & (1u << card->dwVersion)) == 0)
    return ERROR_REVISION_MISMATCH;
  const std::set<std::string>& nulls = script().nullEntries;
  // A name in `nullEntries` is actively set to null, so a pointer the host left in the field does
  // not survive.
  auto set = [&nulls](auto& field, auto entry, const char* name) { field = nulls.count(name) ? nullptr : entry; };
  set(card->pfnCardDeleteContext, DeleteContext, "CardDeleteContext");
  set(card->pfnCardQueryCapabilities, QueryCapabilities, "CardQueryCapabilities");
  set(card->pfnCardGetContainerInfo, GetContainerInfo, "CardGetContainerInfo");
  set(card->pfnCardAuthenticatePin, AuthenticatePin, "CardAuthenticatePin");
  set(card->pfnCardGetChallenge, GetChallenge, "CardGetChallenge");
  set(card->pfnCardAuthenticateChallenge, AuthenticateChallenge, "CardAuthenticateChallenge");
  set(card->pfnCardDeauthenticate, Deauthenticate, "CardDeauthenticate");
  set(card->pfnCardReadFile, ReadFile, "CardReadFile");
  set(card->pfnCardWriteFile, WriteFile, "CardWriteFile");
  set(card->pfnCardEnumFiles, EnumFiles, "CardEnumFiles");
  set(card->pfnCardGetFileInfo, GetFileInfo, "CardGetFileInfo");
  set(card->pfnCardQueryFreeSpace, QueryFreeSpace, "CardQueryFreeSpace");
  // Below version 6 the two property fields are not touched at all, neither set nor cleared.
  if (card->dwVersion >= 6) {
    set(card->pfnCardGetProperty, GetProperty, "CardGetProperty");
    set(card->pfnCardSetProperty, SetProperty, "CardSetProperty");
  }
  // Runs once the table is filled and before the context counts as acquired.
  callLentCallbacks(card);
  ++log().contextsAcquired;
  return 0;
}
