// The main applet's applet primitives, volatile data, serial number, lock and the reader escape against
// a scripted slot driver: command bytes, results and the context's flags.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>

#include "../kvj/script.h"
#include "token/cfg_block.h"
#include "token/kvj_token.h"
#include "token/token_identity.h"
#include "tool/protmem.h"
#include "tool/tool.h"

using namespace kvjtest;

namespace {

// Script keeps its queue and log in statics shared by the tests in this program, so each test
// starts by clearing them and rebuilding the context. Anything left behind would otherwise answer
// the next test's first command.
class AppletOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Script::reset();
    freshContext(context);
  }
  // Appends to the queue without clearing it, so answers are used in the order given, one per
  // exchange. Where a test queues nothing, the script answers with success, which is why many
  // calls below expect 0 without an answer.
  void answer(std::initializer_list<const char*> answers) {
    for (const char* a : answers) Script::answers.push_back(hex(a));
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Bytes& b : Script::sent) out.push_back(toHex(b));
    return out;
  }
  // Sets the current path to FFFF/0001 directly in the context, with no select sent. That way a
  // later check that nothing was sent concerns only the operation under test.
  void companionPath() {
    context.currentPath.items[0] = 0xFFFF;
    context.currentPath.items[1] = 0x0001;
    context.currentPath.length = 2;
  }
  TokenContext context;
};

TEST(AppletOpsTable, HeadAndSlots) {
  // The table is read as raw bytes because its layout is what matters: an 8-byte head, then the
  // routine pointers. A reordered or widened member fails here even though it still compiles.
  const auto* head = reinterpret_cast<const uint8_t*>(&kvjAppletOps);
  EXPECT_EQ(toHex(Bytes(head, head + 8)), "0200000001021400");
  struct Row {
    int32_t slot;
    const void* routine;
  };
  const Row rows[] = {
      {kAppletOpsOpMapObjectKind, reinterpret_cast<const void*>(&kvjOpMapObjectKind)},
      {kAppletOpsPutVolatileData, reinterpret_cast<const void*>(&kvjPutVolatileData)},
      {kAppletOpsOpSelect, reinterpret_cast<const void*>(&kvjOpSelect)},
      {kAppletOpsOpDirectory, reinterpret_cast<const void*>(&kvjOpDirectory)},
      {kAppletOpsOpDeleteFile, reinterpret_cast<const void*>(&kvjOpDeleteFile)},
      {kAppletOpsOpCreateFile, reinterpret_cast<const void*>(&kvjOpCreateFile)},
      {kAppletOpsOpResize, reinterpret_cast<const void*>(&kvjOpResize)},
      {kAppletOpsOpRead, reinterpret_cast<const void*>(&kvjOpRead)},
      {kAppletOpsOpWrite, reinterpret_cast<const void*>(&kvjOpWrite)},
      {kAppletOpsOpAdminFile, reinterpret_cast<const void*>(&kvjOpAdminFile)},
      {kAppletOpsOpGetData, reinterpret_cast<const void*>(&kvjOpGetData)},
      {kAppletOpsOpGetConfigBlock, reinterpret_cast<const void*>(&kvjOpGetConfigBlock)},
      {kAppletOpsOpGetPinInfo, reinterpret_cast<const void*>(&kvjOpGetPinInfo)},
      {kAppletOpsOpAdminObject, reinterpret_cast<const void*>(&kvjOpAdminObject)},
      {kAppletOpsOpGetRsaKeyInfo, reinterpret_cast<const void*>(&kvjOpGetRsaKeyInfo)},
      {kAppletOpsOpDeleteObject, reinterpret_cast<const void*>(&kvjOpDeleteObject)},
      {kAppletOpsOpGetChallenge, reinterpret_cast<const void*>(&kvjOpGetChallenge)},
      {kAppletOpsOpExternalAuthenticate, reinterpret_cast<const void*>(&kvjOpExternalAuthenticate)},
  };
  ASSERT_EQ(std::size(rows), 18u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The slot constants must equal the row index, so a new operation can only be added here in
    // its slot order.
    EXPECT_EQ(rows[i].slot, static_cast<int32_t>(i));
    const void* stored;
    // Copies the pointer's bytes out at 8 + i * pointer size, so slot 2 is read at byte 24 with
    // 8-byte pointers. This avoids reading the differently typed function pointers through a wrong
    // type.
    std::memcpy(&stored, head + 8 + i * sizeof(void*), sizeof stored);
    EXPECT_EQ(stored, rows[i].routine) << "slot " << i;
  }
  // 8 head bytes plus 18 pointers of 8 bytes give 152, so there is no room for an unlisted slot or
  // padding. The figure holds only for 64-bit builds.
  EXPECT_EQ(sizeof(AppletOps), 152u);
}

