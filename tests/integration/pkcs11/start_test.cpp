// The object layer's start: the built-in "pcsc" driver, the token-simulator plug-in (fake variants and
// the real one), the performance counter, and the wait for a running finalisation. Every case runs in a
// child of its own: nothing finalises the start.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "applet/apdu.h"
#include "applet/pcsc.h"
#include "fixture.h"
#include "pkcs11/main.h"
#include "pkcs11/token.h"
#include "pkcs11_test.h"

using pkcs11test::expectInChild;
using pkcs11test::useInstallRoot;
using pkcs11test::variantPlugin;
using pkcs11test::variantRoot;

namespace {

// The call log of a loaded fake plug-in ("" when that variant is not loaded).
std::string pluginCalls(const char* variant) {
  // RTLD_NOLOAD finds the module only if it is already in the process, so asking for the log never
  // loads a plug-in. A hit still adds a reference, which the dlclose below gives back.
  void* module = dlopen(variantPlugin(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return "";
  auto calls = reinterpret_cast<const char* (*)()>(dlsym(module, "fakePluginCalls"));
  // The log is copied into a string while the module is still held, because the returned pointer
  // leads into the plug-in's own static buffer.
  std::string out = calls != nullptr ? calls() : "";
  dlclose(module);
  return out;
}

PkcsToken* tokenWithId(int32_t id) {
  return static_cast<PkcsToken*>(handleLookup("PkcsToken", static_cast<uint32_t>(id)));
}

std::vector<PkcsToken*> listedTokens() {
  std::vector<PkcsToken*> out;
  // The list is circular and tokenList() is its head, not a token, so the walk stops on coming
  // back to it. The cast from node to token holds only while the link is the token's first member.
  for (ToolListNode* n = tokenList()->next; n != tokenList(); n = n->next) out.push_back(reinterpret_cast<PkcsToken*>(n));
  return out;
}

// Only the "pcsc" slot token and the slotless token.
void expectPcscOnly() {
  std::vector<PkcsToken*> tokens = listedTokens();
  ASSERT_EQ(1u, tokens.size());
  EXPECT_EQ(tokens[0], tokenWithId(0));
  EXPECT_EQ(&pcscSlotDriver, tokens[0]->context.driver);
  EXPECT_EQ(nullptr, tokenWithId(1));
  ASSERT_NE(nullptr, tokenSlotless());
  EXPECT_EQ(-1, tokenSlotless()->slotId);
  EXPECT_EQ(&pcscSlotDriver, slotDriverFirst());
  EXPECT_EQ(nullptr, pcscSlotDriver.next);
  // The slotless token has -1 and uses up no number, so one slot token leaves the next id at 1.
  EXPECT_EQ(1, tokenNextId());
}

TEST(Start, WithoutPluginTwoTokens) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(""));
    ASSERT_EQ(0, C_Initialize(nullptr));
    expectPcscOnly();
    PkcsToken* t0 = tokenWithId(0);
    EXPECT_STREQ("pcsc", t0->context.driver->name);
    EXPECT_EQ(0, t0->slotId);
    EXPECT_EQ(0, t0->context.slot.slotId);
    EXPECT_EQ(0, t0->context.slot.index);
    EXPECT_EQ(&t0->context.slot, pcscSlotDriver.firstSlot);
    EXPECT_EQ(nullptr, t0->context.slot.nextSlot);
    EXPECT_EQ(-1, t0->context.currentPath.length);
    // The token is found again from the address of the context embedded in it.
    EXPECT_EQ(t0, tokenFromContext(&t0->context));
    EXPECT_TRUE(tokenIsSlotless(tokenSlotless()));
    EXPECT_FALSE(tokenIsSlotless(t0));
    EXPECT_EQ(nullptr, tokenSlotless()->context.driver);
    EXPECT_EQ(-1, tokenSlotless()->context.slot.slotId);
    EXPECT_EQ(nullptr, getPerformanceCounter());
    EXPECT_EQ(1, pkcsTestCounter());
    EXPECT_EQ(1, pkcsTestSerial());
  });
}

