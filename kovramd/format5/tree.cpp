// The on-card tree of the object format: object paths, kinds, and the choice of a new object id.
#include <atomic>
#include <cstring>

#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/token_log.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {
// Null means no hook is set, and drawSerial then uses toolRandom.
std::atomic<Format5RandomHook> gRandomHook{nullptr};

int drawSerial() {
  // Loaded once, so the null test and the call see the same pointer even if another thread changes
  // the hook in between.
  const Format5RandomHook hook = gRandomHook.load();
  // The mask keeps the serial in 0 to 0xFFF, so OR-ing it into an id cannot disturb the kind bits.
  return (hook != nullptr ? hook() : toolRandom()) & 0xFFF;
}

bool refusedId(uint16_t id) { return id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF; }

bool listed(const uint16_t* list, int32_t count, uint16_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (list[i] == id) return true;
  }
  return false;
}

// Draws before the search falls back to the lowest free serial.
constexpr int32_t kMaxDraws = 4096;
}  // namespace

bool format5IsDfKind(int32_t kind) {
  return kind == F5K_CERTIFICATE || kind == F5K_RSA_PRIVATE || kind == F5K_EC_PRIVATE || kind == F5K_SECRET2;
}

void format5ObjectPath(CardPath* path, uint16_t id) {
  cardPathCopy(path, format5Path(F5P_OBJECTS));
  cardPathAppend(path, id);
}

// For a DF kind the record is file 0001 inside the object's DF; for other kinds, and for ids from
// 0x8000 up, it is the object path itself.
void format5RecordPath(CardPath* path, uint16_t id) {
  format5ObjectPath(path, id);
  if (id < 0x8000 && format5IsDfKind(format5KindOfId(id))) cardPathAppend(path, 0x0001);
}

void format5SetRandomHook(Format5RandomHook hook) { gRandomHook.store(hook); }

// Tries the serial after the highest one in use, then random serials, then a scan from zero. It
// only picks an id and creates nothing on the card, so *id stays 0 on failure once the arguments
// are accepted.
int32_t format5NewObjectId(TokenContext* context, int32_t kind, uint16_t* id) {
  TokenCall call("format5NewObjectId", "Format5Token");
  logNumber(call.log, "kind", static_cast<uint32_t>(kind));
  if (context == nullptr || id == nullptr || kind < 0 || kind > 7) return call.leave(RC_BAD_ARGUMENT);
  *id = 0;
  uint16_t* list = nullptr;
  int32_t count = 0;
  int32_t rc = cardfs_listDir(context, format5Path(F5P_OBJECTS), &list, &count);
  if (rc != RC_OK) return call.leave(rc);
  // Foreign identifiers take room in the directory too.
  if (count >= 256) {
    toolFree(list);
    return call.leave(CKR_DEVICE_MEMORY);
  }
  // With no object of this kind, -1 makes the first serial 0. From here on each exit has to free
  // the list.
  int32_t highest = -1;
  for (int32_t i = 0; i < count; ++i) {
    if (format5KindOfId(list[i]) == kind && list[i] < 0x8000) {
      const int32_t serial = list[i] & 0xFFF;
      if (serial > highest) highest = serial;
    }
  }
  const uint16_t base = static_cast<uint16_t>(kind << 12);
  // Highest 0x2012 gives 0x2013, while 0x2FFF wraps to 0x2000, which may be taken. For kind 3,
  // 0x3EFF leads to the refused 0x3F00, so the loop below draws instead.
  int32_t serial = (highest + 1) & 0xFFF;
  uint16_t candidate = static_cast<uint16_t>(base | serial);
  int32_t draws = 0;
  while (refusedId(candidate) || listed(list, count, candidate)) {
    // The limit ends the loop even if a hook keeps returning the same taken serial.
    if (draws == kMaxDraws) {
      // The draws found nothing: the lowest free serial of the kind, if any.
      candidate = 0;
      for (int32_t s = 0; s <= 0xFFF; ++s) {
        const uint16_t c = static_cast<uint16_t>(base | s);
        if (!refusedId(c) && !listed(list, count, c)) {
          candidate = c;
          break;
        }
      }
      // Zero can stand for "none found" because refusedId rejects 0x0000 as an id.
      if (candidate == 0) {
        toolFree(list);
        return call.leave(CKR_DEVICE_MEMORY);
      }
      break;
    }
    ++draws;
    candidate = static_cast<uint16_t>(base | drawSerial());
  }
  toolFree(list);
  *id = candidate;
  logNumberHex(call.log, "*id", candidate);
  return call.leave(RC_OK);
}

// Each output may be null. Kind 5 gives class 2, key type 3; a kind outside 0 to 7 gives -1 for
// both.
void format5KindInfo(int32_t kind, int32_t* clazz, int32_t* keyType, int32_t* variant) {
  static const int32_t kClass[8] = {0, 1, 2, 3, 4, 2, 3, 4};
  static const int32_t kKeyType[8] = {-1, -1, 0, 0, -1, 3, 3, -1};
  const bool known = kind >= 0 && kind < 8;
  if (clazz) *clazz = known ? kClass[kind] : -1;
  if (keyType) *keyType = known ? kKeyType[kind] : -1;
  if (variant) *variant = kind == F5K_SECRET2 ? 1 : 0;
}

// Key type counts only for classes 2 and 3, where anything but 3, even -1, selects RSA; variant
// counts only for class 4.
int32_t format5KindOf(int32_t clazz, int32_t keyType, int32_t variant) {
  switch (clazz) {
    case 0: return F5K_DATA;
    case 1: return F5K_CERTIFICATE;
    case 2: return keyType == 3 ? F5K_EC_PUBLIC : F5K_RSA_PUBLIC;
    case 3: return keyType == 3 ? F5K_EC_PRIVATE : F5K_RSA_PRIVATE;
    case 4: return variant != 0 ? F5K_SECRET2 : F5K_SECRET;
    default: return -1;
  }
}
