// Object proxies: reading with the class schemas, searching, and the engine-less hardware-feature
// proxies; DH agreement records.
#include "pkcs11/object.h"

#include <cstring>
#include <utility>
#include <vector>

#include "pkcs11/capi.h"
#include "pkcs11/handle.h"
#include "pkcs11/token.h"
#include "token/token_ops.h"
#include "tool/log.h"

namespace {
// Gives each object of a token a proxy with a process-wide handle, and answers searches and
// attribute reads through it. A search asks the engine for candidates, finds or creates their
// proxies on the token's list, reads the searched attributes into a copy and compares. Checked
// reads load the class schema and the private flag into the proxy first, answer fixed attributes
// from there and pass what is left to an answerer. Raw reads skip the schema check, which is what
// lets the schema loader use them without calling itself. PIN-policy and default-container proxies
// have no engine object and are told apart by a nonzero feature type.
constexpr const char* kModule = "PKCS11.object";
// A search for this class is run by obFind as one for CKO_PRIVATE_KEY, without asking whether a
// login is required.
constexpr uint32_t kKeyContainerClass = 0x80005001U;
constexpr uint32_t kLoginRequired = 0x4;
constexpr uint32_t kUserPinInitialized = 0x8;

// Failures after which no further object can be read. obFind stops and returns them; any other
// read failure only makes that one object a non-match.
bool endsSearch(int32_t rc) {
  return rc == RC_CARD_REMOVED || rc == RC_NO_CARD || rc == RC_COMM_ERROR || rc == RC_READER_UNAVAILABLE ||
         rc == CKR_DEVICE_REMOVED || rc == CKR_TOKEN_NOT_PRESENT;
}

// Refusals that themselves show an object to be private. obGetAttributeUlong turns them into
// CKA_PRIVATE = 1, so an object that hides the attribute before login is not listed as public.
bool countsAsPrivate(int32_t rc) {
  return rc == RC_ACCESS_DENIED || rc == RC_WRONG_PIN || rc == CKR_ATTRIBUTE_SENSITIVE || rc == CKR_PIN_INCORRECT ||
         rc == CKR_PIN_EXPIRED || rc == CKR_PIN_LOCKED || rc == CKR_USER_NOT_LOGGED_IN;
}

// The token's flag query (slot 16): 0 and the flag, or its failure.
int32_t tokenFlag(PkcsToken* token, uint32_t flag, uint32_t* value) {
  *value = 0;
  // The flag is already 0 here, but callers must still look at the result: "not set" and "cannot
  // be asked" give the same value.
  if (token->ops == nullptr || token->ops->getTokenFlag == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return static_cast<int32_t>(token->ops->getTokenFlag(&token->context, flag, value));
}

// Schema default of a node the engine does not know.
void schemaDefault(const ClassSchema* schema, AttrNode* node) {
  const SchemaAttr* entry = schema != nullptr ? schemaFindAttr(schema, node->type) : nullptr;
  // A type the schema does not list, or a proxy whose schema is not loaded yet, keeps the engine's
  // error.
  if (entry == nullptr) return;
  node->error = 0;
  const uint32_t format = attrFormat(node->type);
  if (format == ATT_FORMAT_BOOL) {
    // SA_T in the schema entry makes a missing boolean true; without it the default is false.
    // Numbers default to 0 and other formats to an empty value.
    attrSetUlong(node, (entry->flags & SA_T) != 0 ? 1 : 0);
  } else if (format == ATT_FORMAT_LONG) {
    attrSetUlong(node, 0);
  } else {
    attrSetBytes(node, nullptr, 0);
  }
}

// Adapts a private-key template to what the engine can answer, reads it, then undoes the
// adaptation. Nodes already done are left alone throughout.
int32_t readPrivateKeyAttributes(PkcsObject* object, AttrTemplate* tmpl) {
  // CKA_NEVER_EXTRACTABLE and CKA_ALWAYS_SENSITIVE are answered with CKA_LOCAL.
  std::vector<std::pair<AttrNode*, uint32_t>> switched;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (!n->done && (n->type == CKA_NEVER_EXTRACTABLE || n->type == CKA_ALWAYS_SENSITIVE)) {
      // The original type is kept beside the node, because the caller matches the answers by type
      // and must get it back.
      switched.push_back({n, n->type});
      n->type = CKA_LOCAL;
    }
  }
  int32_t rc = CKR_OK;
  if (object->schema->subtypeValue != CKK_EC) {
    for (AttrNode* n = tmplFirst(tmpl); n != nullptr && rc == CKR_OK; n = tmplNext(tmpl, n)) {
      if (n->done) continue;
      if (n->type == CKA_KEY_GEN_MECHANISM) {
        int32_t r = 0;
        const uint32_t local = obReadUlong(object, CKA_LOCAL, &r);
        // Derived from CKA_LOCAL: a key known to be local gives 0, while a key that is not local,
        // or whose CKA_LOCAL cannot be read, gives 0xFFFFFFFF.
        attrSetUlong(n, r == CKR_OK && local != 0 ? 0 : 0xFFFFFFFFU);
      } else if (n->type == CKA_PUBLIC_EXPONENT && n->value == nullptr) {
        // A length query for the exponent is answered by a real read into a four-byte scratch
        // buffer. Only the length goes to the caller's node, which is then done, so the engine
        // read below does not see it.
        AttrTemplate one;
        tmplInit(&one);
        AttrNode* e = nullptr;
        rc = tmplAddBuffer(&one, CKA_PUBLIC_EXPONENT, 4, &e);
        if (rc == CKR_OK) rc = obReadEngineAttributes(object, &one);
        if (rc == CKR_OK && e->error != 0) rc = static_cast<int32_t>(e->error);
        if (rc == CKR_OK) {
          n->length = e->length;
          n->done = 1;
        }
        tmplFree(&one);
      }
    }
  }
  if (rc == CKR_OK) rc = obReadEngineAttributes(object, tmpl);
  // Runs after a failed read as well; otherwise the caller would be left with CKA_LOCAL in place
  // of the types it asked for.
  for (auto& [node, type] : switched) node->type = type;
  return rc;
}
}  // namespace

