// The files every card presents to the operating system's smart-card stack ("cardcf", "cardid" in the
// root; "msroots", "cmapfile" and the certificate files in "mscp"), intercepted before the on-card file
// system: one table of handlers, looked up by directory and name.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <array>
#include <vector>

#include "crypto/der.h"
#include "kovra/kvcrypto.h"
#include "minidriver/cm_pki_codec.h"
#include "pkcs11/object.h"
#include "platform/crypt32.h"
#include "platform/win.h"
#include "minidriver/cm_internal.h"
#include "platform/facts.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {

// Ties the log handle to the return code, so that a handler with several exits can log and return
// in one expression, `return leave(rc)`.
struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

// Three codes mean the same here: the module's own and the two smart-card ones. A missing
// directory counts as a missing file.
bool notFound(int32_t rc) {
  return rc == RC_NOT_FOUND || rc == SCARD_E_FILE_NOT_FOUND || rc == SCARD_E_DIR_NOT_FOUND;
}

// Either role is enough for the msroots, cmapfile and certificate handlers; the cardid handlers
// ask for the administrator alone.
bool loggedIn(PkcsToken* token) {
  return cmIsUserLoggedIn(&token->context) || cmIsAdminLoggedIn(&token->context);
}

// ---- host ----
std::atomic<int32_t> g_cmckHost{-1};
std::once_flag g_cmckHook;
// -1 means "not determined yet": the next cmIsCmckHost asks for the process name again instead of
// using the cached answer.
void forgetCmckHost() { g_cmckHost.store(-1); }

// ---- card identifier state, per card (serial number), for the process ----
struct CardIdState {
  // Only a mark in memory: removeCardid sets it and writeCardid clears it, and neither touches the
  // card.
  bool deleted = false;
  // `pending` has a meaning only while this is true; cmTakePendingCardId clears it once the 16
  // bytes are handed out.
  bool pendingSet = false;
  uint8_t pending[16] = {};
};
// Reached only through withCardId, which holds the global lock. An entry appears with default
// values (not deleted, nothing pending) on the first access for a serial number and stays until
// the process ends.
std::map<std::array<uint8_t, 16>, CardIdState>& cardIdTable() {
  static std::map<std::array<uint8_t, 16>, CardIdState> table;
  return table;
}
// Runs `f` on this card's state under the global lock.
template <typename F>
auto withCardId(PkcsToken* token, F f) {
  // The key is the serial number and not the token pointer, so two tokens with the same serial
  // number share one state.
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), token->context.serialNumber, 16);
  globalLock();
  // The state reference is used only while the lock is held; what `f` returns is copied out. `f`
  // has to return a value, because a void result could not be stored here.
  auto result = f(cardIdTable()[key]);
  globalUnlock();
  return result;
}

// Present (0), absent (RC_NOT_FOUND) or the failure of the look-up.
int32_t onCardCardId(PkcsToken* token) {
  // A null directory stands for the root. The codes for "absent" become one, so callers compare
  // with RC_NOT_FOUND alone.
  int32_t rc = cmFileExists(token, nullptr, szCARD_IDENTIFIER_FILE);
  return notFound(rc) ? RC_NOT_FOUND : rc;
}

// ---- row 1 ----
bool matchCardcf(const char* file) { return cmNameEquals(file, szCACHE_FILE); }
// The module offers no removal or creation of cardcf through this table; createCardcf gives the
// same answer by calling this.
int32_t removeCardcf(PkcsToken*, const char*) { return SCARD_E_UNSUPPORTED_FEATURE; }
int32_t createCardcf(PkcsToken* token, const char* file, int32_t, int32_t) { return removeCardcf(token, file); }

// ---- row 2 ----
bool matchCardid(const char* file) { return cmNameEquals(file, szCARD_IDENTIFIER_FILE); }

// The sources are tried in a fixed order: the deleted mark, an identifier set as pending, the file
// on the card, and last an identifier built from the card's configuration.
int32_t readCardid(PkcsToken* token, const char* file, uint8_t* buffer, int32_t length) {
  void* log = logEnterFunctionPlain("cmCardid", "readCardid");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  // Tested first, so that a removed identifier reads as absent even if the card holds the file or
  // an identifier is pending.
  if (withCardId(token, [](CardIdState& s) { return s.deleted; })) return leave(SCARD_E_FILE_NOT_FOUND);
  bool pending = withCardId(token, [](CardIdState& s) { return s.pendingSet; });
  if (pending) {
    // A wrong length is refused before the pending identifier is taken, so it is still there for a
    // later read of 16 bytes.
    if (length != 16) return leave(SCARD_E_UNSUPPORTED_FEATURE);
    // This takes the identifier for good: the next read goes on to the file on the card or to the
    // built value.
    cmTakePendingCardId(token, buffer, static_cast<uint32_t>(length));
    return leave(0);
  }
  int32_t rc = onCardCardId(token);
  // The file on the card is read with the caller's length as given; the rule of exactly 16 bytes
  // holds only for the pending and the built identifier.
  if (rc == 0) return leave(cmReadFile(token, nullptr, file, buffer, length));
  if (rc != RC_NOT_FOUND) return leave(rc);
  if (length != 16) return leave(SCARD_E_UNSUPPORTED_FEATURE);
  return leave(cmBuildCardId(token, buffer));
}

