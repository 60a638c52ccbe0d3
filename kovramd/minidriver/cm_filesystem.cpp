// The interface's file system over the token's files: directories below the root 6666/5000/B000, files
// carrying their name and logical length in a 10-byte header, the nine file entries, and the on-card
// operations that the virtual files and the container map use too.
#include <cstdio>
#include <cstring>

#include "minidriver/cm_internal.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

namespace {
// Gives the token a two-level tree of named files, although the card addresses files by 16-bit
// ids. A name is found by listing a directory and reading its members' headers, so most operations
// begin in cmResolveEntry, which turns names into a path and a CmDirEntry. The exported file
// entries check their arguments, look for a handler with cmFindVirtualFile and otherwise call the
// cm functions that work on the card. The header cache serves the certification host and is shared
// by the process behind globalLock; code that creates, rewrites or removes a file must keep it in
// step.
constexpr const char* kModule = "cmFileSystem";
// Two bytes of logical length, high byte first, then kNameSize bytes of name. Content therefore
// starts at offset 10 in each file.
constexpr int32_t kHeaderSize = 10;
constexpr int32_t kNameSize = 8;
// A directory below the root keeps its own name in a file with this id, so listings skip the id
// and generateNewID does not hand it out.
constexpr uint16_t kNameFileId = 0x0001;
// Compared with the ids that cardfs_listDir returns, so a directory's name file counts as one of
// them.
constexpr int32_t kMaxMembers = 256;
// The room left at a cursor does not hold a name (internal to the enumeration).
constexpr int32_t kNoRoom = RC_NO_MORE_ITEMS;
// Access kinds beyond those of cardfs.h.
constexpr int32_t kKindWriteToo = 5;
constexpr int32_t kKindSeven = 7;
// The condition that cmCheckRootWriteAccess reads from the root, and that cardCreateDir opens and
// closes while it fills a new directory.
constexpr int32_t kKindCreate = 8;

// What one look at a member yields, with its access conditions reduced to three flags. dataLength
// is the logical length from the header, capacity the room behind the header: a 110-byte file
// whose header says 40 has capacity 100. In a listing the name is empty when it could not be read.
struct CmDirEntry {
  uint16_t id;
  int32_t isDirectory;
  char name[12];
  uint32_t dataLength;
  int32_t capacity;
  int32_t adminOwned;
  int32_t readProtected;
  int32_t neverWritable;
};

struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

TokenContext* ctxOf(PkcsToken* token) { return &token->context; }

// The root has exactly three steps. cmReadEntry relies on this when it takes a longer path to be a
// directory with a name file.
void rootPath(CardPath* path) {
  std::memset(path, 0, sizeof *path);
  cardPathSet(path, 0x6666, 0x5000, 0xB000, 0);
}

// Falls back to 1 without applet operations, as efType falls back to 2. The same value is used to
// create directories and to recognise them in cmReadEntry, so both sides must go through this
// function.
uint8_t dfType(PkcsToken* token) {
  const AppletOps* ops = token->context.appletOps;
  return ops != nullptr ? ops->dfType : 1;
}
uint8_t efType(PkcsToken* token) {
  const AppletOps* ops = token->context.appletOps;
  return ops != nullptr ? ops->efType : 2;
}

bool loggedIn(PkcsToken* token) {
  return cmIsUserLoggedIn(ctxOf(token)) || cmIsAdminLoggedIn(ctxOf(token));
}

// A failure of the transport or the card's presence: a listing stops on it instead of keeping an entry
// without a name.
bool transportFailure(int32_t rc) {
  switch (rc) {
    case SCARD_W_REMOVED_CARD: case SCARD_W_RESET_CARD: case SCARD_W_UNPOWERED_CARD: case SCARD_E_NO_SMARTCARD:
    case SCARD_E_TIMEOUT: case SCARD_E_SHARING_VIOLATION: case SCARD_F_COMM_ERROR: case SCARD_E_COMM_DATA_LOST:
    case SCARD_E_READER_UNAVAILABLE: case SCARD_E_NOT_TRANSACTED: case SCARD_E_INVALID_HANDLE:
    case RC_CARD_REMOVED: case RC_NO_CARD: case RC_COMM_ERROR: case RC_READER_UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

// Gathers the codes under which absence shows up, whether from cardfs or from the name lookups
// here, so that callers can tell a missing member from a failed access. Success is not among them,
// so notFound(0) is false.
bool notFound(int32_t rc) {
  return rc == RC_NOT_FOUND || rc == SCARD_E_FILE_NOT_FOUND || rc == SCARD_E_DIR_NOT_FOUND;
}

// ---- header cache (certification tool only) ----
ToolHashTable* g_headerCache = nullptr;

// Builds the key from the 16 serial bytes, taken as four little-endian words, and the path. Serial
// bytes 01 02 03 04 give 04030201, and the path 6666/5000/B000/0002 adds 66665000b0000002, 48
// characters in all. With the serial in it, files at the same path on two tokens do not share an
// entry.
void headerKey(PkcsToken* token, const CardPath* path, char* key, size_t capacity) {
  const uint8_t* id = token->context.serialNumber;
  uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = static_cast<uint32_t>(id[4 * i]) | static_cast<uint32_t>(id[4 * i + 1]) << 8 |
           static_cast<uint32_t>(id[4 * i + 2]) << 16 | static_cast<uint32_t>(id[4 * i + 3]) << 24;
  int at = std::snprintf(key, capacity, "%08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
  // Another step needs four digits and the terminator. The loop stops while they still fit, so
  // snprintf does not cut a step in half.
  for (int32_t i = 0; i < path->length && at > 0 && static_cast<size_t>(at) + 5 < capacity; ++i)
    at += std::snprintf(key + at, capacity - static_cast<size_t>(at), "%04x", path->items[i]);
}

bool cmHeaderCacheGet(PkcsToken* token, const CardPath* path, uint8_t header[kHeaderSize]) {
  char key[128];
  headerKey(token, path, key, sizeof key);
  globalLock();
  const void* value = g_headerCache != nullptr ? htGet(g_headerCache, key) : nullptr;
  // The bytes are copied out under the lock, because a store or drop in another thread may free
  // the table's copy as soon as it is released. Afterwards value is only compared with null.
  if (value != nullptr) std::memcpy(header, value, kHeaderSize);
  globalUnlock();
  return value != nullptr;
}

void cmHeaderCacheDrop(PkcsToken* token, const CardPath* path) {
  char key[128];
  headerKey(token, path, key, sizeof key);
  globalLock();
  if (g_headerCache != nullptr) {
    void* old = htGet(g_headerCache, key);
    if (old != nullptr) {
      htRemove(g_headerCache, key);
      toolFree(old);
    }
  }
  globalUnlock();
}

// Replaces the stored header for this path. Failure is silent: a header that cannot be stored is
// simply not cached, and cmReadEntry then reports the file as not found where it would have needed
// it.
void cmHeaderCachePut(PkcsToken* token, const CardPath* path, const uint8_t header[kHeaderSize]) {
  char key[128];
  headerKey(token, path, key, sizeof key);
  // The copy is made before the lock is taken, which keeps the locked part short.
  void* copy = toolAlloc(kHeaderSize);
  if (copy == nullptr) return;
  std::memcpy(copy, header, kHeaderSize);
  globalLock();
  if (g_headerCache == nullptr) {
    g_headerCache = static_cast<ToolHashTable*>(toolAlloc(sizeof(ToolHashTable)));
    if (g_headerCache != nullptr) std::memset(g_headerCache, 0, sizeof(ToolHashTable));
  }
  if (g_headerCache == nullptr) {
    globalUnlock();
    toolFree(copy);
    return;
  }
  // The old copy is unhooked before htPut and freed after the lock is released. If htPut fails,
  // the key has no entry at all, which is better than one with an outdated name or length.
  void* old = htGet(g_headerCache, key);
  if (old != nullptr) htRemove(g_headerCache, key);
  if (htPut(g_headerCache, key, copy) != RC_OK) toolFree(copy);
  globalUnlock();
  if (old != nullptr) toolFree(old);
}

// ---- entries of a directory ----
int32_t cmReadEntry(PkcsToken* token, const CardPath* path, CmDirEntry* entry) {
  TokenContext* ctx = ctxOf(token);
  std::memset(entry, 0, sizeof *entry);
  entry->id = cardPathCurrent(path);
  CardFileInfo info;
  int32_t rc = cardfs_getInfo(ctx, path, &info);
  if (rc != 0) return rc;
  entry->adminOwned = acGet(info.ac, AC_KIND_DELETE) == AC_ADMIN;
  entry->neverWritable = acGet(info.ac, AC_KIND_WRITE) == AC_NEVER;
  entry->isDirectory = info.type == dfType(token);
  if (entry->isDirectory) {
    // The root has length 3 and gets no name; a directory right below it has length 4 and is named
    // by its file 0001. If that file cannot be read, the name is cleared and the error returned.
    if (path->length > 3) {
      CardPath namePath;
      cardPathCopy(&namePath, path);
      cardPathAppend(&namePath, kNameFileId);
      rc = cardfs_read(ctx, &namePath, 0, reinterpret_cast<uint8_t*>(entry->name), kNameSize);
      if (rc != 0) std::memset(entry->name, 0, sizeof entry->name);
      entry->name[kNameSize] = '\0';
    }
    return rc;
  }
  const uint8_t readAc = acGet(info.ac, AC_KIND_READ);
  const uint8_t writeAc = acGet(info.ac, AC_KIND_WRITE);
  // fileAccess gives reading and writing the same condition for UserReadWriteAc, AdminReadWriteAc
  // and UnknownAc. The last is open to anyone, so the first test rules it out.
  entry->readProtected = readAc != AC_ANYONE && readAc == writeAc;
  // Too short to hold a header, so it cannot be one of the named files; going on would make the
  // capacity negative.
  if (info.size < kHeaderSize) return SCARD_E_FILE_NOT_FOUND;
  entry->capacity = info.size - kHeaderSize;
  uint8_t header[kHeaderSize];
  rc = cardfs_read(ctx, path, 0, header, kHeaderSize);
  // On the certification host a protected file keeps its name and length in listings even when the
  // present login may not read it: an admin file without the admin, or another protected file with
  // nobody logged in. The cached header then stands in for the refused read, and one that is not
  // cached counts as a missing file.
  if (rc == RC_ACCESS_DENIED && cmIsCmckHost() && entry->readProtected && !cmIsAdminLoggedIn(ctx) &&
      (readAc == AC_ADMIN || !cmIsUserLoggedIn(ctx))) {
    rc = cmHeaderCacheGet(token, path, header) ? 0 : SCARD_E_FILE_NOT_FOUND;
  }
  if (rc != 0) return rc;
  // The header bytes 01 2C give 300.
  entry->dataLength = static_cast<uint32_t>(header[0]) << 8 | header[1];
  std::memcpy(entry->name, header + 2, kNameSize);
  entry->name[kNameSize] = '\0';
  return 0;
}

// The members of a directory (all but its name file), in the token's order; *entries from toolAlloc.
int32_t listEntries(PkcsToken* token, const CardPath* dirPath, CmDirEntry** entries, int32_t* count) {
  TokenContext* ctx = ctxOf(token);
  *entries = nullptr;
  *count = 0;
  CardFileInfo info;
  int32_t rc = cardfs_getInfo(ctx, dirPath, &info);
  if (rc != 0) return notFound(rc) ? SCARD_E_DIR_NOT_FOUND : rc;
  if (info.type != dfType(token)) return SCARD_E_DIR_NOT_FOUND;
  uint16_t* ids = nullptr;
  int32_t n = 0;
  rc = cardfs_listDir(ctx, dirPath, &ids, &n);
  if (rc != 0) return rc;
  if (n <= 0) {
    if (ids != nullptr) toolFree(ids);
    return 0;
  }
  // There is room for every id, the skipped name file included, so used cannot run past n.
  auto* list = static_cast<CmDirEntry*>(toolAlloc(static_cast<int>(sizeof(CmDirEntry)) * n));
  if (list == nullptr) {
    toolFree(ids);
    return RC_NO_MEMORY;
  }
  int32_t used = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (ids[i] == kNameFileId) continue;
    CardPath path;
    cardPathCopy(&path, dirPath);
    cardPathAppend(&path, ids[i]);
    rc = cmReadEntry(token, &path, &list[used]);
    // One unreadable member must not hide the others, so it keeps its place with its id and a
    // cleared name. Such an entry matches no valid name, since cmCheckName asks for at least one
    // character. Transport errors are different: they would blank the rest of the list as well, so
    // they end it.
    if (rc != 0) {
      if (transportFailure(rc)) {
        toolFree(ids);
        toolFree(list);
        return rc;
      }
      std::memset(list[used].name, 0, sizeof list[used].name);
      list[used].id = ids[i];
    }
    ++used;
  }
  toolFree(ids);
  if (used == 0) {
    toolFree(list);
    return 0;
  }
  *entries = list;
  *count = used;
  return 0;
}

// The first member of that kind whose name equals `name`.
int32_t cmFindEntry(PkcsToken* token, const CardPath* dirPath, const char* name, bool wantDirectory,
                    CmDirEntry* found) {
  CmDirEntry* entries = nullptr;
  int32_t count = 0;
  int32_t rc = listEntries(token, dirPath, &entries, &count);
  if (rc != 0) return rc;
  rc = wantDirectory ? SCARD_E_DIR_NOT_FOUND : SCARD_E_FILE_NOT_FOUND;
  for (int32_t i = 0; i < count; ++i) {
    if ((entries[i].isDirectory != 0) == wantDirectory && cmNameEquals(entries[i].name, name)) {
      *found = entries[i];
      rc = 0;
      break;
    }
  }
  if (entries != nullptr) toolFree(entries);
  return rc;
}

// Path and entry of the directory, of the file in it, or of the root.
int32_t cmResolveEntry(PkcsToken* token, CardPath* path, CmDirEntry* entry, const char* dir, const char* file) {
  rootPath(path);
  if (dir == nullptr && file == nullptr) {
    const int32_t rc = cmReadEntry(token, path, entry);
    return notFound(rc) ? SCARD_E_DIR_NOT_FOUND : rc;
  }
  CmDirEntry found;
  if (dir != nullptr) {
    int32_t rc = cmFindEntry(token, path, dir, true, &found);
    if (rc != 0) return rc;
    cardPathAppend(path, found.id);
  }
  if (file != nullptr) {
    int32_t rc = cmFindEntry(token, path, file, false, &found);
    if (rc != 0) return rc;
    cardPathAppend(path, found.id);
  }
  *entry = found;
  return 0;
}

// Counts up from the highest id in the directory and passes over reserved values. Ids 0001, 0002
// and 0005 give 0006, 3EFF as the highest gives 3F01, and an empty directory gives 0002. The
// search ends because fewer than 256 ids are taken.
int32_t generateNewID(PkcsToken* token, const CardPath* dirPath, uint16_t* id) {
  uint16_t* ids = nullptr;
  int32_t n = 0;
  int32_t rc = cardfs_listDir(ctxOf(token), dirPath, &ids, &n);
  if (rc != 0) return rc;
  if (n >= kMaxMembers) {
    toolFree(ids);
    return SCARD_E_NO_MEMORY;
  }
  uint16_t candidate = 0;
  for (int32_t i = 0; i < n; ++i)
    if (ids[i] > candidate) candidate = ids[i];
  for (;;) {
    // The cast wraps FFFF to 0000. With FFFE as the highest id, FFFF, 0000 and 0001 are passed
    // over and the search goes on from 0002, which is where the test against the existing ids
    // becomes necessary.
    candidate = static_cast<uint16_t>(candidate + 1);
    if (candidate == 0x0000 || candidate == 0x0001 || candidate == 0x3F00 || candidate == 0x3FFF ||
        candidate == 0xFFFF)
      continue;
    bool taken = false;
    for (int32_t i = 0; i < n && !taken; ++i) taken = ids[i] == candidate;
    if (!taken) break;
  }
  if (ids != nullptr) toolFree(ids);
  *id = candidate;
  return 0;
}

// Whether a member of that name (of either kind when `anyKind`) exists in the directory.
int32_t nameTaken(PkcsToken* token, const CardPath* dirPath, const char* name, bool directoriesToo, bool* taken) {
  *taken = false;
  CmDirEntry* entries = nullptr;
  int32_t count = 0;
  int32_t rc = listEntries(token, dirPath, &entries, &count);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < count && !*taken; ++i)
    if ((!entries[i].isDirectory || directoriesToo) && cmNameEquals(entries[i].name, name)) *taken = true;
  if (entries != nullptr) toolFree(entries);
  return 0;
}

// Turns an access code into conditions that cmReadEntry and cmGetFileInfo later read back:
// deletion by AC_ADMIN marks an admin's file, equal and closed conditions for reading and writing
// mark a protected one. AdminReadWriteAc thus comes back as itself, while UnknownAc comes back as
// EveryoneReadUserWriteAc. Change a row only together with that reading.
bool fileAccess(int32_t access, uint8_t ac[10]) {
  uint8_t read, write, del;
  switch (access) {
    case EveryoneReadUserWriteAc: read = AC_ANYONE, write = AC_EITHER, del = AC_EITHER; break;
    // With writing set to AC_NEVER the file is marked neverWritable when read back, and the write
    // functions then leave its content alone.
    case UserWriteExecuteAc: read = AC_ANYONE, write = AC_NEVER, del = AC_EITHER; break;
    case EveryoneReadAdminWriteAc: read = AC_ANYONE, write = AC_ADMIN, del = AC_ADMIN; break;
    case UserReadWriteAc: read = AC_EITHER, write = AC_EITHER, del = AC_EITHER; break;
    case AdminReadWriteAc: read = AC_ADMIN, write = AC_ADMIN, del = AC_ADMIN; break;
    case UnknownAc: read = AC_ANYONE, write = AC_ANYONE, del = AC_ANYONE; break;
    default: return false;
  }
  acSetNone(ac);
  acSet(ac, AC_KIND_READ, read);
  acSet(ac, AC_KIND_WRITE, write);
  acSet(ac, kKindWriteToo, write);
  acSet(ac, AC_KIND_DELETE, del);
  return true;
}

// Fills all 10 bytes, so the buffer must have at least that many. A length of 300 becomes 01 2C,
// and the name "cardcf" is followed by two zero bytes. A name of 8 characters fills its field
// without a terminator, which is why cmReadEntry adds one.
void putHeader(uint8_t* image, uint32_t length, const char* name) {
  image[0] = static_cast<uint8_t>(length >> 8);
  image[1] = static_cast<uint8_t>(length);
  std::memset(image + 2, 0, kNameSize);
  std::memcpy(image + 2, name, strnlen(name, kNameSize));
}

// An entry's common checks: card data with a token, names.
int32_t checkNames(const char* dir, const char* file) {
  if (file != nullptr && cmCheckName(file) != 0) return SCARD_E_INVALID_PARAMETER;
  if (dir != nullptr && cmCheckName(dir) != 0) return SCARD_E_INVALID_PARAMETER;
  return 0;
}

void logNames(void* log, const char* dir, const char* file) {
  if (dir != nullptr) logText(log, "pszDirectoryName", dir, toolStrnlen(dir, 260));
  if (file != nullptr) logText(log, "pszFileName", file, toolStrnlen(file, 260));
}

bool isRootCardcf(const char* dir, const char* file) {
  return dir == nullptr && file != nullptr && cmNameEquals(file, szCACHE_FILE);
}
}  // namespace

// ---- names -------------------------------------------------------------------------------------------

bool cmNameEquals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  const size_t la = std::strlen(a);
  const size_t lb = std::strlen(b);
  return la == lb && toolMemicmp(a, b, static_cast<int>(la)) == 0;
}

