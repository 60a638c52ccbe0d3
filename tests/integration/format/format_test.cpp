// The token format in process against the simulated token: the format matrix (each row's tree, token
// information and cardcf), rules, capabilities and features, the dry run and progress, the start-key
// change checked by OpenSSL, and the tear table.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/token.h"
#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "login_oracle.h"
#include <openssl/sha.h>
#include <fstream>
#include <sstream>
#include "fixture.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "format_rig.h"
#include "consistency.h"
#include "refresh.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

using formattest::Bytes;
using formattest::Card;
using formattest::startsWith;

namespace {

// Day number that the fixture installs in place of the clock. 20123 is 0x4E9B, so file 0005 of a
// formatted token must hold 4E 9B on whatever day the tests run.
constexpr int32_t kDay = 20123;

// Gives each test the factory values and a fixed day, and takes both away again, since they are
// process-wide settings that would otherwise leak into the next test. A test that needs the
// factory values gone drops them itself.
class Format : public ::testing::Test {
 protected:
  void SetUp() override {
    formattest::useFactoryValues();
    toolSetDayNumberForTest(kDay);
  }
  void TearDown() override {
    toolSetDayNumberForTest(-1);
    formattest::dropFactoryValues();
  }
};

using Path = std::vector<uint16_t>;
const Path kToken = {0x6666, 0x5000};
// Path of a file directly under the token DF; deeper ones, such as cardcf in B000, are written out
// in full.
Path inToken(uint16_t id) { return {0x6666, 0x5000, id}; }

// Counts the commands whose hex text starts with header, so "80020000" matches class, instruction
// and both parameters whatever data follows.
size_t count(const std::vector<std::string>& commands, const std::string& header) {
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(),
                                           [&](const std::string& c) { return startsWith(c, header); }));
}
// Index of the first command with this header, or -1 if there is none. Tests that compare two
// positions first assert that the earlier one is not -1, as -1 would pass as "before" everything.
ptrdiff_t firstOf(const std::vector<std::string>& commands, const std::string& header) {
  auto it = std::find_if(commands.begin(), commands.end(), [&](const std::string& c) { return startsWith(c, header); });
  return it == commands.end() ? -1 : it - commands.begin();
}

// The children of a DF, from the simulator's dump (lines indented one level deeper).
std::set<uint16_t> children(Card& card, const Path& df) {
  std::set<uint16_t> out;
  // The candidates are these seven ids and 0001 to 0030. A child with another id goes unnoticed,
  // so an id that the format newly creates has to be added here before an exact comparison can
  // catch it.
  std::vector<uint16_t> candidates = {0x0220, 0x0ECC, 0x5000, 0x5001, 0x9347, 0xB000, 0xC000};
  for (uint16_t id = 1; id <= 0x30; ++id) candidates.push_back(id);
  for (uint16_t id : candidates) {
    Path p = df;
    p.push_back(id);
    if (card.exists(p)) out.insert(id);
  }
  return out;
}

// ---- the matrix ------------------------------------------------------------------------------------

TEST_F(Format, OneFactorCreatesTheBareTree) {
  Card card({});
  ASSERT_TRUE(card.ok());
  ASSERT_EQ(card.format("one-factor"), 0u);
  // Compared as an exact set, so a role or policy file that slips into the one-factor tree fails
  // the test just as a missing file does.
  EXPECT_EQ(children(card, kToken), (std::set<uint16_t>{0x0002, 0x0008, 0x0009, 0x000A, 0x0220, 0xB000}));
  EXPECT_TRUE(card.exists({0x6666, 0x5000, 0xB000, 0x0002}));
  EXPECT_FALSE(card.exists({0x6666, 0x000F}));
  const auto info = card.file(inToken(0x000A));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 9u);
  EXPECT_EQ((*info)[0], 5);
  EXPECT_EQ((*info)[1], 0);
  EXPECT_EQ((*info)[8], 0x57);
  // One-factor files are written without a login.
  EXPECT_EQ(card.ac(inToken(0x0002))[2], 0x00);
  EXPECT_EQ(card.ac(inToken(0x0008))[2], 0x00);
}

// Formats the same card twice. The first pass checks the contents of the fresh files, the second
// that the cardcf counters go on from the card's old values while the tree stays the same.
TEST_F(Format, PlainCreatesBothRolesAndCountsCardcfUp) {
  Card card({});
  ASSERT_TRUE(card.ok());
  ASSERT_EQ(card.format("plain"), 0u);
  const auto so = card.file({0x6666, 0x000F});
  const auto user = card.file(inToken(0x000F));
  ASSERT_TRUE(so && user);
  EXPECT_EQ(so->size(), 20u);
  EXPECT_EQ(user->size(), 20u);
  const auto policy = card.file(inToken(0x0003));
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->size(), 30u);
  EXPECT_EQ((*policy)[6], 6);
  EXPECT_EQ((*policy)[7], 3);
  const auto day = card.file(inToken(0x0005));
  ASSERT_TRUE(day);
  // Stored with the high byte first, 4E 9B, unlike the cardcf counters below, which have the low
  // byte first.
  EXPECT_EQ(*day, (Bytes{static_cast<uint8_t>(kDay >> 8), static_cast<uint8_t>(kDay)}));
  EXPECT_FALSE(card.exists(inToken(0x000D)));
  EXPECT_EQ(*card.file(inToken(0x0002)), Bytes({'p', 'l', 'a', 'i', 'n'}));
  const auto cardcf = card.file({0x6666, 0x5000, 0xB000, 0x0002});
  ASSERT_TRUE(cardcf);
  ASSERT_EQ(cardcf->size(), 16u);
  EXPECT_EQ(Bytes(cardcf->begin(), cardcf->begin() + 10), Bytes({0, 6, 'c', 'a', 'r', 'd', 'c', 'f', 0, 0}));
  // The two counters are little-endian 16-bit values at offsets 12 and 14, behind the ten bytes
  // compared above and two more that are not looked at. Bytes 01 00 would read as 1.
  const uint16_t containers = static_cast<uint16_t>((*cardcf)[12] | (*cardcf)[13] << 8);
  const uint16_t files = static_cast<uint16_t>((*cardcf)[14] | (*cardcf)[15] << 8);
  EXPECT_EQ(containers, 0);
  EXPECT_EQ(files, 0);
  const std::string first = card.dump();
  // Again: the counters come up by one, the tree is the same.
  ASSERT_EQ(card.format("plain"), 0u);
  const auto again = card.file({0x6666, 0x5000, 0xB000, 0x0002});
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<uint16_t>((*again)[12] | (*again)[13] << 8), containers + 1);
  EXPECT_EQ(static_cast<uint16_t>((*again)[14] | (*again)[15] << 8), files + 1);
  // The dump holds structure and no file values, so it can be equal although the counters have
  // just changed.
  EXPECT_EQ(card.dump(), first);
  // The user's PIN logs in on the new token.
  cardfs_invalidateCache(card.context());
  const std::string pin = "246810";
  // Logging in reads the files of the second format; the cache is dropped first so that nothing
  // kept from before the format can answer for the card.
  EXPECT_EQ(format5LoginUser(card.context(), reinterpret_cast<const uint8_t*>(pin.data()), 6), 0u);
}