// The data is not stored. A write by the administrator only ends the deleted state, after which
// readCardid serves its usual sources again.
int32_t writeCardid(PkcsToken* token, const char*, const uint8_t*, int32_t) {
  void* log = logEnterFunctionPlain("cmCardid", "writeCardid");
  logEnterFunctionExecute(log);
  if (!cmIsAdminLoggedIn(&token->context)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  withCardId(token, [](CardIdState& s) { return s.deleted = false; });
  return logLeaveFunction(log, 0);
}

// Answers as if the file existed until removeCardid has marked it. The mark is left in place:
// after remove, create returns 0 but a read still fails, and only the write that follows makes the
// file readable.
int32_t createCardid(PkcsToken* token, const char*, int32_t, int32_t) {
  void* log = logEnterFunctionPlain("cmCardid", "createCardid");
  logEnterFunctionExecute(log);
  const bool deleted = withCardId(token, [](CardIdState& s) { return s.deleted; });
  return logLeaveFunction(log, deleted ? 0 : RC_EXISTS);
}

int32_t removeCardid(PkcsToken* token, const char*) {
  void* log = logEnterFunctionPlain("cmCardid", "removeCardid");
  logEnterFunctionExecute(log);
  if (!cmIsAdminLoggedIn(&token->context)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  withCardId(token, [](CardIdState& s) { return s.deleted = true; });
  return logLeaveFunction(log, 0);
}

int32_t infoCardid(PkcsToken* token, const char* file, uint32_t* size, int32_t* access) {
  void* log = logEnterFunctionPlain("cmCardid", "infoCardid");
  logEnterFunctionExecute(log);
  Leave leave{log};
  int32_t rc = onCardCardId(token);
  // A file on the card reports its own size and access; the fixed values below describe the built
  // identifier, whose read accepts exactly 16 bytes.
  if (rc == 0) return leave(cmGetFileInfo(token, nullptr, file, size, access));
  if (rc != RC_NOT_FOUND) return leave(rc);
  *size = 16;
  *access = EveryoneReadAdminWriteAc;
  return leave(0);
}

// Adds the name only when the card has no such file. If it has one, nothing is appended and the
// result is still success.
int32_t enumCardid(PkcsToken* token, char** cursor, uint32_t* space, uint32_t* count) {
  int32_t rc = onCardCardId(token);
  if (rc == 0) return 0;
  if (rc != RC_NOT_FOUND) return rc;
  return cmAppendName(cursor, space, count, szCARD_IDENTIFIER_FILE);
}

// ---- row 3: the store of trusted roots (the on-card file keeps the PKCS#7 shell, the roots are
// authority certificate objects) ----
constexpr DWORD kStoreEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
bool matchMsroots(const char* file) { return cmNameEquals(file, szROOT_STORE_FILE); }

// A failed store call: its system code through the library's map.
int32_t storeFailure(void* log, const char* text) {
  // Fetched before the log calls, since those may change the thread's last error.
  const DWORD code = win::GetLastError();
  logNumberHex(log, "rv", code);
  logOutput(log, text);
  // A failed call may leave the last error at 0; the general failure takes its place, so that the
  // map is not handed a success code.
  return mapWin32Error(static_cast<int32_t>(code != 0 ? code : ERROR_GEN_FAILURE));
}

// Sets `*rc` on both outcomes, 0 with a store or the mapped error with null. The caller closes the
// store.
win::HCERTSTORE emptyStore(void* log, int32_t* rc) {
  win::HCERTSTORE store = win::CertOpenStore(CERT_STORE_PROV_MEMORY, kStoreEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  *rc = store != nullptr ? 0 : storeFailure(log, "CertOpenStore failure");
  return store;
}

win::HCERTSTORE storeFromBytes(void* log, const uint8_t* data, int32_t length, int32_t* rc) {
  // The blob structure wants a pointer to non-const data, although the query only reads it.
  win::CRYPT_DATA_BLOB blob{static_cast<DWORD>(length), const_cast<uint8_t*>(data)};
  win::HCERTSTORE store = nullptr;
  // Accepts nothing but a binary signed PKCS#7 message. The store it opens belongs to the caller,
  // who must close it; on failure the result is null and `*rc` has the reason.
  if (!win::CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                             CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, nullptr, nullptr)) {
    *rc = storeFailure(log, "CryptQueryObject failure");
    return nullptr;
  }
  *rc = 0;
  return store;
}

// The store as PKCS#7 in a new block (toolFree).
int32_t saveStore(void* log, win::HCERTSTORE store, uint8_t** out, int32_t* length) {
  *out = nullptr;
  *length = 0;
  win::CRYPT_DATA_BLOB blob{0, nullptr};
  // With a null data pointer this call only puts the needed size into blob.cbData; the second call
  // fills the block allocated from it.
  if (!win::CertSaveStore(store, kStoreEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return storeFailure(log, "CertSaveStore failure");
  auto* bytes = static_cast<uint8_t*>(toolAlloc(static_cast<int>(blob.cbData)));
  if (bytes == nullptr) return mapWin32Error(ERROR_OUTOFMEMORY);
  blob.pbData = bytes;
  if (!win::CertSaveStore(store, kStoreEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) {
    // `*out` is set only after success, so the block has to be freed here; the caller sees null
    // and length 0.
    toolFree(bytes);
    return storeFailure(log, "CertSaveStore failure-2");
  }
  *out = bytes;
  *length = static_cast<int32_t>(blob.cbData);
  return 0;
}

// The on-card msroots of "mscp" whole in a new block; absent: RC_NOT_FOUND.
int32_t readOnCardRoots(PkcsToken* token, uint8_t** out, int32_t* length) {
  *out = nullptr;
  *length = 0;
  uint32_t size = 0;
  int32_t access = 0;
  int32_t rc = cmGetFileInfo(token, szBASE_CSP_DIR, szROOT_STORE_FILE, &size, &access);
  if (notFound(rc)) return RC_NOT_FOUND;
  // An empty file returns 0 with a null block and length 0. That differs from RC_NOT_FOUND:
  // buildMsroots then delivers an empty store instead of reporting the file absent.
  if (rc != 0 || size == 0) return rc;
  auto* bytes = static_cast<uint8_t*>(toolAlloc(static_cast<int>(size)));
  if (bytes == nullptr) return RC_NO_MEMORY;
  rc = cmReadFile(token, szBASE_CSP_DIR, szROOT_STORE_FILE, bytes, static_cast<int32_t>(size));
  if (rc != 0) {
    toolFree(bytes);
    return rc;
  }
  *out = bytes;
  *length = static_cast<int32_t>(size);
  return 0;
}

// Failures of a look-up that stand for the card, not for one object.
bool cardFailure(int32_t rc) {
  // The last test keeps the upper 16 bits and so catches the whole range of smart-card codes:
  // 0x80100069 (card removed) gives 0x80100000. SCARD_E_FILE_NOT_FOUND (0x80100024) matches too,
  // so where absence is to be treated differently, notFound must be asked first.
  return rc == RC_CARD_REMOVED || rc == RC_NO_CARD || rc == RC_COMM_ERROR || rc == RC_READER_UNAVAILABLE ||
         rc == RC_NO_MEMORY || rc == CKR_HOST_MEMORY || rc == CKR_DEVICE_REMOVED || rc == CKR_TOKEN_NOT_PRESENT ||
         (static_cast<uint32_t>(rc) & 0xFFFF0000U) == 0x80100000U;
}

// The content of msroots: the on-card shell with every authority certificate object added.
int32_t buildMsroots(PkcsToken* token, void* log, uint8_t** out, int32_t* length) {
  std::vector<PkcsObject*> roots;
  int32_t rc = cmFindCaCertificates(token, 1, &roots);
  if (rc != 0) return rc;
  uint8_t* shell = nullptr;
  int32_t shellLength = 0;
  rc = readOnCardRoots(token, &shell, &shellLength);
  // The file is absent only if there is neither a shell nor a root object; either one alone is
  // enough to produce content.
  if (rc == RC_NOT_FOUND && roots.empty()) return RC_NOT_FOUND;
  if (rc != 0 && rc != RC_NOT_FOUND) {
    // A failure of the card ends the build. Other failures are logged and the shell counts as
    // empty, so that one unreadable file does not hide the authority certificates.
    if (cardFailure(rc)) return rc;
    logOutput(log, "msroots unreadable");
  }
  win::HCERTSTORE store = nullptr;
  // The length is 0 for an absent, an empty and an unreadable shell alike; all three go on to the
  // empty store below.
  if (shellLength > 0) {
    store = storeFromBytes(log, shell, shellLength, &rc);
    if (store == nullptr) logOutput(log, "msroots shell not a store: taken as empty");
  }
  toolFree(shell);
  // Also sets `rc` anew, so an error from a shell that could not be parsed does not survive once
  // the empty store opens.
  if (store == nullptr) store = emptyStore(log, &rc);
  if (store == nullptr) return rc;
  for (PkcsObject* root : roots) {
    uint8_t* value = nullptr;
    int32_t valueLength = 0;
    // A root that cannot be read is left out and the rest are still delivered. Adding replaces an
    // equal certificate, so a root that is also in the shell appears once.
    if (cmReadObjectValue(root, &value, &valueLength) != 0 || value == nullptr) continue;
    (void)win::CertAddEncodedCertificateToStore(store, kStoreEncoding, value, static_cast<DWORD>(valueLength),
                                                CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr);
    toolFree(value);
  }
  rc = saveStore(log, store, out, length);
  win::CertCloseStore(store, 0);
  return rc;
}

int32_t readMsroots(PkcsToken* token, const char*, uint8_t* buffer, int32_t length) {
  void* log = logEnterFunctionPlain("cmMsroots", "readMsroots");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  uint8_t* content = nullptr;
  int32_t contentLength = 0;
  // Each read builds the content again from the card; nothing is kept from the preceding
  // information call.
  int32_t rc = buildMsroots(token, log, &content, &contentLength);
  if (rc != 0) return leave(rc);
  // The caller sized its buffer from the information; content of another size changed in between.
  if (contentLength != length) rc = RC_GENERAL;
  else std::memcpy(buffer, content, static_cast<size_t>(length));
  toolFree(content);
  return leave(rc);
}

int32_t infoMsroots(PkcsToken* token, const char*, uint32_t* size, int32_t* access) {
  void* log = logEnterFunctionPlain("cmMsroots", "infoMsroots");
  logEnterFunctionExecute(log);
  Leave leave{log};
  uint8_t* content = nullptr;
  int32_t contentLength = 0;
  // The size is known only after the store has been saved, so the whole content is built and
  // dropped. Using the same function as the read makes both sizes agree while the card is
  // unchanged.
  int32_t rc = buildMsroots(token, log, &content, &contentLength);
  toolFree(content);
  if (rc != 0) return leave(rc);
  *size = static_cast<uint32_t>(contentLength);
  *access = EveryoneReadUserWriteAc;
  logNumber(log, "*size", *size);
  return leave(0);
}

bool sameBytes(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
  // The test for length 0 keeps memcmp from getting the null pointer that an empty vector may
  // return.
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, static_cast<size_t>(aLength)) == 0);
}

// Splits the incoming store in two: each certificate not yet on the token becomes an authority
// certificate object, and the emptied store is written as the shell. Roots on the token that the
// new store lacks are not deleted.
int32_t pkiWriteMsroots(PkcsToken* token, const char* file, const uint8_t* data, int32_t length) {
  void* log = logEnterFunctionPlain("cmMsroots", "pkiWriteMsroots");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  int32_t rc = 0;
  // Parsed before the card is changed, so data that is not a PKCS#7 store leaves everything as it
  // was.
  win::HCERTSTORE store = storeFromBytes(log, data, length, &rc);
  if (store == nullptr) return leave(rc);
  std::vector<PkcsObject*> roots;
  rc = cmFindCaCertificates(token, 1, &roots);
  // The values of the roots already on the token; those stay, the others are created once, in store order.
  std::vector<std::vector<uint8_t>> present;
  for (size_t i = 0; rc == 0 && i < roots.size(); ++i) {
    uint8_t* value = nullptr;
    int32_t valueLength = 0;
    // One unreadable root is merely not counted as present; a failure of the card stops this loop
    // and, through `rc`, all later steps.
    const int32_t r = cmReadObjectValue(roots[i], &value, &valueLength);
    if (r == 0 && value != nullptr) present.emplace_back(value, value + valueLength);
    else if (cardFailure(r)) rc = r;
    toolFree(value);
  }
  win::PCCERT_CONTEXT cert = nullptr;
  // The enumeration frees the context passed back to it, so `continue` leaks nothing. The deletion
  // further down frees its context as well, which is why that loop starts again from null each
  // time.
  while (rc == 0 && (cert = win::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    bool known = false;
    for (const auto& p : present)
      known = known || sameBytes(p.data(), static_cast<int32_t>(p.size()), cert->pbCertEncoded,
                                 static_cast<int32_t>(cert->cbCertEncoded));
    if (known) continue;
    PkcsObject* created = nullptr;
    rc = cmCreateCertObject(token, &created, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), nullptr,
                            nullptr, 0, 1);
    // Remembering the new value keeps a certificate that occurs twice in the incoming store from
    // being created twice.
    if (rc == 0) present.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
  // Not null only if the loop stopped on a failed creation: `rc` is tested before the next
  // enumeration call, so the current context was never passed back.
  if (cert != nullptr) win::CertFreeCertificateContext(cert);
  // What remains without the certificates is the shell kept on card.
  while (rc == 0 && (cert = win::CertEnumCertificatesInStore(store, nullptr)) != nullptr)
    win::CertDeleteCertificateFromStore(cert);
  uint8_t* shell = nullptr;
  int32_t shellLength = 0;
  if (rc == 0) rc = saveStore(log, store, &shell, &shellLength);
  win::CertCloseStore(store, 0);
  if (rc == 0) {
    // The shell is written last, after all the objects exist. An existing file is overwritten, an
    // absent one is created with the shell as content, and other failures are returned.
    rc = cmFileExists(token, szBASE_CSP_DIR, file);
    if (rc == 0) rc = cmWriteFile(token, szBASE_CSP_DIR, file, shell, shellLength);
    else if (notFound(rc))
      rc = cmCreateFile(token, szBASE_CSP_DIR, file, shellLength, EveryoneReadUserWriteAc, shell, 0);
  }
  toolFree(shell);
  return leave(rc);
}

int32_t pkiCreateMsroots(PkcsToken* token, const char* file, int32_t, int32_t) {
  void* log = logEnterFunctionPlain("cmMsroots", "pkiCreateMsroots");
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  // msroots counts as existing if the shell is on the card or if any root object is there, the
  // same rule by which buildMsroots reports it.
  int32_t rc = cmFileExists(token, szBASE_CSP_DIR, file);
  if (rc == 0) return leave(RC_EXISTS);
  if (!notFound(rc)) return leave(rc);
  std::vector<PkcsObject*> roots;
  rc = cmFindCaCertificates(token, 1, &roots);
  // Only a failure of the card stops the creation; after another failed look-up it goes on as if
  // there were no roots.
  if (rc != 0 && cardFailure(rc)) return leave(rc);
  if (rc == 0 && !roots.empty()) return leave(RC_EXISTS);
  win::HCERTSTORE store = emptyStore(log, &rc);
  if (store == nullptr) return leave(rc);
  uint8_t* shell = nullptr;
  int32_t shellLength = 0;
  rc = saveStore(log, store, &shell, &shellLength);
  win::CertCloseStore(store, 0);
  if (rc == 0) rc = cmCreateFile(token, szBASE_CSP_DIR, file, shellLength, EveryoneReadUserWriteAc, shell, 1);
  toolFree(shell);
  return leave(rc);
}

int32_t removeMsroots(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmMsroots", "removeMsroots");
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  int32_t rc = cmDeleteFile(token, szBASE_CSP_DIR, file);
  // No shell is no error, since msroots may consist of root objects alone.
  if (notFound(rc)) rc = 0;
  std::vector<PkcsObject*> roots;
  int32_t r = cmFindCaCertificates(token, 1, &roots);
  if (rc == 0) rc = r;
  // Every root is tried even after a failure, and the first error is the one returned.
  for (PkcsObject* root : roots) {
    r = cmDeleteObject(root);
    if (rc == 0) rc = r;
  }
  return leave(rc);
}
// Adds no name and reports success, so cmEnumVirtualFiles goes on with the next row.
int32_t enumMsroots(PkcsToken*, char**, uint32_t*, uint32_t*) { return 0; }

// ---- row 4 ----
bool matchCmapfile(const char* file) { return cmNameEquals(file, szCONTAINER_MAP_FILE); }

int32_t writeCmapfile(PkcsToken* token, const char* file, const uint8_t* data, int32_t length) {
  void* log = logEnterFunctionPlain("cmCmap", "writeCmapfile");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  // The card keeps the file open for the module's own synchronisation; callers need a login.
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  // Only whole records are accepted; an empty write passes, as 0 leaves no remainder.
  if (length % CM_CMAP_RECORD_SIZE != 0) return leave(SCARD_E_UNSUPPORTED_FEATURE);
  // Every valid record's GUID must convert before anything is written.
  for (int32_t at = 0; at < length; at += CM_CMAP_RECORD_SIZE) {
    CmCmapRecord record;
    // Byte 80 of a record holds its flags. Records without the valid flag are not decoded, so
    // their other bytes may hold anything.
    if ((data[at + 80] & CM_CMAP_VALID) != 0 && cmCmapDecode(data + at, &record) != 0) return leave(RC_BAD_DATA);
  }
  int32_t rc = cmWriteFileRecords(token, szBASE_CSP_DIR, file, data, length, CM_CMAP_RECORD_SIZE);
  if (rc != 0) return leave(rc);
  // The PKI map follows only after the records are on the card, and it takes a count of records,
  // not of bytes.
  return leave(cmPkiAcceptCmapfileUpdates(token, data, length / CM_CMAP_RECORD_SIZE));
}

int32_t removeCmapfile(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmCmap", "removeCmapfile");
  logEnterFunctionExecute(log);
  if (!loggedIn(token)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  return logLeaveFunction(log, cmDeleteFile(token, szBASE_CSP_DIR, file));
}

// ---- row 5: container certificates (certificate objects the PKI map records; the certification tool's
// own files are served on card) ----
bool matchCert(const char* file) {
  // The values are needed only for the call; for matching, all that counts is whether the name
  // parses.
  int32_t index, keySpec;
  return cmParseCertFileName(file, &index, &keySpec);
}

// The certificate object of the file's (index, kind): 0 and the object, RC_NOT_FOUND, or a card failure.
int32_t findCert(PkcsToken* token, const char* file, int32_t* index, int32_t* kind, PkcsObject** object) {
  *index = 0;
  *kind = 0;
  // The result can be ignored because matchCert accepted the same name when the row was chosen;
  // the zeros above keep the outputs defined in any case.
  cmParseCertFileName(file, index, kind);
  const int32_t rc = cmFindContainerCert(token, *index, *kind, object);
  // The conditional covers the whole chain of tests: success, card failures and denied access pass
  // through, and whatever else the look-up returns becomes RC_NOT_FOUND.
  return rc == 0 || cardFailure(rc) || rc == RC_ACCESS_DENIED ? rc : RC_NOT_FOUND;
}

int32_t infoCert(PkcsToken* token, const char* file, uint32_t* size, int32_t* access) {
  void* log = logEnterFunctionPlain("cmCert", "infoCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  int32_t index, kind;
  PkcsObject* object = nullptr;
  int32_t rc = findCert(token, file, &index, &kind, &object);
  if (rc == 0) {
    int32_t length = 0;
    // A null value pointer asks for the length alone, so no block is allocated that would have to
    // be freed.
    rc = cmReadObjectValue(object, nullptr, &length);
    if (rc == 0) {
      *size = static_cast<uint32_t>(length);
      *access = EveryoneReadUserWriteAc;
    }
  } else if (rc == RC_NOT_FOUND) {
    // Without an object only the certification tool is shown a file on the card under this name;
    // other processes are told that it does not exist.
    rc = cmIsCmckHost() ? cmGetFileInfo(token, szBASE_CSP_DIR, file, size, access) : SCARD_E_FILE_NOT_FOUND;
  }
  if (rc == 0) {
    logNumber(log, "*size", *size);
    logNumber(log, "*access", static_cast<uint32_t>(*access));
  }
  return leave(rc);
}

int32_t readCert(PkcsToken* token, const char* file, uint8_t* buffer, int32_t length) {
  void* log = logEnterFunctionPlain("cmCert", "readCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  int32_t index, kind;
  PkcsObject* object = nullptr;
  int32_t rc = findCert(token, file, &index, &kind, &object);
  if (rc == RC_NOT_FOUND)
    return leave(cmIsCmckHost() ? cmReadFile(token, szBASE_CSP_DIR, file, buffer, length) : SCARD_E_FILE_NOT_FOUND);
  if (rc != 0) return leave(rc);
  uint8_t* value = nullptr;
  int32_t valueLength = 0;
  rc = cmReadObjectValue(object, &value, &valueLength);
  // The caller sized its buffer from the information; a value of another size changed in between.
  if (rc == 0 && valueLength != length) rc = RC_GENERAL;
  if (rc == 0 && length > 0) std::memcpy(buffer, value, static_cast<size_t>(length));
  toolFree(value);
  return leave(rc);
}

// A new certificate object for (index, kind), recorded in the map; the old one (if any) goes after.
int32_t storeCert(PkcsToken* token, int32_t index, int32_t kind, const uint8_t* data, int32_t length, PkcsObject* old) {
  // Eight random bytes become the label: each group of four is printed as 8 hex digits, which
  // makes 16 characters and the terminator, the 17 bytes of `label`.
  uint8_t random[8];
  if (kvCryptoRandomGenerate(nullptr, random, sizeof random) != 0) return RC_GENERAL;
  char label[17];
  toolFormat(label, sizeof label, "%08lx%08lx",
             static_cast<unsigned long>(toolBytesToInt(random, 4)), static_cast<unsigned long>(toolBytesToInt(random + 4, 4)));
  PkcsObject* key = nullptr;
  uint8_t* id = nullptr;
  int32_t idLength = 0;
  // The certificate takes over the identifier of the container's key, by which PKCS#11
  // applications pair the two. A container without a key is no error: the certificate is then
  // created with a null identifier of length 0.
  int32_t rc = cmFindContainerKey(token, index, kind, &key);
  if (rc == 0) rc = cmReadObjectIdAlloc(key, &id, &idLength);
  else if (rc == SCARD_E_NO_KEY_CONTAINER) rc = 0;
  PkcsObject* created = nullptr;
  if (rc == 0) rc = cmCreateCertObject(token, &created, data, length, label, id, idLength, 0);
  toolFree(id);
  if (rc != 0) return rc;
  // The map is switched while the old object still exists. If that fails, the new object is
  // deleted again and the old certificate stays in use.
  rc = cmSetMapCert(token, index, kind, created);
  if (rc != 0) {
    (void)cmDeleteObject(created);
    return rc;
  }
  // By now the map names the new certificate; a failure here is reported but concerns only the old
  // object.
  return old != nullptr ? cmDeleteObject(old) : 0;
}

int32_t writeCert(PkcsToken* token, const char* file, const uint8_t* data, int32_t length) {
  void* log = logEnterFunctionPlain("cmCert", "writeCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  int32_t index, kind;
  PkcsObject* old = nullptr;
  int32_t rc = findCert(token, file, &index, &kind, &old);
  if (rc != 0 && rc != RC_NOT_FOUND) return leave(rc);
  const uint8_t* serial = nullptr;
  size_t serialLength = 0;
  // The serial number itself is not used: finding one is the test for a certificate. The test is
  // made only in the certification tool; for other processes the data goes to storeCert untested.
  if (cmIsCmckHost() && (length <= 0 || !x509GetSerial(data, static_cast<size_t>(length), &serial, &serialLength))) {
    // Not a certificate: the certification tool's own file, written before the old object goes.
    rc = cmWriteFile(token, szBASE_CSP_DIR, file, data, length);
    // The old object must go, because readCert and infoCert look for an object first and would
    // never reach the file just written.
    if (rc == 0 && old != nullptr) rc = cmDeleteObject(old);
    return leave(rc);
  }
  (void)cmDeleteFile(token, szBASE_CSP_DIR, file);
  return leave(storeCert(token, index, kind, data, length, old));
}

int32_t createCert(PkcsToken* token, const char* file, int32_t, int32_t access) {
  void* log = logEnterFunctionPlain("cmCert", "createCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  if (!loggedIn(token)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  // The tool's file starts with size 0. For other processes creation does nothing but succeed,
  // since the certificate object is made by writeCert, when its value is known.
  if (cmIsCmckHost()) return logLeaveFunction(log, cmCreateFile(token, szBASE_CSP_DIR, file, 0, access, nullptr, 0));
  return logLeaveFunction(log, 0);
}

int32_t removeCert(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmCert", "removeCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  int32_t index, kind;
  PkcsObject* object = nullptr;
  int32_t rc = findCert(token, file, &index, &kind, &object);
  if (rc == RC_NOT_FOUND)
    return leave(cmIsCmckHost() ? cmDeleteFile(token, szBASE_CSP_DIR, file) : SCARD_E_FILE_NOT_FOUND);
  if (rc != 0) return leave(rc);
  // The entry goes first, so that it never names the object the format gives the freed id to next; a
  // refused destroy puts it back.
  rc = cmSetMapCert(token, index, kind, nullptr);
  if (rc != 0) return leave(rc);
  // Copied before the deletion, because afterwards `object` may no longer be usable; the handle is
  // what finds the certificate again if the deletion is refused.
  const uint32_t engineHandle = object->engineHandle;
  rc = cmDeleteObject(object);
  if (rc != 0) {
    // Refused: the entry comes back only while the certificate is still there (a destroy may fail after
    // part of the object went).
    std::vector<PkcsObject*> certs;
    // Searches afresh instead of using the old pointer. If the certificate is no longer listed,
    // the map entry stays empty.
    if (cmFindCaCertificates(token, 0, &certs) == 0)
      for (PkcsObject* c : certs)
        if (c->engineHandle == engineHandle) (void)cmSetMapCert(token, index, kind, c);
  }
  return leave(rc);
}

int32_t enumCert(PkcsToken* token, char** cursor, uint32_t* space, uint32_t* count) {
  int32_t records = cmMapRecordCount(token);
  // Two hex digits can name the indices 0 to 255 only, and `present` has two bytes for each of 256
  // records.
  if (records > 256) records = 256;
  if (records <= 0) return 0;
  uint8_t present[512];
  int32_t rc = cmListContainerCerts(token, records, present);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < records; ++i) {
    for (int32_t keySpec = 0; keySpec <= 1; ++keySpec) {
      // Each record has two neighbouring flags, key exchange first: record 3 uses present[6] and
      // present[7].
      if (present[2 * i + keySpec] == 0) continue;
      // Three characters of prefix, two hex digits and the terminator take 6 of the 8 bytes;
      // record 10 ends in "0a", which cmParseCertFileName turns back into 10.
      char name[8];
      toolFormat(name, sizeof name, "%s%02x", keySpec == 0 ? szUSER_KEYEXCHANGE_CERT_PREFIX : szUSER_SIGNATURE_CERT_PREFIX,
                 static_cast<unsigned>(i));
      rc = cmAppendName(cursor, space, count, name);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Searched from top to bottom. The columns are directory (null for the root), match, read, write,
// create, remove, information and enumerate; a null entry means that the row has no handler for
// that operation.
const VirtualFileHandler kTable[] = {
    {nullptr, matchCardcf, nullptr, nullptr, createCardcf, removeCardcf, nullptr, nullptr},
    {nullptr, matchCardid, readCardid, writeCardid, createCardid, removeCardid, infoCardid, enumCardid},
    {szBASE_CSP_DIR, matchMsroots, readMsroots, pkiWriteMsroots, pkiCreateMsroots, removeMsroots, infoMsroots,
     enumMsroots},
    {szBASE_CSP_DIR, matchCmapfile, nullptr, writeCmapfile, nullptr, removeCmapfile, nullptr, nullptr},
    {szBASE_CSP_DIR, matchCert, readCert, writeCert, createCert, removeCert, infoCert, enumCert},
};

bool sameDir(const char* a, const char* b) {
  // Null, the root, equals only null; the test also keeps null away from cmNameEquals.
  if (a == nullptr || b == nullptr) return a == b;
  return cmNameEquals(a, b);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool cmParseCertFileName(const char* name, int32_t* index, int32_t* keySpec) {
  // The bound of 6 is enough to tell five characters from more without reading on through a long
  // name.
  if (name == nullptr || strnlen(name, 6) != 5) return false;
  int32_t kind;
  if (toolMemicmp(name, szUSER_SIGNATURE_CERT_PREFIX, 3) == 0) kind = 1;
  else if (toolMemicmp(name, szUSER_KEYEXCHANGE_CERT_PREFIX, 3) == 0) kind = 0;
  else return false;
  // For the digits "1f" the index is 1 * 16 + 15 = 31; the highest, "ff", gives 255. The outputs
  // are written only after both digits have proved valid, so a refused name leaves them unchanged.
  const int high = hexDigit(name[3]);
  const int low = hexDigit(name[4]);
  if (high < 0 || low < 0) return false;
  *index = high * 16 + low;
  *keySpec = kind;
  return true;
}

// The result points into the constant table: it stays valid for the life of the process and is not
// freed. Null means that no row handles the name.
const VirtualFileHandler* cmFindVirtualFile(const char* dir, const char* file) {
  for (const VirtualFileHandler& row : kTable)
    if (sameDir(row.dir, dir) && row.match(file)) return &row;
  return nullptr;
}

// All rows append through the same cursor, space and count. The first failure ends the walk, and
// names added before it stay in the list.
int32_t cmEnumVirtualFiles(PkcsToken* token, const char* dir, char** cursor, uint32_t* space, uint32_t* count) {
  for (const VirtualFileHandler& row : kTable) {
    if (row.enumerate == nullptr || !sameDir(row.dir, dir)) continue;
    int32_t rc = row.enumerate(token, cursor, space, count);
    if (rc != 0) return rc;
  }
  return 0;
}

bool cmIsCmckHost() {
  // Registered once per process, so that a reset of the platform facts also drops the answer
  // cached here.
  std::call_once(g_cmckHook, [] { win::addFactsResetHook(forgetCmckHost); });
  // Two threads may both find -1 and work out the answer; both store the same value, so the atomic
  // is enough without a lock.
  int32_t known = g_cmckHost.load();
  if (known < 0) {
    char name[260];
    toolGetProcessName(name);
    known = cmNameEquals(name, "cmck") ? 1 : 0;
    g_cmckHost.store(known);
  }
  return known == 1;
}

// The identifier depends on the card's configuration alone, so it is the same each time while that
// is unchanged: bytes 0 to 3 from item 1, bytes 4 and 5 from item 2, and zeros in the remaining
// ten.
int32_t cmBuildCardId(PkcsToken* token, uint8_t id[16]) {
  void* log = logEnterFunctionPlain("cmCardid", "cmBuildCardId");
  logEnterFunctionExecute(log);
  Leave leave{log};
  uint8_t value[CARDFS_CFG_BLOCK_MAX];
  std::memset(id, 0, 16);
  int32_t length = sizeof value;
  int32_t rc = cardfs_getCfgItem(&token->context, 1, value, &length);
  if (rc != 0) return leave(rc);
  if (length != 4) return leave(RC_GENERAL);
  std::memcpy(id, value, 4);
  // The length goes in as the room and comes back as the size. After the first item it is 4, so it
  // must be set again before the second.
  length = sizeof value;
  rc = cardfs_getCfgItem(&token->context, 2, value, &length);
  if (rc != 0) return leave(rc);
  if (length != 2) return leave(RC_GENERAL);
  std::memcpy(id + 4, value, 2);
  logHexBuffer(log, "id", id, 16);
  return leave(0);
}

// Returns whether an identifier was pending. With a null `out` or room below 16 it only asks, and
// the identifier stays for a later call; otherwise it is copied and cleared under one lock, so
// only one caller receives it.
bool cmTakePendingCardId(PkcsToken* token, uint8_t* out, uint32_t room) {
  return withCardId(token, [&](CardIdState& s) {
    if (!s.pendingSet) return false;
    if (out != nullptr && room >= 16) {
      std::memcpy(out, s.pending, 16);
      s.pendingSet = false;
    }
    return true;
  });
}

// Replaces a pending identifier that has not been read yet. The deleted mark is not changed, so a
// removed cardid still reads as absent until it is written.
void cmSetPendingCardId(PkcsToken* token, const uint8_t id[16]) {
  withCardId(token, [&](CardIdState& s) {
    std::memcpy(s.pending, id, 16);
    s.pendingSet = true;
    return true;
  });
}