// ---- proxies ----

PkcsObject* obCreate(PkcsToken* token, uint32_t engineHandle) {
  if (token == nullptr) return nullptr;
  auto* object = static_cast<PkcsObject*>(toolAlloc(sizeof(PkcsObject)));
  if (object == nullptr) return nullptr;
  std::memset(object, 0, sizeof *object);
  object->handle = pkcsHandleAllocate();
  PkcsHandle* record = object->handle != 0 ? pkcsHandleLookup(object->handle) : nullptr;
  if (record == nullptr) {
    // A handle may have been allocated although its record was not found, so it is given back
    // before the memory is freed.
    if (object->handle != 0) pkcsHandleFree(object->handle);
    toolFree(object);
    return nullptr;
  }
  record->object = object;
  object->token = token;
  object->engineHandle = engineHandle;
  // A zeroed list head has a null next pointer; it is made a valid empty ring on first use. The
  // searches below treat the same null as "no objects".
  if (token->objects.next == nullptr) listInit(&token->objects);
  listInsertAfter(&token->objects, &object->link);
  return object;
}

// The handle goes first, so it no longer leads to the proxy when the memory is released. A null
// next pointer means the proxy was never linked.
void obFree(PkcsObject* object) {
  if (object == nullptr) return;
  pkcsHandleFree(object->handle);
  if (object->link.next != nullptr) listRemove(&object->link);
  toolFree(object);
}

namespace {
// Walks the list newest first and returns the first match. The cast from list node to proxy holds
// only while `link` is the first member of PkcsObject.
template <typename Match>
PkcsObject* firstProxy(PkcsToken* token, Match match) {
  if (token == nullptr || token->objects.next == nullptr) return nullptr;
  for (ToolListNode* n = token->objects.next; n != &token->objects; n = n->next) {
    auto* object = reinterpret_cast<PkcsObject*>(n);
    if (match(object)) return object;
  }
  return nullptr;
}
}  // namespace

// Searches this token's list only, so a valid handle of another token's object gives null.
PkcsObject* obFindByHandle(PkcsToken* token, uint32_t handle) {
  return firstProxy(token, [&](PkcsObject* o) { return o->handle == handle; });
}
// Engine-less proxies carry engine handle 0. The feature-type test keeps them from being taken for
// an engine object with that handle.
PkcsObject* obFindByEngineHandle(PkcsToken* token, uint32_t engineHandle) {
  return firstProxy(token, [&](PkcsObject* o) { return o->engineHandle == engineHandle && o->featureType == 0; });
}
// Ask only with a nonzero type: 0 is what every engine-backed proxy carries, so it would match the
// newest of those.
PkcsObject* obFindByFeatureType(PkcsToken* token, uint32_t featureType) {
  return firstProxy(token, [&](PkcsObject* o) { return o->featureType == featureType; });
}