TEST(AppletOpsTable, ObjectKindPositions) {
  // Indexed by kind, with -1 for kinds that have no position. Several kinds share one, for
  // instance 3, 8 and 11 all give 0, so a position cannot be turned back into a kind.
  const int32_t expected[] = {-1, 1, 4, 0, 2, 3, -1, -1, 0, 2, -1, 0, 3, 5, 4, -1};
  for (int32_t kind = 0; kind < 16; ++kind) EXPECT_EQ(kvjOpMapObjectKind(kind), expected[kind]) << kind;
  EXPECT_EQ(kvjOpMapObjectKind(-1), -1);
}

TEST(CfgBlock, FindTag) {
  // Four tag, length, value items starting at offsets 0, 6, 8 and 13, 16 bytes in total. Tag 02
  // has an empty value, so finding it gives a non-null pointer to offset 8 with length 0; callers
  // must test the pointer, not the length, for absence.
  const Bytes block = hex("01 04 0A0B0C0D 02 00 07 03 414243 05 01 03");
  struct Row {
    uint8_t tag;
    int32_t length;   // of the block walked
    int32_t found;    // value length, -1 absent
    size_t offset;    // of the value
  };
  const Row rows[] = {
      {0x01, 16, 4, 2}, {0x02, 16, 0, 8}, {0x07, 16, 3, 10}, {0x05, 16, 1, 15}, {0x09, 16, -1, 0},
      {0x05, 15, -1, 0},  // the last item runs past a shorter block
      {0x07, 12, -1, 0},  // so does 07 here, and the walk ends
      {0x02, 8, -1, 0},   // only 2 bytes left from the item's start
      {0x01, 0, -1, 0},
  };
  for (const Row& row : rows) {
    // Starts at 99 so that the 0 expected for an absent tag has to be written by the walk.
    int32_t length = 99;
    const uint8_t* v = cfgBlockFindTag(block.data(), row.length, row.tag, &length);
    if (row.found < 0) {
      EXPECT_EQ(v, nullptr) << int(row.tag) << " " << row.length;
      EXPECT_EQ(length, 0);
    } else {
      EXPECT_EQ(v, block.data() + row.offset) << int(row.tag);
      EXPECT_EQ(length, row.found);
    }
  }
  // A null block with a nonzero length is answered with null, and the length output may itself be
  // null.
  EXPECT_EQ(cfgBlockFindTag(nullptr, 10, 1, nullptr), nullptr);
}

TEST(KvjMatchAtr, KnownAndRefused) {
  // Zero means a match; a refusal is 0xE1. The length must be exactly 14.
  for (const auto& atr : kKvjAtrs) EXPECT_EQ(kvjMatchAtr(atr, 14), 0u);
  for (const auto& atr : kKvjAtrs) {
    // One byte longer than a known ATR, so that the same buffer can also hold the 15-byte case.
    uint8_t changed[15];
    std::memcpy(changed, atr, 14);
    changed[13] ^= 0x01;  // TCK
    EXPECT_EQ(kvjMatchAtr(changed, 14), 0xE1u);
    std::memcpy(changed, atr, 14);
    changed[9] ^= 0x80;  // a historical byte
    EXPECT_EQ(kvjMatchAtr(changed, 14), 0xE1u);
    std::memcpy(changed, atr, 14);
    changed[14] = 0x00;
    EXPECT_EQ(kvjMatchAtr(changed, 15), 0xE1u);  // a matching prefix is not enough
    EXPECT_EQ(kvjMatchAtr(atr, 13), 0xE1u);
  }
  EXPECT_EQ(kvjMatchAtr(kKvjAtrs[0], 0), 0xE1u);
  EXPECT_EQ(kvjMatchAtr(nullptr, 14), 0xE1u);
  // The simulator's virtual ATR is not in the list either, so this matcher alone does not accept a
  // simulated token.
  EXPECT_EQ(kvjMatchAtr(kSimVirtualAtr, SIM_VIRTUAL_ATR_LENGTH), 0xE1u);
}

