// The card module's routines that need no card: the result map, names, the virtual-file dispatch, the
// certification-tool host, the enumeration's bound, the frame's save and restore, and the refresh timing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "minidriver/cm_internal.h"
#include "platform/facts.h"
#include "tool/tool.h"

namespace {

TEST(CmMapError, EveryRow) {
  struct Row {
    int32_t code;
    DWORD result;
  };
  // Several kinds of code meet here: PC/SC codes that pass through unchanged, low PKCS#11 values
  // such as 0xA0 for a wrong PIN, and the project's RC_ codes. The PC/SC errors have the top bit
  // set, hence the casts between signed and unsigned.
  const Row rows[] = {
      {0, 0},
      {static_cast<int32_t>(SCARD_W_RESET_CARD), static_cast<DWORD>(SCARD_W_RESET_CARD)},
      {static_cast<int32_t>(SCARD_E_DIR_NOT_FOUND), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND)},
      {0x02, ERROR_OUTOFMEMORY},
      {RC_NO_MEMORY, ERROR_OUTOFMEMORY},
      {0x07, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {RC_BAD_ARGUMENT, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {0x20, ERROR_INVALID_DATA},
      {0xC0, ERROR_INVALID_DATA},
      {RC_BAD_DATA, ERROR_INVALID_DATA},
      {0x21, ERROR_BAD_LENGTH},
      {RC_BAD_LENGTH, ERROR_BAD_LENGTH},
      {0x31, static_cast<DWORD>(SCARD_E_NO_MEMORY)},
      {RC_CARD_MEMORY, static_cast<DWORD>(SCARD_E_NO_MEMORY)},
      {0x32, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
      {0xB0, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
      {0xB3, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
      {RC_CARD_REMOVED, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
      {0x50, static_cast<DWORD>(SCARD_E_CANCELLED)},
      {RC_CANCELLED, static_cast<DWORD>(SCARD_E_CANCELLED)},
      {0x70, static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
      {0xA0, static_cast<DWORD>(SCARD_W_WRONG_CHV)},
      {RC_WRONG_PIN, static_cast<DWORD>(SCARD_W_WRONG_CHV)},
      {0xA1, ERROR_PASSWORD_RESTRICTION},
      {0xA2, ERROR_PASSWORD_RESTRICTION},
      {0xA3, ERROR_PASSWORD_EXPIRED},
      {RC_PIN_EXPIRED, ERROR_PASSWORD_EXPIRED},
      {0xA4, static_cast<DWORD>(SCARD_W_CHV_BLOCKED)},
      {RC_PIN_BLOCKED, static_cast<DWORD>(SCARD_W_CHV_BLOCKED)},
      {0xE0, static_cast<DWORD>(SCARD_E_NO_SMARTCARD)},
      {RC_NO_CARD, static_cast<DWORD>(SCARD_E_NO_SMARTCARD)},
      {0xE1, static_cast<DWORD>(SCARD_E_UNKNOWN_CARD)},
      {RC_UNKNOWN_CARD, static_cast<DWORD>(SCARD_E_UNKNOWN_CARD)},
      {0x101, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {RC_ACCESS_DENIED, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {0x150, ERROR_INSUFFICIENT_BUFFER},
      {RC_NOT_FOUND, static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)},
      {RC_EXISTS, ERROR_FILE_EXISTS},
      {RC_REVISION_MISMATCH, ERROR_REVISION_MISMATCH},
      {RC_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
      {RC_BUSY, ERROR_BUSY},
      // anything else
      {RC_GENERAL, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
      {RC_IO, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
      {RC_NOT_SUPPORTED, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
      {RC_COMM_ERROR, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
      // 80 is CKR_FUNCTION_CANCELED here: a raw ERROR_FILE_EXISTS would reach the host as a cancellation,
      // so the handlers return RC_EXISTS instead.
      {80, static_cast<DWORD>(SCARD_E_CANCELLED)},
      {0x05, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
  };
  for (const Row& r : rows) EXPECT_EQ(cmMapError(r.code), r.result) << std::hex << r.code;
}

TEST(CmCheckName, LengthsAndCharacters) {
  struct Row {
    const char* name;
    bool ok;
  };
  // Eight characters are the most accepted, and the empty name is refused. Bytes above ASCII pass,
  // as does 0x7F, while the control character 0x1F and the characters that are special in paths
  // and wildcards do not.
  const Row rows[] = {
      {"a", true},           {"12345678", true},   {"123456789", false}, {"", false},
      {"a b", true},         {"\xC3\xA9t\xC3\xA9", true},                  {"a|b", false},
      {"a\\b", false},       {"a/b", false},       {"a:b", false},       {"a*b", false},
      {"a?b", false},        {"a\"b", false},      {"a<b", false},       {"a>b", false},
      {"a\x1F", false},      {"\x7F", true},
  };
  for (const Row& r : rows) EXPECT_EQ(cmCheckName(r.name) == 0, r.ok) << r.name;
  EXPECT_NE(cmCheckName(nullptr), 0);
}

TEST(CmParseCertFileName, IndexAndKeySpecification) {
  struct Row {
    const char* name;
    bool ok;
    int32_t index;
    int32_t keySpec;
  };
  // The prefix gives the key specification, kxc 0 and ksc 1, and exactly two hex digits give the
  // index, in either case: 0A is 10 and FF is 255. One digit, three digits or a g are refused.
  const Row rows[] = {{"kxc00", true, 0, 0}, {"KXC00", true, 0, 0}, {"kxc0A", true, 10, 0}, {"kxc0a", true, 10, 0},
                      {"ksc01", true, 1, 1}, {"kscFF", true, 255, 1}, {"kxc0", false, 0, 0},  {"kxc000", false, 0, 0},
                      {"kyc00", false, 0, 0}, {"kxc0g", false, 0, 0}};
  for (const Row& r : rows) {
    int32_t index = -1, keySpec = -1;
    EXPECT_EQ(cmParseCertFileName(r.name, &index, &keySpec), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(index, r.index) << r.name;
      EXPECT_EQ(keySpec, r.keySpec) << r.name;
    }
  }
}

TEST(CmFindVirtualFile, HonoursTheDirectory) {
  struct Row {
    const char* dir;
    const char* file;
    int row;  // 1-5, 0 for none
  };
  // The directory is part of the match: cardcf and cardid exist only at the root, and msroots,
  // cmapfile and the certificate files only under mscp. Both parts ignore case.
  const Row rows[] = {{nullptr, "cardcf", 1},   {nullptr, "CARDCF", 1},   {nullptr, "cardid", 2},
                      {"mscp", "cardid", 0},    {"mscp", "msroots", 3},   {"MSCP", "cmapfile", 4},
                      {nullptr, "cmapfile", 0}, {"mscp", "kxc00", 5},     {nullptr, "kxc00", 0},
                      {"mscp", "kxc000", 0},    {"other", "cardcf", 0},   {"mscp", "cardcf", 0}};
  // The handler for cardcf is the first table entry. Subtracting its address from another
  // handler's gives the row, which works only while all handlers lie in one array in this order.
  const VirtualFileHandler* first = cmFindVirtualFile(nullptr, "cardcf");
  ASSERT_NE(first, nullptr);
  for (const Row& r : rows) {
    const VirtualFileHandler* h = cmFindVirtualFile(r.dir, r.file);
    EXPECT_EQ(h == nullptr ? 0 : static_cast<int>(h - first) + 1, r.row) << (r.dir ? r.dir : "/") << " " << r.file;
  }
  // cardcf: on-card read, write and information; creating and deleting are refused.
  EXPECT_EQ(first->read, nullptr);
  EXPECT_EQ(first->write, nullptr);
  EXPECT_EQ(first->info, nullptr);
  // The card argument is null, so the refusal must come without looking at it.
  EXPECT_EQ(first->create(nullptr, "cardcf", 6, 1), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(first->remove(nullptr, "cardcf"), SCARD_E_UNSUPPORTED_FEATURE);
}

TEST(CmIsCmckHost, ProcessNameWithoutFolderAndExtension) {
  // The facts are shared by the whole process, so they are saved here and put back after the loop.
  const win::Facts saved = win::facts();
  struct Row {
    const char* path;
    bool cmck;
  };
  // Only the last part of the path counts, without extension and in either case. A folder called
  // cmck does not make the host the tool, nor does a longer name that contains it.
  const Row rows[] = {{"/opt/tools/cmck", true}, {"/x/CMCK.EXE", true}, {"/x/cmck.exe", true},
                      {"/x/cmckx", false},       {"/x/xcmck", false},   {"/cmck/host", false}};
  for (const Row& r : rows) {
    win::Facts f = saved;
    std::snprintf(f.processPath, sizeof f.processPath, "%s", r.path);
    win::setFacts(f);
    EXPECT_EQ(cmIsCmckHost(), r.cmck) << r.path;
  }
  win::setFacts(saved);
  // With the real facts back, the test program itself must not be taken for the tool.
  EXPECT_FALSE(cmIsCmckHost());
}

TEST(CmAppendName, CountsWithoutBufferAndNeverPassesTheRoom) {
  uint32_t count = 0;
  // Without a buffer only the count moves: three characters and the terminating zero make 4. A
  // caller can so learn the size before allocating.
  EXPECT_EQ(cmAppendName(nullptr, nullptr, &count, "abc"), 0);
  EXPECT_EQ(count, 4u);
  char buffer[6];
  std::memset(buffer, 'Z', sizeof buffer);
  char* cursor = buffer;
  // One less than the buffer holds. "ab" takes 3 and leaves 2, and "c" with its zero later fills
  // those exactly.
  uint32_t space = 5;
  count = 0;
  EXPECT_EQ(cmAppendName(&cursor, &space, &count, "ab"), 0);
  EXPECT_EQ(space, 2u);
  EXPECT_NE(cmAppendName(&cursor, &space, &count, "cd"), 0);  // "cd" and its zero need 3
  // A refused name changes nothing: cursor and count stay as they were, and the marker Z at index
  // 3 shows that no part of it was written.
  EXPECT_EQ(cursor, buffer + 3);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buffer, 3), std::string("ab\0", 3));
  EXPECT_EQ(buffer[3], 'Z');
  EXPECT_EQ(cmAppendName(&cursor, &space, &count, "c"), 0);
  EXPECT_EQ(space, 0u);
}

// A token record of a context that has not talked to a card: enough for the frame and the timing.
struct BareContext {
  PkcsToken* token = tokenCreate(nullptr, -1);
  CARD_DATA card{};
  // Links the card structure to the token through the vendor pointer, which is how the entry
  // points called below reach it.
  BareContext() {
    card.dwVersion = 7;
    card.hScard = 0x99;
    card.pvVendorSpecific = token;
  }
  ~BareContext() { tokenDestroy(token); }
};

TEST(CmFrame, RestoresTheSlotAndTheTokensCardData) {
  BareContext b;
  ASSERT_NE(b.token, nullptr);
  // Differs from the 0x99 in the card structure, so the checks can tell whose handle is in the
  // slot. After the call the slot must hold this one again, while lastCard keeps 0x99.
  b.token->context.slot.hCard = 0x1234;
  b.token->context.currentPath.length = 3;
  CARD_CAPABILITIES caps{1, 0, 0};
  EXPECT_EQ(CardQueryCapabilities(&b.card, &caps), 0u);
  EXPECT_EQ(b.token->context.slot.hCard, 0x1234u);
  EXPECT_EQ(b.token->context.slot.inCall, 0);
  EXPECT_EQ(b.token->card, nullptr);
  EXPECT_EQ(b.token->context.lastCard, 0x99u);
  EXPECT_STREQ(b.token->lastEntry, "CardQueryCapabilities");
  // Each call selects again: another process may have moved the selection.
  EXPECT_EQ(b.token->context.currentPath.length, -1);
  // A second entry point shows that lastEntry follows each call and does not keep the first name.
  CARD_FREE_SPACE_INFO space{1, 0, 0, 0};
  EXPECT_EQ(CardQueryFreeSpace(&b.card, 0, &space), 0u);
  EXPECT_STREQ(b.token->lastEntry, "CardQueryFreeSpace");
}

// The time in milliseconds that testClock reports, set by the test so that no real waiting is
// needed.
int64_t g_now = 0;
int64_t testClock() { return g_now; }

TEST(CmRefreshTokenState, OnlyAfterASecondOnTheMonotonicClock) {
  // The tick source is global. The test uses only EXPECT checks, which do not end it early, so the
  // reset in its last line is reached.
  toolTestSetTickSource(testClock);
  BareContext b;
  // A token of a slot driver other than "pcsc" is probed without PC/SC.
  static SlotDriver other{};
  b.token->context.driver = &other;
  g_now = 50000;
  // 50000 - 49001 = 999, one millisecond below the limit. The card state staying 0 and the result
  // 0 show that no update was tried.
  b.token->lastUpdateMs = 49001;
  EXPECT_EQ(cmRefreshTokenState(b.token), 0);  // 999 ms: nothing asked
  EXPECT_EQ(b.token->cardState, 0u);
  EXPECT_EQ(cmRefreshTokenState(nullptr), 0);
  // 1000 ms: the update runs (and fails here, without card data, before any card is asked).
  b.token->lastUpdateMs = 49000;
  // Here a failure is the evidence: only an update that really started can return an error, so the
  // limit of 1000 ms is inclusive.
  EXPECT_NE(cmRefreshTokenState(b.token), 0);
  // The wall clock plays no part: a clock frozen since the last update never refreshes.
  b.token->lastUpdateMs = g_now;
  EXPECT_EQ(cmRefreshTokenState(b.token), 0);
  toolTestSetTickSource(nullptr);
}

}  // namespace