// Checks where the PIN iteration count comes from: the caller's attribute, or a default on an
// applet that reports flag bits. A plain token with neither has no file 000D, as the plain test
// above shows.
TEST_F(Format, IterationCounts) {
  {
    Card card({});
    ASSERT_TRUE(card.ok());
    kformat::Request request;
    kformat::fillPreset("plain", request);
    kformat::addUlong(request.token(), KVCKA_USER_PIN_ITER, 1000);
    ASSERT_EQ(card.format(request), 0u);
    // The count is stored as four bytes, high byte first: 1000 is 00 00 03 E8, and the 500 further
    // down is 00 00 01 F4.
    EXPECT_EQ(card.file(inToken(0x000D)), (Bytes{0, 0, 0x03, 0xE8}));
    EXPECT_FALSE(card.exists(inToken(0xC000)));
  }
  {
    // An applet that reports its flag bits: 500 iterations and C000.
    Card card({"--get-data", "35=0402003005010300"});
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.format("plain"), 0u);
    EXPECT_EQ(card.file(inToken(0x000D)), (Bytes{0, 0, 0x01, 0xF4}));
    EXPECT_TRUE(card.exists(inToken(0xC000)));
  }
}

// A card with device keys must be emptied with WIPE, as FORMAT is not to be sent to it. The
// surviving file 666A and the unchanged access conditions of the MF show that what lies outside
// 6666 was left alone.
TEST_F(Format, DeviceKeysAreKeptByWipe) {
  Card card({"--profile", "device-keys"});
  ASSERT_TRUE(card.ok());
  // Read before the format, since the check is that these eight bytes come out the same.
  const auto mfBefore = card.ac({});
  // Opening the card has already sent commands; remembering the log size here keeps them out of
  // the counts below.
  const size_t from = card.logSize();
  ASSERT_EQ(card.format("device-keys"), 0u);
  const auto commands = card.commands(from);
  EXPECT_EQ(count(commands, "80040000"), 1u) << "WIPE";
  EXPECT_EQ(count(commands, "80020000"), 0u) << "no FORMAT";
  EXPECT_TRUE(card.exists({0x666A}));
  EXPECT_EQ(card.ac({}), mfBefore);
  EXPECT_EQ(card.ac({0x6666})[7], 0x00);
  EXPECT_TRUE(card.exists(inToken(0x000A)));
}

// Checks the order of commands on a card that wants an erase before the format. Without a
// companion applet no 00200034 may be sent; with one, that command has to come before the erase.
TEST_F(Format, EraseFirst) {
  {
    Card card({"--profile", "erase-first"});
    ASSERT_TRUE(card.ok());
    const size_t from = card.logSize();
    ASSERT_EQ(card.format("plain"), 0u);
    const auto commands = card.commands(from);
    const ptrdiff_t erase = firstOf(commands, "80050000"), format = firstOf(commands, "80020000");
    // An absent erase would give -1, and the format's position would then count as later; this
    // assert rules that out.
    ASSERT_GE(erase, 0);
    EXPECT_GT(format, erase);
    EXPECT_EQ(count(commands, "00200034"), 0u);
  }
  {
    Card card({"--profile", "erase-first,companion"});
    ASSERT_TRUE(card.ok());
    const size_t from = card.logSize();
    ASSERT_EQ(card.format("plain"), 0u);
    const auto commands = card.commands(from);
    const ptrdiff_t verify = firstOf(commands, "00200034"), erase = firstOf(commands, "80050000");
    ASSERT_GE(verify, 0);
    EXPECT_GT(erase, verify);
    EXPECT_GT(firstOf(commands, "80020000"), erase);
  }
}

// Runs both secure presets. Byte 1 of the token information is set for both and byte 7 for rsm
// alone. The role files grow to 43 bytes, against 20 on a plain token.
TEST_F(Format, SecureModesMarkTheTokenInformation) {
  for (const char* preset : {"fips", "rsm"}) {
    SCOPED_TRACE(preset);
    // The secure presets need a card that supports them, so each brings its own simulator options.
    std::vector<std::string> options = kformat::findPreset(preset)->simOptions;
    Card card(options);
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.format(preset), 0u);
    const auto info = card.file(inToken(0x000A));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[1], 1);
    EXPECT_EQ((*info)[7], std::string(preset) == "rsm" ? 1 : 0);
    EXPECT_EQ(card.file({0x6666, 0x000F})->size(), 43u);
    EXPECT_EQ(card.file(inToken(0x000F))->size(), 43u);
  }
}

// ---- the companion applet -------------------------------------------------------------------------