// The template goes to the engine without a schema check. The proxy is passed along with the
// engine handle.
int32_t obWriteEngineObject(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || object->token == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  PkcsToken* token = object->token;
  if (token->ops == nullptr || token->ops->writeObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return static_cast<int32_t>(token->ops->writeObject(&token->context, object->engineHandle, tmpl, object));
}

// ---- reading ----

int32_t obReadEngineAttributes(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || object->token == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  PkcsToken* token = object->token;
  // Answered nodes are set aside and put back at the front, in their order.
  AttrTemplate done;
  tmplInit(&done);
  // The successor is fetched before the node moves, since unlinking changes its pointers. The
  // answerers then see open nodes only.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr;) {
    AttrNode* next = tmplNext(tmpl, n);
    if (n->done) {
      listRemove(&n->link);
      listInsertBefore(&n->link, &done.list);
    }
    n = next;
  }
  int32_t rc = CKR_OK;
  if (!tmplIsEmpty(tmpl)) {
    if (object->featureType == KVCKH_PIN_POLICY) {
      rc = cmReadPinPolicyFromProps(object, tmpl);
    } else if (object->featureType == KVCKH_DEFAULT_CONTAINERS) {
      rc = capiReadProxyAttributes(object, tmpl);
    } else if (token->ops != nullptr && token->ops->readObjectAttrs != nullptr) {
      rc = static_cast<int32_t>(token->ops->readObjectAttrs(&token->context, object->engineHandle, tmpl));
      // Runs whatever the engine returned, and changes only node errors, never rc. A class the
      // schema knows thus reads completely even when the engine lacks one of its attributes.
      for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
        if (n->error == static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID)) schemaDefault(object->schema, n);
      }
    }
  }
  // Taking the last and inserting it at the front keeps the order. With A and B done, the template
  // X, A, Y, B comes back as A, B, X, Y, so callers must not rely on node positions.
  while (!tmplIsEmpty(&done)) {
    ToolListNode* last = done.list.prev;
    listRemove(last);
    listInsertAfter(&tmpl->list, last);
  }
  return rc;
}

// One number by a raw read, usable before the schema is loaded. A one-byte answer is taken as a
// boolean byte. Failure gives 0, the same as a real 0, so pass `result` where the difference
// matters.
uint32_t obReadUlong(PkcsObject* object, uint32_t type, int32_t* result) {
  AttrTemplate one;
  tmplInit(&one);
  AttrNode* node = nullptr;
  int32_t rc = tmplAddBuffer(&one, type, 4, &node);
  if (rc == CKR_OK) rc = obReadEngineAttributes(object, &one);
  if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
  const uint32_t value = rc == CKR_OK ? (node->length == 1 ? static_cast<uint8_t*>(node->value)[0] : attrGetUlong(node)) : 0;
  tmplFree(&one);
  if (result) *result = rc;
  return value;
}

int32_t obLoadSchema(PkcsObject* object) {
  if (object->schema == nullptr) {
    int32_t rc = CKR_OK;
    // A proxy with a feature type has no engine object to ask, so its class and subtype come from
    // the feature type.
    const uint32_t clazz = object->featureType != 0 ? CKO_HW_FEATURE : obReadUlong(object, CKA_CLASS, &rc);
    if (rc != CKR_OK) return rc;
    const uint32_t subtypeAttr = schemaSubtypeAttr(clazz);
    uint32_t subtype = 0;
    if (subtypeAttr != 0) {
      subtype = object->featureType != 0 && subtypeAttr == CKA_HW_FEATURE_TYPE ? object->featureType
                                                                               : obReadUlong(object, subtypeAttr, &rc);
      if (rc != CKR_OK) return rc;
    }
    const ClassSchema* schema = schemaFind(clazz, subtype);
    if (schema == nullptr) return CKR_FUNCTION_FAILED;
    // Stored only after a complete lookup, so a failure is retried on the next call. It must also
    // be set before CKA_PRIVATE is read: the raw read can then use the schema's default if the
    // engine lacks that attribute.
    object->schema = schema;
  }
  if (object->schema->objectClass != CKO_HW_FEATURE && !object->privateKnown) {
    int32_t rc = CKR_OK;
    const uint32_t value = obReadUlong(object, CKA_PRIVATE, &rc);
    // A failed read counts as private and is tried again next time.
    object->isPrivate = rc == CKR_OK ? value != 0 : 1;
    object->privateKnown = rc == CKR_OK;
    if (rc != CKR_OK) return rc;
  }
  return CKR_OK;
}

