// The card module linked in (kovramd_core's CardAcquireContext) on two simulated tokens behind a private
// pcscd (kovra0: "files", kovra1: "base-cardid"): the paths that need a login (the card's own
// challenge-response login beside the module, then the context's flag), the card identifier per card, and
// the refresh timing on the test clock.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cardmod_fixtures.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "tool/tool.h"

namespace {

const char* kReader0 = "Kovra VPCD 00 00";
const char* kReader1 = "Kovra VPCD 00 01";

// An unset variable comes back as empty text, since building a file stream from a null pointer
// would be undefined behaviour.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Lines of a card log whose command starts with `classIns`.
int logged(const char* logVariable, const std::string& classIns) {
  // The log is reopened and counted from its start on each call, so the result is a running total:
  // callers take a count before a step and compare it with the count after. A log that can't be
  // opened counts as 0.
  std::ifstream in(env(logVariable));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The command follows the second space. In "x y 801C00", a is 1 and b is 3, so the comparison
    // with "801C" starts at index 4 and matches. A line with fewer than two spaces is skipped.
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b != std::string::npos && line.compare(b + 1, classIns.size(), classIns) == 0) ++n;
  }
  return n;
}

// The module's entries take non-const strings. The cast is valid only while the callee doesn't
// write through the pointer, because literals are passed here. A null directory, which stands for
// the root, passes through unchanged.
char* s(const char* text) { return const_cast<char*>(text); }

// In milliseconds, and not reset between tests, so only differences between readings carry
// meaning.
int64_t g_now = 1000000;
int64_t testClock() { return g_now; }

// One reader connection with at most one card context on it. The destructor releases in dependency
// order: the context while the connection still works, then the CARD_DATA, then the connection. It
// owns raw handles, so a copy would release them twice.
struct Host {
  MdPcsc pcsc{};
  CARD_DATA* card = nullptr;
  bool connected = false;
  // A fatal gtest assertion can't be used in a constructor, so the outcome is kept in `connected`
  // for the test to assert.
  explicit Host(const char* reader) { connected = mdPcscConnect(&pcsc, reader) == 0; }
  ~Host() {
    // The null checks cover a test that stopped before acquire() or whose acquire left no context
    // behind.
    if (card != nullptr && card->pvVendorSpecific != nullptr) call([&] { return CardDeleteContext(card); });
    mdCardDataFree(card);
    if (connected) mdPcscDisconnect(&pcsc);
  }
  // Brackets a module entry with begin and end on this connection. The function runs before call()
  // returns, so lambdas may capture locals by reference.
  DWORD call(const std::function<DWORD()>& f) {
    mdPcscBegin(&pcsc);
    DWORD rc = f();
    mdPcscEnd(&pcsc);
    return rc;
  }
  // Call this once per Host: a second call would overwrite `card`, and the destructor frees just
  // the last one. It must succeed before token() or login() is used, as both rely on
  // pvVendorSpecific.
  DWORD acquire() {
    card = mdCardDataNew(7, pcsc.atr, pcsc.atrLength, "Kovra", pcsc.context, pcsc.card);
    return call([&] { return CardAcquireContext(card, 0); });
  }
  PkcsToken* token() const { return static_cast<PkcsToken*>(card->pvVendorSpecific); }
  // On success the module's block is copied and released here. On failure `out` keeps its former
  // content, so a test must check the return code before looking at the bytes.
  DWORD read(const char* dir, const char* file, std::vector<uint8_t>* out) {
    PBYTE data = nullptr;
    DWORD length = 0;
    DWORD rc = call([&] { return CardReadFile(card, s(dir), s(file), 0, &data, &length); });
    if (rc == 0) {
      if (out != nullptr) out->assign(data, data + length);
      mdFreeBlock(data);
    }
    return rc;
  }
  DWORD list(const char* dir, std::vector<std::string>* names) {
    LPSTR buffer = nullptr;
    DWORD length = 0;
    DWORD rc = call([&] { return CardEnumFiles(card, s(dir), &buffer, &length, 0); });
    if (rc != 0) return rc;
    names->clear();
    // The buffer holds names that each end in a NUL, plus one closing NUL, which `length - 1`
    // leaves out. For "f" the length is 3: the first name starts at 0, the next position is 2, and
    // 2 < 2 ends the loop.
    for (const char* n = buffer; n < buffer + length - 1; n += std::strlen(n) + 1) names->push_back(n);
    mdFreeBlock(buffer);
    return 0;
  }
  // Goes straight to the card, beside the module. Returns the two status bytes as one number, 0x90
  // and 0x00 giving 0x9000, or 0 when the exchange failed. `data` receives the answer without its
  // status, even when that status reports an error.
  uint16_t transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>* data = nullptr) {
    uint8_t response[258];
    size_t length = sizeof response;
    if (mdPcscTransmit(&pcsc, command.data(), command.size(), response, &length) != 0 || length < 2) return 0;
    if (data != nullptr) data->assign(response, response + length - 2);
    return static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]);
  }
  // The card's challenge-response login of test object `id` (0x21 administrator, 0x11 user), then the
  // context's flag, as the PIN entries will set it.
  bool login(uint8_t id) {
    const auto& key = id == 0x21 ? cardmodfx::kAdminKey : cardmodfx::kUserKey;
    if (transmit({0x00, 0xA4, 0x08, 0x04, 0x04, 0x66, 0x66, 0x50, 0x00, 0x00}) != 0x9000) return false;
    std::vector<uint8_t> challenge;
    if (transmit({0x80, 0x17, 0x00, 0x00, 0x08}, &challenge) != 0x9000 || challenge.size() != 8) return false;
    uint8_t response[24];
    int outLength = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The challenge is exactly one DES block, so with padding off a single update yields the whole
    // 8-byte response and no final step is needed. The cipher reads 24 key bytes.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, response, &outLength, challenge.data(), 8) == 1 && outLength == 8;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    // The length byte 0x0A counts the 10 bytes after it: 0x10, 0x08 and the 8 response bytes
    // appended below.
    std::vector<uint8_t> command = {0x80, 0x11, 0x00, id, 0x0A, 0x10, 0x08};
    command.insert(command.end(), response, response + 8);
    if (transmit(command) != 0x9000) return false;
    // The module took no part in this login, so its context must be told, and only once the card
    // has accepted. Other contexts on the same card keep their own flags.
    if (id == 0x21) token()->context.adminLoggedIn = 1;
    else token()->context.userLoggedIn = 1;
    return true;
  }
};