std::string fixtureText(const std::string& name) {
  std::ifstream in(std::string(KOVRA_FIXTURE_DIR) + "/" + name);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Counts the lines that contain part, not its occurrences: a line that holds it twice still adds
// one.
size_t lines(const std::string& tree, const std::string& part) {
  size_t n = 0;
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// Opens secure messaging with the companion applet, which the tests do before their PIN checks.
// The steps depend on each other: the applet is selected, then its root, then the public value is
// read that OPEN_SM takes. The first nonzero code ends the chain and is returned.
int32_t openCompanionChannel(TokenContext* context) {
  uint8_t publicValue[256];
  int32_t rc = mvk_SELECT_APPLET(context);
  if (rc == 0) rc = mvk_SELECT_FILE(context, nullptr, 0, nullptr);
  if (rc == 0) rc = mvk_GET_SM_PUBLIC_KEY(context, publicValue);
  if (rc == 0) rc = mvk_OPEN_SM(context, publicValue);
  return rc;
}

TEST_F(Format, CommonCriteriaTreeOnTheCompanionApplet) {
  Card card({"--profile", "companion"});
  ASSERT_TRUE(card.ok());
  // The request is kept in a variable, and not made by the preset overload of format, because the
  // checks below need its pass phrase and PIN again.
  kformat::Request request;
  kformat::fillPreset("cc", request);
  ASSERT_EQ(card.format(request), 0u);
  // The whole companion tree must match the stored text exactly, so a deliberate change to the
  // layout means changing the fixture as well.
  EXPECT_EQ(card.companionTree(), fixtureText("format/cc.txt"));
  const auto info = card.file(inToken(0x000A));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[1], 1);
  EXPECT_EQ((*info)[6], 1);
  // The PUK is the first 16 bytes of SHA-256 over the pass phrase's administrator key.
  const std::string& phrase = request.soPin();
  const Bytes key = loginoracle::adminKey(Bytes(phrase.begin(), phrase.end()));
  uint8_t digest[32];
  SHA256(key.data(), key.size(), digest);
  ASSERT_EQ(openCompanionChannel(card.context()), 0);
  EXPECT_EQ(mvk_VERIFY(card.context(), 0x02, digest), 0);
  // The user PIN, 0xFF-padded, is the companion applet's user PIN.
  uint8_t block[16];
  std::memset(block, 0xFF, sizeof block);
  std::memcpy(block, request.userPin().data(), request.userPin().size());
  EXPECT_EQ(mvk_VERIFY(card.context(), 0x03, block), 0);
}

// Shows how the reserved-key attributes shape the companion tree. The request is built by hand,
// without the cc preset, so that a row's attribute is the only difference from the first row.
TEST_F(Format, CommonCriteriaVariants) {
  struct Row {
    const char* name;
    std::function<void(kformat::Request&)> change;
    // Expected number of key DFs for 2048-bit and 1024-bit keys, found in the tree as indented ids
    // starting with 00D and 01D.
    size_t large, small;
    bool secondAuth;
  };
  // No attribute and a count of 0 both lead to three large DFs; a nonzero count is taken as it is.
  // Two of 2048 and one of 1024 give 2 + 1 = 3 deactivated DFs in all.
  const std::vector<Row> rows = {
      {"2048 absent", [](kformat::Request&) {}, 3, 0, false},
      {"2048 zero", [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_RESERVED_RSA_KEYS_2048, 0); }, 3, 0,
       false},
      {"2048 one", [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_RESERVED_RSA_KEYS_2048, 1); }, 1, 0,
       false},
      {"2048 two, 1024 one",
       [](kformat::Request& r) {
         kformat::addUlong(r.token(), KVCKA_RESERVED_RSA_KEYS_2048, 2);
         kformat::addUlong(r.token(), KVCKA_RESERVED_RSA_KEYS_1024, 1);
       },
       2, 1, false},
      {"second authentication 2",
       [](kformat::Request& r) { kformat::addUlong(r.secondAuth(), KVCKA_2NDAUTH_CREATE, 2); }, 3, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a factory-new card, so DFs of an earlier row cannot add to its counts.
    Card card({"--profile", "companion"});
    ASSERT_TRUE(card.ok());
    kformat::Request request;
    request.setUser("246810", 5);
    request.setSo("cc admin phrase", 10);
    kformat::addUlong(request.token(), KVCKA_CC, 1);
    row.change(request);
    ASSERT_EQ(card.format(request), 0u);
    const std::string tree = card.companionTree();
    // The leading spaces tie the match to the start of an indented id, so the same digits inside a
    // line's data are less likely to count.
    EXPECT_EQ(lines(tree, "  00D"), row.large) << tree;
    EXPECT_EQ(lines(tree, "  01D"), row.small) << tree;
    EXPECT_EQ(lines(tree, "DF deactivated"), row.large + row.small);
    // With second authentication each key DF gets its own PIN 0021 and its own E121 entry, so both
    // counts equal the number of DFs: three in the last row, none in the others.
    EXPECT_EQ(lines(tree, "0021 PIN"), row.secondAuth ? row.large + row.small : 0u);
    EXPECT_EQ(lines(tree, "E121 85="), row.secondAuth ? row.large + row.small : 0u);
    EXPECT_EQ(lines(tree, "0003 PIN active") , 1u);
  }
  {
    // rsmOff: the user PIN with 11 unlocks; a custom administration PIN writes the (A) pairs.
    Card card({"--profile", "companion"});
    ASSERT_TRUE(card.ok());
    kformat::Request request;
    request.setUser("246810", 5);
    request.setSo("cc admin phrase", 10);
    kformat::addUlong(request.token(), KVCKA_CC, 1);
    // Set directly in the request structure, as it is a field and not a template attribute.
    request.get()->rsmOff = 1;
    const uint8_t custom[16] = {'c', 'u', 's', 't', 'o', 'm', ' ', 'a', 'd', 'm', 'i', 'n', ' ', 'p', 'i', 'n'};
    kformat::addBytes(request.newKey(), CKA_VALUE, custom, 16);
    ASSERT_EQ(card.format(request), 0u);
    const std::string tree = card.companionTree();
    EXPECT_EQ(lines(tree, "unlocks=11/11"), 1u) << tree;
    EXPECT_EQ(lines(tree, "0002 PIN active ac=FFFF400100010001FFFF00014000"), 1u) << tree;
    EXPECT_EQ(lines(tree, "ac=00010001000100010004"), 3u) << tree;
    // 0001 took the new value.
    ASSERT_EQ(openCompanionChannel(card.context()), 0);
    EXPECT_EQ(mvk_VERIFY(card.context(), 0x01, custom), 0);
  }
}

// Without the common criteria attribute a new start key may reach the companion applet as a
// changed PIN 0001, but its files have to stay.
TEST_F(Format, KeyChangeWithoutCommonCriteriaOnlyChangesTheAdministrationPin) {
  Card card({"--profile", "companion"});
  ASSERT_TRUE(card.ok());
  const std::string before = card.companionTree();
  kformat::Request request;
  kformat::fillPreset("plain", request);
  const uint8_t start[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  kformat::addBytes(request.newKey(), CKA_VALUE, start, 16);
  // Taken after the tree was read and before the format, so the scan below covers the format's own
  // commands.
  const size_t from = card.logSize();
  ASSERT_EQ(card.format(request), 0u);
  // 00E0 creates and 00E4 deletes a file; neither may go out.
  for (const std::string& c : card.commands(from))
    EXPECT_FALSE(startsWith(c, "00E0") || startsWith(c, "00E4")) << c;
  ASSERT_EQ(openCompanionChannel(card.context()), 0);
  EXPECT_EQ(mvk_VERIFY(card.context(), 0x01, start), 0);
  // The tree shows try counters but no PIN values. After the successful verify above the counter
  // is full again, so the tree equals the one from before the change.
  EXPECT_EQ(card.companionTree(), before);
}

// ---- the simulated reader's own format -----------------------------------------------------------

// simulateFormat on the context of a card (the context lives in a token record for the call).
int32_t simulate(Card& card) {
  // simulateFormat wants a whole token record, so the card's context is copied into a zeroed one
  // byte by byte and copied back afterwards. The copy back matters: the call changes the context,
  // and later tests steps go on with the card's own. free releases the record alone, since what
  // the context points to still belongs to the card.
  auto* token = static_cast<PkcsToken*>(std::calloc(1, sizeof(PkcsToken)));
  std::memcpy(static_cast<void*>(&token->context), card.context(), sizeof(TokenContext));
  token->ops = &kvjTokenOps;
  const int32_t rc = simulateFormat(token);
  std::memcpy(static_cast<void*>(card.context()), &token->context, sizeof(TokenContext));
  std::free(token);
  return rc;
}

TEST_F(Format, SimulatedTokenIsFormattedOnce) {
  kovratest::TempFolder folder;
  // The state file carries the card's contents from one Card to the next; the inner blocks close
  // the first card before the second opens the same file.
  const std::string state = folder.file("zul.state");
  {
    Card card({"--state", state});
    ASSERT_TRUE(card.ok());
    EXPECT_EQ(simulate(card), 0);
    EXPECT_EQ(*card.file(inToken(0x0002)), Bytes({'s', 'i', 'm'}));
    const auto policy = card.file(inToken(0x0003));
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)[6], 4);
    EXPECT_NE(card.dump().find("object 11 class 0 desc 030000 tries 15/15"), std::string::npos) << card.dump();
    EXPECT_NE(card.dump().find("object 21 class 0 desc 030000 tries 15/15"), std::string::npos);
    // The login has to find the new token's files and not what the context cached earlier.
    cardfs_invalidateCache(card.context());
    const std::string pin = "5839146207";
    EXPECT_EQ(format5LoginUser(card.context(), reinterpret_cast<const uint8_t*>(pin.data()), 10), 0u);
  }
  {
    // Another process on the same state: nothing is formatted again.
    Card card({"--state", state});
    ASSERT_TRUE(card.ok());
    const size_t from = card.logSize();
    EXPECT_EQ(simulate(card), 0);
    // The second call succeeds without sending FORMAT, which shows that it recognised the finished
    // token by what is on the card.
    EXPECT_EQ(count(card.commands(from), "80020000"), 0u);
  }
}

