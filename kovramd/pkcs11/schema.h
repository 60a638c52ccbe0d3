// Class schemas: which attributes an object of a class and subtype has, which must be given when it is
// created or generated, and which default to true.
#pragma once
#include <cstdint>

#include "pkcs11/attr.h"

// Entry flags.
enum : uint32_t {
  SA_C = 0x1,         // required when an object is created or imported
  SA_G = 0x4,         // required when a key is generated on the token
  SA_T = 0x10000000,  // defaults to true
};
// Required masks of the callers.
enum : uint32_t { SCHEMA_MASK_CREATE = SA_C, SCHEMA_MASK_GENERATE = SA_G };

// One entry of a schema's chain; `next` is the list that continues after it (null: the entry that follows
// in the same list). CKA_CLASS ends every walk.
struct SchemaAttr {
  uint32_t type;
  uint32_t flags;
  const SchemaAttr* next;
};

struct ClassSchema {
  const SchemaAttr* first;  // the row's own list
  uint32_t objectClass;
  uint32_t subtypeAttr;     // 0: the class has no subtype
  uint32_t subtypeValue;
};

// The 22 schemas in table order.
const ClassSchema* schemaTable(int32_t* count);
uint32_t schemaSubtypeAttr(uint32_t objectClass);
const ClassSchema* schemaFind(uint32_t objectClass, uint32_t subtypeValue);
// The entry after `entry` in its walk, null after CKA_CLASS.
const SchemaAttr* schemaNextAttr(const SchemaAttr* entry);
const SchemaAttr* schemaFindAttr(const ClassSchema* schema, uint32_t type);
// Fill the template with the schema's defaults: 0, CKR_TEMPLATE_INCOMPLETE (0xD0) for a missing
// required attribute (defaults added before it stay), CKR_HOST_MEMORY.
int32_t schemaCheckTemplate(AttrTemplate* tmpl, const ClassSchema* schema, uint32_t requiredMask);
// As schemaCheckTemplate for the schema of class and subtype; CKR_TEMPLATE_INCONSISTENT (0xD1) for none.
int32_t tmplCheckForClass(AttrTemplate* tmpl, uint32_t objectClass, uint32_t subtypeValue, uint32_t requiredMask);