TEST(Start, FakePluginWithTwoSlots) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(variantRoot("two")));
    ASSERT_EQ(0, C_Initialize(nullptr));
    std::vector<PkcsToken*> tokens = listedTokens();
    ASSERT_EQ(3u, tokens.size());
    for (int32_t id = 0; id < 3; ++id) {
      EXPECT_EQ(tokens[id], tokenWithId(id)) << id;
      EXPECT_EQ(id, tokens[id]->slotId);
      EXPECT_EQ(id, tokens[id]->context.slot.slotId);
    }
    SlotDriver* fake = tokens[1]->context.driver;
    ASSERT_NE(nullptr, fake);
    EXPECT_STREQ("fake", fake->name);
    EXPECT_EQ(fake, tokens[2]->context.driver);
    // The index starts again at 0 for each driver, while slotId runs on across drivers: the
    // plug-in's second slot has index 1 but slotId 2, as "pcsc" holds 0.
    EXPECT_EQ(0, tokens[1]->context.slot.index);
    EXPECT_EQ(1, tokens[2]->context.slot.index);
    EXPECT_STREQ("FAKE 1", tokens[2]->context.slot.name);
    // Drivers: "pcsc", then the plug-in; its slots are linked in order.
    EXPECT_EQ(&pcscSlotDriver, slotDriverFirst());
    EXPECT_EQ(fake, pcscSlotDriver.next);
    EXPECT_EQ(nullptr, fake->next);
    EXPECT_EQ(2, fake->slotCount);
    EXPECT_EQ(&tokens[1]->context.slot, fake->firstSlot);
    EXPECT_EQ(&tokens[2]->context.slot, tokens[1]->context.slot.nextSlot);
    EXPECT_EQ(nullptr, tokens[2]->context.slot.nextSlot);
    void* self = dlopen(variantPlugin("two").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, self);
    // dlopen returns the same handle for a module that is already loaded, so comparing handles
    // shows that the driver recorded the module it came from.
    EXPECT_EQ(self, reinterpret_cast<void*>(fake->module));
    dlclose(self);
    ASSERT_NE(nullptr, tokenSlotless());
    EXPECT_EQ(3, tokenNextId());
    // The numbers after initSlot are slotId and index. The exact text also fixes the order: the
    // interface is fetched, init reports the slot count, and only then are the slots set up one by
    // one.
    const std::string calls = "getInterface\ninit\ninitSlot 1 0\ninitSlot 2 1\n";
    EXPECT_EQ(calls, pluginCalls("two"));
    // A second start calls nothing.
    EXPECT_EQ(0, C_Initialize(nullptr));
    EXPECT_EQ(calls, pluginCalls("two"));
    EXPECT_EQ(3u, listedTokens().size());
    // A repeated start raises the counter and the init count to 2, but the serial stays at 1.
    EXPECT_EQ(2, pkcsTestCounter());
    EXPECT_EQ(2, pkcsTestInitCount());
    EXPECT_EQ(1, pkcsTestSerial());
    EXPECT_EQ(nullptr, getPerformanceCounter());
    EXPECT_EQ(nullptr, tokens[1]->context.perfCallback);
  });
}