// Interrupts the automatic format at command 30 and runs it again on the same state. The two
// asserts in between prove that the tear hit the stretch where 6666 exists and 000A does not; if
// the number of commands changes so that it falls elsewhere, they fail and the 30 has to be moved.
TEST_F(Format, SimulatedTokenTornIsFinished) {
  kovratest::TempFolder folder;
  const std::string state = folder.file("zul.state");
  {
    // Torn inside the layout: 6666 without 000A.
    Card card({"--state", state, "--remove-at", "30:0"});
    ASSERT_TRUE(card.ok());
    // The interrupted call still answers 0: a tear does not turn into an error of simulateFormat.
    EXPECT_EQ(simulate(card), 0);
  }
  Card card({"--state", state});
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.exists({0x6666}));
  ASSERT_FALSE(card.exists(inToken(0x000A)));
  EXPECT_EQ(simulate(card), 0);
  EXPECT_TRUE(card.exists(inToken(0x000A)));
}

TEST_F(Format, SimulatedTokenWithoutItsPinStaysAsItIs) {
  // Without the factory values there is nothing to format the token with, and the call must then
  // answer 0 and leave the card without 6666.
  formattest::dropFactoryValues();
  Card card({});
  ASSERT_TRUE(card.ok());
  const size_t from = card.logSize();
  EXPECT_EQ(simulate(card), 0);
  EXPECT_EQ(count(card.commands(from), "80020000"), 0u);
  EXPECT_FALSE(card.exists({0x6666}));
}

// ---- start keys ------------------------------------------------------------------------------------

Bytes aesEcb(const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Independent reckoning of the 48-byte applet key: the start key encrypts three blocks filled with
// 00, 01 and 02, and the results are joined in that order. The key-change tests compare the card's
// key with it.
Bytes expanded(const Bytes& start) {
  Bytes out;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes block = aesEcb(start, Bytes(16, i));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST_F(Format, ExpandStartKeyMatchesOpenSsl) {
  for (uint8_t seed : {0x00, 0x5A, 0xFF}) {
    // Seed 0 gives the key 00 11 22 .. FF; the other two seeds flip bits in each of its bytes, so
    // the library is compared on three unrelated-looking keys.
    Bytes start(16);
    for (int i = 0; i < 16; ++i) start[i] = static_cast<uint8_t>(seed ^ (i * 17));
    uint8_t out[48];
    ASSERT_EQ(kvjExpandStartKey(start.data(), out), 0);
    EXPECT_EQ(Bytes(out, out + 48), expanded(start));
  }
}

// Follows one key change through three formats: the first installs the new key, the second tries
// the default again and is refused, and the third names the new key as the current one.
TEST_F(Format, NewStartKeyTakesOverTheAdministrationMac) {
  Card card({});
  ASSERT_TRUE(card.ok());
  const Bytes start = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  {
    kformat::Request request;
    kformat::fillPreset("plain", request);
    kformat::addBytes(request.newKey(), CKA_VALUE, start.data(), 16);
    ASSERT_EQ(card.format(request), 0u);
  }
  const auto key = card.appletKey();
  EXPECT_EQ(Bytes(key.begin(), key.end()), expanded(start));
  // The old default no longer formats: 0xFF00001D, nothing erased.
  const std::string before = card.dump();
  EXPECT_NE(card.format("plain"), 0u);
  // The refusal is told apart from other errors by the card status, which format clears before
  // each call.
  EXPECT_EQ(static_cast<uint32_t>(card.lastStatus()), 0xFF00001Du);
  EXPECT_EQ(card.dump(), before);
  // With the new key as the current one the token formats again and keeps it.
  kformat::Request request;
  kformat::fillPreset("plain", request);
  kformat::addBytes(request.currentKey(), CKA_VALUE, start.data(), 16);
  // The new key is given again as the key to set; otherwise this request would not say that it is
  // to stay in place.
  kformat::addBytes(request.newKey(), CKA_VALUE, start.data(), 16);
  EXPECT_EQ(card.format(request), 0u);
  EXPECT_EQ(card.appletKey(), key);
}

TEST_F(Format, MissingFactoryValuesRefuseBeforeAnythingIsSent) {
  Card card({});
  ASSERT_TRUE(card.ok());
  // Dropped after the card was opened, so the opening still had them and the format itself is what
  // finds them missing.
  formattest::dropFactoryValues();
  const size_t from = card.logSize();
  EXPECT_EQ(card.format("plain"), 0xD0u);
  // The headers let through here are the ones the format may send before it refuses; a command
  // that changes the card would fail the check and name itself in the message.
  for (const std::string& c : card.commands(from))
    EXPECT_TRUE(startsWith(c, "00CA") || startsWith(c, "00A4") || startsWith(c, "801C") || startsWith(c, "80B0") ||
                startsWith(c, "8018"))
        << c;
  EXPECT_FALSE(card.exists({0x6666}));
}

// ---- rules -----------------------------------------------------------------------------------------

struct RuleRow {
  // Label of the row, shown in the failure trace.
  const char* name;
  std::vector<std::string> sim;
  // Applied to a valid plain request, so the refusal can be put down to this one change.
  std::function<void(kformat::Request&)> change;
  uint32_t result;
  // Card status expected next to the result; 0 means that the row does not check it.
  uint32_t status;
};

// Each row must be refused before the card is touched: the result fits, the log shows nothing but
// lookups, and 6666 does not exist afterwards.
TEST_F(Format, RulesRefuseBeforeAnythingChanges) {
  // Several rows sit just outside a limit: retry counters 0 and 16, a start key of 15 bytes where
  // 16 are needed, and 999 iterations on an applet that reports flag bits and takes 500.
  const std::vector<RuleRow> rows = {
      {"hmac without OTP", {}, [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_HMAC_SHA1, 1); }, 0xD1,
       0xFF00000F},
      {"rsa-2048 unsupported", {"--get-data", "17=00"},
       [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_RSA_2048, 1); }, 0xD1, 0xFF000008},
      {"second authentication on one factor", {},
       [](kformat::Request& r) {
         kformat::addUlong(r.token(), KVCKA_ONE_FACTOR, 1);
         kformat::addUlong(r.secondAuth(), KVCKA_2NDAUTH_CREATE, 1);
       },
       0xD1, 0xFF000009},
      {"fips unsupported", {}, [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_FIPS, 1); }, 0xD1,
       0xFF000010},
      {"cc without companion", {}, [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_CC, 1); }, 0xD1,
       0xFF000021},
      {"fips with rsm", {"--identity", "v18"},
       [](kformat::Request& r) {
         kformat::addUlong(r.token(), KVCKA_FIPS, 1);
         kformat::addUlong(r.token(), KVCKA_RSM, 1);
       },
       0xD1, 0},
      {"lock mode", {}, [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_CRYPTO_LOCK_MODE, 1); }, 0x30,
       0xFF00000B},
      {"rsm without user", {},
       [](kformat::Request& r) {
         kformat::addUlong(r.token(), KVCKA_RSM, 1);
         r.get()->userPin = nullptr;
         r.get()->userPinLength = 0;
       },
       0xD1, 0},
      {"device key with the default start key", {},
       [](kformat::Request& r) { kformat::addUlong(r.deviceKey(), CKA_KEY_TYPE, CKK_RSA); }, 0xD1, 0},
      {"retry counter 16", {}, [](kformat::Request& r) { r.get()->userRetry = 16; }, 0x13, 0},
      {"retry counter 0", {}, [](kformat::Request& r) { r.get()->soRetry = 0; }, 0x13, 0},
      {"iterations other than 500 with flag bits", {"--get-data", "35=0402003005010300"},
       [](kformat::Request& r) { kformat::addUlong(r.token(), KVCKA_USER_PIN_ITER, 999); }, 0x13, 0},
      {"start key of 15 bytes", {},
       [](kformat::Request& r) {
         const uint8_t key[15] = {};
         kformat::addBytes(r.newKey(), CKA_VALUE, key, 15);
       },
       0x13, 0},
  };
  for (const RuleRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The simulator options decide what the card supports, so a row for a missing feature and one
    // for a clash of features can use the same request with different cards.
    Card card(row.sim);
    ASSERT_TRUE(card.ok());
    kformat::Request request;
    kformat::fillPreset("plain", request);
    row.change(request);
    const size_t from = card.logSize();
    EXPECT_EQ(card.format(request), row.result);
    if (row.status) {
      EXPECT_EQ(static_cast<uint32_t>(card.lastStatus()), row.status);
    }
    for (const std::string& c : card.commands(from))
      EXPECT_TRUE(startsWith(c, "00CA") || startsWith(c, "00A4") || startsWith(c, "801C") || startsWith(c, "8018"))
          << c;
    EXPECT_FALSE(card.exists({0x6666}));
  }
}