int32_t cmCheckName(const char* text) {
  if (text == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Looking at 9 bytes is enough to tell a name of 8 from a longer one, so an unterminated text is
  // not followed any further.
  const size_t length = strnlen(text, kNameSize + 1);
  if (length < 1 || length > static_cast<size_t>(kNameSize)) return SCARD_E_INVALID_PARAMETER;
  for (size_t i = 0; i < length; ++i) {
    // As an unsigned value, a byte of 80 hex or more is not taken for a control character and
    // passes.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) return SCARD_E_INVALID_PARAMETER;
  }
  return 0;
}

// Has two modes. Without a cursor it only adds the name's length and terminator to *count; with
// one it also copies the name and moves cursor, space and count together. "cardid" counts 7 in
// both modes, so the total of a counting pass is the room a filling pass over the same names
// needs.
int32_t cmAppendName(char** cursor, uint32_t* space, uint32_t* count, const char* name) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(name)) + 1;
  if (cursor == nullptr || *cursor == nullptr) {
    logText(LOG_CURRENT, "file", name, static_cast<int32_t>(length - 1));
    logOutput(LOG_CURRENT, "Entry");
    *count += length;
    return 0;
  }
  // Nothing has been copied or counted yet, so what stands in the buffer remains a row of whole
  // names.
  if (space == nullptr || *space < length) return kNoRoom;
  std::memcpy(*cursor, name, length);
  *cursor += length;
  *space -= length;
  *count += length;
  return 0;
}

