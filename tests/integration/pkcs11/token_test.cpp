// Cleaning, destroying and unlocking tokens with a recording slot driver and fake token operations, and
// the token-information object's own attributes.
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/dh_agreement.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "pkcs11_test.h"
#include "tool/protmem.h"

using pkcs11test::expectInChild;

namespace {

// Drives tokens through cleaning, unlocking, destroying and attribute reads, with callbacks that
// log to one shared list. A test sets up a token, clears g_calls right before the call it watches,
// and then compares the whole log, so a missing, extra or reordered callback fails. The recording
// driver stands for the slot side and the fake operations for the engine side. kOps1 and kOps0
// differ only in their kind, which decides whether caches and the marker are touched.
std::vector<std::string> g_calls;

uint32_t recInitSlot(TokenSlot* s) {
  g_calls.push_back("initSlot " + std::to_string(s->slotId) + " " + std::to_string(s->index));
  return 0;
}
uint32_t recFinalSlot(TokenSlot*) {
  g_calls.push_back("finalSlot");
  return 0;
}
uint32_t recReleaseSlot(TokenSlot*) {
  g_calls.push_back("releaseSlot");
  return 0;
}
uint32_t recUnlock(TokenSlot*, int32_t disconnect) {
  g_calls.push_back("unlock " + std::to_string(disconnect));
  return 0;
}

SlotDriver makeDriver() {
  // Value initialisation leaves the entries not set below null, so just these four callbacks can
  // be reached through the driver.
  SlotDriver d{};
  d.name = "rec";
  d.initSlot = recInitSlot;
  d.finalSlot = recFinalSlot;
  d.releaseSlot = recReleaseSlot;
  d.unlock = recUnlock;
  return d;
}
SlotDriver g_driver = makeDriver();

uint32_t opsFinal(TokenContext*) {
  g_calls.push_back("ops.final");
  return 0;
}
uint32_t opsUnlock(TokenContext*) {
  g_calls.push_back("ops.unlock");
  return 0;
}
// Answers KVCKA_PIN_TIMEOUT with -1 and records the engine handle.
uint32_t opsReadAttrs(TokenContext*, uint32_t handle, AttrTemplate* tmpl) {
  g_calls.push_back("ops.read " + std::to_string(handle));
  // Entries already marked done are passed over, so an answer given before the engine was asked is
  // kept.
  for (AttrNode* a = tmplFirst(tmpl); a != nullptr; a = tmplNext(tmpl, a))
    if (!a->done && a->type == KVCKA_PIN_TIMEOUT) attrSetUlong(a, 0xFFFFFFFFu);
  return 0;
}

TokenOps makeOps(uintptr_t kind) {
  TokenOps ops{};
  ops.kind = kind;
  ops.final = opsFinal;
  ops.unlock = opsUnlock;
  ops.readObjectAttrs = opsReadAttrs;
  return ops;
}
const TokenOps kOps1 = makeOps(1);
const TokenOps kOps0 = makeOps(0);

// A token of the recording driver, out of the token list (as tokenDestroy wants it).
PkcsToken* recordingToken() {
  PkcsToken* t = tokenCreate(&g_driver, 0);
  // ASSERT_NE cannot be used in a function that returns a value, so a null token goes back to the
  // caller, which asserts on it.
  EXPECT_NE(nullptr, t);
  if (t != nullptr) listRemove(&t->link);
  return t;
}

// Secrets, caches, a proxy, a DH agreement and a recorded APDU: everything cleanToken drops.
void giveState(PkcsToken* t) {
  TokenContext* c = &t->context;
  ASSERT_EQ(0, pbCreateFrom("1234", 4, &c->userSecret));
  ASSERT_EQ(0, pbCreateFrom("5678", 4, &c->adminSecret));
  ASSERT_EQ(0, pbCreateFrom("9999", 4, &c->secondAuthSecret));
  c->pubCache.pub = 1;
  // The buffers come from toolAlloc because the token takes them over and the code under test
  // releases them.
  c->pubCache.data = static_cast<uint8_t*>(toolAlloc(16));
  c->pubCache.length = 16;
  ASSERT_EQ(0, pbCreate(16, &c->prvCache.protectedBlock));
  c->recordedApdu = static_cast<uint8_t*>(toolAlloc(8));
  c->recordedApduLength = 8;
  auto* object = static_cast<PkcsObject*>(toolAlloc(sizeof(PkcsObject)));
  std::memset(object, 0, sizeof(*object));
  object->token = t;
  // A real handle is drawn so that the test can see whether cleaning also removes it from the
  // handle table.
  object->handle = pkcsHandleAllocate();
  listInsertAfter(&t->objects, &object->link);
  auto* dh = static_cast<DhAgreement*>(toolAlloc(sizeof(DhAgreement)));
  std::memset(dh, 0, sizeof(*dh));
  dh->index = 1;
  listInsertAfter(&t->dhAgreements, &dh->link);
}

TEST(CleanToken, DropsEverythingAndCallsTheDriver) {
  // The rows vary the operations and the lock. Without operations only the driver's releaseSlot
  // runs. With a lock owner, cleanToken ends the lock through the driver's unlock with disconnect
  // 1, after releaseSlot, and not through the operations' unlock.
  struct Case {
    const TokenOps* ops;
    bool lockOwner;
    std::vector<std::string> calls;
  } cases[] = {
      {&kOps1, false, {"ops.final", "releaseSlot"}},
      {&kOps0, true, {"ops.final", "releaseSlot", "unlock 1"}},
      {nullptr, false, {"releaseSlot"}},
  };
  pkcsHandleTableInit();
  for (const Case& c : cases) {
    PkcsToken* t = recordingToken();
    ASSERT_NE(nullptr, t);
    giveState(t);
    // Read before cleaning, because cleanToken frees the object that holds it. The cast relies on
    // the link being the object's first member.
    uint32_t handle = reinterpret_cast<PkcsObject*>(t->objects.next)->handle;
    t->ops = c.ops;
    if (c.lockOwner) t->lockOwner = t;
    t->engineLock = 7;
    g_calls.clear();
    cleanToken(t);
    EXPECT_EQ(c.calls, g_calls);
    TokenContext* ctx = &t->context;
    EXPECT_EQ(nullptr, t->ops);
    EXPECT_EQ(nullptr, t->lockOwner);
    EXPECT_EQ(0, t->engineLock);
    EXPECT_EQ(nullptr, ctx->recordedApdu);
    // An empty list is a head that points to itself.
    EXPECT_EQ(t->objects.next, &t->objects);
    EXPECT_EQ(t->dhAgreements.next, &t->dhAgreements);
    EXPECT_EQ(nullptr, pkcsHandleLookup(handle));
    // Secrets go only when the token has operations, so the last row still holds all three after
    // cleanToken.
    bool withOps = c.ops != nullptr;
    EXPECT_EQ(withOps, ctx->userSecret == nullptr);
    EXPECT_EQ(withOps, ctx->adminSecret == nullptr);
    EXPECT_EQ(withOps, ctx->secondAuthSecret == nullptr);
    // Caches are freed only for a token kind with caches.
    bool cachesFreed = c.ops != nullptr && c.ops->kind != 0;
    EXPECT_EQ(cachesFreed, ctx->pubCache.data == nullptr);
    EXPECT_EQ(cachesFreed, ctx->prvCache.protectedBlock == nullptr);
    // cleanToken has set the operations to null. Putting kOps1 back lets tokenDestroy, which
    // cleans once more before finalSlot, also drop the secrets and caches that the rows with kOps0
    // or no operations left behind.
    t->ops = &kOps1;
    g_calls.clear();
    tokenDestroy(t);
    EXPECT_EQ((std::vector<std::string>{"ops.final", "releaseSlot", "finalSlot"}), g_calls);
  }
}

TEST(CleanToken, SlotSerial) {
  // A tracked serial goes up by one for each cleaning but never ends below 1: -1 gives 1 and not
  // 0, and INT32_MAX gives 1 instead of overflowing.
  struct Case {
    int32_t before;
    int32_t after;
  } cases[] = {{-1, 1}, {0, 1}, {1, 2}, {41, 42}, {INT32_MAX, 1}, {INT32_MIN, 1}};
  PkcsToken* t = recordingToken();
  ASSERT_NE(nullptr, t);
  for (const Case& c : cases) {
    t->trackSlotSerial = 1;
    t->context.slot.serial = c.before;
    cleanToken(t);
    EXPECT_EQ(c.after, t->context.slot.serial) << c.before;
  }
  // With tracking off the serial must stay as it is.
  t->trackSlotSerial = 0;
  t->context.slot.serial = 5;
  cleanToken(t);
  EXPECT_EQ(5, t->context.slot.serial);
  EXPECT_TRUE(tokenTracksSlotSerial(t) == false);
  tokenDestroy(t);
}

TEST(TokenDestroy, EndsTheEngineLockFirstAndUnregisters) {
  PkcsToken* t = recordingToken();
  ASSERT_NE(nullptr, t);
  // The id is saved first, because the token is gone by the time the registry is asked again.
  int32_t id = t->slotId;
  EXPECT_EQ(t, handleLookup("PkcsToken", static_cast<uint32_t>(id)));
  t->ops = &kOps1;
  t->lockOwner = t;
  t->context.markerRenewed = 1;
  t->pinContextString = static_cast<char*>(toolAlloc(8));
  g_calls.clear();
  tokenDestroy(t);
  // The engine lock is ended through the operations before cleaning starts. That clears the owner,
  // so the cleaning step finds no lock and the driver's own "unlock 1" does not appear, unlike in
  // a bare cleanToken.
  EXPECT_EQ((std::vector<std::string>{"ops.unlock", "ops.final", "releaseSlot", "finalSlot"}), g_calls);
  EXPECT_EQ(nullptr, handleLookup("PkcsToken", static_cast<uint32_t>(id)));
}

TEST(TokenDestroy, DriverlessTokenCallsNoDriver) {
  PkcsToken* t = tokenCreate(nullptr, -1);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(-1, t->slotId);
  t->ops = &kOps1;
  t->lockOwner = t;
  // Tracking and a lock owner are set on purpose: neither may lead to a driver call when there is
  // no driver, while the operations are still called.
  t->trackSlotSerial = 1;
  g_calls.clear();
  tokenDestroy(t);
  EXPECT_EQ((std::vector<std::string>{"ops.unlock", "ops.final"}), g_calls);
}

TEST(TokenDestroy, SlotlessTokenGetsNoFinalSlot) {
  expectInChild([] {
    ASSERT_TRUE(pkcs11test::useInstallRoot(""));
    ASSERT_EQ(0, tokensInitialize());
    ASSERT_NE(nullptr, tokenSlotless());
    // The slotless token normally has no driver. Giving it one makes a finalSlot call visible, and
    // the log then shows that finalising only releases the slot.
    tokenSlotless()->context.driver = &g_driver;
    g_calls.clear();
    tokensFinalize();
    EXPECT_EQ((std::vector<std::string>{"releaseSlot"}), g_calls);
    EXPECT_EQ(nullptr, tokenSlotless());
    EXPECT_EQ(0, tokenNextId());
  });
}

TEST(UnlockTokenContext, EndsTheLockAndTheTransactions) {
  // The private cache is freed only if dropPrivateCache is set and the kind is not 0. The marker
  // flag depends on the kind alone, so the second row clears it yet keeps the cache. The lock
  // itself ends in every row.
  struct Case {
    const TokenOps* ops;
    int32_t drop;
    bool prvFreed;
    bool markerCleared;
  } cases[] = {
      {&kOps1, 1, true, true},
      {&kOps1, 0, false, true},
      {&kOps0, 1, false, false},
  };
  for (const Case& c : cases) {
    PkcsToken* t = recordingToken();
    ASSERT_NE(nullptr, t);
    t->ops = c.ops;
    t->lockOwner = t;
    t->engineLock = 3;
    t->dropPrivateCache = c.drop;
    t->context.markerRenewed = 1;
    ASSERT_EQ(0, pbCreate(16, &t->context.prvCache.protectedBlock));
    g_calls.clear();
    unlockTokenContext(t);
    EXPECT_EQ((std::vector<std::string>{"ops.unlock"}), g_calls);
    EXPECT_EQ(nullptr, t->lockOwner);
    EXPECT_EQ(0, t->engineLock);
    EXPECT_EQ(c.prvFreed, t->context.prvCache.protectedBlock == nullptr);
    EXPECT_EQ(c.markerCleared, t->context.markerRenewed == 0);
    // Without operations tokenDestroy leaves caches alone, so a block that survived the unlock is
    // freed by hand here and its pointer cleared.
    t->ops = nullptr;
    if (t->context.prvCache.protectedBlock != nullptr) pbFree(t->context.prvCache.protectedBlock);
    t->context.prvCache.protectedBlock = nullptr;
    tokenDestroy(t);
  }
  EXPECT_EQ(static_cast<int32_t>(RC_NOT_SUPPORTED), setCachedMarker());
}

TEST(TokenQueries, EngineKindAndLoginRoutines) {
  PkcsToken* t = tokenCreate(nullptr, -1);
  ASSERT_NE(nullptr, t);
  // A token without operations reports kind 0, the same value as a kind without caches.
  EXPECT_EQ(0u, tokenGetEngineKind(t));
  t->ops = &kOps1;
  EXPECT_EQ(1u, tokenGetEngineKind(t));
  TokenContext* c = &t->context;
  t->setAdminLoggedIn(c, 1);
  EXPECT_EQ(1, t->isAdminLoggedIn(c));
  // Clearing the login-seen state also ends the admin login, and setting the user login below
  // marks a login as seen in both getters.
  t->setLoginSeen(c, 0);
  EXPECT_EQ(0, t->isAdminLoggedIn(c));
  t->setUserLoggedIn(c, 1);
  EXPECT_EQ(1, c->userLoggedIn);
  EXPECT_EQ(1, t->getLoginSeen(c));
  EXPECT_EQ(1, t->getUserLoginSeen(c));
  // With no information object on the token, reading an attribute through it yields 0 instead of
  // failing.
  EXPECT_EQ(nullptr, tokenFindInfoObject(t));
  EXPECT_EQ(0u, tokenInfoGetUlong(t, KVCKA_PIN_TIMEOUT));
  t->ops = nullptr;
  tokenDestroy(t);
}

// ---- the token-information object's attributes ------------------------------------------------------

struct InfoRead {
  int32_t rc;
  uint32_t pinError;
  int32_t pinLength;
  uint32_t hashError;
  std::vector<uint8_t> hash;
  uint32_t timeout;
};

InfoRead readInfo(PkcsToken* t) {
  // An object on the stack is enough, as the read needs just its token and engine handle; 0x42
  // shows up in the log as "ops.read 66".
  PkcsObject object{};
  object.token = t;
  object.engineHandle = 0x42;
  AttrTemplate tmpl;
  tmplInit(&tmpl);
  AttrNode *pin, *hash, *timeout;
  tmplAddBuffer(&tmpl, KVCKA_USER_PIN, 16, &pin);
  tmplAddBuffer(&tmpl, KVCKA_HASHVAL, 20, &hash);
  tmplAddBuffer(&tmpl, KVCKA_PIN_TIMEOUT, 4, &timeout);
  // The preset 7 tells an untouched timeout from one that was answered with 0.
  attrSetUlongValue(timeout, 7);
  InfoRead r;
  r.rc = tokenInfoReadAttributes(&object, &tmpl);
  r.pinError = pin->error;
  r.pinLength = pin->length;
  r.hashError = hash->error;
  // The hash is copied out while the template still owns the buffer; an attribute with an error or
  // a length of -1 leaves the vector empty.
  if (hash->error == 0 && hash->length > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(hash->value);
    r.hash.assign(p, p + hash->length);
  }
  r.timeout = attrGetUlong(timeout);
  tmplFree(&tmpl);
  return r;
}

std::vector<uint8_t> expectedHash(const PkcsToken* t) {
  // The hash covers 32 bytes, the 16 of the serial number followed by the 16 of the cache marker,
  // and SHA-1 gives 20.
  uint8_t input[32];
  std::memcpy(input, t->context.serialNumber, 16);
  std::memcpy(input + 16, t->context.cacheMarker, 16);
  std::vector<uint8_t> out(20);
  SHA1(input, sizeof(input), out.data());
  return out;
}

TEST(TokenInfo, OwnAttributesAndTheTimeoutSetting) {
  expectInChild([] {
    PkcsToken* t = tokenCreate(nullptr, -1);
    ASSERT_NE(nullptr, t);
    // The text fills the 16-byte field exactly, so no terminator is copied.
    std::memcpy(t->context.serialNumber, "0a1b2c3d4e5f6a7b", 16);
    std::memset(t->context.cacheMarker, 0x11, 16);
    // Without operations: the hash is unavailable and the engine is not asked.
    g_calls.clear();
    InfoRead none = readInfo(t);
    EXPECT_EQ(0, none.rc);
    // In PKCS#11, 0x11 means the attribute is sensitive and 0x12 that its type is invalid. The PIN
    // is refused with length -1 whether or not the token has operations.
    EXPECT_EQ(0x11u, none.pinError);
    EXPECT_EQ(-1, none.pinLength);
    EXPECT_EQ(0x12u, none.hashError);
    EXPECT_EQ(7u, none.timeout);
    EXPECT_TRUE(g_calls.empty());

    t->ops = &kOps1;
    InfoRead first = readInfo(t);
    EXPECT_EQ(0, first.rc);
    EXPECT_EQ(0x11u, first.pinError);
    EXPECT_EQ(-1, first.pinLength);
    EXPECT_EQ(0u, first.hashError);
    EXPECT_EQ(expectedHash(t), first.hash);
    // The fake engine answered 0xFFFFFFFF, and the library turned that into the setting's value,
    // 0.
    EXPECT_EQ(0u, first.timeout);
    EXPECT_EQ((std::vector<std::string>{"ops.read 66"}), g_calls);
    EXPECT_EQ(first.hash, readInfo(t).hash);
    // One changed bit in the marker must give a new hash, so a caller comparing hashes notices a
    // renewed marker.
    t->context.cacheMarker[15] ^= 1;
    InfoRead renewed = readInfo(t);
    EXPECT_EQ(expectedHash(t), renewed.hash);
    EXPECT_NE(first.hash, renewed.hash);

    // "PasswordTimeout" is no setting of the library: it reads 0 whatever the registry holds.
    ASSERT_TRUE(kovratest::setMachineHive(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n\"PasswordTimeout\"=dword:5\r\n"));
    EXPECT_EQ(0u, readInfo(t).timeout);
    t->ops = nullptr;
    tokenDestroy(t);
  });
}

}  // namespace