TEST_F(Format, DefaultsOfTheObjectLayerAreNotTheCallers) {
  // A one-factor node that the schema filled in (mark 0) is not a one-factor request.
  Card card({});
  ASSERT_TRUE(card.ok());
  kformat::Request request;
  kformat::fillPreset("plain", request);
  AttrNode* node = nullptr;
  // Adds the attribute by hand to get at its node, whose mark tells a caller's attribute from a
  // filled-in default.
  ASSERT_EQ(tmplAddUlong(&request.token(), KVCKA_ONE_FACTOR, 1, &node), 0);
  node->mark = 0;
  ASSERT_EQ(card.format(request), 0u);
  // Both files belong to a token with roles and are absent from a one-factor token, so their
  // presence shows that the attribute was ignored.
  EXPECT_TRUE(card.exists({0x6666, 0x000F}));
  EXPECT_TRUE(card.exists(inToken(0x0003)));
}

// ---- capabilities and features -------------------------------------------------------------------

TEST_F(Format, CapabilitiesFollowTheRequest) {
  Card card({"--profile", "companion"});
  ASSERT_TRUE(card.ok());
  // Request and answer are arrays of 21 bytes in which an index stands for one option. The request
  // is not cleared between the three calls below, so the bytes set for the second still hold in
  // the third.
  uint8_t request[21] = {}, caps[21] = {};
  ASSERT_EQ(kvjGetFormatCaps(card.context(), request, caps), 0u);
  EXPECT_EQ(caps[0], 1);
  EXPECT_EQ(caps[1], 1);
  EXPECT_EQ(caps[2], 1);
  EXPECT_EQ(caps[3], 2);  // no administrator requested: the user PIN is required
  EXPECT_EQ(caps[7], 2);
  EXPECT_EQ(caps[18], 1);
  EXPECT_EQ(caps[19], 1);
  EXPECT_EQ(caps[20], 1);
  request[2] = 1;
  request[18] = 1;  // CC
  ASSERT_EQ(kvjGetFormatCaps(card.context(), request, caps), 0u);
  EXPECT_EQ(caps[5], 0);
  EXPECT_EQ(caps[19], 0);
  EXPECT_EQ(caps[2], 2);
  EXPECT_EQ(caps[3], 2);
  // Bytes 2 and 18 are still 1 from the call before; this call changes bytes 0 and 1 on top of
  // them, and the answer for byte 2 drops from 2 to 0.
  request[0] = 0;
  request[1] = 1;
  ASSERT_EQ(kvjGetFormatCaps(card.context(), request, caps), 0u);
  EXPECT_EQ(caps[0], 0);
  EXPECT_EQ(caps[2], 0);
}

// With configuration item 21 absent the card has no feature map, and the answer for a bit must
// come from elsewhere: the reader name, the firmware version or another configuration item.
TEST_F(Format, FeaturesWithoutTheMap) {
  struct Row {
    const char* name;
    std::vector<std::string> sim;
    const char* reader;
    int bit;
    bool expect;
  };
  // The firmware pairs have the low part first: "32.6" is version 6 and 0x20, that is 0x0620. For
  // the reader name the product must match as a whole word, so "JC" counts at the end or before a
  // space and "JCX" does not. Item 9 counts with one byte and not with two.
  const std::vector<Row> rows = {
      {"own reader", {"--cfg-item", "21=none"}, "Orvanta Token JC 00 00", 3, true},
      {"own reader, whole name", {"--cfg-item", "21=none"}, "Mirabor Token JC", 3, true},
      {"a longer product name", {"--cfg-item", "21=none"}, "Orvanta Token JCX 00 00", 3, false},
      {"firmware 0x0620", {"--cfg-item", "21=none", "--escape-product", "0700:32.6"}, "Kovra SIM 00 00", 3, true},
      {"firmware 0x0600, word 1", {"--cfg-item", "21=none", "--escape-product", "0800:0.6"}, "x", 4, true},
      {"firmware 0x0600, word 0",
       {"--cfg-item", "21=none", "--escape-product", "0800:0.6", "--escape-config", "0000"}, "x", 4, false},
      {"item 9 set", {"--cfg-item", "21=none", "--cfg-item", "9=01"}, "x", 11, true},
      {"item 9 of two bytes", {"--cfg-item", "21=none", "--cfg-item", "9=0101"}, "x", 11, false},
      {"other bit", {"--cfg-item", "21=none"}, "x", 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Card card(row.sim);
    ASSERT_TRUE(card.ok());
    // The name is put into the slot after opening, so the lookup sees the row's reader and not the
    // simulator's own name.
    std::snprintf(card.context()->slot.name, sizeof card.context()->slot.name, "%s", row.reader);
    EXPECT_FALSE(kvjHasFeatureMap(card.context()));
    EXPECT_EQ(kvjHasFeature(card.context(), row.bit), row.expect);
  }
}

// ---- dry run and progress -------------------------------------------------------------------------

struct Progress {
  // Percentages in the order of the calls; their number is also the number of calls.
  std::vector<int32_t> percents;
  // Number of the call, counted from 1, that gets answer instead of 0. The default -1 matches no
  // call.
  int32_t cancelAt = -1;
  int32_t answer = 0;
};

int32_t onProgress(void* context, int32_t percent, const KvjApdu*) {
  auto* p = static_cast<Progress*>(context);
  // Recorded before the comparison, so the size is the number of this call: with cancelAt 12 the
  // twelfth one is still noted and then refused.
  p->percents.push_back(percent);
  if (static_cast<int32_t>(p->percents.size()) == p->cancelAt) return p->answer;
  return 0;
}

// Formats a card once, then runs a dry run on the same state. It must send nothing but lookups,
// leave the state file identical byte for byte, and still report how much a real format would
// send.
TEST_F(Format, DryRunChangesNothing) {
  kovratest::TempFolder folder;
  const std::string state = folder.file("token.state");
  {
    Card card({"--state", state});
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.format("plain"), 0u);
  }
  // Read after the first card is closed and before the second one opens the file.
  const std::string before = kovratest::readFile(state);
  ASSERT_FALSE(before.empty());
  Card card({"--state", state});
  ASSERT_TRUE(card.ok());
  kformat::Request request;
  kformat::fillPreset("plain", request);
  const size_t from = card.logSize();
  ASSERT_EQ(card.format(request, KVJ_FORMAT_DRY_RUN_ONLY), 0u);
  // The totals of the dry run are left in the context, where a caller picks them up; the limits
  // are loose so that small changes to the layout do not break the test.
  EXPECT_GT(card.context()->probeCommands, 20);
  EXPECT_GT(card.context()->probeBytes, 500);
  for (const std::string& c : card.commands(from))
    EXPECT_TRUE(startsWith(c, "00CA") || startsWith(c, "00A4") || startsWith(c, "801C") || startsWith(c, "8018"))
        << c;
  EXPECT_EQ(kovratest::readFile(state), before);
}

