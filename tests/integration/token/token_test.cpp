// The main applet's token layer in process: the shared v18 table, the reader escape, the classification,
// the identity profiles, the format check and the operations, counted from the exchanged APDUs and the
// card's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "format5/format5.h"
#include "../shared/sim_tap.h"
#include "inproc.h"
#include "pkcs11/attr.h"
#include "platform/module.h"
#include "pkcs11/ckdefs.h"
#include "test_env.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/token_identity.h"
#include "token_table.h"
#include "tool/tool.h"

using tokentable::Bytes;
using tokentable::hex;
using tokentable::toHex;

namespace {

// Takes the command prefix as hex text and has the shape that Env::count expects.
int countHeader(const std::string& header) { return Tap::count(hex(header)); }

// Registry file text that sets "CompatFips". Seven zeros precede the number, so just 0 to 9 give
// the eight digits of a dword: 5 becomes 00000005.
std::string compatFips(int value) {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n\"CompatFips\"=dword:0000000" +
         std::to_string(value) + "\r\n\r\n";
}

// The escape lines of the card's log: "INPUT OUTPUT".
std::vector<std::string> escapeLines() {
  std::vector<std::string> out;
  for (const std::string& line : ksim::inprocLog(0)) {
    // Lines that begin with "E " are the escapes; the rest of the card's log is passed over.
    if (line.rfind("E ", 0) != 0) continue;
    // The search starts behind "E ", so it finds the blank that ends the second field. What
    // follows it is the input and the output.
    const size_t input = line.find(' ', 2);
    out.push_back(line.substr(input + 1));
  }
  return out;
}

// Holds one simulated token and one context at a time. A test may call open again with other
// options, which first takes down the previous pair, and TearDown closes the last one.
class TokenInProcess : public ::testing::Test {
 protected:
  void open(const std::vector<std::string>& options) {
    close();
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({options}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    // The context must be zeroed before the driver is stored in it, or the pointer would be wiped.
    std::memset(&context, 0, sizeof context);
    // Tap goes between the context and the driver before the slot is initialised, so the commands
    // sent through the context can be counted.
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
    // The reader can be asked for its escape data through this slot value; with 0 the token layer
    // asks nothing.
    ASSERT_EQ(context.slot.readerSlot, 1);
    tokentable::startToken(&context);
    // Set last, so close takes down a context only after open has got past its own asserts.
    opened = true;
  }
  // Does nothing if no token is open, so open and TearDown can both call it. The context's data
  // goes first, then the slot, the driver and at last the simulator beneath them.
  void close() {
    if (!opened) return;
    tokentable::endToken(&context);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
    opened = false;
  }
  void TearDown() override { close(); }
  tokentable::Env env() {
    // Clearing empties Tap's record alone. The card's own log, which escapeLines reads, keeps
    // growing until the token is closed.
    return tokentable::Env{true, countHeader, [] { Tap::log.clear(); }};
  }
  // Creates 6666/5000/<id> (an EF readable by anyone) with the given content.
  void makeFile(std::initializer_list<uint16_t> dfs, uint16_t id, const Bytes& content) {
    // Eight access bytes: five 00 and three FF.
    const uint8_t open[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    std::vector<uint16_t> path;
    for (uint16_t df : dfs) {
      // Each round selects the directories made so far and creates the next one there. For
      // 6666/5000 that is: select the empty path, create 6666, select 6666, create 5000.
      ASSERT_EQ(kvj_SELECT_FILE(&context, path.data(), static_cast<int32_t>(path.size()), nullptr) , 0);
      const int32_t rc = kvj_CREATE_FILE(&context, 1, df, 0, open, nullptr, nullptr, 0);
      // An existing directory is accepted, so several files can be placed under the same path.
      ASSERT_TRUE(rc == 0 || rc == RC_EXISTS) << std::hex << rc;
      path.push_back(df);
    }
    ASSERT_EQ(kvj_SELECT_FILE(&context, path.data(), static_cast<int32_t>(path.size()), nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, id, static_cast<uint16_t>(content.size()), open, nullptr, content.data(),
                              static_cast<int32_t>(content.size())),
              0);
    // The commands above have moved the card's selection, so the remembered path is dropped and
    // later operations cannot take it as still valid.
    context.currentPath.length = -1;
  }
  TokenContext context;
  bool opened = false;
};

TEST_F(TokenInProcess, V18Table) {
  // The table's expected values are tied to exactly these options; its serial number 123401020304
  // ends in the one given here.
  open({"--identity", "v18", "--serial", "01020304"});
  for (const tokentable::Step& step : tokentable::v18Table()) {
    SCOPED_TRACE(step.name);
    step.run(&context, env());
    // A fatal failure inside a step leaves just that step's lambda. Without this test the loop
    // would go on with a context in an unknown state.
    if (HasFatalFailure()) return;
  }
}

TEST_F(TokenInProcess, EscapeRoundTrip) {
  open({"--identity", "v18", "--serial", "01020304"});
  EXPECT_EQ(tokenClassify(&context), 0x22u);
  uint32_t build = 0;
  EXPECT_EQ(tokenGetFwBuild(&context, &build), 0);
  EXPECT_EQ(build, 0x1234u);
  EXPECT_EQ(tokenReadConfigWord(&context), 1);
  // The three exchanges in the order of the calls above. Bytes 6 and 7 of the longer inputs are
  // the answer length, low byte first: 0x0019 is 24 data bytes plus one trailing byte, and 0x0005
  // is 4 plus 1. In the second answer the bytes at offsets 11 to 14, 00 00 12 34, are the build
  // 0x1234.
  const std::vector<std::string> want = {
      "02000000 000702054B4F5652",
      "01000000C0A0000000001900 000102030405060708090A000012340F101112131415161700",
      "01000000C0A9030000000500 0301000600",
  };
  EXPECT_EQ(escapeLines(), want);
  // The record holds the halves of the first answer swapped: 4B4F5652 comes first, then 00070205.
  EXPECT_EQ(toHex(context.fwRecord, 8), "4B4F565200070205");
  uint8_t record[8];
  ASSERT_EQ(cardfs_cacheGetFw(&context, record), 0);
  EXPECT_EQ(toHex(record, 8), "4B4F565200070205");
  uint8_t stored[4];
  // kvCacheGet takes the address of a buffer pointer, so the array needs a pointer variable of its
  // own.
  uint8_t* into = stored;
  int32_t length = 4;
  ASSERT_EQ(kvCacheGet(&context.pubCache, "fwBuild", &into, &length), 0);
  // The build 0x1234 is cached as four bytes, low byte first.
  EXPECT_EQ(toHex(stored, 4), "34120000");
  // Asked once per token; after kvjInit the record comes from the cache.
  tokenClassify(&context);
  tokenGetFwBuild(&context, &build);
  EXPECT_EQ(kvjInit(&context), 0u);
  // kvjInit forgets the loaded record but not the cache, so the next classification loads it again
  // without asking the reader, and the count stays at 3.
  EXPECT_EQ(context.fwLoaded, 0);
  EXPECT_EQ(tokenClassify(&context), 0x22u);
  EXPECT_EQ(context.fwLoaded, 1);
  EXPECT_EQ(escapeLines().size(), 3u);
}

TEST_F(TokenInProcess, EscapeFaultsTakeNothing) {
  for (const char* fault : {"short", "status"}) {
    open({"--identity", "v18", "--escape-fault", fault});
    SCOPED_TRACE(fault);
    uint8_t out[24];
    std::memset(out, 0xEE, sizeof out);
    // Both faults end in the same error and must leave the output as it was, which the 0xEE fill
    // shows.
    EXPECT_EQ(tokenEscapeRead(&context, 0xA9, 3, 4, out), 0x30);
    EXPECT_EQ(out[0], 0xEE);
    if (std::string(fault) == "short") {
      EXPECT_EQ(tokenReadProductInfo(&context), 0x30);
      EXPECT_EQ(context.fwLoaded, 0);
      EXPECT_EQ(toHex(context.fwRecord, 8), "0000000000000000");
    }
  }
  open({"--identity", "v18", "--no-escape"});
  // A reader without the escape gives a different code from a faulty answer, and the
  // classification falls back to 0x01.
  EXPECT_EQ(tokenReadProductInfo(&context), RC_NOT_SUPPORTED);
  EXPECT_EQ(tokenClassify(&context), 0x01u);
  EXPECT_EQ(context.fwLoaded, 0);
  uint8_t record[8];
  EXPECT_NE(cardfs_cacheGetFw(&context, record), 0);  // a failed read stores nothing
}

TEST_F(TokenInProcess, BuildNoneAndLongReads) {
  open({"--escape-build", "12345678"});
  uint32_t build = 7;
  EXPECT_EQ(tokenGetFwBuild(&context, &build), 0);
  // The build 12345678 given to the simulator is reported as 0, and that 0 is cached like any
  // other build.
  EXPECT_EQ(build, 0u);
  uint8_t stored[4];
  uint8_t* into = stored;
  int32_t length = 4;
  ASSERT_EQ(kvCacheGet(&context.pubCache, "fwBuild", &into, &length), 0);
  EXPECT_EQ(toHex(stored, 4), "00000000");
  const size_t before = escapeLines().size();
  uint8_t out[255];
  // A read of 255 bytes is refused before it is sent, so the card's log does not grow.
  EXPECT_EQ(tokenEscapeRead(&context, 0xA0, 0, 255, out), 0x6);
  EXPECT_EQ(escapeLines().size(), before);
}

TEST_F(TokenInProcess, ASecondContextWithoutReaderSlotAsksNothing) {
  open({"--identity", "v18"});
  TokenContext other;
  std::memset(&other, 0, sizeof other);
  other.driver = context.driver;
  other.slot = context.slot;
  // The second context shares driver and slot data with the first but has no reader slot. The
  // empty escape log also shows that the token start itself never asks the reader.
  other.slot.readerSlot = 0;
  tokentable::startToken(&other);
  EXPECT_EQ(tokenClassify(&other), 0x01u);
  char model[256];
  tokenGetModelString(&other, model);
  EXPECT_STREQ(model, "Token JC");
  EXPECT_TRUE(escapeLines().empty());
  // Frees the caches and secrets of the second context alone; the shared driver is closed by the
  // fixture.
  tokentable::endToken(&other);
}

TEST_F(TokenInProcess, ClassificationTable) {
  struct Row {
    std::vector<std::string> options;
    uint32_t bits;
    const char* model;
    uint16_t fw;
    uint32_t fwRevision;
    const char* wayfar;
  };
  // Both halves of the product option matter: 0600 gives 0x08 with 1.1 but 0x20 with 2.0. The fw
  // word is major + 256 * minor, so 2.5 is 0x0502, except for product 0000, where it stays 0, and
  // 0512, which expects 0x0700. The rows with bit 0x20 show the hardware version in the model
  // string.
  const Row rows[] = {
      {{"--no-escape"}, 0x01, "Token JC", 0, 0, "0000"},
      {{"--escape-product", "0000:2.5"}, 0x01, "Token JC", 0, 0, "0000"},
      {{"--escape-product", "0512:3.226"}, 0x04, "Token JC", 0x0700, 0, "0000"},
      {{"--escape-product", "0600:1.1"}, 0x08, "Token P0600 F1.1", 0x0101, 0, "0000"},
      {{"--escape-product", "0600:2.0"}, 0x20, "Token 1.0.0.0 2.0.4660", 0x0002, 4660, "0000"},
      {{"--escape-product", "0700:1.1"}, 0x12, "Token P0700 F1.1.4660", 0x0101, 4660, "0000"},
      {{"--escape-product", "0700:2.5"}, 0x22, "Token 1.0.0.0 2.5.4660", 0x0502, 4660, "0000"},
      {{"--escape-product", "0700:2.5", "--cfg-item", "21=0080"}, 0x22, "Token 1.0.0.0 2.5.4660", 0x0502, 4660,
       "0100"},
      {{"--escape-product", "0700:2.5", "--cfg-item", "21=none"}, 0x22, "Token 1.0.0.0 2.5.4660", 0x0502, 4660,
       "0100"},
      {{"--escape-product", "0601:1.0"}, 0x20, "Token 1.0.0.0 1.0.4660", 0x0001, 4660, "0000"},
      {{"--escape-product", "0800:1.0"}, 0x22, "Token 1.0.0.0 1.0.4660", 0x0001, 4660, "0000"},
      {{"--identity", "v18"}, 0x22, "Token 2.1.0.0 2.5.4660", 0x0502, 4660, "0100"},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& o : row.options) name += o + " ";
    SCOPED_TRACE(name);
    open(row.options);
    EXPECT_EQ(tokenClassify(&context), row.bits);
    char model[256];
    tokenGetModelString(&context, model);
    EXPECT_STREQ(model, row.model);
    // A start value that no row expects, so an output left unwritten fails.
    uint16_t fw = 0xFFFF;
    EXPECT_EQ(cardGetTokenFW(&context, &fw), 0u);
    EXPECT_EQ(fw, row.fw);
    AttrNode node;
    uint8_t value[4];
    attrInit(&node, KVCKA_FW_REVISION);
    node.value = value, node.length = 4;
    kvjReadTokenObjAttr(&context, &node);
    uint32_t revision = 0;
    std::memcpy(&revision, value, 4);
    EXPECT_EQ(revision, row.fwRevision);
    // Prepares the same node for another type. The buffer still holds the four bytes of the
    // previous answer, so just the two bytes asked for are compared.
    attrInit(&node, KVCKA_WAYFAR_VERSION);
    node.value = value, node.length = 2;
    kvjReadTokenObjAttr(&context, &node);
    EXPECT_EQ(toHex(value, 2), row.wayfar);
  }
}

TEST_F(TokenInProcess, IdentityProfiles) {
  struct Row {
    std::vector<std::string> options;
    uint16_t version, release;
    int32_t ecSize;
    bool rsa2048, pkcs1;
    // Null marks the row in which reading the serial number must fail.
    const char* serial;
    const char* fips;
    uint32_t getData35;  // GET DATA 35 sent
  };
  // The capability block is asked for from applet 1.1.26 on: legacy with 01010019 (25) sends no
  // GET DATA 35, with 0101001A (26) it sends one. Item 2 supplies the four digits before the
  // serial number; with 2=none the text is the eight lower-case digits and eight blanks.
  const Row rows[] = {
      {{"--serial", "0A0B0C0D"}, 0x0901, 0x000C, 384, true, true, "00010a0b0c0d    ", "", 1},
      {{"--identity", "legacy", "--serial", "0A0B0C0D"}, 0x0101, 0x0108, 0, false, false, "0a0b0c0d        ",
       "FIPS 140-2", 0},
      {{"--identity", "legacy", "--get-data", "11=01010019", "--cfg-item", "19=41", "--serial", "0A0B0C0D"}, 0x0101,
       0x0108, 0, false, false, "0a0b0c0d        ", "A", 0},
      {{"--identity", "legacy", "--get-data", "11=0101001A", "--get-data", "35=04020030", "--serial", "0A0B0C0D"},
       0x0101, 0x0108, 384, false, false, "0a0b0c0d        ", "", 1},
      {{"--identity", "legacy", "--cfg-item", "13=0702", "--serial", "0A0B0C0D"}, 0x0101, 0x0207, 0, false, false,
       "0a0b0c0d        ", "FIPS 140-2", 0},
      {{"--identity", "legacy", "--cfg-item", "13=0701", "--serial", "0A0B0C0D"}, 0x0101, 0x0107, 0, false, false,
       "0a0b0c0d        ", "", 0},
      {{"--identity", "v18", "--cfg-item", "2=none", "--serial", "0A0B0C0D"}, 0x0801, 0x0207, 521, true, true,
       "0a0b0c0d        ", "FIPS 140-2 Level 3", 1},
      {{"--identity", "v18", "--cfg-item", "2=1234", "--cfg-item", "1=0A0B0C", "--serial", "0A0B0C0D"}, 0x0801,
       0x0207, 521, true, true, nullptr, "FIPS 140-2 Level 3", 1},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& o : row.options) name += o + " ";
    SCOPED_TRACE(name);
    open(row.options);
    EXPECT_EQ(kvjGetAppletMajorMinor(&context), row.version);
    EXPECT_EQ(kvjGetOsRelease(&context), row.release);
    EXPECT_EQ(kvjGetEcKeySize(&context), row.ecSize);
    EXPECT_EQ(kvjIsRsa2048Supported(&context), row.rsa2048);
    EXPECT_EQ(kvjSupportsPkcs1Keys(&context), row.pkcs1);
    char serial[16];
    std::memset(serial, ' ', 16);
    if (row.serial) {
      EXPECT_EQ(kvjGetSN(&context, serial), 0u);
      EXPECT_EQ(std::string(serial, 16), row.serial);
    } else {
      EXPECT_EQ(kvjGetSN(&context, serial), 0x30u);
    }
    char fips[260];
    const int32_t length = kvjGetFipsText(&context, fips);
    EXPECT_EQ(std::string(fips, static_cast<size_t>(length)), row.fips);
    // Has to be read before the clear below, and is 1 at most because the block is kept after its
    // first use.
    EXPECT_EQ(static_cast<uint32_t>(countHeader("00CA0135")), row.getData35);
    // A second round is served from the cache.
    Tap::log.clear();
    kvjGetEcKeySize(&context);
    kvjGetAppletMajorMinor(&context);
    EXPECT_EQ(countHeader("00CA01"), 0);
  }
}

TEST_F(TokenInProcess, MemoryValuesMustBeFourBytes) {
  // 013880 would be 80000 as a number, yet it is refused because it has three bytes instead of
  // four.
  open({"--get-data", "13=013880", "--get-data", "14=none"});
  uint32_t bytes = 7;
  EXPECT_EQ(kvjGetTokenTotalMem(&context, &bytes), 0x30u);
  EXPECT_EQ(kvjGetTokenFreeMem(&context, &bytes), static_cast<uint32_t>(RC_NOT_FOUND));
  // Neither failure touches the caller's variable.
  EXPECT_EQ(bytes, 7u);
  AttrNode node;
  uint8_t value[4];
  attrInit(&node, KVCKA_FREE_MEMORY);
  node.value = value, node.length = 4;
  kvjReadTokenObjAttr(&context, &node);
  // The attribute does not pass the missing value on as an error but fills its four bytes with FF.
  EXPECT_EQ(toHex(value, 4), "FFFFFFFF");
}

TEST_F(TokenInProcess, CapabilityItemPastItsBlock) {
  open({"--get-data", "35=0402003005050102"});  // item 5 claims 5 bytes, 2 are there
  uint8_t value[8];
  int32_t length = sizeof value;
  // The first item, 04 02 0030, is complete and stays readable although the one behind it is cut
  // short.
  EXPECT_EQ(kvjGetCapabilityTag(&context, 4, value, &length), 0);
  EXPECT_EQ(length, 2);
  // The length is both input and output. It is 2 after the call above and must be set back to the
  // buffer size.
  length = sizeof value;
  EXPECT_EQ(kvjGetCapabilityTag(&context, 5, value, &length), 0x30);
  EXPECT_EQ(ctxGetAppletFlags(&context), 0u);
}

TEST_F(TokenInProcess, FormatCheckAndTokenInformation) {
  struct Row {
    const char* info;  // 000A content
    bool loggedIn;
    uint32_t rc;
  };
  // The first byte must be 05. A second byte of 02 is refused without a login but accepted with
  // one.
  const Row rows[] = {
      {"0500000000000000", false, 0},
      {"0400000000000000", false, 0xE1},
      {"0502000000000000", false, 0xE1},
      {"0502000000000000", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.info);
    open({});
    makeFile({0x6666, 0x5000}, 0x000A, hex(row.info));
    kvjIsFormatted(&context);  // 6666 known, as after any login
    context.userLoggedIn = row.loggedIn ? 1 : 0;
    Tap::log.clear();
    EXPECT_EQ(kvjCheckValidFormat(&context), row.rc);
    // When logged in, the answer comes without sending a single 8018 command, so the content of
    // 000A plays no part.
    if (row.loggedIn) {
      EXPECT_EQ(countHeader("8018"), 0);
    }
  }
  open({});
  makeFile({0x6666, 0x5000}, 0x000A, hex("0501030100000101"));
  EXPECT_TRUE(format5IsSecureFormat(&context));
  EXPECT_EQ(format5GetColor(&context), 3);
  EXPECT_TRUE(kvjIsHmacSha1Enabled(&context));
  EXPECT_TRUE(kvjIsCcMode(&context));
  EXPECT_TRUE(kvjIsRsmMode(&context));
  KeyInfo ki;
  std::memset(&ki, 0, sizeof ki);
  EXPECT_EQ(kvjGetKeyInfo(&context, 0, &ki), 0u);
  EXPECT_EQ(ki.fips, 1u);  // a secure format and no "CompatFips"
  // The setting is looked up on each call: the same context now reports 0 where it reported 1
  // before.
  ASSERT_TRUE(kovratest::setMachineHive(compatFips(1)));
  std::memset(&ki, 0, sizeof ki);
  EXPECT_EQ(kvjGetKeyInfo(&context, 0, &ki), 0u);
  EXPECT_EQ(ki.fips, 0u);
  // The hive is shared by the tests in this process, so the setting must not outlive this one.
  ASSERT_TRUE(kovratest::resetHives());
}

TEST_F(TokenInProcess, InitCounters) {
  open({});
  // Twelve bytes precede the two counters, which are stored low byte first: 01 00 is 1 and is
  // returned as 2.
  makeFile({0x6666, 0x5000, 0xB000}, 0x0002, hex("000000000000000000000000 0100 FFFF"));
  uint16_t counters[2] = {};
  EXPECT_EQ(cardReadInitCounters(&context, counters), 0);
  EXPECT_EQ(counters[0], 2);
  EXPECT_EQ(counters[1], 0);  // FFFF + 1 wraps as a 16-bit counter
}

TEST_F(TokenInProcess, LockThenProbe) {
  open({});
  context.userLoggedIn = context.adminLoggedIn = 1;
  // The state of a token in use, which kvjLock has to reset: the next operation must begin with a
  // probe, so its first command is 801C and not the GET DATA itself.
  context.kvjSelected = 1;
  ASSERT_EQ(kvjLock(&context), 0u);
  Tap::log.clear();
  uint8_t buffer[16];
  int32_t length = sizeof buffer;
  EXPECT_EQ(kvjOpGetData(&context, 0x11, buffer, &length), 0);
  ASSERT_FALSE(Tap::log.empty());
  EXPECT_EQ(toHex(Tap::log[0].first.data(), 2), "801C");
}

TEST_F(TokenInProcess, SelectOfAFileOnTheWayIsNotFound) {
  open({});
  makeFile({0x6666}, 0x0001, hex("00"));
  const uint16_t path[3] = {0x6666, 0x0001, 0x0002};
  // 0001 is a plain file, so nothing can lie beneath it; the error is the one for a missing file.
  EXPECT_EQ(kvjOpSelect(&context, path, 3, nullptr), RC_NOT_FOUND);
  CardFileInfo info;
  std::memset(&info, 0, sizeof info);
  // The same array with a length of 2 ends at the file itself, which shows that the failure above
  // came from the third element.
  EXPECT_EQ(kvjOpSelect(&context, path, 2, &info), 0);
  EXPECT_EQ(info.id, 1);
  EXPECT_EQ(info.type, 2);
  // The eight access bytes given by makeFile come back as ten, with FF in the last two places.
  EXPECT_EQ(toHex(info.ac, 10), "0000000000FFFFFFFFFF");
}

// A fake slot 38 answering the token object's attributes for cardGetTemplateUlong.
uint32_t fakeRead(TokenContext*, uint32_t handle, AttrTemplate* query) {
  for (AttrNode* n = tmplFirst(query); n; n = tmplNext(query, n)) {
    // Just one pair of handle and type has a value. A refusal is set on the node while the
    // function still returns 0, so handle 0 stands for an object without the attribute.
    if (handle == 0x200000 && n->type == KVCKA_CRYPTO_LOCK_MODE) attrSetUlong(n, 7);
    else attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return 0;
}

TEST_F(TokenInProcess, TemplateUlong) {
  open({});
  // A copy, so that replacing one function does not alter the shared table.
  TokenOps ops = kvjTokenOps;
  ops.readObjectAttrs = fakeRead;
  struct Row {
    const char* name;
    bool inTemplate;
    int32_t inherit, rsmOff;
    uint32_t handle;
    const char* setting;
    uint32_t value;
  };
  ASSERT_TRUE(kovratest::setMachineHive(compatFips(5)));
  // Each source has its own number, so the result tells where it came from: 9 the template, 7 the
  // object, 5 the setting, 42 the default. With inherit the object goes before the setting; with
  // rsmOff alone it is asked after the setting, as the row with "NoSuchSetting" shows.
  const Row rows[] = {
      {"the template's own", true, 1, 1, 0x200000, "CompatFips", 9},
      {"the object's with inheritSettings", false, 1, 0, 0x200000, "CompatFips", 7},
      {"the setting with rsmOff only", false, 0, 1, 0x200000, "CompatFips", 5},
      {"the object's when no setting is configured", false, 0, 1, 0x200000, "NoSuchSetting", 7},
      {"no flag: the setting", false, 0, 0, 0x200000, "CompatFips", 5},
      {"the default", false, 0, 0, 0, "NoSuchSetting", 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AttrTemplate tmpl;
    tmplInit(&tmpl);
    if (row.inTemplate) tmplAddUlong(&tmpl, KVCKA_CRYPTO_LOCK_MODE, 9, nullptr);
    EXPECT_EQ(cardGetTemplateUlong(&context, &ops, row.inherit, row.rsmOff, &tmpl, KVCKA_CRYPTO_LOCK_MODE, row.handle, row.setting, 42),
              row.value);
    // The value found is also written into the template. The fallback 0 matches no row, so a value
    // that was not stored fails.
    EXPECT_EQ(tmplGetUlong(&tmpl, KVCKA_CRYPTO_LOCK_MODE, 0), row.value);
    tmplFree(&tmpl);
  }
  ASSERT_TRUE(kovratest::resetHives());
}

}  // namespace

namespace {

// The simulator plug-in from <build>/sim-stage as the card module loads it: a reader slot whose escape
// answers with the default product data.
TEST(TokenPlugin, EscapeRowsThroughThePlugin) {
  // Has to be set before the module is loaded and its driver started, since the options reach the
  // plug-in through the environment.
  ASSERT_EQ(setenv("KOVRA_SIM_OPTIONS", "--identity v18 --serial 01020304", 1), 0);
  const std::string path = std::string(KOVRA_BINARY_DIR) + "/sim-stage/libNexoTokenSimulatorMD.so";
  HMODULE module = win::LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr) << path;
  auto getInterface = reinterpret_cast<SlotSimGetInterface>(win::GetProcAddress(module, SLOT_SIM_INTERFACE_EXPORT));
  ASSERT_NE(getInterface, nullptr);
  // The exported function returns a pointer to the driver pointer, hence the dereference.
  SlotDriver* driver = *getInterface();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->init(), 0u);
  TokenContext context;
  std::memset(&context, 0, sizeof context);
  // The driver is used without Tap here, so results are checked but no commands are counted.
  context.driver = driver;
  ASSERT_EQ(driver->initSlot(&context.slot), 0u);
  EXPECT_EQ(context.slot.readerSlot, 1);
  tokentable::startToken(&context);
  EXPECT_EQ(tokenClassify(&context), 0x22u);
  char model[256];
  tokenGetModelString(&context, model);
  EXPECT_STREQ(model, "Token 2.1.0.0 2.5.4660");
  uint16_t fw = 0;
  EXPECT_EQ(cardGetTokenFW(&context, &fw), 0u);
  EXPECT_EQ(fw, 0x0502);
  EXPECT_EQ(tokenCurrentFwBuild(&context), 4660u);
  EXPECT_EQ(tokenReadConfigWord(&context), 1);
  char serial[16];
  std::memset(serial, ' ', sizeof serial);
  EXPECT_EQ(kvjGetSN(&context, serial), 0u);
  EXPECT_EQ(std::string(serial, 16), "123401020304    ");
  // The context's caches and secrets go first, then the slot, then the driver.
  tokentable::endToken(&context);
  driver->finalSlot(&context.slot);
  driver->final();
  unsetenv("KOVRA_SIM_OPTIONS");
}

}  // namespace