// ---- on-card operations ------------------------------------------------------------------------------

int32_t cmFileExists(PkcsToken* token, const char* dir, const char* file) {
  CardPath path;
  CmDirEntry entry;
  return cmResolveEntry(token, &path, &entry, dir, file);
}

// Builds header and content in one image and hands it to cardfs_createFile in a single call; with
// data null the content is zeros. checkAccess 0 skips the login tests, as cardCreateDir and
// cmRepairBaseCspDir do for the container map.
int32_t cmCreateFile(PkcsToken* token, const char* dir, const char* file, int32_t size, int32_t access,
                     const uint8_t* data, int32_t checkAccess) {
  void* log = logEnterFunctionPlain(kModule, "cmCreateFile");
  logNames(log, dir, file);
  logNumber(log, "size", static_cast<uint32_t>(size));
  logNumber(log, "access", static_cast<uint32_t>(access));
  logNumber(log, "checkAccess", static_cast<uint32_t>(checkAccess));
  if (data != nullptr) logSecureBuffer(log, "data", data, size);
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  uint8_t ac[10];
  if (!fileAccess(access, ac)) return leave(SCARD_W_SECURITY_VIOLATION);
  // Header and content together may not exceed 65535 bytes, so size goes up to 65525. This also
  // keeps the length within the header's two bytes.
  if (size < 0 || size > 0xFFFF - kHeaderSize) return leave(SCARD_E_INVALID_PARAMETER);

  CardPath dirPath;
  CmDirEntry dirEntry;
  int32_t rc = cmResolveEntry(token, &dirPath, &dirEntry, dir, nullptr);
  if (rc != 0) return leave(rc);
  bool taken = false;
  // In the root a file may not share its name with a directory either; further down only files are
  // compared.
  rc = nameTaken(token, &dirPath, file, dir == nullptr, &taken);
  if (rc != 0) return leave(rc);
  if (taken) return leave(RC_EXISTS);
  if (checkAccess) {
    // Where deletion belongs to the admin, new files need the admin's login. Elsewhere either
    // login will do.
    if (dirEntry.adminOwned && !cmIsAdminLoggedIn(ctx)) return leave(SCARD_W_SECURITY_VIOLATION);
    if (!loggedIn(token)) return leave(SCARD_W_SECURITY_VIOLATION);
  }
  uint16_t id = 0;
  rc = generateNewID(token, &dirPath, &id);
  if (rc != 0) return leave(rc);
  const int32_t total = size + kHeaderSize;
  auto* image = static_cast<uint8_t*>(toolAlloc(total));
  if (image == nullptr) return leave(RC_NO_MEMORY);
  std::memset(image, 0, static_cast<size_t>(total));
  putHeader(image, static_cast<uint32_t>(size), file);
  if (data != nullptr && size > 0) std::memcpy(image + kHeaderSize, data, static_cast<size_t>(size));
  CardPath path;
  cardPathCopy(&path, &dirPath);
  cardPathAppend(&path, id);
  logNumberHex(log, "*id", id);
  rc = cardfs_createFile(ctx, &path, efType(token), total, ac, nullptr, image);
  // The whole image is passed, but just its first 10 bytes are kept.
  if (rc == 0 && cmIsCmckHost()) cmHeaderCachePut(token, &path, image);
  toolFree(image);
  return leave(rc);
}