// Checks each open node against the schema, answers what the proxy knows, and reduces the node
// errors to one result. An unlisted type spoils only its own node; the others are still processed.
int32_t obGetAttributeValue(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  int32_t rc = obLoadSchema(object);
  if (rc != CKR_OK) return rc;
  const ClassSchema* schema = object->schema;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    if (n->type != CKA_CLASS && schemaFindAttr(schema, n->type) == nullptr) {
      void* log = logEnterFunctionPlain(kModule, "obGetAttributeValue");
      logNumberHex(log, "type", n->type);
      logOutput(log, "Invalid attribute type");
      logLeaveFunction(log, CKR_ATTRIBUTE_TYPE_INVALID);
      attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
      continue;
    }
    if (n->type == CKA_CLASS) attrSetUlong(n, schema->objectClass);
    else if (n->type == CKA_TOKEN) attrSetUlong(n, 1);
    else if (n->type == CKA_PRIVATE) attrSetUlong(n, object->isPrivate);
    else if (schema->subtypeAttr != 0 && n->type == schema->subtypeAttr) attrSetUlong(n, schema->subtypeValue);
    // A null value asks for the length. For booleans (1) and numbers (4) it follows from the
    // format, and marking the node done spares the engine read.
    if (!n->done && n->value == nullptr) {
      const uint32_t format = attrFormat(n->type);
      if (format == ATT_FORMAT_BOOL || format == ATT_FORMAT_LONG) {
        n->length = format == ATT_FORMAT_BOOL ? 1 : 4;
        n->done = 1;
      }
    }
  }
  if (schema->objectClass == CKO_HW_FEATURE && schema->subtypeValue == KVCKH_TOKEN_INFO) {
    rc = tokenInfoReadAttributes(object, tmpl);
  } else if (schema->objectClass == CKO_HW_FEATURE && schema->subtypeValue == KVCKH_PIN_POLICY) {
    rc = cmFixPinPolicyTemplate(object, tmpl);
  } else if (schema->objectClass == CKO_CERTIFICATE) {
    rc = certDeriveAttributes(object, tmpl);
  } else if (schema->objectClass == CKO_PRIVATE_KEY && tokenGetEngineKind(object->token) != 0) {
    rc = readPrivateKeyAttributes(object, tmpl);
  }
  if (rc != CKR_OK) return rc;
  uint32_t first = 0;
  bool sensitive = false, invalid = false;
  // The whole template is scanned because a later error may outrank an earlier one: 0x12 on the
  // first node and 0x11 on the second return 0x11.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->error == static_cast<uint32_t>(CKR_ATTRIBUTE_SENSITIVE)) sensitive = true;
    else if (n->error == static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID)) invalid = true;
    else if (n->error != 0 && first == 0) first = n->error;
  }
  if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
  if (invalid) return CKR_ATTRIBUTE_TYPE_INVALID;
  return static_cast<int32_t>(first);
}

// Borrows the caller's node in a temporary template, so it must not be in another list. It is
// unlinked again before the list head on the stack goes away, and the template is not freed, as
// the node belongs to the caller.
int32_t obGetOneAttribute(PkcsObject* object, AttrNode* node, uint32_t type) {
  node->type = type;
  AttrTemplate one;
  tmplInit(&one);
  listInsertAfter(&one.list, &node->link);
  const int32_t rc = obGetAttributeValue(object, &one);
  listRemove(&node->link);
  return rc;
}

// Two reads: the first, without a buffer, learns the length, the second fills a buffer of that
// size. The node must be initialised on entry because it is cleared first, and the caller clears
// it afterwards.
int32_t obGetAttributeAlloc(PkcsObject* object, AttrNode* node, uint32_t type) {
  attrClear(node);
  attrInit(node, type);
  int32_t rc = obGetOneAttribute(object, node, type);
  if (rc != CKR_OK) return rc;
  const int32_t length = node->length;
  attrClear(node);
  attrInit(node, type);
  if (length > 0) {
    rc = attrAllocValue(node, length);
    if (rc != CKR_OK) return CKR_HOST_MEMORY;
  }
  return obGetOneAttribute(object, node, type);
}

