// Attribute nodes and templates: the PKCS#11-style {type, value, length} that every object-speaking layer
// passes, the attribute dictionary, and the shared routines on them (dates, RSA key records, log
// formatters). Assertion reports of this module carry the source "PKCS11\PkcsTemplate".
#pragma once
#include <cstdint>

#include "kovra/kvcrypto.h"
#include "pkcs11/ckdefs.h"
#include "tool/tool.h"

// Value formats of the dictionary.
enum : uint32_t {
  ATT_FORMAT_BOOL = 1,           // CK_BBOOL: length 1, value 0 or 1
  ATT_FORMAT_LONG = 2,           // 32-bit, host byte order
  ATT_FORMAT_TEXT = 4,           // text bytes (labels, names, dates)
  ATT_FORMAT_BYTES = 5,          // byte string, logged as hex
  ATT_FORMAT_SECRET = 6,         // secret bytes, logged only as a sensitive buffer
  ATT_FORMAT_BIGINT = 7,         // unsigned big-endian integer; leading zeros ignored in comparisons
  ATT_FORMAT_SECRET_BIGINT = 8,  // as BIGINT, logged as sensitive
  ATT_FORMAT_TEMPLATE = 9,       // an attribute template; never compares equal
};

// One attribute of a template (wiping allocator).
struct AttrNode {
  ToolListNode link;       // member of exactly one template
  uint32_t type;
  void* value;             // null: only the length is asked for, or there is no value
  int32_t length;          // capacity on input to a read, answer length after it; -1 unavailable
  uint32_t ownsValue;      // value is this node's own buffer (freed, wiped, with the node)
  uint32_t done;           // answered; readers skip done nodes
  uint8_t mark;            // set by attrInit; copied by tmplCopyForRead
  uint32_t error;          // PKCS#11 result recorded for this node
  uint8_t inlineValue[4];  // BOOL, LONG and values of at most 4 bytes
};

// The head of a circular list of nodes, newest first. An empty template points to itself.
struct AttrTemplate {
  ToolListNode list;
};

// One row of the attribute dictionary.
struct AttrInfo {
  uint32_t type;
  uint32_t format;
  const char* name;
};

// ---- dictionary ---------------------------------------------------------------------------------
const AttrInfo* attrInfoFind(uint32_t type);
uint32_t attrFormat(uint32_t type);
// The whole table, in lookup order.
const AttrInfo* attrInfoTable(int32_t* count);

// ---- nodes ------------------------------------------------------------------------------------
void attrInit(AttrNode* node, uint32_t type);
void attrClear(AttrNode* node);
int32_t attrAllocValue(AttrNode* node, int32_t length);
uint32_t attrGetUlong(const AttrNode* node);
void attrSetUlongValue(AttrNode* node, uint32_t value);
void attrSetError(AttrNode* node, int32_t code);
void attrSetBytes(AttrNode* node, const void* source, int32_t length);
void attrSetUlong(AttrNode* node, uint32_t value);
void attrSetMinimalInt(AttrNode* node, uint64_t value);
void attrSetUshort(AttrNode* node, uint16_t value);
void attrSetPointer(AttrNode* node, uint64_t value);
bool attrValueEquals(const AttrNode* search, const AttrNode* value);

// ---- templates --------------------------------------------------------------------------------
void tmplInit(AttrTemplate* tmpl);
void tmplFree(AttrTemplate* tmpl);
bool tmplIsEmpty(const AttrTemplate* tmpl);
// Iteration, newest node first: tmplFirst gives null for an empty template, tmplNext null after the last.
AttrNode* tmplFirst(const AttrTemplate* tmpl);
AttrNode* tmplNext(const AttrTemplate* tmpl, const AttrNode* node);
int32_t tmplCount(const AttrTemplate* tmpl);
AttrNode* tFind(const AttrTemplate* tmpl, uint32_t type);
uint32_t tmplGetUlong(const AttrTemplate* tmpl, uint32_t type, uint32_t fallback);
int32_t tmplAdd(AttrTemplate* tmpl, uint32_t type, AttrNode** out);
int32_t tmplAddBytesRef(AttrTemplate* tmpl, uint32_t type, const void* bytes, int32_t length, AttrNode** out);
int32_t tmplAddUlong(AttrTemplate* tmpl, uint32_t type, uint32_t value, AttrNode** out);
int32_t tmplAddBuffer(AttrTemplate* tmpl, uint32_t type, int32_t length, AttrNode** out);
bool tmplMatches(const AttrTemplate* search, const AttrTemplate* values);
void tmplCopyForRead(AttrTemplate* destination, const AttrTemplate* source);
uint8_t tmplIsSet(const AttrTemplate* tmpl, uint32_t type);
void tmplSetUlong(AttrTemplate* tmpl, uint32_t type, uint32_t value);
uint32_t tmplGetPublicExponent(const AttrTemplate* tmpl);

// ---- shared routines --------------------------------------------------------------------------
// The CK_DATE text YYYYMMDD (no terminator) of a UTC instant: 1, or 0 with out untouched.
int32_t dateFromTime(char out[8], int64_t seconds);
// A key record from the template's RSA components, each right-aligned in its window: 0, or
// CKR_ATTRIBUTE_VALUE_INVALID (record wiped) for a component that does not fit, a key above 4096 bits,
// no size at all, or an exponent of more than 4 significant bytes.
int32_t tmplToRsaKey(const AttrTemplate* tmpl, KvRsaKey* key);
// Log formatters (LogStructFormatter) of a template: values after a read, sizes before one.
void attrLogValue(void* handle, const void* tmpl);
void attrLogSize(void* handle, const void* tmpl);