// Reads from the start of the content. The length is held against the capacity and not against the
// logical length, so callers take the size from cmGetFileInfo first, as CardReadFile does. A
// length of zero or less only checks that the file exists.
int32_t cmReadFile(PkcsToken* token, const char* dir, const char* file, uint8_t* buffer, int32_t length) {
  void* log = logEnterFunctionPlain(kModule, "cmReadFile");
  logNames(log, dir, file);
  logNumber(log, "size", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, file);
  if (rc != 0) return leave(rc);
  if (length <= 0) return leave(0);
  if (length > entry.capacity) return leave(RC_BAD_LENGTH);
  rc = cardfs_read(ctxOf(token), &path, kHeaderSize, buffer, length);
  if (rc == 0) logSecureBuffer(log, "data", buffer, length);
  return leave(rc);
}

// Replaces the content by one of two routes. What fits the capacity is written in place and the
// file keeps its size: going from 80 to 30 bytes leaves bytes 30 to 79 on the card, outside the
// logical length. Anything longer makes the file grow, and header and content are written again as
// one image.
int32_t cmWriteFile(PkcsToken* token, const char* dir, const char* file, const uint8_t* data, int32_t length) {
  void* log = logEnterFunctionPlain(kModule, "cmWriteFile");
  logNames(log, dir, file);
  logSecureBuffer(log, "data", data, length);
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, file);
  if (rc != 0) return leave(rc);
  // Nothing is written to such a file. A caller with either login gets 0, anyone else
  // SCARD_W_SECURITY_VIOLATION.
  if (entry.neverWritable) return leave(loggedIn(token) ? 0 : SCARD_W_SECURITY_VIOLATION);
  if (length > entry.capacity) {
    const int32_t total = length + kHeaderSize;
    auto* image = static_cast<uint8_t*>(toolAlloc(total));
    if (image == nullptr) return leave(RC_NO_MEMORY);
    putHeader(image, static_cast<uint32_t>(length), entry.name);
    std::memcpy(image + kHeaderSize, data, static_cast<size_t>(length));
    // The file must grow before the write, since the image is longer than what it holds now.
    rc = cardfs_resize(ctx, &path, total);
    if (rc == 0) rc = cardfs_write(ctx, &path, 0, image, total);
    if (rc == 0 && cmIsCmckHost()) cmHeaderCachePut(token, &path, image);
    // The image is a copy of the file's content, so it is cleared before the memory goes back.
    kvZeroMemory(image, total);
    toolFree(image);
    return leave(rc);
  }
  if (length > 0) rc = cardfs_write(ctx, &path, kHeaderSize, data, length);
  // The content goes first and the length after it, so a failed content write leaves the header as
  // it was. With an unchanged length the header is not written at all.
  if (rc == 0 && static_cast<uint32_t>(length) != entry.dataLength) {
    uint8_t header[kHeaderSize];
    putHeader(header, static_cast<uint32_t>(length), entry.name);
    // Two bytes suffice on the card because the name behind them stays the same. The cache
    // replaces whole headers and so gets all 10.
    rc = cardfs_write(ctx, &path, 0, header, 2);
    if (rc == 0 && cmIsCmckHost()) cmHeaderCachePut(token, &path, header);
  }
  return leave(rc);
}

