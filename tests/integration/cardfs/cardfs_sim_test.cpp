// The cached card file system with the main applet's primitives (kvjAppletOps) against the in-process
// simulated token: the commands that go out, the mended three-step create, logins and private contents,
// and tears and faults after which no cache or cache file claims what the card does not hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../shared/sim_tap.h"
#include "consistency.h"
#include "inproc.h"
#include "ossl.h"
#include "refresh.h"
#include "table.h"
#include "token/cache_records.h"
#include "token/cardfs.h"

using kvjtable::Bytes;

namespace {
// Command prefixes (first header bytes) that Tap::count matches in the log and that a Tap::Fault
// uses to pick its victim.
const Bytes kSelectFile = {0x00, 0xA4, 0x08, 0x04};
const Bytes kRead = {0x80, 0x18};
const Bytes kUpdate = {0x80, 0x15};
const Bytes kCreate = {0x80, 0x16};
const Bytes kDelete = {0x00, 0xE4};
const Bytes kAdminFile = {0x80, 0x0A};
const Bytes kPut = {0x80, 0x1B};

const uint8_t kOpen8[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
// Position 0 is read, so y can be read after a login as 0x11, while x and f stay readable without
// one.
const uint8_t kUserRead8[8] = {0x11, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
const uint8_t kUserObject[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
// Positions: read 0, delete 1, write 2, resize 3, administration 4.
const uint8_t kUserWrite[10] = {0, 0, 0x11, 0, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Two uppercase digits per byte with no separator, so {0x04, 0x05} gives "0405". The tests search
// this text, and a pattern may end in the middle of a byte.
std::string hexOf(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

CardPath pathOf(std::initializer_list<uint16_t> ids) {
  CardPath p{};
  for (uint16_t id : ids) cardPathAppend(&p, id);
  return p;
}

// Two contexts share one driver and slot. The tests work through `context` and its caches;
// `checker` builds the tree and reads the card back. They also share the card's selection, so a
// checker command can leave context.currentPath out of date.
class CardFsSim : public ::testing::Test {
 protected:
  TokenContext context{};
  TokenContext checker{};  // plain applet commands, no caches: what the card holds
  const CardPath userDf = pathOf({0x6666, 0x5000});
  const CardPath x = pathOf({0x6666, 0x5000, 0x0001});
  const CardPath y = pathOf({0x6666, 0x5000, 0x0002});
  const CardPath f = pathOf({0x6666, 0x5000, 0x0003});
  const CardPath outside = pathOf({0x6666, 0x0001});
  Bytes xContent = ossl::random(600);
  Bytes yContent = ossl::random(64);
  Bytes fContent = ossl::random(1536);

  // Read by open(), so a test that changes it must close and open again.
  std::vector<std::string> cardOptions;
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // Also used to restart in the middle of a test, after close(). The context is released before it
  // is zeroed, because zeroing first would lose what it holds. The log is cleared last, so command
  // counts leave out the setup. A failed ASSERT returns from here alone; callers have to check
  // HasFatalFailure themselves.
  void open() {
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({cardOptions}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    cachetest::release(&context);
    std::memset(static_cast<void*>(&context), 0, sizeof context);
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    std::memset(static_cast<void*>(&checker), 0, sizeof checker);
    checker.driver = context.driver;
    checker.slot = context.slot;
    makeTree();
    ASSERT_EQ(cachetest::refresh(&context), 0);
    Tap::log.clear();
  }
  void close() {
    cachetest::release(&context);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
  }
  // Creation goes into the current folder, so order matters: the path 6666/0001 relies on 6666
  // being current right after its creation, and the 0x11 key object goes into 5000, which is why a
  // login selects that folder first.
  void makeTree() {
    TokenContext* c = &checker;
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6666, 0, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0001, 8, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvjtable::selectPath(c, {0x6666}), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x5000, 0, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, kUserObject, nullptr, 3, 0, kvjtable::kUserKey.data()), 0);
    struct {
      uint16_t id;
      const uint8_t* ac;
      const Bytes* content;
    } files[] = {{1, kOpen8, &xContent}, {2, kUserRead8, &yContent}, {3, kOpen8, &fContent}};
    for (const auto& file : files) {
      // WRITE and ADMIN FILE take no path and act on the file just created, so the parent folder
      // must be selected again before the next one. The final conditions come after the content.
      ASSERT_EQ(kvjtable::selectPath(c, {0x6666, 0x5000}), 0);
      ASSERT_EQ(kvj_CREATE_FILE(c, 2, file.id, static_cast<uint16_t>(file.content->size()), kOpen8, nullptr, nullptr, 0), 0);
      ASSERT_EQ(kvj_WRITE(c, 0, file.content->data(), static_cast<int32_t>(file.content->size())), 0);
      ASSERT_EQ(kvj_ADMIN_FILE(c, file.ac), 0);
    }
  }
  // What the card holds, read past nothing: free files only (or any file once logged in).
  bool cardContent(const CardPath& p, Bytes* out) { return cachetest::cardContent(&checker, p, out); }
  // Every "fs_" record of the public cache against the card; then the card's selection is unknown.
  std::string consistency() { return cachetest::consistency(&context, &context.pubCache, &checker); }
  // Takes the size from the file info and reads the whole file. The first failing call's code is
  // returned; if the info fails, `out` is left untouched.
  int32_t read(const CardPath& p, Bytes* out) {
    CardFileInfo info{};
    int32_t rc = cardfs_getInfo(&context, &p, &info);
    if (rc != 0) return rc;
    out->assign(info.size, 0);
    return cardfs_read(&context, &p, 0, out->data(), info.size);
  }
  // The folder is selected through cardfs because the key object lives there. The login flag is
  // set by hand, and not until the card has accepted the key.
  int32_t loginUser() {
    int32_t rc = cardfs_select(&context, &userDf);
    if (rc == 0) rc = kvjtable::login(&context, 0x11, kvjtable::kUserKey);
    if (rc == 0) context.userLoggedIn = 1;
    return rc;
  }
};

TEST_F(CardFsSim, FreeFileIsReadOnce) {
  Bytes out;
  ASSERT_EQ(read(f, &out), 0);
  EXPECT_EQ(out, fContent);
  EXPECT_EQ(Tap::count(kSelectFile), 1);
  // 1536 bytes would fit six reads of 256; seven show that a read carries slightly less.
  EXPECT_EQ(Tap::count(kRead), 7);
  Tap::log.clear();
  ASSERT_EQ(read(f, &out), 0);
  // Not even a SELECT goes out: info and content both come from the cache.
  EXPECT_TRUE(Tap::log.empty());
  EXPECT_EQ(consistency(), "");
}

TEST_F(CardFsSim, ThreeStepCreateClosesTheFileAfterItsData) {
  const CardPath z = pathOf({0x6666, 0x5000, 0x0010});
  const Bytes data = ossl::random(600);
  // Nobody is logged in, yet kUserWrite demands 0x11 for write and administration. The data can go
  // in because the file starts open and gets its real conditions last.
  ASSERT_EQ(cardfs_createFile(&context, &z, 2, 600, kUserWrite, nullptr, data.data()), 0);
  ASSERT_EQ(Tap::count(kCreate), 1);
  for (auto& [cmd, resp] : Tap::log) {
    if (cmd.size() >= 2 && cmd[0] == 0x80 && cmd[1] == 0x16) {
      // No initial data, and write and administration open for this creation.
      const std::string text = hexOf(cmd);
      EXPECT_EQ(text.find("1002"), std::string::npos) << text;
      // 04 05, then read, delete, write and resize: the write byte is 00 here, where kUserWrite
      // has 11.
      EXPECT_NE(text.find("040500000000"), std::string::npos) << text;
    }
    if (cmd.size() >= 2 && cmd[0] == 0x80 && cmd[1] == 0x0A) {
      // Now the wanted conditions: 00 00 11 00 and the first digit of the fifth byte, 11.
      EXPECT_NE(hexOf(cmd).find("0405000011001"), std::string::npos) << hexOf(cmd);
    }
  }
  EXPECT_EQ(Tap::count(kUpdate), 3);
  EXPECT_EQ(Tap::count(kAdminFile), 1);
  Bytes card;
  ASSERT_TRUE(cardContent(z, &card));
  EXPECT_EQ(card, data);
  EXPECT_EQ(consistency(), "");
}

TEST_F(CardFsSim, ThreeStepCreateFaultDeletesTheFile) {
  const CardPath z = pathOf({0x6666, 0x5000, 0x0010});
  const Bytes data = ossl::random(600);
  // Fields: command prefix, which occurrence, status word to answer, and whether the card is
  // removed instead. Failing the second update leaves a partly written file, which the create must
  // then delete.
  Tap::faults.push_back({kUpdate, 2, 0x6581, false});
  EXPECT_NE(cardfs_createFile(&context, &z, 2, 600, kUserWrite, nullptr, data.data()), 0);
  EXPECT_EQ(Tap::count(kDelete), 1);
  Bytes card;
  EXPECT_FALSE(cardContent(z, &card));
  EXPECT_EQ(consistency(), "");
}

TEST_F(CardFsSim, NonEmptyDfIsNotDeleted) {
  EXPECT_EQ(cardfs_delete(&context, &userDf, 0), RC_BAD_STATE);
  Bytes card;
  EXPECT_TRUE(cardContent(x, &card));
  EXPECT_EQ(card, xContent);
  EXPECT_EQ(consistency(), "");
}

TEST_F(CardFsSim, LeavingTheUsersFolderEndsPrivateHits) {
  ASSERT_EQ(loginUser(), 0);
  Bytes out;
  ASSERT_EQ(read(y, &out), 0);
  EXPECT_EQ(out, yContent);
  // 6666/0001 lies outside 5000, so selecting it ends the user's access, although y's content was
  // cached a moment ago.
  ASSERT_EQ(cardfs_select(&context, &outside), 0);
  Tap::log.clear();
  out.assign(64, 0);
  EXPECT_EQ(cardfs_read(&context, &y, 0, out.data(), 64), RC_ACCESS_DENIED);
  // The refusal has to come from asking the card, not from a private cache hit or a host-side
  // guess.
  EXPECT_GE(Tap::count(kRead), 1);
}

TEST_F(CardFsSim, FirmwareRecordFromTheReader) {
  ASSERT_EQ(context.slot.readerSlot, 1);
  ASSERT_EQ(cardfs_getFw(&context), 0);
  const uint8_t zero[8] = {};
  EXPECT_NE(memcmp(context.fwRecord, zero, 8), 0);
  uint8_t cached[8];
  ASSERT_EQ(cardfs_cacheGetFw(&context, cached), 0);
  EXPECT_EQ(memcmp(cached, context.fwRecord, 8), 0);
}

// A reader that cannot tell the product record: the failure is returned, nothing is stored, and the next
// call asks again.
TEST_F(CardFsSim, FirmwareRecordFetchFailureStoresNothing) {
  // SetUp has already opened a token without the option, so it is closed first.
  close();
  cardOptions = {"--no-escape"};
  open();
  ASSERT_EQ(context.slot.readerSlot, 1);
  EXPECT_EQ(cardfs_getFw(&context), RC_NOT_SUPPORTED);
  EXPECT_EQ(context.fwLoaded, 0);
  uint8_t cached[8];
  EXPECT_EQ(cardfs_cacheGetFw(&context, cached), RC_NOT_FOUND);
  // The log keeps growing, so its size marks where the second call starts. Exactly one new "E "
  // entry shows that the failure was not remembered and that the call did not retry.
  const size_t before = ksim::inprocLog(0).size();
  EXPECT_EQ(cardfs_getFw(&context), RC_NOT_SUPPORTED);
  size_t escapes = 0;
  const auto log = ksim::inprocLog(0);
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].rfind("E ", 0) == 0) ++escapes;
  EXPECT_EQ(escapes, 1u);
}

// Tears and faults during writes: whatever the result, nothing cached or in the cache file claims what
// the card does not hold, and a later process reads the card's bytes.
TEST_F(CardFsSim, TearsAndFaults) {
  struct Row {
    const char* name;
    Tap::Fault fault;
    bool create;
  } rows[] = {
      {"removed before the second UPDATE BINARY", {kUpdate, 2, 0, true}, false},
      {"6581 at the second UPDATE BINARY", {kUpdate, 2, 0x6581, false}, false},
      {"6982 at the second UPDATE BINARY", {kUpdate, 2, 0x6982, false}, false},
      {"PUT VOLATILE DATA answered 6581", {kPut, 1, 0x6581, false}, false},
      {"removed at the three-step create's ADMIN FILE", {kAdminFile, 1, 0, true}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a new token and tree, so a tear in one row cannot affect the next.
    close();
    open();
    if (HasFatalFailure()) return;
    Bytes out;
    // Fill the caches with x and, after login, the private y, so that a stale entry would have
    // something to show after the fault.
    ASSERT_EQ(read(x, &out), 0);
    ASSERT_EQ(loginUser(), 0);
    ASSERT_EQ(read(y, &out), 0);
    ASSERT_EQ(cachetest::endCall(&context), 0);
    // Armed after the warm-up call has ended, so the fault hits the write or create below.
    Tap::faults.push_back(row.fault);
    const Bytes fresh = ossl::random(600);
    const CardPath z = pathOf({0x6666, 0x5000, 0x0010});
    const int32_t rc = row.create ? cardfs_createFile(&context, &z, 2, 600, kUserWrite, nullptr, fresh.data())
                                  : cardfs_write(&context, &x, 0, fresh.data(), 600);
    EXPECT_NE(rc, 0);
    cachetest::endCall(&context);  // the entry ends as usual
    ksim::inprocInsert(0);
    // A length of -1 marks the selection as unknown; a reinserted card no longer has the old one,
    // so the next access must select again.
    context.currentPath.length = -1;
    EXPECT_EQ(consistency(), "");
    // A fresh view (as another process would start) from the card and the cache file.
    TokenContext later{};
    later.driver = context.driver;
    later.slot = context.slot;
    ASSERT_EQ(cachetest::refresh(&later), 0) << hexOf(Tap::log.empty() ? Bytes{} : Tap::log.back().first) << " "
                                             << hexOf(Tap::log.empty() ? Bytes{} : Tap::log.back().second);
    Bytes card;
    ASSERT_TRUE(cardContent(x, &card));
    // The checker has just moved the card's selection behind this context's back.
    later.currentPath.length = -1;
    Bytes seen(600);
    ASSERT_EQ(cardfs_read(&later, &x, 0, seen.data(), 600), 0);
    // Compared with the card, not with `fresh` or xContent: after a fault at the second update, x
    // may hold new bytes followed by old ones.
    EXPECT_EQ(seen, card);
    if (row.create) {
      CardFileInfo info{};
      const int32_t zrc = cardfs_getInfo(&later, &z, &info);
      later.currentPath.length = -1;
      Bytes zCard;
      // Either outcome is accepted for the torn create, provided cache and card agree on whether
      // the file exists.
      EXPECT_EQ(zrc == 0, cardContent(z, &zCard));
      if (zrc == 0) {
        // A tear leaves what the card holds; the caches say exactly that.
        KvjFileInfo onCard{};
        ASSERT_EQ(kvj_SELECT_FILE(&checker, z.items, z.length, &onCard), 0);
        EXPECT_EQ(memcmp(info.ac, onCard.ac, 8), 0);
        EXPECT_EQ(info.size, onCard.size);
      }
    }
    cachetest::release(&later);
  }
}
}  // namespace