// Tag 01 must carry exactly four bytes and becomes eight lowercase hex digits. Tag 02 is put in
// front only when it is two bytes long and not zero: 0A0B with A1B2C3D4 gives 0a0ba1b2c3d4, in
// whichever order the items come.
TEST_F(AppletOpsTest, SerialNumber) {
  struct Row {
    const char* block;
    uint32_t rc;
    const char* serial;
  };
  const Row rows[] = {
      {"0104A1B2C3D4 02020A0B", 0, "0a0ba1b2c3d4    "},
      {"0104A1B2C3D4 02020000", 0, "a1b2c3d4        "},
      {"0104A1B2C3D4 0203000102", 0, "a1b2c3d4        "},
      {"02020A0B 0104A1B2C3D4", 0, "0a0ba1b2c3d4    "},
      {"0103A1B2C3", 0x30, "################"},
      {"02020A0B", 0x30, "################"},
      {"0105A1B2C3D4", 0x30, "################"},  // runs past the block
  };
  for (const Row& row : rows) {
    Script::reset();
    Bytes block = hex(row.block);
    // Wraps the block as the card would: tag 07, its length, the block, then status 9000. The
    // first row's block is 10 bytes, so its answer starts 07 0A.
    Bytes answerBytes = Bytes{0x07, static_cast<uint8_t>(block.size())} + block + hex("9000");
    Script::answers.push_back(answerBytes);
    char serial[16];
    // On failing rows the # fill shows that the output is left untouched. Passing rows start from
    // blanks, so the blanks expected at the end do not show who wrote them. The 16 characters have
    // no terminator.
    std::memset(serial, row.rc ? '#' : ' ', sizeof serial);
    EXPECT_EQ(kvjGetSN(&context, serial), row.rc) << row.block;
    EXPECT_EQ(std::string(serial, 16), row.serial);
    EXPECT_EQ(sent(), std::vector<std::string>{"00CA010700"});
  }
  Script::reset();
  // A driver failure must come back as its own code, not folded into the 0x30 used for a malformed
  // answer.
  Script::failWith = RC_CARD_REMOVED;
  char serial[16];
  EXPECT_EQ(kvjGetSN(&context, serial), static_cast<uint32_t>(RC_CARD_REMOVED));
}

