// The files every card presents to the operating system's smart-card stack ("cardcf", "cardid" in the
// root; "msroots", "cmapfile" and the certificate files in "mscp"), intercepted before the on-card file
// system: one table of handlers, looked up by directory and name.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <array>

#include "crypto/der.h"
#include "minidriver/cm_internal.h"
#include "platform/facts.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {

struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

bool notFound(int32_t rc) {
  return rc == RC_NOT_FOUND || rc == SCARD_E_FILE_NOT_FOUND || rc == SCARD_E_DIR_NOT_FOUND;
}

bool loggedIn(PkcsToken* token) {
  return cmIsUserLoggedIn(&token->context) || cmIsAdminLoggedIn(&token->context);
}

// ---- host ----
std::atomic<int32_t> g_cmckHost{-1};
std::once_flag g_cmckHook;
void forgetCmckHost() { g_cmckHost.store(-1); }

// ---- card identifier state, per card (serial number), for the process ----
struct CardIdState {
  bool deleted = false;
  bool pendingSet = false;
  uint8_t pending[16] = {};
};
std::map<std::array<uint8_t, 16>, CardIdState>& cardIdTable() {
  static std::map<std::array<uint8_t, 16>, CardIdState> table;
  return table;
}
// Runs `f` on this card's state under the global lock.
template <typename F>
auto withCardId(PkcsToken* token, F f) {
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), token->context.serialNumber, 16);
  globalLock();
  auto result = f(cardIdTable()[key]);
  globalUnlock();
  return result;
}

// Present (0), absent (RC_NOT_FOUND) or the failure of the look-up.
int32_t onCardCardId(PkcsToken* token) {
  int32_t rc = cmFileExists(token, nullptr, szCARD_IDENTIFIER_FILE);
  return notFound(rc) ? RC_NOT_FOUND : rc;
}

// ---- row 1 ----
bool matchCardcf(const char* file) { return cmNameEquals(file, szCACHE_FILE); }
int32_t removeCardcf(PkcsToken*, const char*) { return SCARD_E_UNSUPPORTED_FEATURE; }
int32_t createCardcf(PkcsToken* token, const char* file, int32_t, int32_t) { return removeCardcf(token, file); }

// ---- row 2 ----
bool matchCardid(const char* file) { return cmNameEquals(file, szCARD_IDENTIFIER_FILE); }

int32_t readCardid(PkcsToken* token, const char* file, uint8_t* buffer, int32_t length) {
  void* log = logEnterFunctionPlain("cmCardid", "readCardid");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (withCardId(token, [](CardIdState& s) { return s.deleted; })) return leave(SCARD_E_FILE_NOT_FOUND);
  bool pending = withCardId(token, [](CardIdState& s) { return s.pendingSet; });
  if (pending) {
    if (length != 16) return leave(SCARD_E_UNSUPPORTED_FEATURE);
    cmTakePendingCardId(token, buffer, static_cast<uint32_t>(length));
    return leave(0);
  }
  int32_t rc = onCardCardId(token);
  if (rc == 0) return leave(cmReadFile(token, nullptr, file, buffer, length));
  if (rc != RC_NOT_FOUND) return leave(rc);
  if (length != 16) return leave(SCARD_E_UNSUPPORTED_FEATURE);
  return leave(cmBuildCardId(token, buffer));
}

int32_t writeCardid(PkcsToken* token, const char*, const uint8_t*, int32_t) {
  void* log = logEnterFunctionPlain("cmCardid", "writeCardid");
  logEnterFunctionExecute(log);
  if (!cmIsAdminLoggedIn(&token->context)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  withCardId(token, [](CardIdState& s) { return s.deleted = false; });
  return logLeaveFunction(log, 0);
}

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
  if (rc == 0) return leave(cmGetFileInfo(token, nullptr, file, size, access));
  if (rc != RC_NOT_FOUND) return leave(rc);
  *size = 16;
  *access = EveryoneReadAdminWriteAc;
  return leave(0);
}

int32_t enumCardid(PkcsToken* token, char** cursor, uint32_t* space, uint32_t* count) {
  int32_t rc = onCardCardId(token);
  if (rc == 0) return 0;
  if (rc != RC_NOT_FOUND) return rc;
  return cmAppendName(cursor, space, count, szCARD_IDENTIFIER_FILE);
}