// A failed read gives 0, except that a refused CKA_PRIVATE gives 1: CKR_USER_NOT_LOGGED_IN means
// private, CKR_DEVICE_REMOVED does not.
uint32_t obGetAttributeUlong(PkcsObject* object, uint32_t type) {
  AttrNode node;
  attrInit(&node, type);
  attrAllocValue(&node, 4);
  const int32_t rc = obGetOneAttribute(object, &node, type);
  uint32_t value = 0;
  if (rc == CKR_OK && node.error == 0) value = node.length == 1 ? node.inlineValue[0] : attrGetUlong(&node);
  else if (type == CKA_PRIVATE && countsAsPrivate(rc != CKR_OK ? rc : static_cast<int32_t>(node.error))) value = 1;
  attrClear(&node);
  return value;
}

// ---- searching ----

PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType) {
  PkcsObject* object = nullptr;
  (void)obFindFeatureObject(token, featureType, &object);
  return object;
}

int32_t obFindFeatureObject(PkcsToken* token, uint32_t featureType, PkcsObject** out) {
  void* log = logEnterFunctionPlain(kModule, "findPkcsFeatureObject");
  logNumberHex(log, "type", featureType);
  AttrTemplate search;
  tmplInit(&search);
  ToolListNode found;
  listInit(&found);
  PkcsObject* object = nullptr;
  int32_t rc = tmplAddUlong(&search, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_HW_FEATURE_TYPE, featureType, nullptr);
  if (rc == CKR_OK) rc = obFind(token, &search, &found);
  // Only the first hit is used. The list holds handles, not proxies, so freeing it below leaves
  // the proxy with its token.
  if (rc == CKR_OK && found.next != &found) {
    const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(found.next)->value));
    object = obFindByHandle(token, handle);
  }
  if (object == nullptr && rc == CKR_OK) rc = CKR_FUNCTION_FAILED;
  listFreeAll(&found);
  tmplFree(&search);
  logLeaveFunction(log, rc);
  *out = object;
  return rc;
}