TEST_F(Format, ProgressRisesToTheDryRunsTotal) {
  Card card({});
  ASSERT_TRUE(card.ok());
  kformat::Request probe;
  kformat::fillPreset("plain", probe);
  ASSERT_EQ(card.format(probe, KVJ_FORMAT_DRY_RUN_ONLY), 0u);
  // Copied now, because the real format below runs on the same context.
  const int32_t total = card.context()->probeBytes;
  Progress progress;
  kformat::Request request;
  kformat::fillPreset("plain", request);
  request.get()->progressCallback = onProgress;
  request.get()->progressContext = &progress;
  ASSERT_EQ(card.format(request), 0u);
  ASSERT_FALSE(progress.percents.empty());
  EXPECT_EQ(progress.percents.front(), 0);
  // The percentage may stand still between two commands but must not fall back, and it has to
  // start at 0 and end between 81 and 100.
  EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
  EXPECT_LE(progress.percents.back(), 100);
  EXPECT_GT(progress.percents.back(), 80);
  EXPECT_GT(total, 0);
  // The callback points at data of the caller, so the context must not hold on to it once the
  // format has returned.
  EXPECT_EQ(card.context()->progressCallback, nullptr);
}

// What the progress callback saw, in order, as the card would log it (command header, then the data of a
// short command).
struct Seen {
  struct Command {
    uint8_t cla, ins, p1, p2;
    std::string data;  // hex
  };
  std::vector<Command> commands;
};

int32_t onCommand(void* context, int32_t, const KvjApdu* apdu) {
  static const char kDigits[] = "0123456789ABCDEF";
  Seen::Command c{apdu->cla, apdu->ins, apdu->p1, apdu->p2, {}};
  // The data is turned into hex here, during the call, as the command is only lent to the
  // callback. Upper-case digits match the text of the card's log.
  for (int32_t i = 0; i < apdu->lc; ++i) {
    c.data += kDigits[apdu->buffer[i] >> 4];
    c.data += kDigits[apdu->buffer[i] & 15];
  }
  static_cast<Seen*>(context)->commands.push_back(c);
  return 0;
}

// Byte number i of a hex text; the caller makes sure that the text has at least 2 * i + 2 digits.
uint8_t byteAt(const std::string& hex, size_t i) { return uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16)); }

// The card's command `hex` is `c`: the same header and data, or the same command wrapped for secure
// messaging (class bit 0x04, the data the wrapped form's own).
bool sameCommand(const std::string& hex, const Seen::Command& c) {
  // Eight digits are the four header bytes. Class is left to the next lines, as secure messaging
  // changes it.
  if (hex.size() < 8 || byteAt(hex, 1) != c.ins || byteAt(hex, 2) != c.p1 || byteAt(hex, 3) != c.p2) return false;
  const uint8_t cla = byteAt(hex, 0);
  // A wrapped command has bit 0x04 set in addition, for example 80 becomes 84. Its data is
  // encrypted or framed, so the header has to be enough.
  if (cla == (c.cla | 0x04) && cla != c.cla) return true;
  if (cla != c.cla) return false;
  if (c.data.empty()) return true;
  // The data starts at digit 10 behind a one-byte length (4 + 1 bytes) or at digit 14 behind a
  // three-byte extended length (4 + 3 bytes).
  return hex.compare(10, c.data.size(), c.data) == 0 || hex.compare(14, c.data.size(), c.data) == 0;
}

// Every command the callback saw reaches the card exactly once and in its order; the card sees nothing
// else after the first of them but applet selections, alive probes, marker writes and GET RESPONSEs.
TEST_F(Format, EachCommandTheCallbackSawIsLoggedOnce) {
  for (const char* preset : {"plain", "fips"}) {
    SCOPED_TRACE(preset);
    Card card(kformat::findPreset(preset)->simOptions);
    ASSERT_TRUE(card.ok());
    Seen seen;
    kformat::Request request;
    kformat::fillPreset(preset, request);
    request.get()->progressCallback = onCommand;
    request.get()->progressContext = &seen;
    const size_t from = card.logSize();
    ASSERT_EQ(card.format(request), 0u);
    ASSERT_GT(seen.commands.size(), 20u);
    const std::vector<std::string> sent = card.commands(from);
    // Index of the next command the callback saw and the card has not yet shown. It moves forward
    // on a match only, so a command that is missing or out of order stops it, and the last check
    // reports where.
    size_t next = 0;
    for (const std::string& hex : sent) {
      if (next < seen.commands.size() && sameCommand(hex, seen.commands[next])) {
        ++next;
        continue;
      }
      // Until the first match the log holds the lookups made before the format proper, and these
      // are not reported to the callback.
      if (next == 0) continue;  // the reads before the pass
      EXPECT_TRUE(startsWith(hex, "00A404") || startsWith(hex, "801C") || startsWith(hex, "801B") ||
                  startsWith(hex, "00C0"))
          << "not seen by the callback: " << hex << " after " << next << " of " << seen.commands.size();
    }
    // Counts from the other side: the loop finds commands the callback missed, this finds commands
    // the card did not get.
    EXPECT_EQ(next, seen.commands.size()) << "the card never saw command " << next;
  }
}

TEST_F(Format, ACancelledCommandEndsTheFormat) {
  Card card({});
  ASSERT_TRUE(card.ok());
  Progress progress;
  // The twelfth call lies after the start of the format and before 000A, the file that marks a
  // finished token, is written.
  progress.cancelAt = 12;
  progress.answer = 7;
  kformat::Request request;
  kformat::fillPreset("plain", request);
  request.get()->progressCallback = onProgress;
  request.get()->progressContext = &progress;
  // The callback's own answer comes back unchanged as the result of the format, and the count of
  // 12 shows that no further command was offered after it.
  EXPECT_EQ(card.format(request), 7u);
  EXPECT_EQ(progress.percents.size(), 12u);
  EXPECT_FALSE(card.exists(inToken(0x000A)));
  // An abandoned format must not leave the context believing in a login.
  EXPECT_FALSE(card.context()->userLoggedIn);
  EXPECT_FALSE(card.context()->adminLoggedIn);
}

