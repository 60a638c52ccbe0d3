// The card module loaded as a host loads it (dlopen, CardAcquireContext, the function table) on a
// simulated token behind a private pcscd. Each ctest entry runs one group against its own fixture copy:
// KOVRA_MD_LIB the library, KOVRA_MD_READER the reader, KOVRA_MD_CARD_LOG the card's APDU log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cardmod_fixtures.h"
#include "kovra/cardmod.h"
#include "../shared/loaded_host.h"
#include "../shared/mdhost_run.h"
#include "mdhost.h"
#include "ossl.h"

#include <openssl/evp.h>

namespace {

using loaded::env;
using loaded::Host;
using loaded::logged;
using loaded::module;

// Writes the card carried out: UPDATE BINARY, CREATE FILE, RESIZE, DELETE FILE, new access conditions.
int loggedWrites() { return logged("8015", true) + logged("8016", true) + logged("801A", true) + logged("80E4", true) + logged("800A", true); }

// The module's entries take mutable string pointers, so this casts const away from literals. The
// bytes stay read-only: an entry that wrote through such a pointer would have undefined behaviour.
char* s(const char* text) { return const_cast<char*>(text); }

// Expected bytes are computed from the fixture's own generator, so nothing is stored twice. The
// index picks the file and the size its length: fileContent(0, 12) is "ac1" and fileContent(5,
// 1500) is "big".
std::vector<uint8_t> fileContent(int index, int size) {
  std::vector<uint8_t> v(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) v[static_cast<size_t>(i)] = cardmodfx::fileByte(index, i);
  return v;
}

// Gives each test a fresh Host with a live context, and turns its end into a check on callbacks.
// After the release no host block may be outstanding, and neither the cache nor the padding
// callbacks may have been called.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, so release is
    // then called on a host that acquired nothing.
    ASSERT_NE(module(), nullptr);
    ASSERT_TRUE(host.connected) << env("KOVRA_MD_READER");
    ASSERT_EQ(host.acquire(), 0u);
  }
  void TearDown() override {
    // The release has to come before the count, because blocks a live context still holds would
    // show up as outstanding. Some tests have already released by themselves, so this can be a
    // second call in a row.
    host.release();
    EXPECT_EQ(mdAllocOutstanding(), 0);
    EXPECT_EQ(mdCacheCallbacks(), 0);
    EXPECT_EQ(mdPadCalls(), 0);
  }
  Host host;
};

// ---- acquisition ----------------------------------------------------------------------------------

TEST_F(Files, RefusedAcquisitionsTouchNeitherCardNorContext) {
  // The context from SetUp goes first, because the cases build their own records. The count taken
  // after it covers the two commands by which an acquisition could reach the card, and it must be
  // unchanged after the refusals.
  host.release();
  const int before = logged("00A4") + logged("80CA");
  struct Case {
    const char* what;
    std::function<void(CARD_DATA*)> spoil;
    DWORD flags;
    DWORD expected;
  };
  // The array is filled to its last element with no terminator, so the module has to give up
  // within 262 characters or it reads past the end. Static storage also lets the captureless
  // lambda below name it.
  static WCHAR longName[262];
  for (int i = 0; i < 262; ++i) longName[i] = u'x';
  const Case cases[] = {
      {"flags", [](CARD_DATA*) {}, 1, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"no allocator", [](CARD_DATA* c) { c->pfnCspAlloc = nullptr; }, 0, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"no free", [](CARD_DATA* c) { c->pfnCspFree = nullptr; }, 0, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"no name", [](CARD_DATA* c) { c->pwszCardName = nullptr; }, 0, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"unterminated name", [](CARD_DATA* c) { c->pwszCardName = longName; }, 0,
       static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"no handle", [](CARD_DATA* c) { c->hScard = 0; }, 0, static_cast<DWORD>(SCARD_E_INVALID_HANDLE)},
      {"version 3", [](CARD_DATA* c) { c->dwVersion = 3; }, 0, static_cast<DWORD>(ERROR_REVISION_MISMATCH)},
  };
  // Each case starts from a fresh version 7 record and spoils one thing in it, so a refusal can be
  // put down to that one field or to the flags.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.make(7);
    // The name pointer is kept because two cases replace it, one with null and one with the static
    // array. It is put back at the end of the round, so the record again holds the pointer that
    // make gave it.
    WCHAR* ownName = host.card->pwszCardName;
    c.spoil(host.card);
    host.card->pvVendorSpecific = reinterpret_cast<void*>(0x5A5A);  // garbage a host left
    EXPECT_EQ(host.call([&] { return module()(host.card, c.flags); }), c.expected);
    // A refused acquisition must clear the vendor pointer, not just leave it. Otherwise the 0x5A5A
    // planted above would later pass for a context. The function table must stay unfilled as well.
    EXPECT_EQ(host.card->pvVendorSpecific, nullptr);
    EXPECT_EQ(host.card->pfnCardReadFile, nullptr);
    host.card->pwszCardName = ownName;
  }
  EXPECT_EQ(module()(nullptr, 0), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(logged("00A4") + logged("80CA"), before);
  // An ATR one byte off: unknown card, nothing bound.
  host.make(7);
  // Flipping the lowest bit of the last ATR byte keeps the length right, so the refusal has to
  // come from comparing the content.
  host.card->pbAtr[host.card->cbAtr - 1] ^= 0x01;
  EXPECT_EQ(host.call([&] { return module()(host.card, 0); }), static_cast<DWORD>(SCARD_E_UNKNOWN_CARD));
  EXPECT_EQ(host.card->pvVendorSpecific, nullptr);
}

// The same Host is acquired five times with no release in between, so the zero count in TearDown
// also covers the contexts replaced on the way. Members that came with a later structure version
// are checked from that version on, as an older host's record does not have them.
TEST_F(Files, VersionsFourToEightAreServed) {
  for (uint32_t version = 4; version <= 8; ++version) {
    SCOPED_TRACE(version);
    ASSERT_EQ(host.acquire(version), 0u);
    CARD_DATA* c = host.card;
    EXPECT_NE(c->pvVendorSpecific, nullptr);
    EXPECT_NE(c->pfnCardDeleteContext, nullptr);
    EXPECT_NE(c->pfnCardReadFile, nullptr);
    EXPECT_NE(c->pfnCardQueryFreeSpace, nullptr);
    EXPECT_EQ(c->pvUnused3, nullptr);
    EXPECT_EQ(c->pvUnused4, nullptr);
    if (version >= 5) {
      EXPECT_NE(c->pfnCspGetDHAgreement, nullptr);
    }
    if (version >= 6) {
      EXPECT_NE(c->pfnCardGetProperty, nullptr);
    }
    // A host that asks for 8 is answered with 7, the highest version the module reports. The unpad
    // callback stays null, so this host offers none.
    if (version >= 7) {
      EXPECT_EQ(c->pfnCspUnpadData, nullptr);
      EXPECT_NE(c->pfnCardCreateContainerEx, nullptr);
      EXPECT_EQ(c->dwVersion, 7u);
    }
    // Reading a file shows that the filled table works at each version, not just that its pointers
    // are set.
    std::vector<uint8_t> cardcf;
    EXPECT_EQ(host.read(nullptr, "cardcf", &cardcf), 0u);
  }
}