// Writes only those records that differ from what the card holds. With 10-byte records, an old
// length of 30 and a new one of 40, the first three are compared and written if changed, and the
// fourth is written in any case.
int32_t cmWriteFileRecords(PkcsToken* token, const char* dir, const char* file, const uint8_t* data, int32_t length,
                           int32_t recordSize) {
  void* log = logEnterFunctionPlain(kModule, "cmWriteFileRecords");
  logNames(log, dir, file);
  logNumber(log, "length", static_cast<uint32_t>(length));
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (recordSize <= 0 || length < 0 || length % recordSize != 0) return leave(RC_BAD_LENGTH);
  TokenContext* ctx = ctxOf(token);
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, file);
  if (rc != 0) return leave(rc);
  if (entry.neverWritable) return leave(loggedIn(token) ? 0 : SCARD_W_SECURITY_VIOLATION);
  // The header may claim more than the file can hold; the smaller value bounds the read.
  const int32_t oldLength = static_cast<int32_t>(entry.dataLength) < entry.capacity
                                ? static_cast<int32_t>(entry.dataLength)
                                : entry.capacity;
  uint8_t* old = nullptr;
  if (oldLength > 0) {
    old = static_cast<uint8_t*>(toolAlloc(oldLength));
    if (old == nullptr) return leave(RC_NO_MEMORY);
    rc = cardfs_read(ctx, &path, kHeaderSize, old, oldLength);
  }
  if (rc == 0 && length > entry.capacity) {
    // Records that did not change are not written again below, so this growth has to keep the old
    // content, which is what CARDFS_IN_PLACE asks for.
    rc = cardfs_resizeEx(ctx, &path, length + kHeaderSize, CARDFS_IN_PLACE);
    if (rc == RC_NOT_SUPPORTED) {
      // A card that cannot grow a file in place: the whole file at once.
      toolFree(old);
      return leave(cmWriteFile(token, dir, file, data, length));
    }
  }
  uint8_t header[kHeaderSize];
  putHeader(header, static_cast<uint32_t>(length), entry.name);
  const bool lengthChanges = static_cast<uint32_t>(length) != entry.dataLength;
  // A shrink announces the new length first, a growth last: the length never covers a record that is
  // not written yet.
  if (rc == 0 && lengthChanges && length < oldLength) rc = cardfs_write(ctx, &path, 0, header, 2);
  for (int32_t at = 0; rc == 0 && at < length; at += recordSize) {
    // The first test keeps the comparison inside old: a record that reaches past the old length
    // counts as different.
    const bool same = at + recordSize <= oldLength && std::memcmp(old + at, data + at, static_cast<size_t>(recordSize)) == 0;
    if (!same) rc = cardfs_write(ctx, &path, kHeaderSize + at, data + at, recordSize);
  }
  // An equal length can come here too. If the header says 50 while the capacity is 40, oldLength
  // is 40, and a new length of 40 corrects the header after the records.
  if (rc == 0 && lengthChanges && length >= oldLength) rc = cardfs_write(ctx, &path, 0, header, 2);
  if (rc == 0 && lengthChanges && cmIsCmckHost()) cmHeaderCachePut(token, &path, header);
  toolFree(old);
  return leave(rc);
}

// Rebuilds the access code from the entry's flags, the reverse of fileAccess. *size and *access
// are set on success only. The size is the logical length, which CardReadFile uses for its buffer.
int32_t cmGetFileInfo(PkcsToken* token, const char* dir, const char* file, uint32_t* size, int32_t* access) {
  void* log = logEnterFunctionPlain(kModule, "cmGetFileInfo");
  logNames(log, dir, file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, file);
  if (rc != 0) return leave(rc);
  if (entry.neverWritable) return leave(SCARD_W_SECURITY_VIOLATION);
  int32_t ac = entry.adminOwned ? EveryoneReadAdminWriteAc : EveryoneReadUserWriteAc;
  if (entry.readProtected) {
    ac = entry.adminOwned ? AdminReadWriteAc : UserReadWriteAc;
    // An admin's protected file is described to the admin alone, any other protected file to
    // either login.
    const bool allowed = cmIsAdminLoggedIn(ctx) || (cmIsUserLoggedIn(ctx) && !entry.adminOwned);
    if (!allowed) return leave(SCARD_W_SECURITY_VIOLATION);
  }
  *size = entry.dataLength;
  *access = ac;
  logNumber(log, "*size", *size);
  logNumber(log, "*access", static_cast<uint32_t>(ac));
  return leave(0);
}

