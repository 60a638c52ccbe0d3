// A fake token engine for the object layer: in-memory objects behind TokenOps slots 16, 38, 40-42,
// with call counts and injected failures.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/token_ops.h"

namespace fakeengine {
// One token object as the engine would report it. The two fail counters tick down by one per
// failing read, so failPrivate = 1 makes the first read of CKA_PRIVATE fail and the next one
// succeed.
struct Object {
  uint32_t clazz = 0;
  uint32_t subtype = 0;  // key type or feature type
  uint32_t isPrivate = 0;
  std::string label;
  std::vector<uint8_t> id;
  uint32_t local = 0;
  int32_t failPrivate = 0;  // reads of CKA_PRIVATE that fail with 0x30 before one succeeds
  int32_t failRead = 0;     // whole reads that fail with readFailure
  int32_t readFailure = 0;
  // A type that is neither here nor among the fixed fields is answered with
  // CKR_ATTRIBUTE_TYPE_INVALID.
  std::map<uint32_t, uint32_t> ulongs;  // further BOOL and LONG attributes
};

struct Engine {
  std::vector<std::pair<uint32_t, Object>> objects;  // in the engine's order
  int32_t flagResult = 0;
  uint32_t loginRequired = 0;
  uint32_t userPinInitialized = 1;
  uint32_t mustChange = 0;
  int32_t findResult = 0;
  // Counted on entry under "flag", "read", "find" and "write", so calls with an injected failure
  // are included.
  std::map<std::string, int> calls;
  TokenOps ops{};

  // Returns a pointer into the vector; assigning or growing objects makes it invalid.
  Object* find(uint32_t handle) {
    for (auto& [h, o] : objects)
      if (h == handle) return &o;
    return nullptr;
  }
};

// The hooks are plain functions without an engine argument and reach it through this pointer. They
// use it unchecked, so install() must come first.
inline Engine*& current() {
  static Engine* engine = nullptr;
  return engine;
}

inline uint32_t getTokenFlag(TokenContext*, uint32_t flag, uint32_t* value) {
  Engine& e = *current();
  ++e.calls["flag"];
  if (e.flagResult != 0) return static_cast<uint32_t>(e.flagResult);
  // Each flag is compared as a whole value, not as a bit mask; for another flag the call succeeds
  // and leaves *value as it was.
  if (flag == 0x4) *value = e.loginRequired;
  if (flag == 0x8) *value = e.userPinInitialized;
  if (flag == 0x80000) *value = e.mustChange;
  return 0;
}

inline uint32_t readObjectAttrs(TokenContext*, uint32_t handle, AttrTemplate* tmpl) {
  Engine& e = *current();
  ++e.calls["read"];
  Object* o = e.find(handle);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Fails before any node is touched, unlike the CKA_PRIVATE failure below, which leaves earlier
  // nodes already filled.
  if (o->failRead > 0) {
    --o->failRead;
    return static_cast<uint32_t>(o->readFailure);
  }
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // Nodes marked done already have their answer and must not be overwritten.
    if (n->done) continue;
    switch (n->type) {
      case CKA_CLASS: attrSetUlong(n, o->clazz); break;
      case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_HW_FEATURE_TYPE: attrSetUlong(n, o->subtype); break;
      case CKA_PRIVATE:
        if (o->failPrivate > 0) {
          --o->failPrivate;
          return CKR_DEVICE_ERROR;
        }
        attrSetUlong(n, o->isPrivate);
        break;
      case CKA_LABEL: attrSetBytes(n, o->label.data(), static_cast<int32_t>(o->label.size())); break;
      case CKA_ID: attrSetBytes(n, o->id.data(), static_cast<int32_t>(o->id.size())); break;
      case CKA_LOCAL: attrSetUlong(n, o->local); break;
      default: {
        auto it = o->ulongs.find(n->type);
        // An unknown type marks only its own node; the loop goes on and the call still returns 0.
        if (it != o->ulongs.end()) attrSetUlong(n, it->second);
        else attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
        break;
      }
    }
  }
  return 0;
}

// Ignores the search template and hands over all handles, so filtering is left to the caller. The
// handle number itself is stored as the pointer value and must not be dereferenced.
inline uint32_t findObjects(TokenContext*, const AttrTemplate*, ToolListNode* handles) {
  Engine& e = *current();
  ++e.calls["find"];
  if (e.findResult != 0) return static_cast<uint32_t>(e.findResult);
  for (auto& [h, o] : e.objects) listInsertValueBefore(reinterpret_cast<void*>(static_cast<uintptr_t>(h)), handles);
  return 0;
}

inline uint32_t writeObject(TokenContext*, uint32_t handle, AttrTemplate* tmpl, PkcsObject*) {
  Engine& e = *current();
  ++e.calls["write"];
  Object* o = e.find(handle);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Only the label is stored; other attributes are accepted and dropped. The value is taken by
  // length, as it need not end in a zero.
  AttrNode* label = tFind(tmpl, CKA_LABEL);
  if (label != nullptr) o->label.assign(static_cast<const char*>(label->value), static_cast<size_t>(label->length));
  return 0;
}

// Keeps a bare pointer, so the engine must outlive its use. Hooks not set here stay null from the
// initialiser of ops.
inline void install(Engine* engine) {
  current() = engine;
  engine->ops.kind = 1;
  engine->ops.getTokenFlag = getTokenFlag;
  engine->ops.readObjectAttrs = readObjectAttrs;
  engine->ops.findObjects = findObjects;
  engine->ops.writeObject = writeObject;
}
}  // namespace fakeengine