TEST(Start, PluginVariantsThatRegisterNothing) {
  // The expected log shows how far each variant gets. With zero slots the driver's init succeeds
  // and is paired with a final call; the other rows are turned down before init.
  struct Case {
    const char* variant;
    const char* calls;
  };
  static const Case cases[] = {
      {"noexport", ""},  // loaded, refused for want of getInterface
      {"zero", "getInterface\ninit\nfinal\n"},
      {"nullif", "getInterface\n"},
      {"nullslot", "getInterface\n"},
  };
  for (const Case& c : cases) {
    // expectInChild takes a plain function pointer, so its lambda cannot capture the row; a static
    // pointer hands it over instead.
    static const Case* current;
    current = &c;
    SCOPED_TRACE(c.variant);
    expectInChild([] {
      ASSERT_TRUE(useInstallRoot(variantRoot(current->variant)));
      ASSERT_EQ(0, C_Initialize(nullptr));
      expectPcscOnly();
      // The plug-in was found and loaded (and stays loaded); only its driver was not taken.
      void* module = dlopen(variantPlugin(current->variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
      EXPECT_NE(nullptr, module);
      if (module != nullptr) dlclose(module);
      EXPECT_EQ(current->calls, pluginCalls(current->variant));
    });
  }
}

TEST(Start, FailingPluginInitUndoesTheStart) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(variantRoot("initfail")));
    // The call reports 0 although the plug-in's init failed, so the failure shows only in the
    // state below: no tokens, no slotless token, and even the "pcsc" driver is unregistered.
    EXPECT_EQ(0, C_Initialize(nullptr));
    EXPECT_TRUE(listedTokens().empty());
    EXPECT_EQ(nullptr, tokenSlotless());
    EXPECT_EQ(nullptr, slotDriverFirst());
    EXPECT_EQ(nullptr, tokenWithId(0));
    EXPECT_EQ(0, tokenNextId());
    EXPECT_EQ(nullptr, pcscSlotDriver.next);
    // No final line follows, because a driver whose init failed is not finalised. The log being
    // readable at all shows that the module is still loaded.
    EXPECT_EQ("getInterface\ninit\n", pluginCalls("initfail"));
  });
}

TEST(Start, PerformanceCounter) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(variantRoot("perf")));
    ASSERT_EQ(0, C_Initialize(nullptr));
    // With RTLD_NOLOAD this succeeds only if the start has already loaded the counter library from
    // the install root.
    void* perf = dlopen((variantRoot("perf") + "/Nexo/x64/libNexoPerfCounter.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, perf);
    void* entry = dlsym(perf, "PerformanceCounter");
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry, reinterpret_cast<void*>(getPerformanceCounter()));
    for (PkcsToken* t : listedTokens()) EXPECT_EQ(entry, reinterpret_cast<void*>(t->context.perfCallback));
    // A token made after the start must receive the callback too, not just those the start
    // created.
    PkcsToken* fresh = tokenCreate(nullptr, -1);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(entry, reinterpret_cast<void*>(fresh->context.perfCallback));
    tokenDestroy(fresh);
    dlclose(perf);
  });
}

// ---- the real plug-in ------------------------------------------------------------------------------

const uint8_t kAtr2[14] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61};
// The ATR expected under the option "--atr 5"; kAtr2 is the one expected when no options are set.
const uint8_t kAtr5[14] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x83};

// Starts with the staged plug-in in a temporary install folder and the given simulator options.
void startWithSimulator(const char* options) {
  // The folder object has to outlive this function, since the plug-in is loaded from it and used
  // by the caller afterwards.
  static kovratest::TempFolder* root = nullptr;
  root = new kovratest::TempFolder("kovra-pkcs11");
  std::string target = root->path() + "/Nexo/x64";
  ASSERT_EQ(0, std::system(("mkdir -p '" + target + "' && cp '" SIM_STAGE "/libNexoTokenSimulatorMD.so' '" + target +
                            "/'")
                               .c_str()));
  ASSERT_TRUE(useInstallRoot(root->path()));
  // The environment must be settled before C_Initialize, which brings up the plug-in. Without
  // options the variable is removed, so a value inherited from the calling shell cannot change the
  // result.
  if (options != nullptr) setenv("KOVRA_SIM_OPTIONS", options, 1);
  else unsetenv("KOVRA_SIM_OPTIONS");
  ASSERT_EQ(0, C_Initialize(nullptr));
}

TEST(StartSimulator, TokenOneAnswersSelect) {
  expectInChild([] {
    startWithSimulator(nullptr);
    PkcsToken* t1 = tokenWithId(1);
    ASSERT_NE(nullptr, t1);
    ASSERT_NE(nullptr, t1->context.driver);
    EXPECT_STREQ("sim", t1->context.driver->name);
    EXPECT_STREQ("ZUL VR 00 00", t1->context.slot.name);
    ASSERT_EQ(14, t1->context.slot.atrLength);
    EXPECT_EQ(0, std::memcmp(kAtr2, t1->context.slot.atr, 14));
    EXPECT_EQ(1, t1->context.slot.readerSlot);
    // One simulator token plus the "pcsc" token; the slotless token is not in the list.
    EXPECT_EQ(2u, listedTokens().size());
    static const uint8_t kMainAid[] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
    static KvjApdu apdu;
    // An ISO 7816 SELECT by application name: instruction A4 with P1 = 04, and the name itself as
    // the data appended next.
    apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, -1);
    apduAppend(&apdu, kMainAid, sizeof(kMainAid));
    ASSERT_EQ(0, apduTransmit(&t1->context, &apdu));
    // 0x9000 is the ISO 7816 status for success. It is the card's own answer and is checked apart
    // from the return code of apduTransmit.
    EXPECT_EQ(0x9000, apdu.sw);
  });
}