// ---- row 3 (the certificate store waits for the object layer's authority certificates) ----
bool matchMsroots(const char* file) { return cmNameEquals(file, szROOT_STORE_FILE); }
int32_t readMsroots(PkcsToken*, const char*, uint8_t*, int32_t) { return RC_GENERAL; }
int32_t infoMsroots(PkcsToken*, const char*, uint32_t*, int32_t*) { return RC_GENERAL; }
int32_t pkiWriteMsroots(PkcsToken*, const char*, const uint8_t*, int32_t) { return SCARD_E_UNSUPPORTED_FEATURE; }
int32_t pkiCreateMsroots(PkcsToken*, const char*, int32_t, int32_t) { return SCARD_E_UNSUPPORTED_FEATURE; }
int32_t removeMsroots(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmMsroots", "removeMsroots");
  logEnterFunctionExecute(log);
  (void)cmDeleteFile(token, szBASE_CSP_DIR, file);
  return logLeaveFunction(log, 0);
}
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
  if (length % static_cast<int32_t>(sizeof(CONTAINER_MAP_RECORD)) != 0) return leave(SCARD_E_UNSUPPORTED_FEATURE);
  int32_t rc = cmWriteFile(token, szBASE_CSP_DIR, file, data, length);
  if (rc != 0) return leave(rc);
  return leave(cmPkiAcceptCmapfileUpdates(token, length / static_cast<int32_t>(sizeof(CONTAINER_MAP_RECORD))));
}

int32_t removeCmapfile(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmCmap", "removeCmapfile");
  logEnterFunctionExecute(log);
  if (!loggedIn(token)) return logLeaveFunction(log, SCARD_W_SECURITY_VIOLATION);
  return logLeaveFunction(log, cmDeleteFile(token, szBASE_CSP_DIR, file));
}

// ---- row 5 (certificate objects wait for the container map; the certification tool's own files are
// served on card) ----
bool matchCert(const char* file) {
  int32_t index, keySpec;
  return cmParseCertFileName(file, &index, &keySpec);
}

int32_t findCert(PkcsToken* token, const char* file) {
  int32_t index = 0, keySpec = 0;
  cmParseCertFileName(file, &index, &keySpec);
  PkcsObject* object = nullptr;
  return cmFindContainerCert(token, index, keySpec, &object);
}

