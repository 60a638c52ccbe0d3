// Object proxies: a process-wide object handle bound to an object of the token engine, or to a
// hardware-feature object that has no engine object.
#pragma once
#include <cstdint>

#include "pkcs11/attr.h"
#include "pkcs11/schema.h"
#include "tool/tool.h"

struct PkcsToken;

struct PkcsObject {
  ToolListNode link;          // member of the token's object list, newest first
  uint32_t handle;            // object handle ("PkcsHandle")
  PkcsToken* token;
  uint32_t engineHandle;      // the object's handle in the token engine; 0 for an engine-less proxy
  uint32_t featureType;       // hardware-feature type of an engine-less proxy, else 0
  const ClassSchema* schema;  // null until first loaded
  uint32_t isPrivate;         // CKA_PRIVATE, loaded with the schema
  uint32_t privateKnown;      // isPrivate was read; a failed read leaves it clear and the next read retries
};

// A new proxy at the front of the token's list; null (nothing left behind) without memory or a handle.
PkcsObject* obCreate(PkcsToken* token, uint32_t engineHandle);
// Release the proxy's handle, unlink it from its token and free it.
void obFree(PkcsObject* object);
PkcsObject* obFindByHandle(PkcsToken* token, uint32_t handle);
PkcsObject* obFindByEngineHandle(PkcsToken* token, uint32_t engineHandle);
PkcsObject* obFindByFeatureType(PkcsToken* token, uint32_t featureType);
// TokenOps slot 42 with the engine handle.
int32_t obWriteEngineObject(PkcsObject* object, AttrTemplate* tmpl);
int32_t obLoadSchema(PkcsObject* object);
// Reads with the schema's checks and the fixed attributes: 0x11, 0x12, the first node error, or 0.
int32_t obGetAttributeValue(PkcsObject* object, AttrTemplate* tmpl);
int32_t obGetOneAttribute(PkcsObject* object, AttrNode* node, uint32_t type);
int32_t obGetAttributeAlloc(PkcsObject* object, AttrNode* node, uint32_t type);
uint32_t obGetAttributeUlong(PkcsObject* object, uint32_t type);
uint32_t obReadUlong(PkcsObject* object, uint32_t type, int32_t* result);
// Appends the handles of the matching objects (value list) to `out`.
int32_t obFind(PkcsToken* token, AttrTemplate* search, ToolListNode* out);
// The raw read: the proxies' answerers, else TokenOps slot 38 (0 when the token has none); nodes the
// engine calls 0x12 that the schema lists get the schema's default.
int32_t obReadEngineAttributes(PkcsObject* object, AttrTemplate* tmpl);
// The token's hardware-feature object of that type, or null.
PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType);
// The same with the search's result: 0 and the object, CKR_FUNCTION_FAILED when there is none, or the
// failure that ended the search (a pulled card among them).
int32_t obFindFeatureObject(PkcsToken* token, uint32_t featureType, PkcsObject** out);

// ---- answerers of the card-module layer; the certificate and default-container answerers are in
// capi.h ----
// The card module's read of a PIN-policy object (minidriver/cm_pin.cpp): a proxy answered from the
// settings, a stored object from the token, then the minimum length, maximum length and mix level
// brought into their bounds.
int32_t cmFixPinPolicyTemplate(PkcsObject* object, AttrTemplate* tmpl);
// A PIN-policy proxy's answers from the settings (group "PQ").
int32_t cmReadPinPolicyFromProps(PkcsObject* object, AttrTemplate* tmpl);
// The token's PIN-policy object (or its proxy), null when there is none (interim body in
// object_interim.cpp).
PkcsObject* cmGetPinPolicyObject(PkcsToken* token);
// One policy value of it, 0 when it cannot be read.
uint32_t cmGetPinPolicyValue(PkcsToken* token, uint32_t type);

// ---- PIN quality (pin_quality.cpp) ----
enum : uint32_t {
  KVCKF_PIN_MIN_LEN = 0x1,
  KVCKF_PIN_MIX_CHARS = 0x2,
  KVCKF_PIN_EXPIRED = 0x4,
  KVCKF_PIN_MIN_AGE = 0x8,
  KVCKF_PIN_MUST_CHANGE = 0x40,
  KVCKF_PIN_MAX_REPEATED = 0x100,
  KVCKF_PIN_FORBIDDEN_NUMBERS = 0x200,
  KVCKF_PIN_FORBIDDEN_UPPER_CASE = 0x400,
  KVCKF_PIN_FORBIDDEN_LOWER_CASE = 0x800,
  KVCKF_PIN_FORBIDDEN_SPECIAL = 0x1000,
  KVCKF_PIN_ENFORCE_NUMBERS = 0x2000,
  KVCKF_PIN_ENFORCE_UPPER_CASE = 0x4000,
  KVCKF_PIN_ENFORCE_LOWER_CASE = 0x8000,
  KVCKF_PIN_ENFORCE_SPECIAL = 0x10000,
  KVCKF_PIN_MAX_LEN = 0x20000,
};
// The PIN-quality flags of a UTF-8 PIN for the requested rules (0: acceptable), also left in the
// calling thread's record.
uint32_t pinCheckQuality(PkcsToken* token, const uint8_t* pin, int32_t length, uint32_t request);