// Lists files only. It adds to *count and does not reset it, so CardEnumFiles can follow it with
// cmEnumVirtualFiles on the same cursor and total.
int32_t cmEnumFiles(PkcsToken* token, const char* dir, char** cursor, uint32_t* space, uint32_t* count) {
  void* log = logEnterFunctionPlain(kModule, "cmEnumFiles");
  logNames(log, dir, nullptr);
  logEnterFunctionExecute(log);
  Leave leave{log};
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, nullptr);
  if (rc != 0) return leave(rc);
  CmDirEntry* entries = nullptr;
  int32_t n = 0;
  rc = listEntries(token, &path, &entries, &n);
  if (rc != 0) return leave(rc);
  // Entries whose name could not be read are left out. The loop ends at the first name that does
  // not fit, and kNoRoom goes to the caller.
  for (int32_t i = 0; i < n && rc == 0; ++i)
    if (!entries[i].isDirectory && entries[i].name[0] != '\0') rc = cmAppendName(cursor, space, count, entries[i].name);
  if (entries != nullptr) toolFree(entries);
  logNumber(log, "*count", *count);
  return leave(rc);
}

int32_t cmDeleteFile(PkcsToken* token, const char* dir, const char* file) {
  void* log = logEnterFunctionPlain(kModule, "cmDeleteFile");
  logNames(log, dir, file);
  logEnterFunctionExecute(log);
  Leave leave{log};
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, file);
  if (rc != 0) return leave(rc);
  rc = cardfs_remove(ctxOf(token), &path);
  // generateNewID can hand out the same id again, for instance when the highest one was deleted. A
  // header left in the cache would then lend the old name to a new file.
  if (rc == 0 && cmIsCmckHost()) cmHeaderCacheDrop(token, &path);
  return leave(rc);
}

// Removes a directory only when nothing but its name file is left in it; otherwise the result is
// RC_DIR_NOT_EMPTY and nothing changes.
int32_t cmDeleteDir(PkcsToken* token, const char* dir) {
  void* log = logEnterFunctionPlain(kModule, "cmDeleteDir");
  logNames(log, dir, nullptr);
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  CardPath path;
  CmDirEntry entry;
  int32_t rc = cmResolveEntry(token, &path, &entry, dir, nullptr);
  if (rc != 0) return leave(rc);
  uint16_t* ids = nullptr;
  int32_t n = 0;
  rc = cardfs_listDir(ctx, &path, &ids, &n);
  if (rc != 0) return leave(rc);
  bool onlyName = true;
  for (int32_t i = 0; i < n; ++i) onlyName = onlyName && ids[i] == kNameFileId;
  if (ids != nullptr) toolFree(ids);
  if (!onlyName) return leave(RC_DIR_NOT_EMPTY);
  // Every id left is the name file's. With n at 0 there is no name file either, and the directory
  // is removed directly.
  if (n > 0) {
    CardPath namePath;
    cardPathCopy(&namePath, &path);
    cardPathAppend(&namePath, kNameFileId);
    rc = cardfs_remove(ctx, &namePath);
    if (rc != 0) return leave(rc);
  }
  return leave(cardfs_remove(ctx, &path));
}

// Creates the directory, then the name file inside it, and sets the final conditions last. In
// between the directory may be more open than it ends up, because closing it first would stand in
// the way of its own contents. n holds the conditions of the name file, d those of the directory.
int32_t cardCreateDir(PkcsToken* token, const char* name, int32_t adminOnly) {
  void* log = logEnterFunctionPlain(kModule, "cardCreateDir");
  logNames(log, name, nullptr);
  logNumber(log, "adminOnly", static_cast<uint32_t>(adminOnly));
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  CardPath root;
  rootPath(&root);

  bool special = false;
  // The case of the base directory being made while the root has no card identifier file yet: it
  // gets its container map here as well. Any failure other than absence ends the call, since the
  // case could not be decided.
  if (!adminOnly && cmNameEquals(name, szBASE_CSP_DIR)) {
    const int32_t rc = cmFileExists(token, nullptr, szCARD_IDENTIFIER_FILE);
    if (rc != 0 && !notFound(rc)) return leave(rc);
    special = rc != 0;
  }
  uint8_t n[10];
  uint8_t d[10];
  acSetNone(n);
  acSetNone(d);
  acSet(n, AC_KIND_READ, AC_ANYONE);
  if (adminOnly) {
    acSet(n, AC_KIND_DELETE, AC_ADMIN);
    acSet(n, AC_KIND_WRITE, AC_ADMIN);
    // Open at first, because the name file has still to be created inside. Both conditions become
    // AC_ADMIN once it is there.
    acSet(d, AC_KIND_ADMIN, AC_ANYONE);
    acSet(d, kKindCreate, AC_ANYONE);
  } else {
    acSet(n, AC_KIND_DELETE, AC_EITHER);
    acSet(n, AC_KIND_WRITE, AC_EITHER);
    acSet(d, kKindCreate, AC_EITHER);
  }
  if (special) {
    acSet(d, AC_KIND_ADMIN, AC_ANYONE);
    acSet(d, kKindCreate, AC_ANYONE);
  }
  acSet(d, kKindSeven, AC_ANYONE);
  acSet(d, AC_KIND_DELETE, AC_EITHER);

  bool taken = false;
  // Unlike a file in a subdirectory, a new directory is compared with files and directories alike,
  // because both share the names of the root.
  int32_t rc = nameTaken(token, &root, name, true, &taken);
  if (rc != 0) return leave(rc);
  if (taken) return leave(RC_EXISTS);
  uint16_t id = 0;
  rc = generateNewID(token, &root, &id);
  if (rc != 0) return leave(rc);
  CardPath dirPath;
  cardPathCopy(&dirPath, &root);
  cardPathAppend(&dirPath, id);
  rc = cardfs_createFile(ctx, &dirPath, dfType(token), 0, d, nullptr, nullptr);
  if (rc != 0) return leave(rc);
  CardPath namePath;
  cardPathCopy(&namePath, &dirPath);
  cardPathAppend(&namePath, kNameFileId);
  uint8_t nameBytes[kNameSize];
  std::memset(nameBytes, 0, sizeof nameBytes);
  std::memcpy(nameBytes, name, strnlen(name, kNameSize));
  // The name file is exactly 8 bytes with no header of its own, which is how cmReadEntry reads it.
  rc = cardfs_createFile(ctx, &namePath, efType(token), kNameSize, n, nullptr, nameBytes);
  if (rc != 0) {
    // Without its name file the directory could not be found by name, so it is taken away again.
    cardfs_remove(ctx, &dirPath);
    return leave(rc);
  }
  if (adminOnly) {
    acSet(d, AC_KIND_ADMIN, AC_ADMIN);
    acSet(d, kKindCreate, AC_ADMIN);
    acSet(d, AC_KIND_DELETE, AC_ADMIN);
    rc = cardfs_setAC(ctx, &dirPath, d);
  }
  if (rc == 0 && special) {
    // Created with a logical length of 0 and without login tests, while d still lets anyone
    // create. The two conditions set next close the directory.
    rc = cmCreateFile(token, name, szCONTAINER_MAP_FILE, 0, UnknownAc, nullptr, 0);
    if (rc == 0) {
      acSet(d, AC_KIND_ADMIN, AC_NEVER);
      acSet(d, kKindCreate, AC_EITHER);
      rc = cardfs_setAC(ctx, &dirPath, d);
    }
  }
  if (rc != 0) {
    cardfs_remove(ctx, &namePath);
    cardfs_remove(ctx, &dirPath);
  }
  return leave(rc);
}

