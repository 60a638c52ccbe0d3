// Attribute nodes and templates.
#include "pkcs11/attr.h"

#include <cstring>

#include "crypto/rsa.h"
#include "tool/log.h"

namespace {

// Keeps attribute nodes in circular templates, compares and copies them, and builds RSA key
// records from them. A caller adds nodes that carry a value or a buffer; a reader answers each
// through the attrSet routines, which set done and take a null value as a question about the
// length alone. The length field changes meaning on the way: capacity before the answer, size of
// the answer after it. Values of up to 4 bytes can sit inside the node and longer ones get their
// own block, so attrClear has to run before a node is reused or freed.
constexpr const char* kSource = "PKCS11\\PkcsTemplate";
constexpr int32_t kInline = 4;

// The cast needs link to stay the first member of AttrNode.
AttrNode* nodeOf(ToolListNode* link) { return reinterpret_cast<AttrNode*>(link); }

// Error rank: 0x11 above 0x12 above 0x150 above none; any other code above all of them.
int rankOf(uint32_t code) {
  switch (code) {
    case 0: return 0;
    case CKR_BUFFER_TOO_SMALL: return 1;
    case CKR_ATTRIBUTE_TYPE_INVALID: return 2;
    case CKR_ATTRIBUTE_SENSITIVE: return 3;
    default: return 4;
  }
}

bool isBigint(uint32_t format) { return format == ATT_FORMAT_BIGINT || format == ATT_FORMAT_SECRET_BIGINT; }

void skipLeadingZeros(const uint8_t** bytes, int32_t* length) {
  // A value made only of zeros shrinks to length 0, so 00 00 and an empty value look the same
  // afterwards.
  while (*length > 0 && (*bytes)[0] == 0) {
    ++*bytes;
    --*length;
  }
}

}  // namespace

// ---- nodes --------------------------------------------------------------------------------------

void attrInit(AttrNode* node, uint32_t type) {
  // Overwrites the node without freeing anything, so a node that may own a block must go through
  // attrClear first.
  std::memset(node, 0, sizeof(*node));
  node->type = type;
  node->mark = 1;
  uint32_t format = attrFormat(type);
  // BOOL and LONG start with their inline bytes as a buffer of 1 or 4, so one read returns the
  // value; other formats start with a null value and so ask for the length.
  if (format == ATT_FORMAT_BOOL || format == ATT_FORMAT_LONG) {
    node->value = node->inlineValue;
    node->length = format == ATT_FORMAT_BOOL ? 1 : 4;
  }
}

// Type, mark and list link survive, so the node stays in its template. The null value left behind
// makes it a length question, for BOOL and LONG too.
void attrClear(AttrNode* node) {
  if (node->ownsValue && node->value != nullptr) toolFree(node->value);
  std::memset(node->inlineValue, 0, sizeof(node->inlineValue));
  node->ownsValue = 0;
  node->value = nullptr;
  node->done = 0;
  node->error = 0;
  node->length = 0;
}

// The node is emptied even when the call fails. Length 0 still gives a non-null value, which tells
// an empty buffer from a length question; 4 bytes stay inline, 5 take a zeroed block.
int32_t attrAllocValue(AttrNode* node, int32_t length) {
  attrClear(node);
  if (length < 0) return CKR_ARGUMENTS_BAD;
  if (length > kInline) {
    void* block = toolAlloc(length);
    if (block == nullptr) return CKR_HOST_MEMORY;
    std::memset(block, 0, static_cast<size_t>(length));
    node->value = block;
    node->ownsValue = 1;
  } else {
    node->value = node->inlineValue;
  }
  node->length = length;
  return CKR_OK;
}

// Returns 0 for a missing node, a recorded error, no value or a length other than 1 or 4, so the
// caller cannot tell these from a stored 0.
uint32_t attrGetUlong(const AttrNode* node) {
  if (node == nullptr || node->error != 0 || node->value == nullptr) return 0;
  if (node->length == 1) return static_cast<const uint8_t*>(node->value)[0] != 0 ? 1 : 0;
  if (node->length == 4) {
    uint32_t v;
    std::memcpy(&v, node->value, 4);
    return v;
  }
  return 0;
}