TEST(StartSimulator, OptionsReachThePlugin) {
  expectInChild([] {
    startWithSimulator("--atr 5");
    PkcsToken* t1 = tokenWithId(1);
    ASSERT_NE(nullptr, t1);
    ASSERT_EQ(14, t1->context.slot.atrLength);
    EXPECT_EQ(0, std::memcmp(kAtr5, t1->context.slot.atr, 14));
  });
  // An option the plug-in does not accept ends like a failing init: the start is undone completely
  // and not even the "pcsc" token remains. A second child is needed because the first one's start
  // is never finalised.
  expectInChild([] {
    startWithSimulator("--atr 9");
    EXPECT_TRUE(listedTokens().empty());
    EXPECT_EQ(nullptr, tokenSlotless());
    EXPECT_EQ(0, tokenNextId());
  });
}

// ---- waiting for a finalisation --------------------------------------------------------------------

std::vector<DWORD> g_sleeps;
// Atomic because the helper thread sets it and the starting thread reads it.
std::atomic<bool> g_otherThreadLocked{false};
// The number of sleeps after which the running finalisation is made to end; 0 lets it go on for
// the whole wait.
int g_clearAfter = 0;

// Takes the place of the real sleep, so the waiting tests pass no real time. It runs on the thread
// that called C_Initialize, in the middle of its wait.
void recordSleep(DWORD ms) {
  g_sleeps.push_back(ms);
  if (g_sleeps.size() == 1) {
    // The lock is free while the start waits.
    std::thread other([] {
      pkcsLock();
      g_otherThreadLocked = true;
      pkcsUnlock();
    });
    // If the start kept the lock while sleeping, the helper could not get it and this join would
    // never return.
    other.join();
  }
  if (g_clearAfter != 0 && static_cast<int>(g_sleeps.size()) == g_clearAfter) pkcsTestSetCounter(0);
}

// A counter of -1 stands for a finalisation in progress. Ten checks have nine pauses between them,
// hence nine sleeps of 1000 ms, and the failed start leaves the counter at -1 and the init count
// at 0.
TEST(StartWait, TenChecksThenNotInitialized) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(""));
    pkcsTestSetSleep(recordSleep);
    pkcsTestSetCounter(-1);
    EXPECT_EQ(0x190, C_Initialize(nullptr));
    EXPECT_EQ(std::vector<DWORD>(9, 1000), g_sleeps);
    EXPECT_TRUE(g_otherThreadLocked);
    EXPECT_EQ(-1, pkcsTestCounter());
    EXPECT_EQ(0, pkcsTestInitCount());
    EXPECT_EQ(nullptr, tokenSlotless());
    // The lock was left free.
    pkcsLock();
    pkcsUnlock();
  });
}

TEST(StartWait, AFinalisationEndingDuringTheWaitLetsTheStartRun) {
  expectInChild([] {
    ASSERT_TRUE(useInstallRoot(""));
    pkcsTestSetSleep(recordSleep);
    // The third sleep sets the counter to 0, so the check after it lets the start go ahead. The
    // usual end state follows: three sleeps, a counter of 1 and the "pcsc" tokens.
    g_clearAfter = 3;
    pkcsTestSetCounter(-1);
    EXPECT_EQ(0, C_Initialize(nullptr));
    EXPECT_EQ(3u, g_sleeps.size());
    EXPECT_EQ(1, pkcsTestCounter());
    expectPcscOnly();
  });
}

}  // namespace
