// Object proxies (the part the token records need) and DH agreement records.
#include "pkcs11/object.h"

#include "pkcs11/dh_agreement.h"
#include "pkcs11/handle.h"
#include "pkcs11/token.h"

void obFree(PkcsObject* object) {
  if (object == nullptr) return;
  pkcsHandleFree(object->handle);
  if (object->link.next != nullptr) listRemove(&object->link);
  toolFree(object);
}

int32_t obReadEngineAttributes(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || object->token == nullptr) return CKR_ARGUMENTS_BAD;
  PkcsToken* token = object->token;
  if (token->ops == nullptr || token->ops->readObjectAttrs == nullptr) return CKR_OK;
  return static_cast<int32_t>(token->ops->readObjectAttrs(&token->context, object->engineHandle, tmpl));
}

PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType) {
  (void)token;
  (void)featureType;
  return nullptr;
}

void dhAgreementFreeAll(ToolListNode* list) {
  if (list == nullptr || list->next == nullptr) return;
  ToolListNode* link;
  while ((link = listPopFirst(list)) != nullptr) toolFree(reinterpret_cast<DhAgreement*>(link));
}