// Sets an input value: attrClear leaves done at 0, so readers still act on the node, whereas
// attrSetUlong records an answer and sets done.
void attrSetUlongValue(AttrNode* node, uint32_t value) {
  uint32_t format = attrFormat(node->type);
  TOOL_ASSERT(kSource, format==ATT_FORMAT_BOOL || format==ATT_FORMAT_LONG);
  attrClear(node);
  node->value = node->inlineValue;
  if (format == ATT_FORMAT_BOOL) {
    node->inlineValue[0] = value != 0 ? 1 : 0;
    node->length = 1;
  } else {
    std::memcpy(node->inlineValue, &value, 4);
    node->length = 4;
  }
}

void attrSetError(AttrNode* node, int32_t code) {
  uint32_t c = static_cast<uint32_t>(code);
  // The higher rank stays: 0x150 after 0x12 changes nothing, while 0x11 replaces 0x12. An equal
  // rank keeps the first code, and 0 does not clear an earlier error.
  if (rankOf(c) > rankOf(node->error)) node->error = c;
  if (c == CKR_ATTRIBUTE_SENSITIVE || c == CKR_ATTRIBUTE_TYPE_INVALID) node->length = -1;
  node->done = 1;
}

// Answers a node. With a null value only the length is reported; otherwise the current length is
// the capacity, and 6 bytes for a buffer of 4 record CKR_BUFFER_TOO_SMALL with length 6 and copy
// nothing.
void attrSetBytes(AttrNode* node, const void* source, int32_t length) {
  node->done = 1;
  if (length < 0) length = 0;
  if (node->value != nullptr) {
    if (node->length < length) {
      void* log = logEnterFunctionPlain("PKCS11.template", "attrSetBytes");
      logNumberHex(log, "a->type", node->type);
      logOutput(log, "Attribute buffer is small");
      logLeaveFunction(log, CKR_BUFFER_TOO_SMALL);
      attrSetError(node, CKR_BUFFER_TOO_SMALL);
      // From here length is the size needed, larger than the buffer, so a caller must look at
      // error before reading that many bytes from value.
      node->length = length;
      return;
    }
    // memmove allows the source to overlap the node's own buffer. A null source sets the length
    // and leaves the bytes as they are.
    if (source != nullptr && length > 0) std::memmove(node->value, source, static_cast<size_t>(length));
  } else {
    node->error = 0;
  }
  node->length = length;
}

void attrSetUlong(AttrNode* node, uint32_t value) {
  uint32_t format = attrFormat(node->type);
  if (format == ATT_FORMAT_BOOL) {
    uint8_t b = value != 0 ? 1 : 0;
    attrSetBytes(node, &b, 1);
  } else if (format == ATT_FORMAT_LONG) {
    attrSetBytes(node, &value, 4);
  } else {
    // Formats that hold no number are answered as empty.
    attrSetBytes(node, nullptr, 0);
  }
}

// Big-endian with leading zero bytes dropped: 65537 gives 01 00 01, and 0 gives an empty value.
void attrSetMinimalInt(AttrNode* node, uint64_t value) {
  uint8_t bytes[8];
  int32_t n = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(value >> shift);
    if (n == 0 && b == 0) continue;
    bytes[n++] = b;
  }
  attrSetBytes(node, bytes, n);
}

// This and attrSetPointer store the number in host byte order, unlike attrSetMinimalInt.
void attrSetUshort(AttrNode* node, uint16_t value) { attrSetBytes(node, &value, 2); }

void attrSetPointer(AttrNode* node, uint64_t value) { attrSetBytes(node, &value, 8); }