// The key-agreement entries follow the token's EC key sizes (KOVRA_MD_EXPECT_EC 1 or 0).
TEST_F(Files, KeyAgreementEntriesFollowTheTokensEcSupport) {
  // Any value other than "0" means the token is expected to support EC keys.
  const bool ec = std::string(env("KOVRA_MD_EXPECT_EC")) != "0";
  for (uint32_t version : {4u, 5u, 7u}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(host.acquire(version), 0u);
    // The construct entry is compared at version 4 too, while derive and destroy are looked at
    // from version 5 on. Comparing both sides as booleans also catches an entry offered on a token
    // without EC support.
    EXPECT_EQ(host.card->pfnCardConstructDHAgreement != nullptr, ec);
    if (version >= 5) {
      EXPECT_EQ(host.card->pfnCardDeriveKey != nullptr, ec);
      EXPECT_EQ(host.card->pfnCardDestroyDHAgreement != nullptr, ec);
    }
  }
}

// Different vendor pointers show that the two contexts share no token object. The read after the
// other's release shows that its cleanup did not touch this one. The simulator behaves the
// opposite way, see Zul.ContextsShareTheSimulatorsToken.
TEST_F(Files, TwoContextsOnOneReaderHaveTwoTokens) {
  Host other;
  ASSERT_EQ(other.acquire(), 0u);
  EXPECT_NE(other.card->pvVendorSpecific, host.card->pvVendorSpecific);
  other.release();
  std::vector<uint8_t> cardcf;
  EXPECT_EQ(host.read(nullptr, "cardcf", &cardcf), 0u);
}

// ---- files ----------------------------------------------------------------------------------------

TEST_F(Files, ListingsNameFilesNeverDirectories) {
  // The vectors are compared whole, so order and duplicates count as well as the names.
  // ThreadsWithTheirOwnContexts relies on the same eight root names.
  std::vector<std::string> names;
  ASSERT_EQ(host.list(nullptr, &names), 0u);
  // Protected files (access 5, 6) show no name to a host that is not logged in.
  EXPECT_EQ(names, (std::vector<std::string>{"cardcf", "cardapps", "ac1", "ac2", "ac3", "big", "empty", "cardid"}));
  ASSERT_EQ(host.list("mscp", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"cmapfile"}));
  // The directory is asked for in capitals here and as "dir1" in other tests, so the lookup must
  // ignore case. The file name "BIG" below checks the same for files.
  ASSERT_EQ(host.list("DIR1", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"inner"}));
  // An existing directory with nothing in it reports a missing file, while an unknown directory
  // reports a missing directory. A host can tell the two apart by the code.
  EXPECT_EQ(host.list(cardmodfx::kFilesEmptyDir, &names), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(host.list("nosuch", &names), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
}

TEST_F(Files, ReadsAndInformation) {
  std::vector<uint8_t> data;
  ASSERT_EQ(host.read(nullptr, "ac1", &data), 0u);
  EXPECT_EQ(data, fileContent(0, 12));
  ASSERT_EQ(host.read(nullptr, "BIG", &data), 0u);
  EXPECT_EQ(data, fileContent(5, 1500));
  // Both outputs start with junk values, so the checks prove that the entry wrote them. An empty
  // file is a success with a null pointer and length 0, which leaves the host no block to free.
  PBYTE empty = reinterpret_cast<PBYTE>(0x1);
  DWORD emptyLength = 7;
  EXPECT_EQ(host.call([&] { return host.card->pfnCardReadFile(host.card, nullptr, s("empty"), 0, &empty, &emptyLength); }), 0u);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(emptyLength, 0u);
  // The first acquisition built the container map and counted both freshness counters up once.
  ASSERT_EQ(host.read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(data, cardmodfx::syncedCardcf());
  ASSERT_EQ(host.read(nullptr, "cardid", &data), 0u);
  const uint32_t serial = cardmodfx::kSerialFiles;
  // The expected identifier is the serial with its highest byte first, then AB CD, then zeros: 4 +
  // 2 + 10 = 16 bytes.
  std::vector<uint8_t> id = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                             static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 0xAB, 0xCD};
  id.resize(16, 0);
  EXPECT_EQ(data, id);
  ASSERT_EQ(host.read("dir1", "inner", &data), 0u);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));

  struct Row {
    const char* dir;
    const char* file;
    DWORD rc;
    DWORD size;
    int access;
  };
  // Size and access are compared just for rows that succeed. "ac2" shows up in the listing, yet
  // its information is refused without a login. "cmapfile" exists with size 0 here, whereas
  // certificate names and "msroots" are not found while nothing stands behind them.
  const Row rows[] = {
      {nullptr, "ac1", 0, 12, 1},
      {nullptr, "ac3", 0, 12, 3},
      {nullptr, "big", 0, 1500, 1},
      {nullptr, "cardid", 0, 16, 3},
      {nullptr, "cardcf", 0, 6, 1},
      {nullptr, "ac2", static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0, 0},
      {nullptr, "nosuch", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), 0, 0},
      {"nosuch", "ac1", static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND), 0, 0},
      {"mscp", "cardid", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), 0, 0},
      {"mscp", "ksc00", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), 0, 0},
      {"mscp", "msroots", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), 0, 0},
      {"mscp", "cmapfile", 0, 0, 1},
  };
  for (const Row& r : rows) {
    // A null directory means the root. It has to be replaced before the string is built, because
    // constructing std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(r.dir ? r.dir : "/") + " " + r.file);
    DWORD size = 0;
    int access = 0;
    EXPECT_EQ(host.info(r.dir, r.file, &size, &access), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(size, r.size);
      EXPECT_EQ(access, r.access);
    }
  }
}