TEST_F(AppletOpsTest, VolatileData) {
  uint8_t data[16];
  std::memset(data, 0xEE, sizeof data);
  answer({"10 10 000102030405060708090A0B0C0D0E0F 9000"});
  EXPECT_EQ(kvjGetVolatileDataOp(&context, data), 0u);
  EXPECT_EQ(toHex(Bytes(data, data + 16)), "000102030405060708090A0B0C0D0E0F");
  std::memset(data, 0xEE, sizeof data);
  // Lengths of 15 and 17 are both refused with 0x30, so the value must be exactly 16 bytes, the
  // size of the caller's buffer.
  answer({"10 0F 000102030405060708090A0B0C0D0E 9000"});
  EXPECT_EQ(kvjGetVolatileData(&context, data), 0x30);
  answer({"10 11 000102030405060708090A0B0C0D0E0F10 9000"});
  EXPECT_EQ(kvjGetVolatileData(&context, data), 0x30);
  EXPECT_EQ(data[0], 0xEE);  // nothing taken from a wrong answer

  Script::reset();
  const uint8_t marker[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(kvjPutVolatileDataOp(&context, marker), 0u);
  // The length byte 12 is hexadecimal for 18: the tag, the length byte and 16 data bytes.
  EXPECT_EQ(sent(), std::vector<std::string>{"801B000012" "1010" "0102030405060708090A0B0C0D0E0F10"});
  // With the companion applet selected before, it is selected again afterwards.
  Script::reset();
  // Script::reset leaves the context alone, so the flags have to be set here to describe a card on
  // which the companion applet was in use.
  context.mvkSelected = 1;
  context.kvjSelected = 1;
  EXPECT_EQ(kvjPutVolatileData(&context, marker), 0);
  ASSERT_EQ(sent().size(), 2u);
  // The second command selects by name: 0C counts 12 name bytes, and the final 00 is the
  // expected-length byte, not part of the name.
  EXPECT_EQ(sent()[1], "00A404000CA000000164" "4D6F7276656B0100");
  EXPECT_EQ(context.mvkSelected, 1);
}

TEST_F(AppletOpsTest, LockForgetsTheCardState) {
  // Each field checked below is first made nonzero, so a lock that forgot one would leave the sum
  // above zero.
  context.mvkSelected = context.mvkUserVerified = context.mvkSmOpen = 1;
  context.kvjSelected = 1;
  context.smChallengeUses = 3;
  context.smNonceUses = 2;
  context.userLoggedIn = context.adminLoggedIn = 1;
  std::memset(context.mvkSmEncKey, 0xAA, sizeof context.mvkSmEncKey);
  EXPECT_EQ(kvjLock(&context), 0u);
  EXPECT_EQ(context.mvkSelected + context.mvkUserVerified + context.mvkSmOpen + context.kvjSelected +
                context.smChallengeUses + context.smNonceUses + context.userLoggedIn + context.adminLoggedIn,
            0);
  // -1 is distinct from 0, which is the length of an empty path, itself a valid select target.
  EXPECT_EQ(context.currentPath.length, -1);
  EXPECT_EQ(context.mvkSmEncKey[0], 0);  // the channel's keys are wiped
  EXPECT_TRUE(Script::sent.empty());
  // The next command starts with the alive probe.
  int32_t length = 16;
  uint8_t buffer[16];
  // The first answer goes to the probe and the second to the data request. With only one queued,
  // the request would be answered by the script's default instead of the data.
  answer({"9000", "1102010900009000"});
  EXPECT_EQ(kvjOpGetData(&context, 0x11, buffer, &length), 0);
  ASSERT_GE(sent().size(), 2u);
  EXPECT_EQ(sent()[0].substr(0, 4), "801C");
}

// The user login survives only below 6666/5000 and the admin login anywhere below 6666. An empty
// path or another first element drops both; 5000/6666 shows that the order of the elements counts.
TEST_F(AppletOpsTest, SelectKeepsOrDropsLogins) {
  struct Row {
    std::vector<uint16_t> path;
    int32_t user, admin;
  };
  const Row rows[] = {
      {{0x6666, 0x5000, 0x0001}, 1, 1}, {{0x6666, 0x5000}, 1, 1}, {{0x6666, 0x0001}, 0, 1},
      {{0x6666}, 0, 1},                 {{}, 0, 0},               {{0x5000, 0x6666}, 0, 0},
  };
  for (const Row& row : rows) {
    // Set again for each row, because the row before may have cleared them.
    context.userLoggedIn = context.adminLoggedIn = 1;
    EXPECT_EQ(kvjOpSelect(&context, row.path.data(), static_cast<int32_t>(row.path.size()), nullptr), 0);
    EXPECT_EQ(context.userLoggedIn, row.user) << row.path.size();
    EXPECT_EQ(context.adminLoggedIn, row.admin) << row.path.size();
  }
  // Failures change nothing; 6701 (not a DF on the way) counts as not found.
  context.userLoggedIn = context.adminLoggedIn = 1;
  answer({"6701"});
  // A successful select of this path would drop both logins, as it does not start with 6666. Both
  // still being set afterwards therefore shows that the flags change only after the card has
  // accepted the select.
  const uint16_t root[1] = {0x0001};
  EXPECT_EQ(kvjOpSelect(&context, root, 1, nullptr), RC_NOT_FOUND);
  answer({"6A82"});
  EXPECT_EQ(kvjOpSelect(&context, root, 1, nullptr), RC_NOT_FOUND);
  EXPECT_EQ(context.userLoggedIn + context.adminLoggedIn, 2);
}

TEST_F(AppletOpsTest, SelectFillsTheFileInfo) {
  answer({"01 01 02  02 02 0001  03 02 0123  04 08 0011223344556677 9000"});
  CardFileInfo info;
  // Zeroed first, so the FFFF expected at the end of the access conditions must have been written
  // by the select. The card sends eight condition bytes and the remaining two of the ten are
  // filled with FF.
  std::memset(&info, 0, sizeof info);
  const uint16_t path[2] = {0x6666, 0x0001};
  EXPECT_EQ(kvjOpSelect(&context, path, 2, &info), 0);
  EXPECT_EQ(info.id, 0x0001);
  EXPECT_EQ(info.size, 0x0123);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(toHex(Bytes(info.ac, info.ac + 10)), "0011223344556677FFFF");
  // The path goes out as two bytes per element, high byte first, so two elements give the length
  // byte 04.
  EXPECT_EQ(sent(), std::vector<std::string>{"00A40804046666000100"});
}

TEST_F(AppletOpsTest, CreateFile) {
  const uint8_t ac[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  // One byte over the limit, so the same buffer serves both the refused length of 301 and the
  // accepted 300.
  Bytes data(301, 0x5A);
  // A DF with initial data, and more than 300 bytes of initial data, go nowhere.
  EXPECT_EQ(kvjOpCreateFile(&context, 1, 0x1234, 10, ac, nullptr, data.data()), RC_GENERAL);
  EXPECT_EQ(kvjOpCreateFile(&context, 2, 0x1234, 301, ac, nullptr, data.data()), RC_NOT_SUPPORTED);
  EXPECT_TRUE(Script::sent.empty());
  // 300 bytes are sent; the conditions are the first five bytes (the trailing FF go unsent).
  EXPECT_EQ(kvjOpCreateFile(&context, 2, 0x1234, 300, ac, nullptr, data.data()), 0);
  ASSERT_EQ(Script::sent.size(), 1u);
  const std::string create = sent()[0];
  // Tag 04 with length 05: only 00 to 44 are sent, and 55 to 99 are left out although the caller
  // supplied them.
  EXPECT_NE(create.find("04050011223344"), std::string::npos) << create;
  ASSERT_GE(Script::sent[0].size(), 300u);
  // The data ends the command, with no expected-length byte after it, and it travels in the same
  // single command that creates the file.
  EXPECT_EQ(Bytes(Script::sent[0].end() - 300, Script::sent[0].end()), Bytes(300, 0x5A));
  // A DF is created with size 0.
  Script::reset();
  // The caller's size of 77 is ignored for a DF: tag 03 carries 0000.
  EXPECT_EQ(kvjOpCreateFile(&context, 1, 0x5000, 77, ac, nullptr, nullptr), 0);
  EXPECT_NE(sent()[0].find("03020000"), std::string::npos) << sent()[0];
}

TEST_F(AppletOpsTest, CompanionPathsNeverReachTheMainApplet) {
  companionPath();
  uint8_t ac[10] = {};
  uint16_t* list = nullptr;
  // Starts at 7 to show that the directory call clears its outputs even when it refuses, so a
  // caller never sees a stale count or list.
  int32_t count = 7;
  CardObjectInfo object;
  uint8_t buffer[4];
  struct Row {
    const char* name;
    // Wraps calls with different parameters in one shape. They run in the loop below, so the list
    // and count may be checked only after it.
    std::function<int32_t()> call;
    int32_t rc;
  };
  const Row rows[] = {
      {"directory", [&] { return kvjOpDirectory(&context, &list, &count); }, RC_GENERAL},
      {"resize", [&] { return kvjOpResize(&context, 10); }, RC_GENERAL},
      {"admin file", [&] { return kvjOpAdminFile(&context, 2, ac); }, RC_GENERAL},
      {"pin info", [&] { return kvjOpGetPinInfo(&context, 0x11, &object); }, RC_GENERAL},
      {"admin object", [&] { return kvjOpAdminObject(&context, 0x11, ac); }, RC_GENERAL},
      {"delete object", [&] { return kvjOpDeleteObject(&context, 0x11); }, RC_GENERAL},
      {"create with data", [&] { return kvjOpCreateFile(&context, 2, 1, 4, ac, nullptr, buffer); }, RC_NOT_SUPPORTED},
  };
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.rc) << row.name;
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Script::sent.empty());
}