bool attrValueEquals(const AttrNode* search, const AttrNode* value) {
  if (search == nullptr || value == nullptr || search->type != value->type) return false;
  uint32_t format = attrFormat(search->type);
  if (format == ATT_FORMAT_TEMPLATE) return false;
  // An unavailable value (-1) equals only another unavailable one; its bytes are never read.
  if (search->length < 0 || value->length < 0) return search->length == -1 && value->length == -1;
  const uint8_t* a = static_cast<const uint8_t*>(search->value);
  const uint8_t* b = static_cast<const uint8_t*>(value->value);
  int32_t alen = search->length;
  int32_t blen = value->length;
  // A length without bytes is only a size, so there is nothing to compare.
  if ((alen > 0 && a == nullptr) || (blen > 0 && b == nullptr)) return false;
  if (isBigint(format)) {
    skipLeadingZeros(&a, &alen);
    skipLeadingZeros(&b, &blen);
  }
  if (alen != blen) {
    if (search->type != CKA_SERIAL_NUMBER) return false;
    // A serial number matches with or without its DER INTEGER tag and one-byte length.
    if (blen > 2 && blen == alen + 2 && b[0] == 0x02 && b[1] == alen) {
      // For example a search for 05 matches the value 02 01 05: the lengths are 1 and 3, the tag
      // is 02 and the length byte is 1.
      b += 2;
      blen -= 2;
    } else if (alen > 2 && alen == blen + 2 && a[0] == 0x02 && a[1] == blen) {
      a += 2;
      alen -= 2;
    } else {
      return false;
    }
  }
  return alen == 0 || std::memcmp(a, b, static_cast<size_t>(alen)) == 0;
}

// ---- templates ----------------------------------------------------------------------------------

void tmplInit(AttrTemplate* tmpl) { listInit(&tmpl->list); }

// The head ends as a valid empty list, so the template can be filled again without tmplInit.
void tmplFree(AttrTemplate* tmpl) {
  ToolListNode* link;
  while ((link = listPopFirst(&tmpl->list)) != nullptr) {
    AttrNode* node = nodeOf(link);
    attrClear(node);
    toolFree(node);
  }
  listInit(&tmpl->list);
}

bool tmplIsEmpty(const AttrTemplate* tmpl) { return tmpl->list.next == &tmpl->list; }

AttrNode* tmplFirst(const AttrTemplate* tmpl) {
  return tmplIsEmpty(tmpl) ? nullptr : nodeOf(tmpl->list.next);
}

// Reads the link of the current node, so a caller must step on before it frees that node. Reaching
// the head again marks the end.
AttrNode* tmplNext(const AttrTemplate* tmpl, const AttrNode* node) {
  ToolListNode* next = node->link.next;
  return next == &tmpl->list ? nullptr : nodeOf(next);
}

int32_t tmplCount(const AttrTemplate* tmpl) {
  int32_t n = 0;
  for (AttrNode* a = tmplFirst(tmpl); a != nullptr; a = tmplNext(tmpl, a)) ++n;
  return n;
}

// With two nodes of one type the one added last is returned, since new nodes go in right after the
// head.
AttrNode* tFind(const AttrTemplate* tmpl, uint32_t type) {
  for (AttrNode* a = tmplFirst(tmpl); a != nullptr; a = tmplNext(tmpl, a))
    if (a->type == type) return a;
  return nullptr;
}

// The fallback covers only an absent attribute; one that is present but has no usable value gives
// 0.
uint32_t tmplGetUlong(const AttrTemplate* tmpl, uint32_t type, uint32_t fallback) {
  const AttrNode* a = tFind(tmpl, type);
  return a == nullptr ? fallback : attrGetUlong(a);
}

// Does not look for an existing node of the same type. The template owns the new node, and *out is
// null on failure.
int32_t tmplAdd(AttrTemplate* tmpl, uint32_t type, AttrNode** out) {
  if (out != nullptr) *out = nullptr;
  auto* node = static_cast<AttrNode*>(toolAlloc(sizeof(AttrNode)));
  if (node == nullptr) return CKR_HOST_MEMORY;
  attrInit(node, type);
  listInsertAfter(&tmpl->list, &node->link);
  if (out != nullptr) *out = node;
  return CKR_OK;
}