namespace {

TEST_F(TokenInProcess, KeySizesPerApplet) {
  struct Row {
    std::vector<std::string> options;
    uint32_t keyType, rc, minimum, step, maximum;
  };
  // The EC rows walk the borders of item 4, a size in bytes: 0x42 is 66 bytes and enough for 521
  // bits, 0x41 gives 384, 0x30 is 48 bytes or 384 bits, 0x2F gives 256, 0x20 is 32 bytes or 256
  // bits, and 0x1F is too small for a curve. A one-byte item is refused as well.
  const Row rows[] = {
      {{"--identity", "v18"}, CKK_RSA, 0, 2048, 0, 2048},
      {{}, CKK_RSA, 0, 1024, 1024, 2048},
      {{"--get-data", "17=00"}, CKK_RSA, 0, 1024, 0, 1024},
      {{"--get-data", "35=04020042"}, CKK_EC, 0, 256, 0, 521},
      {{"--get-data", "35=04020041"}, CKK_EC, 0, 256, 0, 384},
      {{"--get-data", "35=04020030"}, CKK_EC, 0, 256, 0, 384},
      {{"--get-data", "35=0402002F"}, CKK_EC, 0, 256, 0, 256},
      {{"--get-data", "35=04020020"}, CKK_EC, 0, 256, 0, 256},
      {{"--get-data", "35=0402001F"}, CKK_EC, 0x70, 0, 0, 0},
      {{"--get-data", "35=0401 00"}, CKK_EC, 0x70, 0, 0, 0},
      {{"--identity", "legacy"}, CKK_EC, 0x70, 0, 0, 0},  // no capability block below 1.1.26
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& o : row.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> options = row.options;
    // The options are copied so that blanks written for legibility can be removed: "35=0401 00"
    // becomes "35=040100".
    for (std::string& o : options) o.erase(std::remove(o.begin(), o.end(), ' '), o.end());
    open(options);
    KeyInfo ki;
    // The zeroing matters for EC, where the step is not answered and must still compare as 0.
    std::memset(&ki, 0, sizeof ki);
    ki.keyType = row.keyType;
    EXPECT_EQ(kvjGetKeyInfo(&context, 0, &ki), row.rc);
    // The limits are compared for a successful answer only.
    if (row.rc) continue;
    EXPECT_EQ(ki.minimum, row.minimum);
    EXPECT_EQ(ki.step, row.step);
    EXPECT_EQ(ki.maximum, row.maximum);
  }
}

}  // namespace