TEST_F(AppletOpsTest, LogoutOfOneRole) {
  // While the companion applet holds the user's login, the main applet's logout refuses and sends nothing.
  context.mvkUserVerified = 1;
  context.userLoggedIn = 1;
  EXPECT_EQ(format5LogoutUserOnly(&context), 0x54);
  EXPECT_EQ(context.userLoggedIn, 1);
  EXPECT_TRUE(Script::sent.empty());
  context.mvkUserVerified = 0;
  // The stored secret lets the test see that logout also drops it: the pointer must be null
  // afterwards, not just the flag cleared.
  ASSERT_EQ(pbCreateFrom("secret", 6, &context.userSecret), 0);
  answer({"6A88"});  // the RESET SECURITY result does not matter
  EXPECT_EQ(format5LogoutUserOnly(&context), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].substr(0, 8), "80090211");
  EXPECT_EQ(context.userLoggedIn, 0);
  EXPECT_EQ(context.userSecret, nullptr);
  // Clears the log so that index 0 is the admin's command. The two roles differ only in the fourth
  // byte, 11 for the user and 21 for the admin.
  Script::reset();
  context.adminLoggedIn = 1;
  ASSERT_EQ(pbCreateFrom("secret", 6, &context.adminSecret), 0);
  EXPECT_EQ(kvjLogoutAdminOnly(&context), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].substr(0, 8), "80090221");
  EXPECT_EQ(context.adminLoggedIn, 0);
  EXPECT_EQ(context.adminSecret, nullptr);
}