class Linked : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clock that stands still: only "cardcf" reads bring the state up to date.
    toolTestSetTickSource(testClock);
  }
  // Host objects are locals of the test body and are destroyed before this runs, so the count also
  // covers what their contexts allocated.
  void TearDown() override {
    toolTestSetTickSource(nullptr);
    EXPECT_EQ(mdAllocOutstanding(), 0);
  }
};

TEST_F(Linked, EveryAccessConditionRoundTripsCreateAndInformation) {
  Host h(kReader0);
  ASSERT_TRUE(h.connected);
  ASSERT_EQ(h.acquire(), 0u);
  EXPECT_EQ(h.call([&] { return CardCreateFile(h.card, nullptr, s("n1"), 8, EveryoneReadUserWriteAc); }),
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_TRUE(h.login(0x21));
  const CARD_FILE_ACCESS_CONDITION conditions[] = {EveryoneReadUserWriteAc, EveryoneReadAdminWriteAc,
                                                   UserReadWriteAc, AdminReadWriteAc};
  int n = 0;
  for (CARD_FILE_ACCESS_CONDITION ac : conditions) {
    // The increment also shifts the data pattern below: rt0 is filled from 1, rt1 from 2, so
    // content left from an earlier file would not compare equal.
    std::string name = "rt" + std::to_string(n++);
    SCOPED_TRACE(name);
    ASSERT_EQ(h.call([&] { return CardCreateFile(h.card, nullptr, s(name.c_str()), 20, ac); }), 0u);
    // The size and condition start at values the checks below don't accept, so the call has to
    // fill them in.
    CARD_FILE_INFO info{1, 0, InvalidAc};
    ASSERT_EQ(h.call([&] { return CardGetFileInfo(h.card, nullptr, s(name.c_str()), &info); }), 0u);
    EXPECT_EQ(info.cbFileSize, 20u);
    EXPECT_EQ(info.AccessCondition, ac);
    uint8_t data[30];
    for (int i = 0; i < 30; ++i) data[i] = static_cast<uint8_t>(i + n);
    // Shorter than the capacity, then longer: the file grows.
    ASSERT_EQ(h.call([&] { return CardWriteFile(h.card, nullptr, s(name.c_str()), 0, data, 5); }), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(h.read(nullptr, name.c_str(), &back), 0u);
    // Five bytes come back, not 20: a read returns what was written, not the size given at
    // creation.
    EXPECT_EQ(back, std::vector<uint8_t>(data, data + 5));
    ASSERT_EQ(h.call([&] { return CardWriteFile(h.card, nullptr, s(name.c_str()), 0, data, 30); }), 0u);
    ASSERT_EQ(h.read(nullptr, name.c_str(), &back), 0u);
    EXPECT_EQ(back, std::vector<uint8_t>(data, data + 30));
    EXPECT_EQ(h.call([&] { return CardDeleteFile(h.card, nullptr, s(name.c_str()), 0); }), 0u);
  }
  // UserWriteExecuteAc: neither read nor information; a write succeeds without changing anything.
  ASSERT_EQ(h.call([&] { return CardCreateFile(h.card, nullptr, s("wx"), 4, UserWriteExecuteAc); }), 0u);
  CARD_FILE_INFO info{1, 0, InvalidAc};
  EXPECT_EQ(h.call([&] { return CardGetFileInfo(h.card, nullptr, s("wx"), &info); }),
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  uint8_t four[4] = {9, 9, 9, 9};
  EXPECT_EQ(h.call([&] { return CardWriteFile(h.card, nullptr, s("wx"), 0, four, 4); }), 0u);
  // File names are compared without regard to case, so "WX" collides with the existing "wx".
  EXPECT_EQ(h.call([&] { return CardCreateFile(h.card, nullptr, s("WX"), 4, UserWriteExecuteAc); }),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(h.call([&] { return CardDeleteFile(h.card, nullptr, s("wx"), 0); }), 0u);
}

TEST_F(Linked, DirectoriesAndTheContainerMap) {
  Host h(kReader0);
  ASSERT_TRUE(h.connected);
  ASSERT_EQ(h.acquire(), 0u);
  ASSERT_TRUE(h.login(0x21));
  EXPECT_EQ(h.call([&] { return CardCreateDirectory(h.card, s("mscp"), UserCreateDeleteDirAc); }),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(h.call([&] { return CardCreateDirectory(h.card, s("ac1"), UserCreateDeleteDirAc); }),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
  ASSERT_EQ(h.call([&] { return CardCreateDirectory(h.card, s("newdir"), AdminCreateDeleteDirAc); }), 0u);
  ASSERT_EQ(h.call([&] { return CardCreateFile(h.card, s("newdir"), s("f"), 3, EveryoneReadUserWriteAc); }), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(h.list(nullptr, &names), 0u);
  // The root listing names files only; a directory doesn't appear in it.
  for (const std::string& n : names) EXPECT_NE(n, "newdir");
  ASSERT_EQ(h.list("newdir", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"f"}));
  EXPECT_EQ(h.call([&] { return CardDeleteDirectory(h.card, s("newdir")); }), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(h.call([&] { return CardDeleteFile(h.card, s("newdir"), s("f"), 0); }), 0u);
  EXPECT_EQ(h.call([&] { return CardDeleteDirectory(h.card, s("newdir")); }), 0u);
  EXPECT_EQ(h.list("newdir", &names), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));

  // Two records of 86 bytes, 172 in all. A length of 87 is not a whole number of records and is
  // refused. The one nonzero byte distinguishes the data from a blank map.
  std::vector<uint8_t> records(86 * 2, 0);
  records[80] = 0x03;
  EXPECT_EQ(h.call([&] { return CardWriteFile(h.card, s("mscp"), s("cmapfile"), 0, records.data(), 87); }),
            static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  ASSERT_EQ(h.call([&] { return CardWriteFile(h.card, s("mscp"), s("cmapfile"), 0, records.data(), 172); }), 0u);
  std::vector<uint8_t> back;
  ASSERT_EQ(h.read("mscp", "cmapfile", &back), 0u);
  EXPECT_EQ(back, records);
}

TEST_F(Linked, TheCardIdentifierIsKeptPerCard) {
  // Two contexts share the first card and a third uses the other, so changes made through `a` must
  // show in `b` and not in `other`.
  Host a(kReader0), b(kReader0), other(kReader1);
  ASSERT_TRUE(a.connected && b.connected && other.connected);
  ASSERT_EQ(a.acquire(), 0u);
  ASSERT_EQ(b.acquire(), 0u);
  ASSERT_EQ(other.acquire(), 0u);
  std::vector<uint8_t> id;
  ASSERT_EQ(other.read(nullptr, "cardid", &id), 0u);
  EXPECT_EQ(id, std::vector<uint8_t>(cardmodfx::kOnCardCardid.begin(), cardmodfx::kOnCardCardid.end()));
  EXPECT_EQ(a.call([&] { return CardDeleteFile(a.card, nullptr, s("cardid"), 0); }),
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_TRUE(a.login(0x21));
  EXPECT_EQ(a.call([&] { return CardCreateFile(a.card, nullptr, s("cardid"), 16, EveryoneReadAdminWriteAc); }),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
  ASSERT_EQ(a.call([&] { return CardDeleteFile(a.card, nullptr, s("cardid"), 0); }), 0u);
  EXPECT_EQ(a.read(nullptr, "cardid", &id), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(b.read(nullptr, "cardid", &id), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  std::vector<std::string> names;
  ASSERT_EQ(b.list(nullptr, &names), 0u);
  // A deleted identifier can't be read but is still listed, as the last name.
  EXPECT_EQ(names.back(), "cardid");
  // The other card keeps its identifier.
  EXPECT_EQ(other.read(nullptr, "cardid", &id), 0u);
  // While deleted, a create succeeds and the flag stays; any write of the administrator ends it.
  EXPECT_EQ(a.call([&] { return CardCreateFile(a.card, nullptr, s("cardid"), 16, EveryoneReadAdminWriteAc); }), 0u);
  EXPECT_EQ(b.read(nullptr, "cardid", &id), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  uint8_t any[3] = {1, 2, 3};
  ASSERT_EQ(a.call([&] { return CardWriteFile(a.card, nullptr, s("cardid"), 0, any, 3); }), 0u);
  ASSERT_EQ(b.read(nullptr, "cardid", &id), 0u);
  // The three bytes written don't set the length: the identifier reads back with its full 16
  // bytes.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id[4], 0xAB);
  EXPECT_EQ(id[5], 0xCD);

  // A pending identifier goes to the first read that can take 16 bytes.
  uint8_t pending[16];
  for (int i = 0; i < 16; ++i) pending[i] = static_cast<uint8_t>(0xE0 + i);
  cmSetPendingCardId(a.token(), pending);
  uint8_t small[8];
  // A null buffer or one of 8 bytes reports that an identifier is pending without using it up, so
  // the read through `b` below still gets it.
  EXPECT_TRUE(cmTakePendingCardId(a.token(), nullptr, 16));
  EXPECT_TRUE(cmTakePendingCardId(a.token(), small, sizeof small));
  ASSERT_EQ(b.read(nullptr, "cardid", &id), 0u);
  EXPECT_EQ(id, std::vector<uint8_t>(pending, pending + 16));
  EXPECT_FALSE(cmTakePendingCardId(a.token(), nullptr, 16));
  ASSERT_EQ(b.read(nullptr, "cardid", &id), 0u);
  // The pending identifier served one read. Its byte 4 was 0xE4; now the previous identifier's
  // 0xAB is back.
  EXPECT_EQ(id[4], 0xAB);
}

// A host callback that runs an entry of the same context (the frame nests) and makes the directory grow
// between the enumeration's count and its fill.
CARD_DATA* g_growCard = nullptr;
PFN_CSP_ALLOC g_realAlloc = nullptr;
int g_growths = 0;  // files still to add, one per allocation
// Never reset, so each added file gets a fresh name.
int g_added = 0;
LPVOID WINAPI growingAlloc(SIZE_T size) {
  if (g_growths > 0) {
    --g_growths;
    std::string name = "g" + std::to_string(g_added++);
    PkcsToken* token = static_cast<PkcsToken*>(g_growCard->pvVendorSpecific);
    const uint64_t outer = token->context.slot.hCard;
    // Called directly and not through Host::call, because the outer enumeration already runs
    // between begin and end. Returning null on a failure makes that enumeration fail, which the
    // test then sees.
    if (CardCreateFile(g_growCard, s("dir1"), s(name.c_str()), 2, EveryoneReadUserWriteAc) != 0) return nullptr;
    // The nested entry gave the outer call its handle and state back.
    if (token->context.slot.hCard != outer || token->context.slot.inCall != 1 || token->card != g_growCard)
      return nullptr;
  }
  return g_realAlloc(size);
}

TEST_F(Linked, AnEnumerationWhoseDirectoryGrowsBetweenItsPasses) {
  Host h(kReader0);
  ASSERT_TRUE(h.connected);
  ASSERT_EQ(h.acquire(), 0u);
  ASSERT_TRUE(h.login(0x21));
  g_growCard = h.card;
  g_realAlloc = h.card->pfnCspAlloc;
  h.card->pfnCspAlloc = growingAlloc;
  // One name more in the fill: the enumeration runs again and lists everything.
  g_growths = 1;
  std::vector<std::string> names;
  ASSERT_EQ(h.list("dir1", &names), 0u);
  // The first pass counts "inner", and the allocation then adds g0, so the fill finds two names.
  // The second pass allocates with no growth left and lists both.
  EXPECT_EQ(names, (std::vector<std::string>{"inner", "g0"}));
  EXPECT_EQ(h.token()->context.slot.inCall, 0);
  EXPECT_EQ(h.token()->card, nullptr);
  // Growing at every pass: an internal error, no block left.
  g_growths = 100;
  EXPECT_EQ(h.list("dir1", &names), static_cast<DWORD>(SCARD_F_INTERNAL_ERROR));
  // Two passes with one allocation each used up two growths, adding g1 and g2, before the
  // enumeration gave up.
  EXPECT_EQ(g_growths, 98);
  // The real allocator returns before the final listing, which then finds inner, g0, g1 and g2.
  // Deleting the added files leaves the directory as it was for other tests.
  h.card->pfnCspAlloc = g_realAlloc;
  g_growths = 0;
  ASSERT_EQ(h.list("dir1", &names), 0u);
  EXPECT_EQ(names.size(), 4u);
  for (const char* name : {"g0", "g1", "g2"})
    EXPECT_EQ(h.call([&] { return CardDeleteFile(h.card, s("dir1"), s(name), 0); }), 0u);
}

TEST_F(Linked, RefreshesFollowTheMonotonicClock) {
  Host h(kReader0);
  ASSERT_TRUE(h.connected);
  ASSERT_EQ(h.acquire(), 0u);
  const char* log = "KOVRA_MD_CARD_LOG";
  CARD_FILE_INFO info{1, 0, InvalidAc};
  // Commands starting with 801C show in the log when the module reads the card's state again, so
  // their count reveals a refresh.
  int before = logged(log, "801C");
  for (int i = 0; i < 3; ++i) {
    g_now += 300;
    ASSERT_EQ(h.call([&] { return CardGetFileInfo(h.card, nullptr, s("ac1"), &info); }), 0u);
  }
  EXPECT_EQ(logged(log, "801C"), before);  // 900 ms: no refresh
  g_now += 100;
  ASSERT_EQ(h.call([&] { return CardGetFileInfo(h.card, nullptr, s("ac1"), &info); }), 0u);
  EXPECT_GT(logged(log, "801C"), before);  // 1000 ms: the state is read again
  // The clock doesn't move from here on, so a further rise can come only from the "cardcf" read.
  before = logged(log, "801C");
  std::vector<uint8_t> cardcf;
  ASSERT_EQ(h.read(nullptr, "cardcf", &cardcf), 0u);  // always
  EXPECT_GT(logged(log, "801C"), before);
  // A login survives a refresh while the card confirms it.
  ASSERT_TRUE(h.login(0x11));
  ASSERT_EQ(h.read(nullptr, "cardcf", &cardcf), 0u);
  EXPECT_EQ(h.token()->context.userLoggedIn, 1);
  // The card's security reset ends it at the next refresh.
  EXPECT_EQ(h.transmit({0x80, 0x09, 0x02, 0x11}), 0x9000);
  // The reset was sent beside the module, so the context learns of it only through the refresh
  // this read forces.
  ASSERT_EQ(h.read(nullptr, "cardcf", &cardcf), 0u);
  EXPECT_EQ(h.token()->context.userLoggedIn, 0);
}

}  // namespace