namespace {

// A failed GET CHALLENGE ends the fill and is returned: the second of three fails here.
TEST_F(TokenInProcess, RandomStopsAtTheFirstFailure) {
  // The first run succeeds and serves to learn the numbers the card gives the three commands, so
  // that the second run can make one of them fail.
  open({});
  uint8_t buffer[70];
  ASSERT_EQ(cardGenerateRandom(&context, buffer, 70), 0u);
  // The card's command numbers of this run's GET CHALLENGEs, from its log.
  std::vector<std::string> numbers;
  for (const std::string& line : ksim::inprocLog(0)) {
    const size_t space = line.find(' '), second = line.find(' ', space + 1);
    // Skips the lines that are not commands and compares the text behind the second blank with the
    // command's first two bytes.
    if (line[0] != '-' && line[0] != 'E' && line.compare(second + 1, 4, "8017") == 0)
      numbers.push_back(line.substr(0, space));
  }
  ASSERT_EQ(numbers.size(), 3u);
  // With the options otherwise unchanged the commands are numbered as before, so the second GET
  // CHALLENGE is the one answered with 6A80.
  open({"--sw", numbers[1] + ":6A80"});
  // Must follow open, which sends commands of its own. The count of 2 is then the good command and
  // the failed one; the third is not sent.
  Tap::log.clear();
  EXPECT_EQ(cardGenerateRandom(&context, buffer, 70), static_cast<uint32_t>(RC_BAD_ARGUMENT));
  EXPECT_EQ(countHeader("80170000"), 2);
}

}  // namespace