// The bytes are borrowed, not copied: they must outlive the template, and the node must not be
// answered into if they are read-only, since the const is cast away here.
int32_t tmplAddBytesRef(AttrTemplate* tmpl, uint32_t type, const void* bytes, int32_t length, AttrNode** out) {
  AttrNode* node;
  int32_t rc = tmplAdd(tmpl, type, &node);
  if (rc != CKR_OK) {
    if (out != nullptr) *out = nullptr;
    return rc;
  }
  attrClear(node);
  node->value = const_cast<void*>(bytes);
  node->length = length;
  if (out != nullptr) *out = node;
  return CKR_OK;
}

int32_t tmplAddUlong(AttrTemplate* tmpl, uint32_t type, uint32_t value, AttrNode** out) {
  AttrNode* node;
  int32_t rc = tmplAdd(tmpl, type, &node);
  if (out != nullptr) *out = node;
  if (rc != CKR_OK) return rc;
  attrSetUlongValue(node, value);
  return CKR_OK;
}

// If only the value allocation fails, the empty node stays in the template and *out points to it;
// tmplFree releases it.
int32_t tmplAddBuffer(AttrTemplate* tmpl, uint32_t type, int32_t length, AttrNode** out) {
  AttrNode* node;
  int32_t rc = tmplAdd(tmpl, type, &node);
  if (out != nullptr) *out = node;
  if (rc != CKR_OK) return rc;
  return attrAllocValue(node, length);
}

// Both templates must hold the same set of types, and each search node needs an equal value. An
// empty search therefore matches only an empty template.
bool tmplMatches(const AttrTemplate* search, const AttrTemplate* values) {
  for (AttrNode* s = tmplFirst(search); s != nullptr; s = tmplNext(search, s)) {
    bool found = false;
    for (AttrNode* v = tmplFirst(values); v != nullptr && !found; v = tmplNext(values, v))
      found = v->type == s->type && attrValueEquals(s, v);
    if (!found) return false;
  }
  for (AttrNode* v = tmplFirst(values); v != nullptr; v = tmplNext(values, v))
    if (tFind(search, v->type) == nullptr) return false;
  return true;
}

// Destination must be initialised and must differ from source, as it is emptied first. Done and
// error start at 0 so the copy can be answered, and the node order comes out reversed.
void tmplCopyForRead(AttrTemplate* destination, const AttrTemplate* source) {
  tmplFree(destination);
  for (AttrNode* s = tmplFirst(source); s != nullptr; s = tmplNext(source, s)) {
    AttrNode* aDst = nullptr;
    if (tmplAdd(destination, s->type, &aDst) != CKR_OK) continue;
    TOOL_ASSERT(kSource, aDst);
    if (s->length < 0) {
      // Unavailable: kept as it is, with no buffer.
      attrClear(aDst);
      aDst->length = s->length;
    } else if (attrAllocValue(aDst, s->length) == CKR_OK && s->value != nullptr && s->length > 0) {
      std::memcpy(aDst->value, s->value, static_cast<size_t>(s->length));
    }
    if (aDst->value != aDst->inlineValue) std::memcpy(aDst->inlineValue, s->inlineValue, sizeof(s->inlineValue));
    aDst->mark = s->mark;
  }
}

// The type must be present; absence is an assertion, not a result.
uint8_t tmplIsSet(const AttrTemplate* tmpl, uint32_t type) {
  const AttrNode* a = tFind(tmpl, type);
  TOOL_ASSERT(kSource, a);
  return a->mark;
}

void tmplSetUlong(AttrTemplate* tmpl, uint32_t type, uint32_t value) {
  AttrNode* a = tFind(tmpl, type);
  TOOL_ASSERT(kSource, a);
  attrSetUlongValue(a, value);
}