TEST_F(AppletOpsTest, PinPresence) {
  int32_t user = 7, admin = 7;
  // Tag 20 holds a list of one-byte ids. 11 reports the user PIN and 21 the admin PIN; 05 is
  // neither and is skipped.
  answer({"20 03 11 05 21 9000"});
  EXPECT_EQ(kvjGetPinPresence(&context, &user, &admin), 0);
  EXPECT_EQ(user, 1);
  EXPECT_EQ(admin, 1);
  answer({"20 01 21 9000"});
  EXPECT_EQ(kvjGetPinPresence(&context, &user, &admin), 0);
  // The user's value was 1 after the call before, so absence has to be written as 0, not merely
  // left unset.
  EXPECT_EQ(user, 0);
  EXPECT_EQ(admin, 1);
  user = admin = 7;
  answer({"6A88"});
  EXPECT_NE(kvjGetPinPresence(&context, &user, &admin), 0);
  EXPECT_EQ(user + admin, 14);  // untouched
  EXPECT_EQ(sent()[0], "00CA012000");
}

// A slot driver whose control entry answers from a script and records what it was sent.
struct EscapeDriver {
  // Static because the driver's control entry is a plain function pointer with no object behind
  // it. Tests therefore share this state, and driver() has to empty it.
  static inline std::vector<Bytes> sent;
  static inline std::deque<std::pair<uint32_t, Bytes>> answers;
  // Records the request before looking at the script, so a request that ends in failure is logged
  // too. With an empty queue it succeeds and returns no bytes.
  static uint32_t ioctl(TokenSlot*, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                        uint32_t* outLength) {
    EXPECT_EQ(code, 0x9C41264Cu);
    sent.emplace_back(in, in + inLength);
    // Takes a copy of the front entry, which is why the queue can be popped before the bytes are
    // used.
    auto [rc, bytes] = answers.empty() ? std::pair<uint32_t, Bytes>{0, {}} : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (rc) return rc;
    // An answer larger than the caller's room is an error, not cut short, and the output stays
    // unwritten.
    if (bytes.size() > *outLength) return 0xFFFF0006u;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *outLength = static_cast<uint32_t>(bytes.size());
    return 0;
  }
  // The driver is built once and reused, but each call empties the log and the queue. Call it
  // before queueing answers, or they are lost.
  static SlotDriver* driver() {
    static SlotDriver d = [] {
      SlotDriver x;
      // Zeroing leaves the entries that are not set below null, so a call to one of them fails at
      // once.
      std::memset(&x, 0, sizeof x);
      x.name = "escape";
      x.apdu = &Script::apdu;
      x.ioctl = &EscapeDriver::ioctl;
      return x;
    }();
    sent.clear();
    answers.clear();
    return &d;
  }
};

