// A card-module context as a host process holds one, on slot 0 of an in-process driver: a token and a
// context record of its own, the state update that CardAcquireContext runs once the token is found, and
// the context's end as its host deletes it (the card stays). Shared by the card-module harnesses.
#pragma once
#include <cstdint>

#include "kovra/slotdriver.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/handle.h"
#include "pkcs11/token.h"
#include "tool/protmem.h"
#include "token/token_ops.h"

namespace mdtest {

struct Context {
  PkcsToken* token = nullptr;
  CARD_DATA* card = nullptr;
};

// cmUpdateTransaction inside an entry frame of the context.
inline int32_t update(CARD_DATA* card, PkcsToken* token) {
  CmCall call(card, "cmUpdateTransaction");
  call.execute();
  return static_cast<int32_t>(call.run([&] { return cmUpdateTransaction(token); }));
}

// *rc: the update's result, or -1 when no token or record could be made.
inline Context acquire(SlotDriver* driver, int32_t* rc) {
  Context c;
  *rc = -1;
  pkcsHandleTableInit();
  c.token = tokenCreate(driver, 0);
  if (c.token == nullptr) return c;
  c.card = static_cast<CARD_DATA*>(mdCardDataNew(7, reinterpret_cast<const uint8_t*>(c.token->context.slot.atr),
                                                 static_cast<uint32_t>(c.token->context.slot.atrLength), "Kovra", 0, 1));
  if (c.card == nullptr) return c;
  c.card->pvVendorSpecific = c.token;
  *rc = update(c.card, c.token);
  return c;
}

inline void release(Context& c) {
  if (c.token != nullptr) {
    PkcsToken* t = c.token;
    if (t->ops != nullptr && t->ops->final != nullptr) t->ops->final(&t->context);
    for (ProtectedBuffer** p : {&t->context.userSecret, &t->context.adminSecret, &t->context.secondAuthSecret}) {
      if (*p) pbFree(*p);
      *p = nullptr;
    }
    // The token list holds every token made with a driver; this one leaves it before it goes.
    listRemove(&t->link);
    listInit(&t->link);
    tokenDestroy(t);
    c.token = nullptr;
  }
  if (c.card != nullptr) mdCardDataFree(c.card);
  c.card = nullptr;
}

}  // namespace mdtest