// ---- tears -----------------------------------------------------------------------------------------

// Every command of a format torn (not run, or run with its answer lost): after re-insertion the old token,
// no format root, or a root without 000A; never 000A over an unfinished tree. The same request then
// formats to the untorn tree.
// State files of the tear tables live in memory where the machine has it (the simulator writes its
// state file through at each command).
const char* fastFolder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr; }

// A second process's context on the card `on` is open on: refreshed, the token's public files read into
// its caches, the public cache written to its file at the end of the call.
void warmSecondContext(TokenContext* on) {
  // A context of its own over the same driver and slot: it shares the card but none of the caches
  // with the one passed in.
  TokenContext b{};
  b.driver = on->driver;
  b.slot = on->slot;
  ASSERT_EQ(cachetest::refresh(&b), 0);
  for (uint16_t id : {uint16_t(0x0002), uint16_t(0x000A), uint16_t(0x0003)}) {
    CardPath path{};
    cardPathCopy(&path, format5Path(F5P_TOKEN_DF));
    cardPathAppend(&path, id);
    CardFileInfo info{};
    ASSERT_EQ(cardfs_getInfo(&b, &path, &info), 0);
    // One byte more than the file, so that an empty file still gives a valid buffer address.
    std::vector<uint8_t> data(size_t(info.size) + 1);
    ASSERT_EQ(cardfs_read(&b, &path, 0, data.data(), info.size), 0);
  }
  // Makes sure that the reads went through the public cache; with an empty one the tear test would
  // have no stale data to look for.
  EXPECT_GT(b.pubCache.length, 0);
  // The cache file is written here and must stay behind for the later process, so this comes
  // before the logout and the release.
  EXPECT_EQ(cachetest::endCall(&b), 0);
  kvjLogout(&b);
  cachetest::release(&b);
}

// The same process later, on the card `on` is open on: its refresh, then its caches against the card
// ("" when they agree).
std::string secondContextAfterRefresh(TokenContext* on) {
  TokenContext b{};
  b.driver = on->driver;
  b.slot = on->slot;
  const int32_t rc = cachetest::refresh(&b);
  // A third context with empty caches reads the card afresh, as the measure against which the
  // caches of b are held.
  TokenContext checker{};
  checker.driver = on->driver;
  checker.slot = on->slot;
  std::string problems = rc != 0 ? "refresh failed " + std::to_string(rc) + ";" : "";
  if (rc == 0) problems = cachetest::consistency(&b, &b.pubCache, &checker);
  cachetest::release(&b);
  // The other two contexts have selected files and perhaps applets on the same card. Forgetting
  // the current path and the selected applet makes this context select anew before its next
  // command.
  on->currentPath.length = -1;
  on->kvjSelected = 0;
  return problems;
}

// Formats a token, measures how many commands a second format takes, then repeats that format with
// a tear at one command after the other, each time from a fresh copy of the old state. only limits
// the run to one kind of tear, and a stride above 1 skips commands to save time.
void tearTable(const std::string& preset, const char* only = nullptr, size_t stride = 1) {
  kovratest::ScopedEnv tmp("TMPDIR", fastFolder());
  kovratest::TempFolder folder;
  const std::vector<std::string> first = kformat::findPreset(preset)->simOptions;
  // A state file keeps the main applet's factory profile (a device key is not made again at each start);
  // the companion applet and the identity options are taken at every start.
  std::vector<std::string> base;
  // Drops the pair "--profile device-keys" from the options for later starts and keeps the rest;
  // the index skips the value together with its name.
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == "--profile" && i + 1 < first.size() && first[i + 1] == "device-keys") {
      ++i;
      continue;
    }
    base.push_back(first[i]);
  }
  const std::string old = folder.file("old.state");
  std::string oldDump, fullDump, fullTree;
  size_t total = 0, opening = 0;
  {
    std::vector<std::string> options = first;
    options.insert(options.end(), {"--state", old});
    Card card(options);
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.format(preset), 0u);
    oldDump = card.dump();
  }
  {
    const std::string copy = folder.file("count.state");
    // The measuring run works on a copy, so old.state stays the starting point for the tears.
    kovratest::writeFile(copy, kovratest::readFile(old));
    std::vector<std::string> options = base;
    options.insert(options.end(), {"--state", copy});
    Card card(options);
    ASSERT_TRUE(card.ok());
    // Commands sent by opening the card. The tear position counts from the start of the log, so
    // the format's own commands begin at opening + 1.
    opening = card.commands().size();
    ASSERT_EQ(card.format(preset), 0u);
    total = card.commands().size();
    fullDump = card.dump();
    fullTree = card.companionTree();
  }
  // Formatting over the old token gives the same tree as the first format, so one dump can serve
  // as the reference below.
  ASSERT_EQ(oldDump, fullDump);
  ASSERT_GT(total, opening + 20);
  // The first kind loses the command before the card runs it; the second lets the card run it and
  // loses the answer, so the library cannot know that it took effect.
  for (const char* fault : {"--remove-at", "--remove-after"}) {
    if (only && std::string(only) != fault) continue;
    // With 10 commands for opening and a total of 70 the tears fall on commands 11 to 70, the last
    // of the format included.
    for (size_t n = opening + 1; n <= total; n += stride) {
      SCOPED_TRACE(std::string(fault) + " " + std::to_string(n));
      const std::string copy = folder.file("torn.state");
      // Overwrites what the previous round left, so tears do not add up.
      kovratest::writeFile(copy, kovratest::readFile(old));
      {
        // A second process, warm on the old token: its public cache file holds the old token's files.
        std::vector<std::string> options = base;
        options.insert(options.end(), {"--state", copy});
        Card card(options);
        ASSERT_TRUE(card.ok());
        // Runs before the tear, while the old token is whole, so the cache file it leaves is out
        // of date once the format has begun.
        warmSecondContext(card.context());
      }
      {
        std::vector<std::string> options = base;
        options.insert(options.end(), {"--state", copy, fault, std::to_string(n) + ":0"});
        Card card(options);
        ASSERT_TRUE(card.ok());
        (void)card.format(preset);
      }
      std::vector<std::string> options = base;
      options.insert(options.end(), {"--state", copy});
      Card card(options);
      ASSERT_TRUE(card.ok());
      // After its refresh the warm process serves nothing the card does not hold.
      EXPECT_EQ(secondContextAfterRefresh(card.context()), "");
      const std::string torn = card.dump();
      // 000A is the sign of a finished token. Whenever it is there the trees must be complete;
      // when it is missing, whatever state the card is in is accepted.
      if (card.exists(inToken(0x000A))) {
        EXPECT_EQ(torn, fullDump) << "000A over an unfinished tree";
        EXPECT_EQ(card.companionTree(), fullTree) << "000A over an unfinished companion tree";
      }
      // The same request without a tear has to repair the card, whatever was left behind.
      ASSERT_EQ(card.format(preset), 0u);
      EXPECT_EQ(card.dump(), fullDump);
      EXPECT_EQ(card.companionTree(), fullTree);
    }
  }
}