// Tries each change with nobody logged in and compares the card's write count before and after. A
// refusal that came after a partial write would therefore still fail the test.
TEST_F(Files, WritesAndChangesNeedTheirLogins) {
  const int writesBefore = loggedWrites();
  struct Row {
    const char* what;
    std::function<DWORD()> call;
    DWORD rc;
  };
  CARD_DATA* c = host.card;
  uint8_t bytes[172] = {1, 2, 3};
  // Not each row ends in a security violation. Creating "cardid" reports that the file exists,
  // creating or deleting "cardcf" is unsupported, and removing a directory with a file reports
  // that it is not empty. These answers come out even though no login is present.
  const Row rows[] = {
      {"create", [&] { return c->pfnCardCreateFile(c, nullptr, s("newf"), 4, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"mkdir", [&] { return c->pfnCardCreateDirectory(c, s("newd"), UserCreateDeleteDirAc); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"write cmapfile", [&] { return c->pfnCardWriteFile(c, s("mscp"), s("cmapfile"), 0, bytes, 86); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"delete cmapfile", [&] { return c->pfnCardDeleteFile(c, s("mscp"), s("cmapfile"), 0); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"remove cardid", [&] { return c->pfnCardDeleteFile(c, nullptr, s("cardid"), 0); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"write cardid", [&] { return c->pfnCardWriteFile(c, nullptr, s("cardid"), 0, bytes, 16); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"create cardid", [&] { return c->pfnCardCreateFile(c, nullptr, s("cardid"), 16, EveryoneReadAdminWriteAc); },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"create cardcf", [&] { return c->pfnCardCreateFile(c, nullptr, s("cardcf"), 6, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
      {"delete cardcf", [&] { return c->pfnCardDeleteFile(c, nullptr, s("cardcf"), 0); },
       static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
      {"write msroots", [&] { return c->pfnCardWriteFile(c, s("mscp"), s("msroots"), 0, bytes, 3); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"create msroots", [&] { return c->pfnCardCreateFile(c, s("mscp"), s("msroots"), 0, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"delete msroots", [&] { return c->pfnCardDeleteFile(c, s("mscp"), s("msroots"), 0); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"create certificate", [&] { return c->pfnCardCreateFile(c, s("mscp"), s("ksc01"), 0, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"delete certificate", [&] { return c->pfnCardDeleteFile(c, s("mscp"), s("kxc0A"), 0); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"write certificate", [&] { return c->pfnCardWriteFile(c, s("mscp"), s("kxc00"), 0, bytes, 3); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"write ac1", [&] { return c->pfnCardWriteFile(c, nullptr, s("ac1"), 0, bytes, 3); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"delete ac1", [&] { return c->pfnCardDeleteFile(c, nullptr, s("ac1"), 0); },
       static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"rmdir with a file", [&] { return c->pfnCardDeleteDirectory(c, s("dir1")); },
       static_cast<DWORD>(ERROR_DIR_NOT_EMPTY)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(host.call(r.call), r.rc);
  }
  // The codes alone would not show whether the card was changed first, so the log is compared too.
  // The listing after it confirms that the refused directory removal kept the file inside.
  EXPECT_EQ(loggedWrites(), writesBefore);
  std::vector<std::string> names;
  ASSERT_EQ(host.list("dir1", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"inner"}));

  // cardcf is open: written by anyone, read back after a refresh.
  uint8_t cardcf[6] = {0, 9, 8, 0, 7, 0};
  ASSERT_EQ(host.call([&] { return c->pfnCardWriteFile(c, nullptr, s("cardcf"), 0, cardcf, 6); }), 0u);
  std::vector<uint8_t> data;
  ASSERT_EQ(host.read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(data, std::vector<uint8_t>(cardcf, cardcf + 6));
  // A cmapfile whose length is not a multiple of 86 is refused before the login check could matter.
  uint8_t cardcfBack[6];
  // The entry takes a mutable buffer, so the constant is copied first. Writing it replaces the
  // counters set a few lines above.
  std::memcpy(cardcfBack, cardmodfx::kCardcf.data(), 6);
  ASSERT_EQ(host.call([&] { return c->pfnCardWriteFile(c, nullptr, s("cardcf"), 0, cardcfBack, 6); }), 0u);
}

// ---- negative arguments -----------------------------------------------------------------------------

TEST_F(Files, NegativeArgumentsLeaveOutputsAlone) {
  // The outputs are preset to 0x77, so a write by a refused call shows up. The three structures
  // claim version 2, which must be refused as a revision mismatch before their other fields are
  // touched.
  CARD_DATA* c = host.card;
  PBYTE data = reinterpret_cast<PBYTE>(0x77);
  DWORD length = 0x77;
  LPSTR names = reinterpret_cast<LPSTR>(0x77);
  CARD_FILE_INFO fi{2, 0x77, AdminReadWriteAc};
  CARD_FREE_SPACE_INFO fs{2, 0x77, 0x77, 0x77};
  CARD_CAPABILITIES caps{2, 0x77, 0x77};
  uint8_t bytes[8] = {};
  const DWORD invalid = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  struct Row {
    const char* what;
    std::function<DWORD()> call;
    DWORD rc;
  };
  // The rows separate malformed names from names that are merely absent. Nine characters, an empty
  // name, a bar, a backslash or a control character are invalid, while a blank inside or bytes
  // above 0x7F pass the check and end as file not found. "write too many" claims 0x7FF0 bytes over
  // an 8-byte buffer, so the length must be refused before the data is read.
  const Row rows[] = {
      {"read null card", [&] { return c->pfnCardReadFile(nullptr, nullptr, s("ac1"), 0, &data, &length); }, invalid},
      {"read flags", [&] { return c->pfnCardReadFile(c, nullptr, s("ac1"), 1, &data, &length); }, invalid},
      {"read null out", [&] { return c->pfnCardReadFile(c, nullptr, s("ac1"), 0, nullptr, &length); }, invalid},
      {"read null length", [&] { return c->pfnCardReadFile(c, nullptr, s("ac1"), 0, &data, nullptr); }, invalid},
      {"read nine characters", [&] { return c->pfnCardReadFile(c, nullptr, s("ninechars"), 0, &data, &length); }, invalid},
      {"read empty name", [&] { return c->pfnCardReadFile(c, nullptr, s(""), 0, &data, &length); }, invalid},
      {"read bar", [&] { return c->pfnCardReadFile(c, nullptr, s("a|b"), 0, &data, &length); }, invalid},
      {"read backslash dir", [&] { return c->pfnCardReadFile(c, s("a\\b"), s("ac1"), 0, &data, &length); }, invalid},
      {"read control", [&] { return c->pfnCardReadFile(c, nullptr, s("a\tb"), 0, &data, &length); }, invalid},
      {"read blank inside", [&] { return c->pfnCardReadFile(c, nullptr, s("a b"), 0, &data, &length); },
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)},
      {"read high bytes", [&] { return c->pfnCardReadFile(c, nullptr, s("\xC3\xA9t\xC3\xA9"), 0, &data, &length); },
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)},
      {"write too many", [&] { return c->pfnCardWriteFile(c, nullptr, s("ac1"), 0, bytes, 0x7FF0); },
       static_cast<DWORD>(SCARD_E_WRITE_TOO_MANY)},
      {"write null data", [&] { return c->pfnCardWriteFile(c, nullptr, s("ac1"), 0, nullptr, 4); }, invalid},
      {"write flags", [&] { return c->pfnCardWriteFile(c, nullptr, s("ac1"), 2, bytes, 4); }, invalid},
      {"create access 0", [&] { return c->pfnCardCreateFile(c, nullptr, s("x"), 4, InvalidAc); }, invalid},
      {"create access 4", [&] { return c->pfnCardCreateFile(c, nullptr, s("x"), 4, UnknownAc); }, invalid},
      {"create access 7", [&] { return c->pfnCardCreateFile(c, nullptr, s("x"), 4, static_cast<CARD_FILE_ACCESS_CONDITION>(7)); }, invalid},
      {"create size", [&] { return c->pfnCardCreateFile(c, nullptr, s("x"), 0x7FF0, EveryoneReadUserWriteAc); }, invalid},
      {"delete flags", [&] { return c->pfnCardDeleteFile(c, nullptr, s("ac1"), 1); }, invalid},
      {"enum flags", [&] { return c->pfnCardEnumFiles(c, nullptr, &names, &length, 1); }, invalid},
      {"enum null out", [&] { return c->pfnCardEnumFiles(c, nullptr, nullptr, &length, 0); }, invalid},
      {"info version 2", [&] { return c->pfnCardGetFileInfo(c, nullptr, s("ac1"), &fi); },
       static_cast<DWORD>(ERROR_REVISION_MISMATCH)},
      {"info null", [&] { return c->pfnCardGetFileInfo(c, nullptr, s("ac1"), nullptr); }, invalid},
      {"free space version 2", [&] { return c->pfnCardQueryFreeSpace(c, 0, &fs); },
       static_cast<DWORD>(ERROR_REVISION_MISMATCH)},
      {"free space flags", [&] { return c->pfnCardQueryFreeSpace(c, 1, &fs); }, invalid},
      {"capabilities version 2", [&] { return c->pfnCardQueryCapabilities(c, &caps); },
       static_cast<DWORD>(ERROR_REVISION_MISMATCH)},
      {"capabilities null", [&] { return c->pfnCardQueryCapabilities(c, nullptr); }, invalid},
      {"mkdir access 0", [&] { return c->pfnCardCreateDirectory(c, s("d"), InvalidDirAc); }, invalid},
      {"mkdir access 3", [&] { return c->pfnCardCreateDirectory(c, s("d"), static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(3)); }, invalid},
      {"rmdir null", [&] { return c->pfnCardDeleteDirectory(c, nullptr); }, invalid},
      {"delete context null", [&] { return c->pfnCardDeleteContext(nullptr); }, invalid},
      {"placeholder null card", [&] { return c->pfnCardGetProperty(nullptr, CP_CARD_GUID, bytes, 8, &length, 0); }, invalid},
      {"logout beyond the roles", [&] { return c->pfnCardDeauthenticateEx(c, 0x100, 0); }, invalid},
      {"challenge null out", [&] { return c->pfnCardGetChallenge(c, nullptr, &length); }, invalid},
      {"unsupported", [&] { return c->pfnCardGetSharedKeyHandle(c, bytes, 1, &data, &length, nullptr); },
       static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
  };
  // The pointers and the length are checked after each row, so the trace names the call that
  // changed them. They are shared by the rows and not reset in between.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(host.call(r.call), r.rc);
    EXPECT_EQ(data, reinterpret_cast<PBYTE>(0x77));
    EXPECT_EQ(length, 0x77u);
    EXPECT_EQ(names, reinterpret_cast<LPSTR>(0x77));
  }
  // The structures are checked once after the loop, which is enough because no later row would
  // restore a value that an earlier one had overwritten.
  EXPECT_EQ(fi.cbFileSize, 0x77u);
  EXPECT_EQ(fs.dwBytesAvailable, 0x77u);
  EXPECT_EQ(caps.fKeyGen, 0x77);
  // Without a token in the record, file entries refuse rather than guess.
  CARD_DATA* bare = mdCardDataNew(7, host.pcsc.atr, host.pcsc.atrLength, "Kovra", host.pcsc.context, host.pcsc.card);
  // The entries are taken from the acquired record but get the bare one as their argument, since
  // the bare record was never passed to the module. Deleting its context succeeds with nothing to
  // do, whereas a null record is refused in the table above.
  EXPECT_EQ(host.call([&] { return c->pfnCardReadFile(bare, nullptr, s("ac1"), 0, &data, &length); }), invalid);
  EXPECT_EQ(host.call([&] { return c->pfnCardEnumFiles(bare, nullptr, &names, &length, 0); }), invalid);
  EXPECT_EQ(host.call([&] { return c->pfnCardDeleteContext(bare); }), 0u);
  mdCardDataFree(bare);
}

TEST_F(Files, CapabilitiesAndFreeSpace) {
  CARD_DATA* c = host.card;
  CARD_CAPABILITIES caps{1, FALSE, FALSE};
  ASSERT_EQ(host.call([&] { return c->pfnCardQueryCapabilities(c, &caps); }), 0u);
  EXPECT_EQ(caps.dwVersion, 1u);
  EXPECT_TRUE(caps.fCertificateCompression);
  EXPECT_TRUE(caps.fKeyGen);
  // The log count is taken after the capabilities call, so it covers the free space query alone.
  // That query must answer without sending any of these three commands.
  const int before = logged("80CA") + logged("00A4") + logged("80CB");
  // Version 0 is accepted here, while 2 is refused in the negative cases. The value 0xFFFFFFFF is
  // the card module interface's way of saying that a figure is unknown.
  CARD_FREE_SPACE_INFO fs{0, 0, 0, 0};
  ASSERT_EQ(host.call([&] { return c->pfnCardQueryFreeSpace(c, 0, &fs); }), 0u);
  EXPECT_EQ(fs.dwBytesAvailable, 0xFFFFFFFFu);
  EXPECT_EQ(fs.dwKeyContainersAvailable, 0xFFFFFFFFu);
  EXPECT_EQ(fs.dwMaxKeyContainers, 0xFFFFFFFFu);
  EXPECT_EQ(logged("80CA") + logged("00A4") + logged("80CB"), before);
}

// ---- host failures ------------------------------------------------------------------------------------

TEST_F(Files, HostOutOfMemoryIsReported) {
  CARD_DATA* c = host.card;
  // The first round makes the first allocation fail and the second round the second one. An entry
  // that needs fewer allocations than n succeeds, and then its block has to be freed here. Any
  // other result must be the out of memory code.
  for (long n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    mdAllocFailAt(n);
    PBYTE data = nullptr;
    DWORD length = 0;
    DWORD rc = host.call([&] { return c->pfnCardReadFile(c, nullptr, s("big"), 0, &data, &length); });
    if (rc == 0) {
      mdFreeBlock(data);
    } else {
      EXPECT_EQ(rc, static_cast<DWORD>(ERROR_OUTOFMEMORY));
    }
    // The failure point is set again before the second entry, so the listing gets its own failing
    // allocation whatever the read used up.
    mdAllocFailAt(n);
    LPSTR names = nullptr;
    rc = host.call([&] { return c->pfnCardEnumFiles(c, nullptr, &names, &length, 0); });
    if (rc == 0) {
      mdFreeBlock(names);
    } else {
      EXPECT_EQ(rc, static_cast<DWORD>(ERROR_OUTOFMEMORY));
    }
    // Set back to 0 before the count and before TearDown. The count then shows that a call which
    // failed halfway gave back what it had already obtained.
    mdAllocFailAt(0);
    EXPECT_EQ(mdAllocOutstanding(), 0);
  }
}

TEST_F(Files, AResetCardReachesTheHostAsItself) {
  // Checks that a reset caused by another connection comes back under its own code, and that the
  // same context works again after a reconnect. No new acquisition takes place between the two.
  std::vector<uint8_t> data;
  ASSERT_EQ(host.read(nullptr, "ac1", &data), 0u);
  ASSERT_EQ(mdPcscResetFromOther(env("KOVRA_MD_READER")), 0u);
  CARD_DATA* c = host.card;
  PBYTE block = nullptr;
  DWORD length = 0;
  // The host's transaction fails on the reset too; the entry still reports it as the reset.
  DWORD rc = host.call([&] { return c->pfnCardReadFile(c, nullptr, s("ac1"), 0, &block, &length); });
  EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_RESET_CARD));
  // The handle has to be reconnected by the host before any read can succeed. The content of "ac1"
  // is then compared with the generator, because a file read before the reset must still come back
  // whole.
  ASSERT_EQ(mdPcscReconnect(&host.pcsc), 0u);
  ASSERT_EQ(host.read(nullptr, "cardcf", &data), 0u);
  ASSERT_EQ(host.read(nullptr, "ac1", &data), 0u);
  EXPECT_EQ(data, fileContent(0, 12));
}

// Waits until a fresh connection to the reader succeeds (card present) or fails (card out).
bool waitPresence(bool present) {
  // Polls up to 100 times with 50 ms pauses, so it gives up after roughly five seconds. Each
  // successful probe is disconnected at once, so the poll leaves no connection open on the reader.
  for (int i = 0; i < 100; ++i) {
    MdPcsc probe{};
    const bool connected = mdPcscConnect(&probe, env("KOVRA_MD_READER")) == 0;
    if (connected) mdPcscDisconnect(&probe);
    if (connected == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Takes the card out and puts it back through signals to the simulator process. Reads in between
// must report the removal and leak no block, and afterwards both the old context and a new one
// must work.
TEST_F(Files, ARemovedCardAndItsReinsertion) {
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  ASSERT_NE(pid, nullptr);
  std::vector<uint8_t> cardcfBefore;
  ASSERT_EQ(host.read(nullptr, "cardcf", &cardcfBefore), 0u);
  std::vector<uint8_t> data;
  ASSERT_EQ(host.read(nullptr, "cardcf", &data), 0u);
  // The signal is handled in another process, so its effect is not immediate. The wait after each
  // signal keeps the next read from running against the old state.
  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR1), 0);
  ASSERT_TRUE(waitPresence(false));
  EXPECT_EQ(host.read(nullptr, "cardcf", &data), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(host.read(nullptr, "big", &data), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(mdAllocOutstanding(), 0);
  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR2), 0);
  ASSERT_TRUE(waitPresence(true));
  uint32_t rv = 1;
  // The start value 1 lets the loop begin. Up to 50 tries with 50 ms pauses allow about 2.5
  // seconds for the host's own handle to reconnect, even though a fresh probe has already
  // succeeded.
  for (int i = 0; i < 50 && rv != 0; ++i) {
    rv = mdPcscReconnect(&host.pcsc);
    if (rv != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rv, 0u);
  EXPECT_EQ(host.read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(data, cardcfBefore);
  Host other;
  ASSERT_TRUE(other.connected);
  EXPECT_EQ(other.acquire(), 0u);
}

// Six threads each acquire, read and release ten times on their own Host. The context from SetUp
// is released first, so the contexts in play are those of the threads.
TEST_F(Files, ThreadsWithTheirOwnContexts) {
  host.release();
  std::vector<std::thread> threads;
  // The vector gets its full size before the threads start, and each thread writes to its own
  // element, so no lock is needed. The main thread reads the counts after the joins.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      Host h;
      if (!h.connected) {
        ++failures[static_cast<size_t>(t)];
        return;
      }
      for (int round = 0; round < 10; ++round) {
        std::vector<std::string> names;
        std::vector<uint8_t> data;
        // The conditions stop at the first failure, so a bad round counts once and a thread
        // reports at most ten. The release below runs either way, so the next round starts clean.
        if (h.acquire() != 0 || h.list(nullptr, &names) != 0 || names.size() != 8 ||
            h.read(nullptr, "cardcf", &data) != 0 || h.read(nullptr, "ac1", &data) != 0 || data != fileContent(0, 12))
          ++failures[static_cast<size_t>(t)];
        h.release();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// A fault or an exception in a host callback inside an entry ends the process with the report naming the
// entry, never a return into a broken state.
LPVOID WINAPI faultingAlloc(SIZE_T) {
  // Raising the signal stands in for a real bad access inside the callback. The return is reached
  // just when a handler comes back, which would let the entry go on and end in exit code 4.
  raise(SIGSEGV);
  return nullptr;
}
LPVOID WINAPI throwingAlloc(SIZE_T) { throw std::runtime_error("host allocator"); }

// Runs in the death test's child process. The allocator is swapped after a successful acquisition,
// so the failure falls into CardReadFile and not into the acquisition. Exit code 3 means the setup
// failed and 4 means the entry returned; both differ from the expected 255.
void readWithAllocator(PFN_CSP_ALLOC alloc) {
  Host h;
  if (!h.connected || h.acquire() != 0) std::_Exit(3);
  h.card->pfnCspAlloc = alloc;
  std::vector<uint8_t> data;
  h.read(nullptr, "ac1", &data);
  std::_Exit(4);
}

// The exception report of the run's log folder (removed once read).
std::string reportText(const std::string& tempDir) {
  const std::string folder = tempDir + "/Kovra.log";
  std::string text;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return text;
  // Entries that do not start with the 12-character prefix are skipped. With several reports in
  // the folder the text of the last one read is returned, and each is deleted after reading, so
  // the second death test cannot pass on the first one's report.
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "nexo_assert_", 12) != 0) continue;
    std::ifstream in(folder + "/" + e->d_name);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove((folder + "/" + e->d_name).c_str());
  }
  closedir(d);
  return text;
}

TEST(FilesDeath, AFaultingOrThrowingHostCallbackEndsTheProcessWithTheReport) {
  // In this style the child runs the program again and goes through the test body from the top.
  // The lines up to each EXPECT_EXIT are therefore executed in the child as well and must bear
  // repeating.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report goes to the machine's "TempDir": a folder of this run, the same in the death tests' children.
  const std::string folderName = std::string(env("KOVRA_MACHINE_HIVE")) + ".temp";
  const char* folder = folderName.c_str();
  // The result is ignored because the folder already exists when a child passes here.
  mkdir(folder, 0700);
  {
    // The inner scope closes the stream, so the whole text is on disk before the module is asked
    // for below.
    std::ofstream hive(env("KOVRA_MACHINE_HIVE"));
    hive << "Windows Registry Editor Version 5.00\r\n\r\n"
         << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" << folder
         << "\"\r\n\r\n";
  }
  ASSERT_NE(module(), nullptr);
  // The exit code is checked first, then the parent reads the report the child left on disk. The
  // text must name the entry that was running when the callback failed.
  EXPECT_EXIT(readWithAllocator(faultingAlloc), ::testing::ExitedWithCode(255), "");
  EXPECT_NE(reportText(folder).find("Function: CardReadFile"), std::string::npos);
  EXPECT_EXIT(readWithAllocator(throwingAlloc), ::testing::ExitedWithCode(255), "");
  EXPECT_NE(reportText(folder).find("Function: CardReadFile"), std::string::npos);
  std::string cleanup = std::string("rm -rf '") + folder + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// Gives two capital digits per byte: 0x3C becomes "3C" from 0x3C >> 4 = 3 and 0x3C & 15 = 12. The
// case matters, because the results are compared with the text printed by the second process.
std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A file that cannot be opened gives an empty vector and no error, so a wrong name shows up later
// as a failed write or comparison.
std::vector<uint8_t> certificate(const std::string& name) {
  std::ifstream in(std::string(KOVRA_CARDMOD_FIXTURES) + "/certs/" + name + ".der", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the certification tool's host ("cmck": the same program under that name) ------------------------

DWORD loginUser(Host& h) { return h.login(cardmodfx::kF5UserPin); }

// Linux keeps the process name in this file with a newline at the end, which getline drops. The
// tests use the answer to pick which of two expected behaviours applies.
bool runningAsCmck() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name == "cmck";
}

// Sends one raw command past the module and returns the two status bytes as one number: a response
// ending in 90 00 gives 0x90 << 8 | 0x00 = 0x9000. The buffer holds 256 data bytes plus the
// status. A result of 0 means the exchange failed or was too short, and then the data output is
// untouched.
uint16_t transmit(Host& h, const std::vector<uint8_t>& command, std::vector<uint8_t>* data = nullptr) {
  uint8_t response[258];
  size_t length = sizeof response;
  if (mdPcscTransmit(&h.pcsc, command.data(), command.size(), response, &length) != 0 || length < 2) return 0;
  if (data != nullptr) data->assign(response, response + length - 2);
  return static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]);
}

// The user's challenge-response login on the card, beside the module (whose own login flags stay clear).
bool cardLoginUser(Host& h) {
  // The order is fixed: select, fetch a challenge, answer it. Any status other than 0x9000 ends
  // the login.
  if (transmit(h, {0x00, 0xA4, 0x08, 0x04, 0x04, 0x66, 0x66, 0x50, 0x00, 0x00}) != 0x9000) return false;
  std::vector<uint8_t> challenge;
  // The last command byte asks for 8 bytes and the size is checked, because the encryption below
  // reads exactly 8 from the challenge.
  if (transmit(h, {0x80, 0x17, 0x00, 0x00, 0x08}, &challenge) != 0x9000 || challenge.size() != 8) return false;
  uint8_t response[8 + 16];
  int outLength = 0;
  // One 8-byte block is encrypted without an IV, as ECB uses none. With padding off the output is
  // complete after the update call, so no final call is needed. The context is freed before the
  // result is looked at, so a failure does not leak it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, cardmodfx::kUserKey.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, response, &outLength, challenge.data(), 8) == 1 && outLength == 8;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  // The length byte 0x0A is 10: the two bytes 10 08 that follow it plus the 8 response bytes. The
  // 08 in turn is the length of the response.
  std::vector<uint8_t> command = {0x80, 0x11, 0x00, 0x11, 0x0A, 0x10, 0x08};
  command.insert(command.end(), response, response + 8);
  return transmit(h, command) == 0x9000;
}

// A context of this program, run as the certification tool ("cmck") or as another host.
class CmckHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(module(), nullptr);
    ASSERT_TRUE(host.connected);
    ASSERT_EQ(host.acquire(), 0u);
    c = host.card;
  }
  // Set when the fixture is built, so it is ready before SetUp. The two aliases after the class
  // give the same fixture two suite names, which lets a test filter pick either group by itself.
  const bool cmck = runningAsCmck();
  Host host;
  // Valid after the acquisition in SetUp and until the test releases. The fixture has no TearDown,
  // so each test releases and checks the allocation count by itself.
  CARD_DATA* c = nullptr;
};
using CmckTwin = CmckHost;
using CmckLogin = CmckHost;

TEST_F(CmckTwin, CertificateNamesReachOnCardFilesOnlyForTheCertificationTool) {
  SCOPED_TRACE(cmck ? "cmck" : "other host");
  // The module is logged out (a login on the card beside it does not count): every change of a certificate
  // file is refused for every host.
  ASSERT_TRUE(cardLoginUser(host));
  // The five bytes are no certificate, yet creating, writing and deleting must give the same
  // security violation. The login state is thus decided before the content or the program name
  // matters.
  uint8_t notCertificate[5] = {1, 2, 3, 4, 5};
  const DWORD refused = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  EXPECT_EQ(host.call([&] { return c->pfnCardCreateFile(c, s("mscp"), s("ksc01"), 0, EveryoneReadUserWriteAc); }),
            refused);
  EXPECT_EQ(host.call([&] { return c->pfnCardWriteFile(c, s("mscp"), s("ksc01"), 0, notCertificate, 5); }), refused);
  EXPECT_EQ(host.call([&] { return c->pfnCardDeleteFile(c, s("mscp"), s("ksc01"), 0); }), refused);
  std::vector<uint8_t> data;
  // Confirms that the refused create and write left no file behind under that name.
  EXPECT_EQ(host.read("mscp", "ksc01", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  host.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// Logged in on f5-pki: data that is no certificate reaches an on-card file of "mscp" only for the
// certification tool; a certificate always becomes a certificate object the map records.
TEST_F(CmckLogin, OnCardCertificateFilesWithALogin) {
  SCOPED_TRACE(cmck ? "cmck" : "other host");
  // The starting list is asserted because later steps are compared with it: two exchange
  // certificates are present and "ksc01" is not.
  std::vector<std::string> before;
  ASSERT_EQ(host.list("mscp", &before), 0u);
  ASSERT_EQ(before, (std::vector<std::string>{"cmapfile", "kxc00", "kxc01"}));
  ASSERT_EQ(loginUser(host), 0u);
  // The data is taken by value, so the entry gets a mutable buffer even when the caller passes a
  // constant vector.
  auto write = [&](const char* file, std::vector<uint8_t> data) {
    return host.call([&] { return c->pfnCardWriteFile(c, s("mscp"), s(file), 0, data.data(), static_cast<DWORD>(data.size())); });
  };
  const std::vector<uint8_t> notCertificate = {1, 2, 3, 4, 5};
  std::vector<uint8_t> data;
  std::vector<std::string> names;
  DWORD size = 0;
  int access = 0;

  // A new file for M's signature certificate, then data that is no certificate.
  EXPECT_EQ(host.call([&] { return c->pfnCardCreateFile(c, s("mscp"), s("ksc01"), 0, EveryoneReadUserWriteAc); }), 0u);
  // The create call just before succeeds on both kinds of host, and the difference appears with
  // this write. For a host other than the tool a successful create therefore does not mean that a
  // file exists.
  const DWORD wrote = write("ksc01", notCertificate);
  if (cmck) {
    EXPECT_EQ(wrote, 0u);
    ASSERT_EQ(host.read("mscp", "ksc01", &data), 0u);
    EXPECT_EQ(data, notCertificate);
    ASSERT_EQ(host.info("mscp", "ksc01", &size, &access), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(access, EveryoneReadUserWriteAc);
    ASSERT_EQ(host.list("mscp", &names), 0u);
    // The name is searched for, not compared by position, so the test does not fix where an
    // on-card file stands in the listing.
    EXPECT_NE(std::find(names.begin(), names.end(), "ksc01"), names.end());
  } else {
    EXPECT_NE(wrote, 0u);
    EXPECT_EQ(host.read("mscp", "ksc01", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
    ASSERT_EQ(host.list("mscp", &names), 0u);
    EXPECT_EQ(names, before);
  }

  // A certificate in its place: an object the map records, the on-card file gone.
  const std::vector<uint8_t> cert = certificate("m");
  // Both branches meet again here. Whether or not "ksc01" existed as an on-card file, a real
  // certificate must be accepted, read back unchanged and be listed after the two exchange
  // certificates.
  ASSERT_EQ(write("ksc01", cert), 0u);
  ASSERT_EQ(host.read("mscp", "ksc01", &data), 0u);
  EXPECT_EQ(data, cert);
  ASSERT_EQ(host.list("mscp", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"cmapfile", "kxc00", "kxc01", "ksc01"}));

  // No certificate over a container's certificate: without an on-card file of that name the write is
  // refused and the certificate stays; once the certification tool has created the file, its data
  // replaces the object. Another host keeps the certificate.
  EXPECT_NE(write("kxc00", notCertificate), 0u);
  ASSERT_EQ(host.read("mscp", "kxc00", &data), 0u);
  EXPECT_EQ(data, certificate("n-2022"));
  // Creating a name that already carries a certificate returns 0 on both kinds of host, unlike
  // "cardid", which reports that the file exists. The write that follows decides whether the
  // certificate is replaced.
  EXPECT_EQ(host.call([&] { return c->pfnCardCreateFile(c, s("mscp"), s("kxc00"), 0, EveryoneReadUserWriteAc); }), 0u);
  const DWORD over = write("kxc00", notCertificate);
  ASSERT_EQ(host.read("mscp", "kxc00", &data), 0u);
  if (cmck) {
    EXPECT_EQ(over, 0u);
    EXPECT_EQ(data, notCertificate);
  } else {
    EXPECT_NE(over, 0u);
    EXPECT_EQ(data, certificate("n-2022"));
  }

  // Removals: the object, then (the certification tool) the on-card file; afterwards neither is found.
  EXPECT_EQ(host.call([&] { return c->pfnCardDeleteFile(c, s("mscp"), s("ksc01"), 0); }), 0u);
  EXPECT_EQ(host.read("mscp", "ksc01", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  // One delete has to be enough for "kxc00" on both kinds of host, though it is an on-card file
  // for the tool and a certificate object for the other. The repeated delete must then find
  // nothing.
  EXPECT_EQ(host.call([&] { return c->pfnCardDeleteFile(c, s("mscp"), s("kxc00"), 0); }), 0u);
  EXPECT_EQ(host.read("mscp", "kxc00", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(host.call([&] { return c->pfnCardDeleteFile(c, s("mscp"), s("kxc00"), 0); }),
            static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  ASSERT_EQ(host.list("mscp", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"cmapfile", "kxc01"}));
  host.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// ---- other tokens ---------------------------------------------------------------------------------

TEST(Foreign, AnotherFormatVersionIsRefusedAtEveryVersionAndLeavesNothing) {
  ASSERT_NE(module(), nullptr);
  Host host;
  ASSERT_TRUE(host.connected);
  // Goes down from 7 to 3. Versions 4 and up are refused because of the card, whereas 3 is refused
  // for its version. The vendor pointer must be null after each refusal.
  for (uint32_t version = 7; version >= 3; --version) {
    SCOPED_TRACE(version);
    DWORD rc = host.acquire(version);
    EXPECT_EQ(rc, version >= 4 ? static_cast<DWORD>(SCARD_E_UNKNOWN_CARD) : static_cast<DWORD>(ERROR_REVISION_MISMATCH));
    EXPECT_EQ(host.card->pvVendorSpecific, nullptr);
  }
  host.release();
  // The count is compared with 0 and not with an earlier value, so it covers each write in the log
  // of this entry's own fixture copy.
  EXPECT_EQ(loggedWrites(), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

TEST(Blank, AnUnformattedTokenIsAcceptedAndNotWritten) {
  ASSERT_NE(module(), nullptr);
  Host host;
  ASSERT_TRUE(host.connected);
  // The acquisition succeeds on a token without a file system. The lack of one shows up later,
  // when even the root, passed as a null directory, is reported as a missing directory.
  ASSERT_EQ(host.acquire(), 0u);
  std::vector<uint8_t> data;
  EXPECT_EQ(host.read(nullptr, "cardcf", &data), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
  std::vector<std::string> names;
  EXPECT_EQ(host.list(nullptr, &names), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
  host.release();
  EXPECT_EQ(loggedWrites(), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

TEST(WrongLibrary, TheVirtualReaderNeedsThePlugIn) {
  ASSERT_NE(module(), nullptr);
  Host host;
  ASSERT_TRUE(host.connected);
  EXPECT_EQ(host.acquire(), static_cast<DWORD>(SCARD_E_UNKNOWN_CARD));
  EXPECT_EQ(host.card->pvVendorSpecific, nullptr);
}

// Equal vendor pointers show one token behind both contexts, unlike two contexts on a reader. So
// releasing the first must not tear down what the second still uses, and once both are released a
// new acquisition must work again.
TEST(Zul, ContextsShareTheSimulatorsToken) {
  ASSERT_NE(module(), nullptr);
  Host a;
  Host b;
  ASSERT_TRUE(a.connected && b.connected);
  ASSERT_EQ(a.acquire(), 0u);
  ASSERT_EQ(b.acquire(), 0u);
  EXPECT_EQ(a.card->pvVendorSpecific, b.card->pvVendorSpecific);
  std::vector<std::string> names;
  ASSERT_EQ(a.list(nullptr, &names), 0u);
  EXPECT_EQ(names.front(), "cardcf");
  a.release();
  std::vector<uint8_t> data;
  EXPECT_EQ(b.read(nullptr, "ac1", &data), 0u);
  EXPECT_EQ(data, fileContent(0, 12));
  b.release();
  ASSERT_EQ(a.acquire(), 0u);
  EXPECT_EQ(a.read(nullptr, "cardcf", &data), 0u);
  a.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// base-cardid on the second reader: an on-card cardid is served as it stands and listed once.
TEST(OnCardCardid, TheCardsOwnIdentifierIsServed) {
  ASSERT_NE(module(), nullptr);
  Host host;
  ASSERT_TRUE(host.connected);
  ASSERT_EQ(host.acquire(), 0u);
  std::vector<uint8_t> id;
  ASSERT_EQ(host.read(nullptr, "cardid", &id), 0u);
  // Here the stored 16 bytes come back as they are. In ReadsAndInformation the identifier is built
  // from the serial instead.
  EXPECT_EQ(id, std::vector<uint8_t>(cardmodfx::kOnCardCardid.begin(), cardmodfx::kOnCardCardid.end()));
  std::vector<std::string> names;
  ASSERT_EQ(host.list(nullptr, &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"cardcf", "cardapps", "cardid"}));
  DWORD size = 0;
  int access = 0;
  ASSERT_EQ(host.info(nullptr, "cardid", &size, &access), 0u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(access, EveryoneReadAdminWriteAc);
  host.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// The threads share one token object here, so an acquire or release in one overlaps with reads in
// another. Files.ThreadsWithTheirOwnContexts runs the same rounds with separate tokens.
TEST(Zul, FourThreadsShareTheToken) {
  ASSERT_NE(module(), nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Host h;
      if (!h.connected) {
        ++failures[static_cast<size_t>(t)];
        return;
      }
      for (int round = 0; round < 10; ++round) {
        std::vector<std::string> names;
        std::vector<uint8_t> data;
        if (h.acquire() != 0 || h.list(nullptr, &names) != 0 || h.read(nullptr, "cardcf", &data) != 0 ||
            h.read(nullptr, "ac1", &data) != 0 || data != fileContent(0, 12))
          ++failures[static_cast<size_t>(t)];
        h.release();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // The count is taken after the joins, because before them a running thread could still hold
  // blocks.
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// ---- two processes on one token -----------------------------------------------------------------------

// Process A holds a logged-in context; process B (kovra-mdhost) logs in, rewrites cmapfile, a certificate
// and msroots and bumps cardcf as the Base CSP does. A's next cardcf read gives B's counters, then A reads
// B's bytes everywhere. Once B logs out, the card holds no user verification: after A's next cardcf read
// A's context is logged out and a change that needs the user is refused.
TEST(TwoHosts, AnotherProcessesChangesAndLogoutAreSeenAfterTheNextCardcfRead) {
  ASSERT_NE(module(), nullptr);
  Host a;
  ASSERT_TRUE(a.connected);
  ASSERT_EQ(a.acquire(), 0u);
  ASSERT_EQ(loginUser(a), 0u);
  std::vector<uint8_t> cardcf, cmapfile, cert, roots;
  ASSERT_EQ(a.read(nullptr, "cardcf", &cardcf), 0u);
  ASSERT_EQ(a.read("mscp", "cmapfile", &cmapfile), 0u);
  ASSERT_EQ(a.read("mscp", "kxc00", &cert), 0u);
  ASSERT_EQ(a.read("mscp", "msroots", &roots), 0u);
  // Three container records of 86 bytes make 258. The change below relies on the third one being
  // present.
  ASSERT_EQ(cmapfile.size(), 3u * 86);
  ASSERT_EQ(cert, certificate("n-2022"));

  // B: the third container ("E") renamed "F", N's exchange certificate of 2020, M added to the roots.
  std::vector<uint8_t> newCmapfile = cmapfile;
  // The offset 2 * 86 = 172 is the first byte of the third record, where the container name
  // starts. The characters are 16 bits wide with the low byte first, so this one byte turns "E"
  // into "F".
  newCmapfile[2 * 86] = 'F';
  const std::vector<uint8_t> newCert = certificate("n-2020");
  const std::string storePath = std::string(env("KOVRA_MACHINE_HIVE")) + ".store";
  {
    // The store handed to the other process holds R1 and M but not R2, while the expected names at
    // the end include R2. The inner scope closes the file before that process opens it.
    const std::vector<uint8_t> store = ossl::makeStore({certificate("r1"), certificate("m")});
    std::ofstream out(storePath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(store.data()), static_cast<std::streamsize>(store.size()));
  }
  const std::string reader = env("KOVRA_MD_READER");
  // The commands run in the order given. The counters are bumped after the writes, so a host that
  // sees new counters also finds the new content. The final cat prints the roots for the
  // comparison below.
  const HostRun b = runMdhost(reader, std::string("login user ") + cardmodfx::kF5UserPin + " put mscp cmapfile " +
                                          hexOf(newCmapfile) + " put mscp kxc00 " + hexOf(newCert) + " putroots '" +
                                          storePath + "' bump cat mscp msroots");
  // Removed before the status is asserted, so a failed run leaves no store file behind.
  std::remove(storePath.c_str());
  ASSERT_EQ(b.status, 0) << b.output;
  const std::string bumped = b.after("cardcf ");
  // Twelve hexadecimal digits are the six bytes of cardcf.
  ASSERT_EQ(bumped.size(), 12u) << b.output;
  // cat's hexadecimal line follows its result line.
  std::string rootsHex;
  {
    // The search goes from the end because earlier commands may have read files too, while cat was
    // the last one. The line after the match, up to its newline, holds the bytes.
    const size_t at = b.output.rfind("CardReadFile: 0x00000000\n");
    ASSERT_NE(at, std::string::npos) << b.output;
    const size_t start = at + std::strlen("CardReadFile: 0x00000000\n");
    rootsHex = b.output.substr(start, b.output.find('\n', start) - start);
  }

  std::vector<uint8_t> data;
  // This read has to come first: it is where the first process learns of the change. The reads
  // after it must give the other process's bytes and not those read at the start.
  ASSERT_EQ(a.read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(hexOf(data), bumped);
  EXPECT_NE(data, cardcf);
  ASSERT_EQ(a.read("mscp", "cmapfile", &data), 0u);
  EXPECT_EQ(data, newCmapfile);
  ASSERT_EQ(a.read("mscp", "kxc00", &data), 0u);
  EXPECT_EQ(data, newCert);
  ASSERT_EQ(a.read("mscp", "msroots", &data), 0u);
  EXPECT_EQ(hexOf(data), rootsHex);
  std::vector<std::string> names = ossl::storeNames(data);
  // Sorted first, so the comparison does not depend on the order of certificates in the store.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"M", "R1", "R2"}));

  // B logs out (a process of its own logs in and out): the card's verification is gone.
  const HostRun logout = runMdhost(reader, std::string("login user ") + cardmodfx::kF5UserPin + " logout");
  ASSERT_EQ(logout.status, 0) << logout.output;
  // The context still held its own login until now. This read makes it notice that the card no
  // longer has a verified user, so the write below is refused.
  ASSERT_EQ(a.read(nullptr, "cardcf", &data), 0u);
  CARD_DATA* c = a.card;
  // A mutable copy of the certificate read at the start, which differs from the one on the card by
  // now. A write that slipped through would therefore show up in the read after it.
  std::vector<uint8_t> again = cert;
  EXPECT_EQ(a.call([&] { return c->pfnCardWriteFile(c, s("mscp"), s("kxc00"), 0, again.data(), static_cast<DWORD>(again.size())); }),
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_EQ(a.read("mscp", "kxc00", &data), 0u);
  EXPECT_EQ(data, newCert);
  // A logs in again and the write goes through.
  ASSERT_EQ(loginUser(a), 0u);
  // The same write with the same bytes now succeeds, so the earlier refusal was due to the lost
  // login and not to the data.
  EXPECT_EQ(a.call([&] { return c->pfnCardWriteFile(c, s("mscp"), s("kxc00"), 0, again.data(), static_cast<DWORD>(again.size())); }),
            0u);
  a.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

}  // namespace