int32_t obFind(PkcsToken* token, AttrTemplate* search, ToolListNode* out) {
  void* log = logEnterFunctionPlain(kModule, "obFind");
  auto leave = [&](int32_t rc) {
    logLeaveFunction(log, rc);
    return rc;
  };
  if (token == nullptr || search == nullptr || out == nullptr) return leave(CKR_ARGUMENTS_BAD);
  AttrNode* classNode = tFind(search, CKA_CLASS);
  const uint32_t clazz = classNode != nullptr ? attrGetUlong(classNode) : 0xFFFFFFFFU;
  const AttrNode* featureNode = clazz == CKO_HW_FEATURE ? tFind(search, CKA_HW_FEATURE_TYPE) : nullptr;
  const uint32_t feature = featureNode != nullptr ? attrGetUlong(featureNode) : 0;
  logNumberHex(log, "clazz", clazz);
  logOutput(log, "Find");
  const AttrNode* tokenNode = tFind(search, CKA_TOKEN);
  // A search for CKA_TOKEN = false succeeds with no hits, since the objects here are all token
  // objects. A feature search is exempt.
  if (tokenIsSlotless(token) || (tokenNode != nullptr && attrGetUlong(tokenNode) == 0 && feature == 0))
    return leave(CKR_OK);
  bool mayReadPrivate;
  const AttrNode* identity = tFind(search, KVCKA_IDENTRUS_IDENTITY_KEY);
  const bool identrus = clazz == CKO_PRIVATE_KEY && identity != nullptr && attrGetUlong(identity) != 0 &&
                        tmplCount(search) <= 3;
  if (feature != 0) {
    mayReadPrivate = true;
  } else if (clazz == kKeyContainerClass || identrus) {
    if (identrus) logOutput(log, "isIdentrusIdentityKeyFind");
    // The node exists here, as the class was read from it. It belongs to the caller's template,
    // which therefore still says CKO_PRIVATE_KEY after the search.
    attrSetUlongValue(classNode, CKO_PRIVATE_KEY);
    mayReadPrivate = true;
  } else {
    uint32_t required = 0;
    const bool noQuery = token->ops == nullptr || token->ops->getTokenFlag == nullptr;
    // A card that cannot answer does not open the private objects; only a token without the query does.
    mayReadPrivate = noQuery || (tokenFlag(token, kLoginRequired, &required) == CKR_OK && required == 0);
  }
  int32_t rc = CKR_OK;
  const bool empty = tmplIsEmpty(search);
  if (clazz != CKO_MECHANISM && token->ops != nullptr && token->ops->findObjects != nullptr) {
    ToolListNode handles;
    listInit(&handles);
    rc = static_cast<int32_t>(token->ops->findObjects(&token->context, search, &handles));
    // The handle the engine reported last is examined first.
    for (ToolListNode* n = handles.prev; rc == CKR_OK && n != &handles; n = n->prev) {
      const auto engine = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value));
      // A known engine object keeps its proxy, so repeated searches return the same handle. New
      // proxies stay on the token's list even if they do not match.
      PkcsObject* object = obFindByEngineHandle(token, engine);
      if (object == nullptr) object = obCreate(token, engine);
      if (object == nullptr) {
        rc = CKR_HOST_MEMORY;
        break;
      }
      if (feature == 0) {
        int32_t r = 0;
        // Hardware features appear only when the search names a feature type; an open search
        // passes over them.
        if (obReadUlong(object, CKA_CLASS, &r) == CKO_HW_FEATURE && r == CKR_OK) continue;
        if (!mayReadPrivate && obGetAttributeUlong(object, CKA_PRIVATE) != 0) continue;
      }
      bool match = empty;
      if (!match) {
        // Reading into a copy keeps the searched values intact for the comparison.
        AttrTemplate copy;
        tmplInit(&copy);
        tmplCopyForRead(&copy, search);
        AttrNode* serial = tFind(&copy, CKA_SERIAL_NUMBER);
        if (serial != nullptr && serial->value != nullptr) {
          // Gives the read two bytes more than the searched serial has, so 8 become 10 and a
          // slightly longer stored value still fits.
          const int32_t wider = serial->length + 2;
          attrAllocValue(serial, wider);
        }
        const int32_t r = obGetAttributeValue(object, &copy);
        if (endsSearch(r)) rc = r;
        else match = r == CKR_OK && tmplMatches(search, &copy);
        tmplFree(&copy);
      }
      if (rc == CKR_OK && match) {
        // The value list carries the handle itself in the pointer field. Handles appended before a
        // later failure stay in `out`.
        if (listInsertValueBefore(reinterpret_cast<void*>(static_cast<uintptr_t>(object->handle)), out) != RC_OK) {
          rc = CKR_HOST_MEMORY;
          break;
        }
        logNumberHex(log, "object->engineHandle", object->engineHandle);
        logOutput(log, "Object");
      }
    }
    listFreeAll(&handles);
  }
  // The proxy stands in only when nothing was found, so `out` must be empty on entry for this to
  // work. An existing proxy is reused; a new PIN-policy proxy also needs the token to report an
  // initialised user PIN.
  if (rc == CKR_OK && (feature == KVCKH_PIN_POLICY || feature == KVCKH_DEFAULT_CONTAINERS) && out->next == out) {
    PkcsObject* proxy = obFindByFeatureType(token, feature);
    uint32_t initialized = 1;
    if (proxy == nullptr && feature == KVCKH_PIN_POLICY)
      initialized = tokenFlag(token, kUserPinInitialized, &initialized) == CKR_OK && initialized != 0;
    if (proxy == nullptr && initialized != 0) {
      proxy = obCreate(token, 0);
      if (proxy == nullptr) return leave(CKR_HOST_MEMORY);
      proxy->featureType = feature;
    }
    if (proxy != nullptr) {
      logNumberHex(log, "featureType", feature);
      logOutput(log, "Proxy object");
      if (listInsertValueBefore(reinterpret_cast<void*>(static_cast<uintptr_t>(proxy->handle)), out) != RC_OK)
        rc = CKR_HOST_MEMORY;
    }
  }
  if (rc == CKR_OK) {
    for (ToolListNode* n = out->next; n != out; n = n->next)
      logNumberHex(log, "v", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
  }
  return leave(rc);
}