// A format that changes the start key (and the companion's PIN 0001), torn at every command: the same
// request finishes the format, or, once the key change went through, stops with 0xFF00001D having
// changed nothing but one try of 0001; the new key as the current one then formats to the untorn tree.
void keyChangeTearTable(const std::string& preset, const char* only, size_t stride = 1) {
  // Works like tearTable, with one more outcome: a tear may fall after the new key took effect,
  // and the same request then no longer knows the card's current key.
  kovratest::ScopedEnv tmp("TMPDIR", fastFolder());
  kovratest::TempFolder folder;
  const std::vector<std::string> base = kformat::findPreset(preset)->simOptions;
  const Bytes start = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  // Builds the request with the new start key. With recover it also names that key as the current
  // one, which is right for a card on which the change has already gone through.
  auto request = [&](kformat::Request& r, bool recover) {
    kformat::fillPreset(preset, r);
    kformat::addBytes(r.newKey(), CKA_VALUE, start.data(), 16);
    if (recover) kformat::addBytes(r.currentKey(), CKA_VALUE, start.data(), 16);
  };
  const std::string old = folder.file("old.state");
  std::string oldDump, oldTree;
  {
    std::vector<std::string> options = base;
    options.insert(options.end(), {"--state", old});
    Card card(options);
    ASSERT_TRUE(card.ok());
    // The old token is formatted without a key change, so it still carries the default key when
    // the torn format begins.
    ASSERT_EQ(card.format(preset), 0u);
    oldDump = card.dump();
    oldTree = card.companionTree();
  }
  std::string fullDump, fullTree;
  size_t total = 0, opening = 0;
  {
    const std::string copy = folder.file("count.state");
    kovratest::writeFile(copy, kovratest::readFile(old));
    std::vector<std::string> options = base;
    options.insert(options.end(), {"--state", copy});
    Card card(options);
    ASSERT_TRUE(card.ok());
    opening = card.commands().size();
    kformat::Request r;
    request(r, false);
    // The key changes on this copy as well; the copies for the tears come from old.state and have
    // the default key again.
    ASSERT_EQ(card.format(r), 0u);
    total = card.commands().size();
    fullDump = card.dump();
    fullTree = card.companionTree();
  }
  const Bytes key = expanded(start);
  // Count the rounds by outcome: refused and then recovered with the new key, or finished by the
  // same request.
  size_t stopped = 0, resumed = 0;
  for (const char* fault : {"--remove-at", "--remove-after"}) {
    if (only && std::string(only) != fault) continue;
    for (size_t n = opening + 1; n <= total; n += stride) {
      SCOPED_TRACE(std::string(fault) + " " + std::to_string(n));
      const std::string copy = folder.file("torn.state");
      kovratest::writeFile(copy, kovratest::readFile(old));
      {
        std::vector<std::string> options = base;
        options.insert(options.end(), {"--state", copy});
        Card card(options);
        ASSERT_TRUE(card.ok());
        warmSecondContext(card.context());
      }
      {
        std::vector<std::string> options = base;
        options.insert(options.end(), {"--state", copy, fault, std::to_string(n) + ":0"});
        Card card(options);
        ASSERT_TRUE(card.ok());
        kformat::Request r;
        request(r, false);
        (void)card.format(r);
      }
      std::vector<std::string> options = base;
      options.insert(options.end(), {"--state", copy});
      Card card(options);
      ASSERT_TRUE(card.ok());
      EXPECT_EQ(secondContextAfterRefresh(card.context()), "");
      if (card.exists(inToken(0x000A))) {
        // The old token as it was, or the new one whole.
        const bool unchanged = card.dump() == oldDump && card.companionTree() == oldTree;
        const bool finished = card.dump() == fullDump && card.companionTree() == fullTree;
        EXPECT_TRUE(unchanged || finished) << "000A over an unfinished tree\n" << card.dump() << card.companionTree();
      }
      // Kept before the retry, as the refusal is checked against exactly this state.
      const std::string tornDump = card.dump(), tornTree = card.companionTree();
      kformat::Request again;
      request(again, false);
      const uint32_t rc = card.format(again);
      if (rc != 0) {
        // Only the wrong-key refusal may stop the retry; another error ends the table here.
        ASSERT_EQ(rc, static_cast<uint32_t>(RC_WRONG_PIN)) << std::hex << rc;
        EXPECT_EQ(static_cast<uint32_t>(card.lastStatus()), 0xFF00001Du);
        EXPECT_EQ(card.dump(), tornDump) << "nothing changed on the main applet";
        const std::string tree = card.companionTree();
        // An empty companion tree means a card without that applet, and there is no PIN 0001 to
        // look at.
        if (!tornTree.empty()) {
          // The refused request has offered the old value of 0001 once, which costs one of its
          // three tries; the rest of the line must be as it was.
          EXPECT_NE(tree.find("0001 PIN active ac=FFFF4001FFFFFFFFFFFFFFFF4000 85=0001000030 tries=2/3"),
                    std::string::npos)
              << tree;
        }
        kformat::Request recover;
        request(recover, true);
        // Run on the same open card, right after the refusal, so it also shows that a refused
        // format leaves the context usable.
        ASSERT_EQ(card.format(recover), 0u);
        ++stopped;
      } else {
        ++resumed;
      }
      // From here both outcomes have to meet: the untorn tree on both applets and the new key on
      // the card.
      EXPECT_EQ(card.dump(), fullDump);
      EXPECT_EQ(card.companionTree(), fullTree);
      const auto now = card.appletKey();
      EXPECT_EQ(Bytes(now.begin(), now.end()), key);
      if (!fullTree.empty()) {
        EXPECT_NE(card.companionTree().find("0001 PIN active"), std::string::npos);
        // The successful pass must have given back the try that the refusal used up.
        EXPECT_EQ(card.companionTree().find("tries=2/3"), std::string::npos);
      }
    }
  }
  // Both ways out occur: tears before the key change completed, and after.
  EXPECT_GT(stopped, 0u);
  // If one of the counts were 0, the tears would have missed one side of the key change and the
  // checks of that branch would not have run.
  EXPECT_GT(resumed, 0u);
}

TEST_F(Format, TearTablePlain) { tearTable("plain"); }
// A null second argument runs both kinds of tear in one test; the common criteria tables below are
// split into one test for each kind.
TEST_F(Format, TearTablePlainKeyChange) { keyChangeTearTable("plain", nullptr); }
TEST_F(Format, TearTableCommonCriteriaKeyChangeNotRun) { keyChangeTearTable("cc", "--remove-at"); }
TEST_F(Format, TearTableCommonCriteriaKeyChangeAnswerLost) {
  keyChangeTearTable("cc", "--remove-after");
}
// The preset for which the options of the first start differ from those of the later ones.
TEST_F(Format, TearTableDeviceKeys) { tearTable("device-keys"); }
TEST_F(Format, TearTableCommonCriteriaNotRun) { tearTable("cc", "--remove-at"); }
TEST_F(Format, TearTableCommonCriteriaAnswerLost) { tearTable("cc", "--remove-after"); }

}  // namespace