// The bytes 00 01 00 01 give 65537. An absent exponent and one of more than 4 significant bytes
// both give 0.
uint32_t tmplGetPublicExponent(const AttrTemplate* tmpl) {
  const AttrNode* a = tFind(tmpl, CKA_PUBLIC_EXPONENT);
  if (a == nullptr || a->value == nullptr || a->length <= 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(a->value);
  int32_t length = a->length;
  skipLeadingZeros(&bytes, &length);
  if (length > 4) return 0;
  return toolBytesToInt(bytes, length);
}

// ---- shared routines ----------------------------------------------------------------------------

int32_t dateFromTime(char out[8], int64_t seconds) {
  int year, month, day;
  // -1 stands for no time here, so the last second of 1969 cannot be expressed.
  if (seconds == -1 || !toolSplitTime(seconds, &year, &month, &day, nullptr, nullptr, nullptr)) return 0;
  // The upper limit keeps the text at exactly the eight digits copied below.
  if (year < 1601 || year > 9999) return 0;
  char text[16];
  toolFormat(text, sizeof(text), "%04d%02d%02d", year, month, day);
  std::memcpy(out, text, 8);
  return 1;
}

namespace {

// A component of the template without its leading zero bytes; false when absent.
bool component(const AttrTemplate* tmpl, uint32_t type, const uint8_t** bytes, int32_t* length) {
  // A component of zeros only counts as present with length 0, which differs from an absent one.
  const AttrNode* a = tFind(tmpl, type);
  *bytes = nullptr;
  *length = 0;
  if (a == nullptr || a->value == nullptr || a->length <= 0) return false;
  *bytes = static_cast<const uint8_t*>(a->value);
  *length = a->length;
  skipLeadingZeros(bytes, length);
  return true;
}

// Leading zeros count here, because the length as given is what shows the key size.
int32_t givenLength(const AttrTemplate* tmpl, uint32_t type) {
  const AttrNode* a = tFind(tmpl, type);
  return a == nullptr || a->value == nullptr || a->length <= 0 ? 0 : a->length;
}

}  // namespace

int32_t tmplToRsaKey(const AttrTemplate* tmpl, KvRsaKey* key) {
  constexpr int32_t kMaxBits = 4096;
  static const uint32_t kTypes[7] = {CKA_MODULUS,  CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                     CKA_EXPONENT_1, CKA_EXPONENT_2,     CKA_COEFFICIENT};
  const uint8_t* bytes[7];
  int32_t lengths[7];
  bool present[7];
  for (int i = 0; i < 7; ++i) present[i] = component(tmpl, kTypes[i], &bytes[i], &lengths[i]);

  // Size: the modulus without leading zeros; else the private exponent, else the coefficient, as given.
  int64_t bits;
  // A 256-byte modulus gives 2048 bits. A coefficient is half as long as the modulus, so 128 bytes
  // times 16 also gives 2048.
  if (present[0] && lengths[0] > 0) bits = 8LL * lengths[0];
  else if (givenLength(tmpl, CKA_PRIVATE_EXPONENT) > 0) bits = 8LL * givenLength(tmpl, CKA_PRIVATE_EXPONENT);
  else bits = 16LL * givenLength(tmpl, CKA_COEFFICIENT);

  // The old record is released before the checks, so key must already be initialised and is empty
  // after any failure.
  kvRsaFree(key);
  const uint8_t* e = nullptr;
  int32_t elen = 0;
  bool hasExponent = component(tmpl, CKA_PUBLIC_EXPONENT, &e, &elen);
  if (bits <= 0 || bits > kMaxBits || (hasExponent && elen > 4)) return CKR_ATTRIBUTE_VALUE_INVALID;

  uint8_t* windows[7];
  uint8_t* exponent;
  rsaKeyFields(key, static_cast<int32_t>(bits), &windows[0], &exponent, &windows[1], &windows[2], &windows[3],
               &windows[4], &windows[5], &windows[6], nullptr);
  // For 2048 bits the windows are 256 bytes for the modulus and private exponent and 128 for the
  // other five components.
  const int32_t big = static_cast<int32_t>((bits + 7) / 8);
  const int32_t half = static_cast<int32_t>((bits + 7) / 16);
  for (int i = 0; i < 7; ++i) {
    if (!present[i]) continue;
    int32_t window = i < 2 ? big : half;
    if (lengths[i] > window) {
      kvRsaFree(key);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Right alignment puts back the leading zeros that component() removed: 127 bytes in a window
    // of 128 start at offset 1.
    std::memcpy(windows[i] + (window - lengths[i]), bytes[i], static_cast<size_t>(lengths[i]));
  }
  if (hasExponent) toolIntToBytes(exponent, 4, toolBytesToInt(e, elen));
  return CKR_OK;
}