// Finishes a base directory that lacks its container map. A missing directory is no error, and an
// existing map ends the call with 0 before anything is changed.
int32_t cmRepairBaseCspDir(PkcsToken* token) {
  void* log = logEnterFunctionPlain(kModule, "cmRepairBaseCspDir");
  logEnterFunctionExecute(log);
  Leave leave{log};
  CardPath dirPath;
  CmDirEntry dirEntry;
  int32_t rc = cmResolveEntry(token, &dirPath, &dirEntry, szBASE_CSP_DIR, nullptr);
  if (notFound(rc)) return leave(0);
  if (rc != 0) return leave(rc);
  rc = cmFileExists(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE);
  if (rc == 0 || !notFound(rc)) return leave(rc);
  logOutput(log, "cmapfile missing");
  rc = cmCreateFile(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, UnknownAc, nullptr, 0);
  if (rc != 0) return leave(rc);
  // The conditions cardCreateDir leaves on a finished "mscp".
  uint8_t d[10];
  acSetNone(d);
  acSet(d, kKindSeven, AC_ANYONE);
  acSet(d, AC_KIND_DELETE, AC_EITHER);
  acSet(d, kKindCreate, AC_EITHER);
  CardFileInfo info;
  rc = cardfs_getInfo(ctxOf(token), &dirPath, &info);
  // Only a directory that still has the open condition set by cardCreateDir is closed; one with
  // other conditions keeps them.
  if (rc == 0 && acGet(info.ac, AC_KIND_ADMIN) == AC_ANYONE) rc = cardfs_setAC(ctxOf(token), &dirPath, d);
  return leave(rc);
}

// A logged-in user passes without a card access. Otherwise the root's own condition decides, and
// an admin login alone makes no difference.
int32_t cmCheckRootWriteAccess(PkcsToken* token) {
  TokenContext* ctx = ctxOf(token);
  if (cmIsUserLoggedIn(ctx)) return 0;
  CardPath root;
  rootPath(&root);
  CardFileInfo info;
  int32_t rc = cardfs_getInfo(ctx, &root, &info);
  if (rc != 0) return rc;
  return acGet(info.ac, kKindCreate) == AC_ANYONE ? 0 : RC_ACCESS_DENIED;
}

// ---- entries -----------------------------------------------------------------------------------------

DWORD WINAPI CardCreateDirectory(PCARD_DATA card, LPSTR name, CARD_DIRECTORY_ACCESS_CONDITION access) {
  CmCall call(card, "CardCreateDirectory", kModule);
  logNames(call.log, name, nullptr);
  logNumber(call.log, "AccessCondition", static_cast<uint32_t>(access));
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (access != UserCreateDeleteDirAc && access != AdminCreateDeleteDirAc) return SCARD_E_INVALID_PARAMETER;
    if (cmCheckName(name) != 0) return SCARD_E_INVALID_PARAMETER;
    // The state is refreshed before the login is tested, so that the test does not rest on what
    // was known from an earlier call.
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    if (!loggedIn(token)) return SCARD_W_SECURITY_VIOLATION;
    return cardCreateDir(token, name, access == AdminCreateDeleteDirAc);
  });
}

DWORD WINAPI CardDeleteDirectory(PCARD_DATA card, LPSTR name) {
  CmCall call(card, "CardDeleteDirectory", kModule);
  logNames(call.log, name, nullptr);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || cmCheckName(name) != 0) return SCARD_E_INVALID_PARAMETER;
    return cmDeleteDir(token, name);
  });
}

DWORD WINAPI CardCreateFile(PCARD_DATA card, LPSTR dir, LPSTR file, DWORD size, CARD_FILE_ACCESS_CONDITION access) {
  CmCall call(card, "CardCreateFile", kModule);
  logNames(call.log, dir, file);
  logNumber(call.log, "cbInitialCreationSize", size);
  logNumber(call.log, "AccessCondition", static_cast<uint32_t>(access));
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    // The largest size is 32751, which makes 32761 bytes with the header and stays below 32768.
    if (token == nullptr || size >= 0x7FF0) return SCARD_E_INVALID_PARAMETER;
    // UnknownAc is refused here although fileAccess takes it; cardCreateDir and cmRepairBaseCspDir
    // pass it to cmCreateFile directly.
    if (access != EveryoneReadUserWriteAc && access != UserWriteExecuteAc && access != EveryoneReadAdminWriteAc &&
        access != UserReadWriteAc && access != AdminReadWriteAc)
      return SCARD_E_INVALID_PARAMETER;
    if (file == nullptr || checkNames(dir, file) != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    const VirtualFileHandler* row = cmFindVirtualFile(dir, file);
    // Each operation of a handler is optional. One that is absent falls through to the file on the
    // card, and the other entries follow the same rule.
    if (row != nullptr && row->create != nullptr)
      return row->create(token, file, static_cast<int32_t>(size), static_cast<int32_t>(access));
    return cmCreateFile(token, dir, file, static_cast<int32_t>(size), static_cast<int32_t>(access), nullptr, 1);
  });
}

DWORD WINAPI CardReadFile(PCARD_DATA card, LPSTR dir, LPSTR file, DWORD flags, PBYTE* data, PDWORD length) {
  CmCall call(card, "CardReadFile", kModule);
  logNames(call.log, dir, file);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || flags != 0 || data == nullptr || length == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (file == nullptr || checkNames(dir, file) != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = 0;
    // This entry does not refresh the token state as the others do; cmUpdateTransaction runs
    // instead, and only for the cache file in the root.
    if (isRootCardcf(dir, file)) {
      rc = cmUpdateTransaction(token);
      if (rc != 0) return rc;
    }
    const VirtualFileHandler* row = cmFindVirtualFile(dir, file);
    uint32_t size = 0;
    int32_t access = 0;
    rc = row != nullptr && row->info != nullptr ? row->info(token, file, &size, &access)
                                                : cmGetFileInfo(token, dir, file, &size, &access);
    if (rc != 0) return rc;
    uint8_t* buffer = nullptr;
    // An empty file is a success with *data null and *length 0: nothing is allocated and no read
    // takes place.
    if (size > 0) {
      buffer = static_cast<uint8_t*>(cmCspAlloc(card, size));
      if (buffer == nullptr) return RC_NO_MEMORY;
      rc = row != nullptr && row->read != nullptr
               ? row->read(token, file, buffer, static_cast<int32_t>(size))
               : cmReadFile(token, dir, file, buffer, static_cast<int32_t>(size));
      // The caller's pointers are still untouched, so the buffer has to be released here. On
      // success it passes to the caller.
      if (rc != 0) {
        cmCspFree(card, buffer);
        return rc;
      }
      logSecureBuffer(call.log, "*ppbData", buffer, static_cast<int32_t>(size));
    }
    *data = buffer;
    *length = size;
    return 0;
  });
}