TEST_F(AppletOpsTest, ProductInfoOncePerToken) {
  context.driver = EscapeDriver::driver();
  context.slot.readerSlot = 1;
  EscapeDriver::answers.push_back({0, hex("0007 0205 4B4F5652")});
  EXPECT_EQ(tokenReadProductInfo(&context), 0);
  // The record is not a plain copy: the last four bytes of the answer come first, then its first
  // four, so 00070205 4B4F5652 is stored as 4B4F5652 00070205.
  EXPECT_EQ(toHex(Bytes(context.fwRecord, context.fwRecord + 8)), "4B4F565200070205");
  EXPECT_EQ(context.fwLoaded, 1);
  EXPECT_EQ(tokenReadProductInfo(&context), 0);
  // The second call succeeded without a request because fwLoaded was already set. That is also why
  // the flag is cleared before the failing cases.
  ASSERT_EQ(EscapeDriver::sent.size(), 1u);
  EXPECT_EQ(toHex(EscapeDriver::sent[0]), "02000000");
  // A short answer or a failure takes nothing.
  context.fwLoaded = 0;
  std::memset(context.fwRecord, 0x77, 8);
  // Seven bytes instead of eight give 0x30, while a failing control call is reported as
  // RC_NOT_SUPPORTED whatever its own code. Neither may set fwLoaded, so a later call can try
  // again.
  EscapeDriver::answers.push_back({0, hex("0007 0205 4B4F56")});
  EXPECT_EQ(tokenReadProductInfo(&context), 0x30);
  EscapeDriver::answers.push_back({0xFFFF0003u, {}});
  EXPECT_EQ(tokenReadProductInfo(&context), RC_NOT_SUPPORTED);
  EXPECT_EQ(context.fwLoaded, 0);
  EXPECT_EQ(context.fwRecord[0], 0x77);
  // Not a reader slot, or no control entry: nothing is asked.
  EscapeDriver::sent.clear();
  context.slot.readerSlot = 0;
  EXPECT_EQ(tokenReadProductInfo(&context), RC_NOT_SUPPORTED);
  context.slot.readerSlot = 1;
  context.driver = Script::driver();
  EXPECT_EQ(tokenReadProductInfo(&context), RC_NOT_SUPPORTED);
  // A context with no driver at all must be caught before its control entry is looked up.
  context.driver = nullptr;
  EXPECT_EQ(tokenReadProductInfo(&context), RC_NOT_SUPPORTED);
  EXPECT_TRUE(EscapeDriver::sent.empty());
}

TEST_F(AppletOpsTest, EscapeReads) {
  context.driver = EscapeDriver::driver();
  context.slot.readerSlot = 1;
  uint8_t out[255];
  std::memset(out, 0xEE, sizeof out);
  // Four data bytes and a closing status byte of 00. Only the data is copied out, so the fifth
  // output byte keeps its EE fill.
  EscapeDriver::answers.push_back({0, hex("03 0100 06 00")});
  EXPECT_EQ(tokenEscapeRead(&context, 0xA9, 3, 4, out), 0);
  EXPECT_EQ(toHex(Bytes(out, out + 5)), "03010006EE");
  // Numbers go out low byte first: the position 3 as 03 00, and the length as 05 00, the four
  // requested bytes plus one for the status.
  EXPECT_EQ(toHex(EscapeDriver::sent.back()), "01000000C0A9030000000500");
  const std::pair<uint32_t, Bytes> bad[] = {
      {0, hex("03 0100 06 01")},   // status byte
      {0, hex("03 0100 06")},      // one byte short
      {0, hex("03 0100")},
      {0, {}},
  };
  for (const auto& answer : bad) {
    std::memset(out, 0xEE, sizeof out);
    EscapeDriver::answers.push_back(answer);
    EXPECT_EQ(tokenEscapeRead(&context, 0xA9, 3, 4, out), 0x30);
    // The answer is checked in full before copying, so a wrong status or length leaves the
    // caller's buffer as it was.
    EXPECT_EQ(out[0], 0xEE);
  }
  EscapeDriver::sent.clear();
  // 254 is the largest read: with the status byte it fills 255. Asking for 255 would need 256 and
  // is refused with 6 before the driver is called.
  EXPECT_EQ(tokenEscapeRead(&context, 0xA0, 0, 255, out), 0x6);
  EXPECT_TRUE(EscapeDriver::sent.empty());
  EscapeDriver::answers.push_back({0, Bytes(255, 0)});
  EXPECT_EQ(tokenEscapeRead(&context, 0xA0, 0x1234, 254, out), 0);
  // 0x1234 appears as 34 12, and the length FF 00 is 254 + 1.
  EXPECT_EQ(toHex(EscapeDriver::sent.back()), "01000000C0A034120000FF00");
}

}  // namespace
