// Object handles.
#include "pkcs11/handle.h"

#include <cstring>

namespace {

// Hands out object handles and keeps a record for each in two places: the handle registry, which
// serves lookups by value, and a linked list with a running count. Allocation and release change
// both under globalLock, so registry, list and count stay in step. The caller fills the record's
// object field after allocation.
constexpr const char* kCategory = "PkcsHandle";
constexpr uint32_t kMask = 0x0FFFFFFFu;
constexpr uint32_t kFirst = 255;

// Guarded by globalLock.
ToolListNode g_handles = {&g_handles, &g_handles};
int32_t g_count = 0;
uint32_t (*g_source)() = nullptr;

// Holds globalLock for a scope, so early returns release it too.
struct GlobalSection {
  GlobalSection() { globalLock(); }
  ~GlobalSection() { globalUnlock(); }
  GlobalSection(const GlobalSection&) = delete;
  GlobalSection& operator=(const GlobalSection&) = delete;
};

}  // namespace

void pkcsHandleTableInit() {
  GlobalSection section;
  if (g_handles.next == nullptr) listInit(&g_handles);
}

uint32_t pkcsHandleAllocate() {
  GlobalSection section;
  uint32_t handle;
  // Low 28 bits of a fresh value; never 0, never below 255, never one in use.
  for (;;) {
    // The source runs under globalLock and is asked again until a value passes, so a replacement
    // must eventually yield an acceptable one.
    uint32_t candidate = g_source != nullptr ? g_source() : handleNew();
    handle = candidate & kMask;
    // For example, 0x300000FE masks to 254 and is rejected, while 0x30000100 masks to 256 and is
    // taken if unused.
    if (handle >= kFirst && handleLookup(kCategory, handle) == nullptr) break;
  }
  auto* record = static_cast<PkcsHandle*>(toolAlloc(sizeof(PkcsHandle)));
  if (record == nullptr) return 0;
  std::memset(record, 0, sizeof(*record));
  record->kind = 2;
  record->handle = static_cast<int32_t>(handle);
  // Registration comes before linking, so a failure here only has to free the record; list and
  // count are still untouched.
  if (handleRegister(kCategory, handle, record) != RC_OK) {
    toolFree(record);
    return 0;
  }
  listInsertAfter(&g_handles, &record->link);
  ++g_count;
  return handle;
}

PkcsHandle* pkcsHandleLookup(uint32_t handle) {
  if (handle == 0) return nullptr;
  auto* h = static_cast<PkcsHandle*>(handleLookup(kCategory, handle));
  if (h != nullptr && static_cast<uint32_t>(h->handle) != handle)
    toolAssertFail("PKCS11\\PkcsHandle", __LINE__, "h->handle==handle");
  return h;
}

void pkcsHandleFree(uint32_t handle) {
  if (handle == 0) return;
  GlobalSection section;
  auto* h = static_cast<PkcsHandle*>(handleLookup(kCategory, handle));
  // An unknown or already released handle is ignored, so the count drops only for a record
  // actually removed.
  if (h == nullptr) return;
  handleUnregister(kCategory, handle);
  listRemove(&h->link);
  --g_count;
  toolFree(h);
}

int32_t pkcsHandleCount() {
  GlobalSection section;
  return g_count;
}

void pkcsHandleSetCandidateSource(uint32_t (*source)()) {
  GlobalSection section;
  g_source = source;
}