DWORD WINAPI CardWriteFile(PCARD_DATA card, LPSTR dir, LPSTR file, DWORD flags, PBYTE data, DWORD length) {
  CmCall call(card, "CardWriteFile", kModule);
  logNames(call.log, dir, file);
  call.execute();
  return call.run([&]() -> int32_t {
    // Tested before the token and the other arguments, so an oversized write gets this code even
    // when they are wrong too.
    if (length >= 0x7FF0) return SCARD_E_WRITE_TOO_MANY;
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || flags != 0 || !cmReadable(data, length)) return SCARD_E_INVALID_PARAMETER;
    if (file == nullptr || checkNames(dir, file) != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    const VirtualFileHandler* row = cmFindVirtualFile(dir, file);
    if (row != nullptr && row->write != nullptr) return row->write(token, file, data, static_cast<int32_t>(length));
    return cmWriteFile(token, dir, file, data, static_cast<int32_t>(length));
  });
}

DWORD WINAPI CardDeleteFile(PCARD_DATA card, LPSTR dir, LPSTR file, DWORD flags) {
  CmCall call(card, "CardDeleteFile", kModule);
  logNames(call.log, dir, file);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || flags != 0) return SCARD_E_INVALID_PARAMETER;
    if (file == nullptr || checkNames(dir, file) != 0) return SCARD_E_INVALID_PARAMETER;
    const VirtualFileHandler* row = cmFindVirtualFile(dir, file);
    if (row != nullptr && row->remove != nullptr) return row->remove(token, file);
    return cmDeleteFile(token, dir, file);
  });
}

// Returns the names one after another, each with its terminator, and a further zero at the end.
// The first pass counts, the second fills a buffer of that size. A directory without names gives
// SCARD_E_FILE_NOT_FOUND.
DWORD WINAPI CardEnumFiles(PCARD_DATA card, LPSTR dir, LPSTR* names, LPDWORD length, DWORD flags) {
  CmCall call(card, "CardEnumFiles", kModule);
  logNames(call.log, dir, nullptr);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || flags != 0 || names == nullptr || length == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (checkNames(dir, nullptr) != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    // The fill lists the card again: a name that appeared since the count gets one more round.
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint32_t total = 0;
      rc = cmEnumFiles(token, dir, nullptr, nullptr, &total);
      if (rc == 0) rc = cmEnumVirtualFiles(token, dir, nullptr, nullptr, &total);
      if (rc != 0) return rc;
      if (total == 0) return SCARD_E_FILE_NOT_FOUND;
      // The extra byte is for the closing zero and is not counted in space. For "cardid" and
      // "cardcf" total is 14, and the buffer has 15 bytes.
      auto* buffer = static_cast<char*>(cmCspAlloc(card, static_cast<size_t>(total) + 1));
      if (buffer == nullptr) return RC_NO_MEMORY;
      char* cursor = buffer;
      uint32_t space = total;
      uint32_t written = 0;
      rc = cmEnumFiles(token, dir, &cursor, &space, &written);
      if (rc == 0) rc = cmEnumVirtualFiles(token, dir, &cursor, &space, &written);
      if (rc == kNoRoom) {
        cmCspFree(card, buffer);
        continue;
      }
      if (rc != 0 || written == 0) {
        cmCspFree(card, buffer);
        return rc != 0 ? rc : SCARD_E_FILE_NOT_FOUND;
      }
      // written can be below total when a name vanished between the passes, so the end and the
      // reported length follow what was really copied.
      buffer[written] = '\0';
      *names = buffer;
      *length = written + 1;
      return 0;
    }
    // Reached when the names outgrew the buffer in both rounds.
    return RC_GENERAL;
  });
}

DWORD WINAPI CardGetFileInfo(PCARD_DATA card, LPSTR dir, LPSTR file, PCARD_FILE_INFO info) {
  CmCall call(card, "CardGetFileInfo", kModule);
  logNames(call.log, dir, file);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (token == nullptr || info == nullptr) return SCARD_E_INVALID_PARAMETER;
    // A smaller version number is accepted; only one above the current version is refused.
    if (info->dwVersion > CARD_FILE_INFO_CURRENT_VERSION) return RC_REVISION_MISMATCH;
    if (file == nullptr || checkNames(dir, file) != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    const VirtualFileHandler* row = cmFindVirtualFile(dir, file);
    uint32_t size = 0;
    int32_t access = 0;
    // Size and access come from the handler if it has an info function, so a virtual file need not
    // exist on the card.
    rc = row != nullptr && row->info != nullptr ? row->info(token, file, &size, &access)
                                                : cmGetFileInfo(token, dir, file, &size, &access);
    if (rc != 0) return rc;
    info->cbFileSize = size;
    info->AccessCondition = static_cast<CARD_FILE_ACCESS_CONDITION>(access);
    logNumber(call.log, "pCardFileInfo->cbFileSize", size);
    logNumber(call.log, "pCardFileInfo->AccessCondition", static_cast<uint32_t>(access));
    return 0;
  });
}

// Reports all three figures as unknown without asking the token, so a call with valid arguments
// does not depend on the card's state.
DWORD WINAPI CardQueryFreeSpace(PCARD_DATA card, DWORD flags, PCARD_FREE_SPACE_INFO info) {
  CmCall call(card, "CardQueryFreeSpace", kModule);
  call.execute();
  return call.run([&]() -> int32_t {
    if (card == nullptr || flags != 0 || info == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (info->dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) return RC_REVISION_MISMATCH;
    info->dwBytesAvailable = CARD_DATA_VALUE_UNKNOWN;
    info->dwKeyContainersAvailable = CARD_DATA_VALUE_UNKNOWN;
    info->dwMaxKeyContainers = CARD_DATA_VALUE_UNKNOWN;
    return 0;
  });
}