int32_t infoCert(PkcsToken* token, const char* file, uint32_t* size, int32_t* access) {
  void* log = logEnterFunctionPlain("cmCert", "infoCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  int32_t rc = findCert(token, file);
  if (rc == 0) return leave(SCARD_E_FILE_NOT_FOUND);
  if (cmIsCmckHost()) rc = cmGetFileInfo(token, szBASE_CSP_DIR, file, size, access);
  else rc = SCARD_E_FILE_NOT_FOUND;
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
  if (findCert(token, file) != 0 && cmIsCmckHost())
    return logLeaveFunction(log, cmReadFile(token, szBASE_CSP_DIR, file, buffer, length));
  return logLeaveFunction(log, SCARD_E_FILE_NOT_FOUND);
}

int32_t writeCert(PkcsToken* token, const char* file, const uint8_t* data, int32_t length) {
  void* log = logEnterFunctionPlain("cmCert", "writeCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  const uint8_t* serial = nullptr;
  size_t serialLength = 0;
  if (cmIsCmckHost() && x509GetSerial(data, static_cast<size_t>(length), &serial, &serialLength) == 0)
    return logLeaveFunction(log, cmWriteFile(token, szBASE_CSP_DIR, file, data, length));
  return logLeaveFunction(log, SCARD_E_UNSUPPORTED_FEATURE);
}

int32_t createCert(PkcsToken* token, const char* file, int32_t, int32_t access) {
  void* log = logEnterFunctionPlain("cmCert", "createCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  if (cmIsCmckHost()) return logLeaveFunction(log, cmCreateFile(token, szBASE_CSP_DIR, file, 0, access, nullptr, 0));
  return logLeaveFunction(log, 0);
}

int32_t removeCert(PkcsToken* token, const char* file) {
  void* log = logEnterFunctionPlain("cmCert", "removeCert");
  logString(log, "file", file);
  logEnterFunctionExecute(log);
  if (findCert(token, file) != 0 && cmIsCmckHost())
    return logLeaveFunction(log, cmDeleteFile(token, szBASE_CSP_DIR, file));
  return logLeaveFunction(log, SCARD_E_FILE_NOT_FOUND);
}

int32_t enumCert(PkcsToken* token, char** cursor, uint32_t* space, uint32_t* count) {
  const int32_t records = cmMapRecordCount(token);
  for (int32_t i = 0; i < records && i < 256; ++i) {
    for (int32_t keySpec = 0; keySpec <= 1; ++keySpec) {
      PkcsObject* object = nullptr;
      if (cmFindContainerCert(token, i, keySpec, &object) != 0) continue;
      char name[8];
      toolFormat(name, sizeof name, "%s%02x", keySpec == 0 ? szUSER_KEYEXCHANGE_CERT_PREFIX : szUSER_SIGNATURE_CERT_PREFIX,
                 static_cast<unsigned>(i));
      int32_t rc = cmAppendName(cursor, space, count, name);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

const VirtualFileHandler kTable[] = {
    {nullptr, matchCardcf, nullptr, nullptr, createCardcf, removeCardcf, nullptr, nullptr},
    {nullptr, matchCardid, readCardid, writeCardid, createCardid, removeCardid, infoCardid, enumCardid},
    {szBASE_CSP_DIR, matchMsroots, readMsroots, pkiWriteMsroots, pkiCreateMsroots, removeMsroots, infoMsroots,
     enumMsroots},
    {szBASE_CSP_DIR, matchCmapfile, nullptr, writeCmapfile, nullptr, removeCmapfile, nullptr, nullptr},
    {szBASE_CSP_DIR, matchCert, readCert, writeCert, createCert, removeCert, infoCert, enumCert},
};

bool sameDir(const char* a, const char* b) {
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
  if (name == nullptr || strnlen(name, 6) != 5) return false;
  int32_t kind;
  if (toolMemicmp(name, szUSER_SIGNATURE_CERT_PREFIX, 3) == 0) kind = 1;
  else if (toolMemicmp(name, szUSER_KEYEXCHANGE_CERT_PREFIX, 3) == 0) kind = 0;
  else return false;
  const int high = hexDigit(name[3]);
  const int low = hexDigit(name[4]);
  if (high < 0 || low < 0) return false;
  *index = high * 16 + low;
  *keySpec = kind;
  return true;
}

const VirtualFileHandler* cmFindVirtualFile(const char* dir, const char* file) {
  for (const VirtualFileHandler& row : kTable)
    if (sameDir(row.dir, dir) && row.match(file)) return &row;
  return nullptr;
}

int32_t cmEnumVirtualFiles(PkcsToken* token, const char* dir, char** cursor, uint32_t* space, uint32_t* count) {
  for (const VirtualFileHandler& row : kTable) {
    if (row.enumerate == nullptr || !sameDir(row.dir, dir)) continue;
    int32_t rc = row.enumerate(token, cursor, space, count);
    if (rc != 0) return rc;
  }
  return 0;
}

bool cmIsCmckHost() {
  std::call_once(g_cmckHook, [] { win::addFactsResetHook(forgetCmckHost); });
  int32_t known = g_cmckHost.load();
  if (known < 0) {
    char name[260];
    toolGetProcessName(name);
    known = cmNameEquals(name, "cmck") ? 1 : 0;
    g_cmckHost.store(known);
  }
  return known == 1;
}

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
  length = sizeof value;
  rc = cardfs_getCfgItem(&token->context, 2, value, &length);
  if (rc != 0) return leave(rc);
  if (length != 2) return leave(RC_GENERAL);
  std::memcpy(id + 4, value, 2);
  logHexBuffer(log, "id", id, 16);
  return leave(0);
}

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

void cmSetPendingCardId(PkcsToken* token, const uint8_t id[16]) {
  withCardId(token, [&](CardIdState& s) {
    std::memcpy(s.pending, id, 16);
    s.pendingSet = true;
    return true;
  });
}
