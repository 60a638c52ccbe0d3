// Token records, the process-wide token list of the slot drivers' slots, slot-driver registration and
// the token-level queries that other layers use.
#pragma once
#include <cstdint>

#include "kovra/slotdriver.h"
#include "kovra/win32.h"
#include "pkcs11/attr.h"
#include "token/token_context.h"
#include "token/token_ops.h"
#include "tool/tool.h"

struct _CARD_DATA;
struct PkcsObject;

struct PkcsToken {
  ToolListNode link;     // membership of the token list
  TokenContext context;  // what every token, applet and format routine receives
  // Login-state routines for slot drivers (the library itself never calls them).
  void (*setLoginSeen)(TokenContext* context, int32_t value);
  int32_t (*getLoginSeen)(TokenContext* context);
  void (*setUserLoggedIn)(TokenContext* context, int32_t value);
  int32_t (*getUserLoginSeen)(TokenContext* context);
  void (*setAdminLoggedIn)(TokenContext* context, int32_t value);
  int32_t (*isAdminLoggedIn)(TokenContext* context);
  const TokenOps* ops;   // null until the card has been recognised
  int32_t slotId;        // -1 for tokens made without a slot driver
  int32_t pkiInUse;      // the card module refuses the token while set
  void* lockOwner;       // holder of the engine lock
  ToolListNode objects;  // PkcsObject proxies
  int32_t dropPrivateCache;  // 1: the end of the engine lock drops the private cache
  int32_t engineLock;
  uint8_t trackSlotSerial;   // cleaning the token counts context.slot.serial up
  const char* lastEntry;     // the last card-module entry that ended on this token
  struct _CARD_DATA* card;   // the card data of the current card-module call
  uint32_t cardState;
  ToolListNode dhAgreements;  // DhAgreement records
  HWND parentWindow;          // card property "Parent Window"
  char* pinContextString;     // card property "PIN Context String" (heap copy)
  int32_t pinContextLength;
  int64_t lastUpdateMs;       // toolTimeMs() at the end of the last state update
};

PkcsToken* tokenCreate(SlotDriver* driver, int32_t index);
void tokenDestroy(PkcsToken* token);
void cleanToken(PkcsToken* token);
void unlockTokenContext(PkcsToken* token);
int32_t setCachedMarker();
int32_t tokensInitialize();
void tokensFinalize();
int32_t slotDriverRegister(SlotDriver* driver);

PkcsToken* tokenFromContext(TokenContext* context);
bool tokenIsSlotless(const PkcsToken* token);
uintptr_t tokenGetEngineKind(const PkcsToken* token);
bool tokenTracksSlotSerial(const PkcsToken* token);
PkcsObject* tokenFindInfoObject(PkcsToken* token);
uint32_t tokenInfoGetUlong(PkcsToken* token, uint32_t attribute);
// The same with the read's result (0, or the failure of the search or the read).
int32_t tokenInfoReadUlong(PkcsToken* token, uint32_t attribute, uint32_t* value);
int32_t tokenInfoReadAttributes(PkcsObject* object, AttrTemplate* tmpl);

// The slotless token (null before the start), the token list and the registered drivers.
PkcsToken* tokenSlotless();
ToolListNode* tokenList();
SlotDriver* slotDriverFirst();
int32_t tokenNextId();
