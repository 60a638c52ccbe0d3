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
};

// Release the proxy's handle, unlink it from its token and free it.
void obFree(PkcsObject* object);
// Read the template from the token engine (TokenOps slot 38) when the token has that operation; else 0.
int32_t obReadEngineAttributes(PkcsObject* object, AttrTemplate* tmpl);
// The token's hardware-feature object of that type, or null.
PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType);
