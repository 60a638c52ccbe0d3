// The simulated main applet driven with raw APDUs: access positions, logins, verification scope, files,
// directory pages, administration MAC and the state blob. Expected values are computed with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "main_applet.h"
#include "sim_tlv.h"

using kovrasim::Bytes;
using kovrasim::MainApplet;
using kovrasim::MainAppletProfile;

namespace {

// Whitespace is dropped first, so literals can be grouped by field: "0D 08" gives the bytes 0D and
// 08. A single digit left over at the end is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// For example, tag 10 with the value AA BB becomes 10 02 AA BB.
Bytes tlv(uint8_t tag, const Bytes& value) {
  Bytes out;
  kovrasim::putTlv(out, tag, value);
  return out;
}

// A short command APDU with optional Le (-1 none).
Bytes apdu(const std::string& header, const Bytes& data = {}, int le = -1) {
  Bytes out = hex(header);
  // With no data the length byte is left out too, so Le follows the header directly: header
  // 80170000 with Le 8 gives 80 17 00 00 08.
  if (!data.empty()) {
    // The length goes into one byte, so data must stay within 255 bytes.
    out.push_back((uint8_t)data.size());
    out.insert(out.end(), data.begin(), data.end());
  }
  if (le >= 0) out.push_back((uint8_t)le);
  return out;
}

// Joins the last two bytes, high byte first: 90 00 becomes 0x9000. A response shorter than two
// bytes gives 0, which matches no status expected here.
uint16_t swOf(const Bytes& r) { return r.size() < 2 ? 0 : (uint16_t)(r[r.size() - 2] << 8 | r[r.size() - 1]); }

// Computes the answer to a login challenge. The key must have 24 bytes and the input must be whole
// 8-byte blocks, because padding is switched off.
Bytes des3Ecb(const Bytes& key, const Bytes& in) {
  Bytes out(in.size() + 8);
  int n = 0, f = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
  // With padding left on, an 8-byte challenge would encrypt to 16 bytes and the response would
  // have the wrong length.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(n + f);
  return out;
}

// Administration MAC: 3DES CBC-MAC, zero IV, zero fill of a partial block.
Bytes adminMac(const Bytes& key24, const Bytes& input) {
  // Input that already fills its last block gets nothing added, unlike pad2() further down, which
  // adds at least one byte.
  Bytes padded = input;
  while (padded.size() % 8) padded.push_back(0);
  Bytes out(padded.size());
  int n = 0;
  uint8_t iv[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key24.data(), iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  // Since the input is whole blocks and padding is off, this one call produces all the ciphertext
  // and no final call is needed.
  EVP_EncryptUpdate(c, out.data(), &n, padded.data(), (int)padded.size());
  EVP_CIPHER_CTX_free(c);
  // In CBC mode the last cipher block depends on all blocks before it, so it serves as the MAC.
  // The input must not be empty, or there is no block to return.
  return Bytes(out.end() - 8, out.end());
}

// The login objects made by createMac3() share this key, which is why login() needs just an
// object's id to answer for it.
const Bytes kLoginKey = hex("0102030405060708 1112131415161718 2122232425262728");

// Drives one fresh applet per test with raw commands. The helpers act on whatever file is current
// and return the status word, so their order matters: a created file becomes the current one, and
// later calls work from there.
class SimMain : public ::testing::Test {
 protected:
  MainApplet card;
  Bytes send(const Bytes& a) { return card.apdu(a); }
  uint16_t sw(const Bytes& a) { return swOf(send(a)); }
  // An empty path selects the root, which tests use to climb out of a tree before creating or
  // deleting something there.
  uint16_t select(const std::string& path) { return sw(apdu("00A4080C", hex(path))); }
  // Type 1 in tag 1 makes a DF. The default access list has seven bytes, 0 to 6, all 00; byte 7 is
  // not given and becomes FF, so such a DF can't be wiped.
  uint16_t createDf(const std::string& fid, const std::string& ac = "00000000000000") {
    return sw(apdu("80160100", cat({tlv(1, {1}), tlv(2, hex(fid)), tlv(3, hex("0000")), tlv(4, hex(ac))})));
  }
  // Type 2 in tag 1 makes an EF. The size is sent high byte first, so 20 becomes 00 14. Access
  // bytes left out of ac become FF.
  uint16_t createEf(const std::string& fid, uint16_t size, const std::string& ac) {
    return sw(apdu("80160100", cat({tlv(1, {2}), tlv(2, hex(fid)), tlv(3, {(uint8_t)(size >> 8), (uint8_t)size}),
                                    tlv(4, hex(ac))})));
  }
  // Creates a login object in the current DF. The low digit of retry is the number of tries: 0x13
  // gives 3 and 0x15 gives 5, as the dump test shows.
  uint16_t createMac3(uint8_t id, const std::string& ac, uint8_t retry = 0x13, uint16_t ara = 0) {
    Bytes data = cat({tlv(0x18, {0}), tlv(0x19, {id}), tlv(0x1A, hex("030000")), tlv(0x06, {retry}),
                      tlv(0x04, hex(ac))});
    // An ara of 0 means the tag is not sent at all. When present it goes ahead of the key.
    if (ara) data = cat({data, tlv(0x1D, {(uint8_t)(ara >> 8), (uint8_t)ara})});
    return sw(apdu("80060000", cat({data, tlv(0x10, kLoginKey)})));
  }
  // Asks for exactly 8 bytes, the length that leaves a challenge pending on the card, and drops
  // the status word.
  Bytes challenge() {
    Bytes r = send(apdu("80170000", {}, 8));
    return Bytes(r.begin(), r.begin() + 8);
  }
  // Gets a fresh challenge, encrypts it with the shared key and sends the result with the object
  // id in P2. Id 0x11 gives the header 80110011. The object may sit in the current DF or in one
  // above it.
  uint16_t login(uint8_t id, bool right = true) {
    Bytes c = challenge();
    Bytes response = des3Ecb(kLoginKey, c);
    // One flipped bit is enough for a wrong response of the right length, so the card gets as far
    // as comparing it.
    if (!right) response[0] ^= 1;
    char header[9];
    std::snprintf(header, sizeof header, "801100%02X", id);
    return sw(apdu(header, tlv(0x10, response)));
  }
  // A user-like tree: 6666 (admin 0x21) / 5000 (user 0x11), both DFs open for creation.
  void buildTree() {
    // Each created DF becomes current, so 0x21 lands in 6666 and 0x11 in 6666/5000, and 5000 is
    // still current at the end.
    ASSERT_EQ(createDf("6666"), 0x9000);
    ASSERT_EQ(createMac3(0x21, "00FFFFFFFFFF"), 0x9000);
    ASSERT_EQ(createDf("5000"), 0x9000);
    // Byte 0 is 00, so anyone may try this login. Byte 5 is 0x21, so unblocking it takes the login
    // of the object in 6666.
    ASSERT_EQ(createMac3(0x11, "00FFFFFFFF21"), 0x9000);
  }
};

// The dump shows each object's access bytes, secure-messaging descriptor, ara and usage counter, never a
// key or PIN value.
TEST_F(SimMain, DumpShowsObjectsWithoutValues) {
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  // A retry byte of 0x15 and an ara of 3 differ from the helper's defaults, so the dump line for
  // 12 must show 5/5 and 3 where the one for 11 shows 3/3 and 0.
  ASSERT_EQ(createMac3(0x12, "001111FFFF21", 0x15, 3), 0x9000);
  kovrasim::SimObject key;
  key.id = 0x31;
  key.cls = kovrasim::OBJ_KEY;
  key.desc = {0x05, 0x00, 0x00};
  key.ac = {0x11, 0x63, 0x21, 0x11, 0x21, 0xFF, 0xFF, 0xFF};
  // Position 7 counts from zero, so in the dump seven 00 pairs come before the 13.
  key.sm[7] = 0x13;
  key.usageOn = key.hasUsage = true;
  key.usage = 7;
  // Places the object straight into the DF without a command, which allows fields such as the
  // usage counter to be set up front.
  ASSERT_NE(card.preloadObject({0x6666, 0x5000}, key), nullptr);
  const std::string dump = card.dump();
  EXPECT_NE(dump.find("    object 11 class 0 desc 030000 tries 3/3 ac 00FFFFFFFF21FFFF sm "
                      "00000000000000000000000000000000 ara 0 usage none\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("    object 12 class 0 desc 030000 tries 5/5 ac 001111FFFF21FFFF sm "
                      "00000000000000000000000000000000 ara 3 usage none\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("    object 31 class 3 desc 050000 tries 0/0 ac 1163211121FFFFFF sm "
                      "00000000000000130000000000000000 ara 0 usage 7\n"),
            std::string::npos)
      << dump;
  std::string key24;
  for (uint8_t b : kLoginKey) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    key24 += two;
  }
  // The first 16 digits stand for the first 8 key bytes, so even a part of the key printed in this
  // form would be found.
  EXPECT_EQ(dump.find(key24.substr(0, 16)), std::string::npos);
}

TEST_F(SimMain, SelectAnswersFileInformationAndRefusesMissingSteps) {
  ASSERT_EQ(createDf("6666"), 0x9000);
  ASSERT_EQ(createEf("0001", 20, "0000FF"), 0x9000);
  // P2 04 asks for the file information: type 2, id 0001, size 0014 for 20 bytes, and eight access
  // bytes. Three were given at creation, and the other five read back as FF.
  Bytes r = send(apdu("00A40804", hex("66660001"), 0));
  EXPECT_EQ(r, hex("010102 02020001 03020014 0408 0000FFFFFFFFFFFF 9000"));
  // Without data this selects the root, even though an EF two levels down was current.
  r = send(apdu("00A40004", {}, 0));
  EXPECT_EQ(r, hex("010101 02023F00 03020000 0408 0000000000FFFFFF 9000"));
  EXPECT_EQ(select("66669999"), 0x6A82);
  EXPECT_EQ(select("666600010002"), 0x6A82);  // an inner step that is an EF
  // The root's own id is not accepted as a step of a path; an empty path is the way to reach it.
  EXPECT_EQ(select("3F00"), 0x6A82);
}

TEST_F(SimMain, FilePositionsEnforceTheirAccessConditions) {
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  // read 0x11, delete FF, write 0x21, resize 00, admin 00
  ASSERT_EQ(createEf("0001", 16, "11FF210000"), 0x9000);
  // The new EF is already current, so no selection is needed. The read fails because 0x11, named
  // by byte 0, is not verified yet.
  EXPECT_EQ(sw(apdu("80180000", tlv(0x0E, hex("0000")), 16)), 0x6982);
  EXPECT_EQ(sw(apdu("80150000", cat({tlv(0x0E, hex("0000")), tlv(0x10, hex("AA"))}))), 0x6982);
  // Grows the file from 16 to 32 bytes. Byte 3 is 00, so this works before any login.
  EXPECT_EQ(sw(apdu("801A0100", tlv(0x03, hex("0020")))), 0x9000);
  ASSERT_EQ(login(0x11), 0x9000);
  // Reading from offset 16 of a 32-byte file leaves 16 bytes, which are the ones the resize added.
  Bytes r = send(apdu("80180000", tlv(0x0E, hex("0010")), 0));
  EXPECT_EQ(r, cat({Bytes(16, 0), hex("9000")}));  // growth zero-filled, size - offset bytes
  // The user's login opens reading but not writing: byte 2 names 0x21, and one verified object
  // does not stand in for another.
  EXPECT_EQ(sw(apdu("80150000", cat({tlv(0x0E, hex("0000")), tlv(0x10, hex("AA"))}))), 0x6982);
  ASSERT_EQ(login(0x21), 0x9000);  // found in 6666 from 6666/5000
  // Offset 31 plus 2 bytes ends at 33, past the size of 32. On the next line offset 30 ends
  // exactly at 32 and passes.
  EXPECT_EQ(sw(apdu("80150000", cat({tlv(0x0E, hex("001F")), tlv(0x10, hex("AABB"))}))), 0x6A80);
  EXPECT_EQ(sw(apdu("80150000", cat({tlv(0x0E, hex("001E")), tlv(0x10, hex("AABB"))}))), 0x9000);
  // Byte 1 is FF, which no login satisfies, although 0x11 and 0x21 are both verified by now.
  EXPECT_EQ(sw(apdu("00E40000", hex("0001"))), 0x6982);
  EXPECT_EQ(sw(apdu("80180000", tlv(0x0E, hex("0021")), 0)), 0x6A80);
  // a DF is not readable
  ASSERT_EQ(select("6666"), 0x9000);
  EXPECT_EQ(sw(apdu("80180000", tlv(0x0E, hex("0000")), 0)), 0x6986);
}

TEST_F(SimMain, LoginTriesBlockingAndUnblock) {
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  EXPECT_EQ(login(0x11, false), 0x6300);
  EXPECT_EQ(login(0x11, false), 0x6300);
  EXPECT_EQ(card.findObject({0x6666, 0x5000}, 0x11)->tries, 1);
  // The object starts with 3 tries. The first two failures answer 6300, and the one that uses up
  // the last try answers 6983 at once.
  EXPECT_EQ(login(0x11, false), 0x6983);
  EXPECT_EQ(login(0x11, true), 0x6983);  // blocked: no comparison
  // UNBLOCK needs byte 5 = 0x21
  EXPECT_EQ(sw(apdu("80130011", tlv(0x10, kLoginKey))), 0x6982);
  ASSERT_EQ(login(0x21), 0x9000);
  // The data becomes the object's value as well as its tries being restored. Sending the same key
  // again is what lets login() work afterwards.
  EXPECT_EQ(sw(apdu("80130011", tlv(0x10, kLoginKey))), 0x9000);
  EXPECT_EQ(card.findObject({0x6666, 0x5000}, 0x11)->tries, 3);
  EXPECT_EQ(login(0x11), 0x9000);
  // Mode 20 lists the ids of the verified objects, here two bytes for 21 and 11.
  Bytes r = send(apdu("00CA0120", {}, 0));
  EXPECT_EQ(r, hex("2002 2111 9000"));
}

TEST_F(SimMain, PendingChallengeServesOnceAndSurvivesSelection) {
  buildTree();
  // Taken in 6666/5000, before the selection that follows, to show that selecting a file does not
  // drop a pending challenge.
  Bytes c = challenge();
  ASSERT_EQ(select("66665000"), 0x9000);
  Bytes response = des3Ecb(kLoginKey, c);
  EXPECT_EQ(sw(apdu("80110011", tlv(0x10, response))), 0x9000);
  // The same correct response fails now because the first use consumed the challenge. 6985 tells
  // this apart from a wrong response, which answers 6300.
  EXPECT_EQ(sw(apdu("80110011", tlv(0x10, response))), 0x6985);
  // fewer than 8 bytes asked: no pending challenge
  send(apdu("80170000", {}, 4));
  EXPECT_EQ(sw(apdu("80110011", tlv(0x10, response))), 0x6985);
  // This variant of the command refuses a length of 16. The secure-messaging fixture below uses it
  // with 8.
  EXPECT_EQ(sw(apdu("80170100", {}, 16)), 0x6700);
  EXPECT_EQ(sw(apdu("80170200", {}, 8)), 0x6A86);
}

TEST_F(SimMain, VerificationScopeFollowsTheCurrentDf) {
  buildTree();
  // The rule tested here: a verification holds while the current DF is the one that owns the
  // object or lies below it, and ends once the selection moves outside.
  ASSERT_EQ(createDf("0001"), 0x9000);  // 6666/5000/0001
  ASSERT_EQ(select("66665000"), 0x9000);
  ASSERT_EQ(login(0x11), 0x9000);
  ASSERT_EQ(login(0x21), 0x9000);
  ASSERT_EQ(select("666650000001"), 0x9000);  // below: both held
  EXPECT_EQ(card.verifiedIds().size(), 2u);
  // 0001 was created inside 5000, so it does not exist directly under 6666.
  ASSERT_EQ(select("66660001"), 0x6A82);  // a failed selection changes nothing
  EXPECT_EQ(card.verifiedIds().size(), 2u);
  ASSERT_EQ(createDf("0002", "00") , 0x9000);  // selects 6666/5000/0001/0002
  ASSERT_EQ(select("6666"), 0x9000);  // out of 5000: the user goes
  // Object 0x21 lives in 6666 itself, which is still current, so its login stays.
  EXPECT_EQ(card.verifiedIds(), std::vector<uint8_t>{0x21});
  // The root lies above 6666, so the last remaining login ends too.
  ASSERT_EQ(select(""), 0x9000);
  EXPECT_TRUE(card.verifiedIds().empty());
  ASSERT_EQ(select("66665000"), 0x9000);
  ASSERT_EQ(login(0x11), 0x9000);
  // Logs out the single object named in P2, without any change of the current DF.
  EXPECT_EQ(sw(apdu("80090211")), 0x9000);
  EXPECT_TRUE(card.verifiedIds().empty());
  ASSERT_EQ(login(0x11), 0x9000);
  // Selecting the applet again by its seven-byte identifier also ends the logins.
  EXPECT_EQ(sw(apdu("00A40400", kovrasim::Bytes(kovrasim::kMainAppletAid, kovrasim::kMainAppletAid + 7))), 0x9000);
  EXPECT_TRUE(card.verifiedIds().empty());
}

TEST_F(SimMain, AccessValuesOnCreateFile) {
  // byte 0 of the current DF guards CREATE FILE: 00, FF, a verified object, an unverified one, 0x63.
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  // Creates a logical object whose value lists the ids 11 and 21, with FF filling the third place.
  // An access byte of 0x63 points to it, and a verified 0x11 alone is enough to meet it.
  Bytes logical = cat({tlv(0x18, {0}), tlv(0x19, {0x63}), tlv(0x1A, hex("020000")), tlv(0x06, {0x10}),
                       tlv(0x04, hex("FF")), tlv(0x10, hex("1121FF"))});
  ASSERT_EQ(sw(apdu("80060000", logical)), 0x9000);
  // Each row gives the access byte to test, whether 0x11 logs in first, and the status expected
  // from CREATE FILE.
  struct Row {
    std::string ac;
    bool login11;
    uint16_t expected;
  } rows[] = {{"00", false, 0x9000}, {"FF", false, 0x6982}, {"11", true, 0x9000}, {"11", false, 0x6982},
              {"63", true, 0x9000},  {"63", false, 0x6982}, {"21", false, 0x6982}};
  int n = 0;
  for (const Row& row : rows) {
    char fid[5];
    // Rows get different ids, 1000, 1001 and so on, because the DFs of earlier rows stay on the
    // card and a repeated id would be refused.
    std::snprintf(fid, sizeof fid, "%04X", 0x1000 + n++);
    // The row before left its own DF, or the EF inside it, current. Returning to 5000 makes the
    // new DF its direct child.
    ASSERT_EQ(select("66665000"), 0x9000);
    ASSERT_EQ(createDf(fid, row.ac), 0x9000);
    // Ends a login left by an earlier row, which would otherwise still hold below 5000. It answers
    // 9000 even if nobody was logged in.
    ASSERT_EQ(sw(apdu("80090211")), 0x9000);
    if (row.login11) {
      // The current DF is the row's new one, so the card finds 0x11 by looking upward to 5000.
      ASSERT_EQ(login(0x11), 0x9000);
    }
    EXPECT_EQ(createEf("0001", 4, "00"), row.expected) << row.ac << " " << row.login11;
  }
}

TEST_F(SimMain, DirectoryPagesAndDeletion) {
  MainAppletProfile profile;
  // A page of two makes three files enough to produce a full page and a partial one.
  profile.directoryPageSize = 2;
  MainApplet small(profile);
  auto s = [&](const Bytes& a) { return small.apdu(a); };
  for (int i = 0; i < 3; ++i) {
    Bytes data = cat({tlv(1, {2}), tlv(2, {0x00, (uint8_t)(i + 1)}), tlv(3, hex("0004")), tlv(4, hex("0000"))});
    ASSERT_EQ(swOf(s(apdu("80160100", data))), 0x9000);
    // The EF just created is current, so the root has to be selected again before the next one is
    // made beside it.
    ASSERT_EQ(swOf(s(apdu("00A4000C"))), 0x9000);
  }
  // Tag 9 carries the index to start from, not a page number. The answer lists the ids under 0A,
  // and 0B is 1 because a third file remains.
  EXPECT_EQ(s(apdu("80010000", tlv(9, hex("0000")), 0)), hex("0A04 00010002 0B0101 9000"));
  EXPECT_EQ(s(apdu("80010000", tlv(9, hex("0002")), 0)), hex("0A02 0003 0B0100 9000"));
  // A start index past the last file is no error: the list is empty and 0B is 0.
  EXPECT_EQ(s(apdu("80010000", tlv(9, hex("0009")), 0)), hex("0A00 0B0100 9000"));
  EXPECT_EQ(swOf(s(apdu("00E40000", hex("0002")))), 0x9000);
  EXPECT_EQ(swOf(s(apdu("00E40000", hex("0002")))), 0x6A82);
  // The list closes up after the deletion, so 0003 moves to index 1. Two files fill the page
  // exactly, and 0B must still be 0.
  EXPECT_EQ(s(apdu("80010000", tlv(9, hex("0000")), 0)), hex("0A04 00010003 0B0100 9000"));
}

TEST_F(SimMain, DeleteFileOfADfHoldingFilesIsRefused) {
  buildTree();
  ASSERT_EQ(createEf("0001", 4, "00"), 0x9000);  // 6666/5000/0001
  ASSERT_EQ(select("6666"), 0x9000);
  // The access bytes of 5000 would allow deletion, since its byte 1 is 00. The refusal comes from
  // the EF inside it and has its own status, 6701.
  EXPECT_EQ(sw(apdu("00E40000", hex("5000"))), 0x6701);
  ASSERT_EQ(select("66665000"), 0x9000);
  EXPECT_EQ(sw(apdu("00E40000", hex("0001"))), 0x6982);  // the EF's byte 1 is FF
  // The refused commands must leave the file in place.
  EXPECT_NE(card.findFile({0x6666, 0x5000, 0x0001}), nullptr);
  ASSERT_EQ(select(""), 0x9000);
  EXPECT_EQ(sw(apdu("80040000", hex("6666"))), 0x6982);  // byte 7 of 6666 is FF
}

TEST_F(SimMain, CreateChecksIdsShapesAndRoom) {
  // 3F00 is the id of the root, and FFFF is refused as well, so neither can name a new file.
  EXPECT_EQ(createDf("3F00"), 0x6A80);
  EXPECT_EQ(createDf("FFFF"), 0x6A80);
  ASSERT_EQ(createDf("6666"), 0x9000);
  // Without this step the second 6666 would be created inside the first, where the id is still
  // free.
  ASSERT_EQ(select(""), 0x9000);
  EXPECT_EQ(createDf("6666"), 0x6A89);
  // The size field says one byte while the initial data has two.
  EXPECT_EQ(sw(apdu("80160100", cat({tlv(1, {2}), tlv(2, hex("0001")), tlv(3, hex("0001")), tlv(4, hex("00")),
                                     tlv(0x10, hex("AABB"))}))),
            0x6A80);  // data larger than the file
  // A file of 65535 bytes fits, but leaves too little room for a second one, which answers 6A84.
  EXPECT_EQ(createEf("0002", 0xFFFF, "00"), 0x9000);
  ASSERT_EQ(select(""), 0x9000);
  EXPECT_EQ(createEf("0003", 0xFFFF, "00"), 0x6A84);
  EXPECT_EQ(createMac3(0x11, "00", 0x03), 0x6A80);  // retry byte without 0x10
  EXPECT_EQ(createMac3(0x11, "00"), 0x9000);
  // The id is taken by the object created just before; the refused attempt ahead of that one did
  // not occupy it.
  EXPECT_EQ(createMac3(0x11, "00"), 0x6A89);
}

TEST_F(SimMain, AdministrationMacFormatsTheToken) {
  buildTree();
  // The MAC uses the first 24 bytes of the applet key, the length a three-part DES key needs.
  Bytes key(card.appletKey().begin(), card.appletKey().begin() + 24);
  Bytes c = challenge();
  // The 11 is the length byte, 17: seven bytes for tag 4 with its five access bytes, two for 0D 08
  // and eight for the MAC. The MAC covers it, so it has to be right before the MAC exists.
  Bytes head = hex("80020000 11");
  Bytes data = cat({tlv(4, hex("0000000000")), hex("0D08")});
  // The challenge goes last in the MAC input but is not sent back. The 22 bytes are filled with
  // zeros to 24.
  Bytes mac = adminMac(key, cat({head, data, c}));
  Bytes wrong = mac;
  wrong[7] ^= 1;
  // Even a failed check uses up the challenge, so the right MAC sent next comes too late.
  EXPECT_EQ(sw(apdu("80020000", cat({data, wrong}))), 0x6300);
  EXPECT_EQ(sw(apdu("80020000", cat({data, mac}))), 0x6985);  // the challenge was consumed
  c = challenge();
  mac = adminMac(key, cat({head, data, c}));
  ASSERT_EQ(sw(apdu("80020000", cat({data, mac}))), 0x9000);
  // Formatting removes the tree built at the start. The root's access list is the five bytes sent
  // in tag 4, followed by FF.
  EXPECT_TRUE(card.mf().children.empty());
  EXPECT_EQ(send(apdu("00A40004", {}, 0)), hex("010101 02023F00 03020000 0408 0000000000FFFFFF 9000"));
}

TEST_F(SimMain, EraseFilesNeedsTheClearingPinWithTheCompanionProfile) {
  MainAppletProfile profile;
  profile.companion = true;
  MainApplet token(profile);
  Bytes key(token.appletKey().begin(), token.appletKey().begin() + 24);
  auto s = [&](const Bytes& a) { return token.apdu(a); };
  // Fetches a new challenge on every call, since each attempt consumes one. The length 0A is the
  // two bytes 0D 08 plus the eight of the MAC.
  auto erase = [&] {
    Bytes r = s(apdu("80170000", {}, 8));
    Bytes c(r.begin(), r.begin() + 8);
    Bytes mac = adminMac(key, cat({hex("80050000 0A 0D08"), c}));
    return swOf(s(apdu("80050000", cat({hex("0D08"), mac}))));
  };
  // The MAC is correct here too, so the refusal is due to the missing PIN alone.
  EXPECT_EQ(erase(), 0x6982);
  EXPECT_EQ(swOf(s(apdu("00200034", hex("706C6F6E6B")))), 0x9000);  // "plonk"
  EXPECT_EQ(erase(), 0x9000);
  // The root's byte 1 goes on naming 0x34 even though the erase removed the root's objects.
  EXPECT_EQ(token.mf().ac[1], 0x34);  // kept
  EXPECT_TRUE(token.mf().objects.empty());
}

TEST_F(SimMain, WipeKeepsTheDeviceKeys) {
  MainAppletProfile profile;
  profile.deviceKeys = true;
  MainApplet token(profile);
  // The profile switch alone puts the key in place: 666A exists with object 31 before any command
  // is sent.
  ASSERT_NE(token.findObject({0x666A}, 0x31), nullptr);
  EXPECT_EQ(swOf(token.apdu(apdu("80040000", hex("6666")))), 0x9000);
  EXPECT_EQ(token.findFile({0x6666}), nullptr);
  EXPECT_NE(token.findObject({0x666A}, 0x31), nullptr);
  // The same command that succeeds for 6666 is refused for the DF holding the device keys.
  EXPECT_EQ(swOf(token.apdu(apdu("80040000", hex("666A")))), 0x6982);
}

TEST_F(SimMain, GetDataProfile) {
  Bytes r = send(apdu("00CA0107", {}, 0));
  ASSERT_EQ(swOf(r), 0x9000);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], 0x07);
  // The total has four bytes around the value: tag and length in front, the status word behind.
  EXPECT_EQ(r[1], r.size() - 4);
  std::vector<kovrasim::Tlv> items;
  // The value is itself a run of tagged items, so the outer two bytes and the status word are cut
  // off before parsing.
  ASSERT_TRUE(kovrasim::parseTlvs(r.data() + 2, r.size() - 4, items));
  const kovrasim::Tlv* id = kovrasim::findTlv(items, 0x01);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->length, 4u);
  const kovrasim::Tlv* features = kovrasim::findTlv(items, 0x15);
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(features->value[0] & 0x10, 0);
  EXPECT_EQ(features->value[1] & 0x40, 0);
  EXPECT_EQ(send(apdu("00CA0111", {}, 0)), hex("1104 01090000 9000"));
  card.corruptNextResponse();  // the test hook flips the last data byte once
  EXPECT_EQ(send(apdu("00CA0111", {}, 0)), hex("1104 01090001 9000"));
  EXPECT_EQ(send(apdu("00CA0111", {}, 0)), hex("1104 01090000 9000"));
  EXPECT_NE(card.dump().find("3F00"), std::string::npos);
  EXPECT_EQ(send(apdu("00CA0135", {}, 0)), hex("3507 04020030 050100 9000"));
  EXPECT_EQ(sw(apdu("00CA0199", {}, 0)), 0x6A88);
  EXPECT_EQ(sw(apdu("00CA0111", {}, 2)), 0x6700);  // never cut
  uint32_t before = card.freeMemory();
  ASSERT_EQ(createEf("0001", 100, "00"), 0x9000);
  // An EF takes its size plus a fixed cost from the free memory, so 100 bytes cost kCostFile +
  // 100.
  EXPECT_EQ(before - card.freeMemory(), kovrasim::kCostFile + 100);
}

TEST_F(SimMain, VolatileDataIsRandomAndKept) {
  MainApplet other;
  // Two separate applets draw their own 16 bytes, so equal values would mean the data is not
  // random.
  EXPECT_NE(card.volatileData(), other.volatileData());
  Bytes r = send(apdu("801C0000", {}, 0));
  EXPECT_EQ(r, cat({hex("1010"), card.volatileData(), hex("9000")}));
  // The length must be exactly 16; one byte fewer is refused.
  EXPECT_EQ(sw(apdu("801B0000", tlv(0x10, Bytes(15, 1)))), 0x6A80);
  ASSERT_EQ(sw(apdu("801B0000", tlv(0x10, Bytes(16, 7)))), 0x9000);
  card.deselect();
  // Once deselected the applet answers commands with 6D00.
  EXPECT_EQ(sw(apdu("801C0000", {}, 0)), 0x6D00);
  // After a reset the applet answers again without a SELECT, and the bytes written before are
  // still there.
  card.reset();
  EXPECT_EQ(send(apdu("801C0000", {}, 0)), cat({hex("1010"), Bytes(16, 7), hex("9000")}));
}

TEST_F(SimMain, StateBlobRoundTripKeepsPersistentStateOnly) {
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  ASSERT_EQ(login(0x11, false), 0x6300);
  // A right response restores the tries to 3 after the failure before it, which is the number the
  // copy must show later.
  ASSERT_EQ(login(0x11), 0x9000);
  Bytes blob = card.save();
  MainApplet copy;
  ASSERT_TRUE(copy.load(blob.data(), blob.size()));
  // Saving the loaded copy must give identical bytes, so nothing in the blob may depend on the
  // moment of saving or get lost on the way.
  EXPECT_EQ(copy.save(), blob);
  EXPECT_EQ(copy.volatileData(), card.volatileData());
  EXPECT_EQ(copy.serial(), card.serial());
  // The login made before the save belongs to the session, so the copy starts without it.
  EXPECT_TRUE(copy.verifiedIds().empty());
  EXPECT_EQ(copy.findObject({0x6666, 0x5000}, 0x11)->tries, 3);
  // truncated or trailing bytes are refused and leave the state as it was
  Bytes before = copy.save();
  // Cuts near the start, in the middle and one byte before the end, so an early and a late stop of
  // the parser are both tried.
  for (size_t cut : {size_t(3), blob.size() / 2, blob.size() - 1}) EXPECT_FALSE(copy.load(blob.data(), cut));
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(copy.load(longer.data(), longer.size()));
  // A load that failed halfway must not have replaced part of the state.
  EXPECT_EQ(copy.save(), before);
}

TEST_F(SimMain, UnknownInstructionsClassesAndLengths) {
  EXPECT_EQ(sw(apdu("80EE0000")), 0x6D00);
  // The read instruction exists under class 80; with class 00 the answer is 6E00 for the class,
  // not 6D00 for the instruction.
  EXPECT_EQ(sw(apdu("00180000", tlv(0x0E, hex("0000")), 0)), 0x6E00);
  EXPECT_EQ(sw(apdu("84180000", tlv(0x0E, hex("0000")), 0)), 0x6E00);  // never under SM
  // The length byte promises five bytes and two follow.
  EXPECT_EQ(sw(hex("80180000 05 0E02")), 0x6700);
  EXPECT_EQ(sw(apdu("840F0031", tlv(0x32, hex("00")))), 0x6988);  // no 34
  EXPECT_EQ(sw(apdu("840F0031", cat({tlv(0x32, hex("00")), tlv(0x34, hex("013E"))}))), 0x6A88);  // no object
}

}  // namespace

namespace {

// Runs a cipher in either direction with padding off, so callers must pass whole blocks. An empty
// iv is passed on as null, for modes that take none.
Bytes evp(const EVP_CIPHER* type, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, type, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// Adds 80 and then zeros up to a multiple of 8. Because the 80 is always added, full blocks grow
// by one more: 8 bytes become 16, and 14 become 16.
Bytes pad2(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
  return b;
}

// Each key repeats the id of the object that holds it, so mixing up two keys changes the result.
// The host encrypts with 12 and makes its MAC with 13; the card's answer is checked with 15.
const Bytes kEnc(24, 0x12), kMacC(24, 0x13), kEncR(24, 0x14), kMacR(24, 0x15);

// A card with SM keys 12-15 in the MF (usable by anyone) and DF 7001 whose descriptor names 13 15 12 for
// creations and 13 15 for generation.
class SimSecure : public SimMain {
 protected:
  void SetUp() override {
    const std::pair<uint8_t, std::string> keys[] = {{0x12, "040200"}, {0x13, "030200"}, {0x14, "040100"}, {0x15, "030100"}};
    const Bytes* values[] = {&kEnc, &kMacC, &kEncR, &kMacR};
    for (int i = 0; i < 4; ++i) {
      // Byte 0 of the access list is 00, so these keys can be used without a login. They sit in
      // the root, where commands run in 7001 still find them.
      Bytes data = cat({tlv(0x18, {1}), tlv(0x19, {keys[i].first}), tlv(0x1A, hex(keys[i].second)), tlv(0x06, {0x10}),
                        tlv(0x04, hex("00")), tlv(0x10, *values[i])});
      ASSERT_EQ(sw(apdu("80060000", data)), 0x9000);
    }
    // In the twelve bytes of tag 5, positions 7 to 9 hold 13 15 12 for creations and positions 10
    // and 11 hold 13 15 for generation.
    Bytes df = cat({tlv(1, {1}), tlv(2, hex("7001")), tlv(3, hex("0000")), tlv(4, hex("00000000")),
                    tlv(5, hex("000000000000001315121315"))});
    ASSERT_EQ(sw(apdu("80160100", df)), 0x9000);
    Bytes r = send(apdu("80170100", {}, 8));
    ASSERT_EQ(swOf(r), 0x9000);
    // The host's copy of the challenge. It has to stay in step with the card's, since wrapped()
    // counts it up for each MAC it sends.
    c_.assign(r.begin(), r.begin() + 8);
  }
  // Switches for leaving out one protection at a time: encryption adds tag 22 and the cipher text,
  // nonce adds tag 33, mac adds tag 0D.
  struct Parts {
    bool encrypt = true, nonce = true, mac = true;
  };
  // Wraps an inner command (data) the way the host does; returns the card's answer.
  Bytes wrapped(const std::string& header, const Bytes& inner, Parts p) {
    Bytes head = hex(header);
    // Sets the secure-messaging bit in the class byte, so 80 becomes 84. It must be set before the
    // MAC is computed, because the header is part of its input.
    head[0] |= 0x04;
    Bytes data;
    if (p.encrypt) {
      Bytes iv = hex("0102030405060708");
      data = cat({tlv(0x32, evp(EVP_des_ede3_cbc(), kEnc, iv, pad2(inner), true)), tlv(0x22, iv)});
    } else {
      // Without encryption the inner command travels as it is, in the same tag 32.
      data = tlv(0x32, inner);
    }
    data = cat({data, tlv(0x34, hex("0000"))});
    // The nonce is sent to the card, which mixes it into the MAC of its answer without sending it
    // back.
    if (p.nonce) data = cat({data, tlv(0x33, hex("A1A2A3A4A5A6A7A8"))});
    if (p.mac) {
      // Counts up before the MAC is made, so the first wrapped command already uses the challenge
      // plus one. Commands without a MAC leave the count alone.
      c_[7] = static_cast<uint8_t>(c_[7] + 1);
      data = cat({data, hex("0D08")});
      // The length byte counts the eight MAC bytes still to come. For the unencrypted key
      // generation with nonce, data has 32 bytes at this point, so the length is 40, the same
      // value that is sent below.
      Bytes input = cat({head, Bytes{static_cast<uint8_t>(data.size() + 8)}, data, c_});
      Bytes mac = evp(EVP_des_ede3_cbc(), kMacC, Bytes(8, 0), pad2(input), true);
      data = cat({data, Bytes(mac.end() - 8, mac.end())});
    }
    return send(cat({head, Bytes{static_cast<uint8_t>(data.size())}, data, Bytes{0x00}}));
  }
  // The inner command for creating RSA key 0x31. It names no private value, since the card
  // generates the key itself.
  Bytes genRsa() {
    return cat({tlv(0x18, {3}), tlv(0x19, {0x31}), tlv(0x1A, hex("050300")), tlv(0x04, hex("00"))});
  }
  Bytes c_;
};

TEST_F(SimSecure, GenerationDemandsBothMacsAndTheNonce) {
  ASSERT_EQ(select("7001"), 0x9000);
  // Sent without any wrapping it fails with 6982, whereas a wrapped command lacking a demanded
  // part fails with 6988.
  EXPECT_EQ(sw(apdu("80190000", genRsa())), 0x6982);                              // plain
  EXPECT_EQ(swOf(wrapped("80190000", genRsa(), {false, true, false})), 0x6988);   // no command MAC
  EXPECT_EQ(swOf(wrapped("80190000", genRsa(), {false, false, true})), 0x6988);   // no nonce
  // Too much protection is refused as well: the generation entry names no encryption key, so tag
  // 22 has no place here.
  EXPECT_EQ(swOf(wrapped("80190000", genRsa(), {true, true, true})), 0x6988);     // 22 while no key names it
  Bytes r = wrapped("80190000", genRsa(), {false, true, true});
  ASSERT_EQ(swOf(r), 0x9000);
  // 32 00, then 0D 08 MAC' over 32 00 ‖ N ‖ 90 00 0D 08.
  ASSERT_EQ(r.size(), 14u);
  // The input has 14 bytes: 32 00, the eight nonce bytes, 90 00 and 0D 08. Padding brings it to
  // 16, and the last cipher block is the MAC found at bytes 4 to 11 of the answer.
  Bytes input = pad2(cat({hex("3200A1A2A3A4A5A6A7A890000D08")}));
  Bytes mac = evp(EVP_des_ede3_cbc(), kMacR, Bytes(8, 0), input, true);
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 12), Bytes(mac.end() - 8, mac.end()));
}

TEST_F(SimSecure, CreationDemandsTheEncryptionAndTheChallengeCounts) {
  ASSERT_EQ(select("7001"), 0x9000);
  Bytes mac3 = cat({tlv(0x18, {0}), tlv(0x19, {0x32}), tlv(0x1A, hex("030000")), tlv(0x06, {0x1F}),
                    tlv(0x04, hex("00")), tlv(0x10, kLoginKey)});
  EXPECT_EQ(sw(apdu("80060000", mac3)), 0x6982);
  EXPECT_EQ(swOf(wrapped("80060000", mac3, {false, true, true})), 0x6988);  // demands 22
  // A MAC over a stale C fails, and the card still counted that command.
  c_[7] = static_cast<uint8_t>(c_[7] - 1);
  // wrapped() adds one to the value just lowered, so this MAC repeats the count of the command
  // before.
  EXPECT_EQ(swOf(wrapped("80060000", mac3, {true, true, true})), 0x6988);
  // The card moved on by one during the failed command while the host did not. This step catches
  // up, and the next call then counts both on together.
  c_[7] = static_cast<uint8_t>(c_[7] + 1);
  EXPECT_EQ(swOf(wrapped("80060000", mac3, {true, true, true})), 0x9000);
  ASSERT_NE(card.findObject({0x7001}, 0x32), nullptr);
  // PIN objects never go under SM.
  Bytes pin = cat({tlv(0x18, {0}), tlv(0x19, {0x34}), tlv(0x1A, hex("000500")), tlv(0x06, {0x0F}),
                   tlv(0x04, hex("FF")), tlv(0x10, hex("706C6F6E6B"))});
  EXPECT_EQ(swOf(wrapped("80060000", pin, {true, true, true})), 0x6E00);
  // The same PIN object is accepted in the clear, although the DF's descriptor demands protection
  // for other creations.
  EXPECT_EQ(sw(apdu("80060000", pin)), 0x9000);
}

TEST_F(SimMain, ObjectPositionsAndKind9Flags) {
  buildTree();
  ASSERT_EQ(select("66665000"), 0x9000);
  // RSA key 1024 kind 9 without raw and decrypt: flags 0x33; use 0x11, data 0x21, usage 0x11, admin 0x21
  kovrasim::SimObject key;
  key.id = 0x31;
  key.cls = kovrasim::OBJ_KEY;
  key.desc = {0x09, 0x33, 0x00};
  // Byte 0 guards use, byte 2 the data, byte 3 the usage counter and byte 4 the access list
  // itself; the steps below try them in that order, first without the needed login.
  key.ac = {0x11, 0x63, 0x21, 0x11, 0x21, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(kovrasim::rsaGenerate(1024, {0x01, 0x00, 0x01}, key.rsa));
  ASSERT_NE(card.preloadObject({0x6666, 0x5000}, key), nullptr);
  Bytes raw = tlv(0x10, Bytes(128, 0x01));
  Bytes sign = tlv(0x10, hex("01AABB"));
  EXPECT_EQ(sw(apdu("800C1031", sign, 0)), 0x6982);  // use: 0x11 not verified
  ASSERT_EQ(login(0x11), 0x9000);
  EXPECT_EQ(swOf(send(apdu("800C1031", sign, 0x80))), 0x6700);  // 10 80 ‖ 128 bytes does not fit Le 128
  // Le 0 allows up to 256 bytes, enough for the 130 that Le 80 could not hold.
  Bytes r = send(apdu("800C1031", sign, 0));
  EXPECT_EQ(swOf(r), 0x9000);
  // The login is in place and Le is large enough, so this refusal comes from the key's own flags.
  EXPECT_EQ(sw(apdu("800C0331", raw, 0)), 0x6982);  // kind 9 without the raw bit
  EXPECT_EQ(sw(apdu("800C1131", tlv(0x10, cat({hex("02"), Bytes(128, 0x01)})), 0)), 0x6982);
  // Sets the usage counter to 0001: exactly one more use of the key is allowed from here on.
  EXPECT_EQ(sw(apdu("800E0031", tlv(0x1C, hex("0001")))), 0x9000);  // usage 0x11
  EXPECT_EQ(sw(apdu("800F0031", tlv(0x28, hex("03")))), 0x6982);      // data 0x21
  EXPECT_EQ(sw(apdu("800B0031", tlv(0x04, hex("00")))), 0x6982);     // admin 0x21
  ASSERT_EQ(login(0x21), 0x9000);
  // The one byte replaces the whole access list. Use becomes free, and the seven positions not
  // given turn into FF, as the information read at the end shows.
  EXPECT_EQ(sw(apdu("800B0031", tlv(0x04, hex("00")))), 0x9000);
  EXPECT_EQ(sw(apdu("800C1031", sign, 0)), 0x9000);  // the counter's last use
  EXPECT_EQ(sw(apdu("800C1031", sign, 0)), 0x6982);  // spent
  // Asks for three items by their tags. Tag 24 returns the usage counter, now 0000, after the
  // single use it allowed.
  Bytes info = send(apdu("80070031", tlv(0x10, hex("1A2404")), 0));
  EXPECT_EQ(info, cat({hex("1A03093300 24020000 0408 00FFFFFFFFFFFFFF"), hex("9000")}));
}

}  // namespace

namespace {

// Every enforced position against the values 00, FF, a verified object, an unverified one and the
// logical object 0x63 (met through a verified 0x11).
TEST(SimPositions, EachPositionAgainstEachValue) {
  // One access byte value under test. The login flag says whether 0x11 is verified first; FF is
  // tried with a login, so its refusal can't be blamed on a missing one.
  struct Value {
    const char* text;
    uint8_t ac;
    bool login;
    uint16_t sw;
  } values[] = {{"00", 0x00, false, 0x9000}, {"FF", 0xFF, true, 0x6982}, {"11 verified", 0x11, true, 0x9000},
                {"11 unverified", 0x11, false, 0x6982}, {"63 via 11", 0x63, true, 0x9000}, {"63 alone", 0x63, false, 0x6982}};
  enum Target { EF, DF, OBJECT };
  // A guarded position: the kind of file or object it belongs to, the index of the access byte,
  // and a command that this byte has to let through.
  struct Position {
    const char* name;
    Target target;
    int byte;
    std::function<Bytes()> command;  // sent with D = 5000 (EF: selected; DF: 5000/7000 selected for 0 and 2)
  } positions[] = {
      {"EF 0 read", EF, 0, [] { return apdu("80180000", tlv(0x0E, hex("0000")), 0); }},
      {"EF 1 delete", EF, 1, [] { return apdu("00E40000", hex("0001")); }},
      {"EF 2 update", EF, 2, [] { return apdu("80150000", cat({tlv(0x0E, hex("0000")), tlv(0x10, hex("AA"))})); }},
      {"EF 3 resize", EF, 3, [] { return apdu("801A0100", tlv(0x03, hex("0008"))); }},
      {"EF 4 admin", EF, 4, [] { return apdu("800A0000", tlv(0x04, hex("00"))); }},
      {"DF 0 create file", DF, 0, [] {
         return apdu("80160100", cat({tlv(1, {2}), tlv(2, hex("0002")), tlv(3, hex("0004")), tlv(4, hex("00"))}));
       }},
      {"DF 1 delete", DF, 1, [] { return apdu("00E40000", hex("7000")); }},
      {"DF 2 create object", DF, 2, [] {
         return apdu("80060000", cat({tlv(0x18, {0}), tlv(0x19, {0x42}), tlv(0x1A, hex("030000")), tlv(0x06, {0x13}),
                                      tlv(0x04, hex("00")), tlv(0x10, kLoginKey)}));
       }},
      {"DF 4 admin", DF, 4, [] { return apdu("800A0000", tlv(0x04, hex("00"))); }},
      {"DF 7 wipe", DF, 7, [] { return apdu("80040000", hex("7000")); }},
      {"object 2 data", OBJECT, 2, [] { return apdu("800F0041", tlv(0x10, kLoginKey)); }},
      {"object 4 admin", OBJECT, 4, [] { return apdu("800B0041", tlv(0x04, hex("00"))); }},
      {"object 5 unblock", OBJECT, 5, [] { return apdu("80130041", tlv(0x10, kLoginKey)); }},
  };
  // Thirteen positions against six values give 78 runs.
  for (const Position& p : positions) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(p.name) + " = " + v.text);
      // A new card per run, because the commands delete, create and rewrite things that the next
      // run needs in their first state.
      MainApplet card;
      auto sw = [&](const Bytes& a) { return swOf(card.apdu(a)); };
      Bytes ac(8, 0x00);
      // The other seven bytes stay 00, so the byte under test is the one thing that can cause a
      // refusal.
      ac[static_cast<size_t>(p.byte)] = v.ac;
      Bytes open = hex("0000000000000000");
      // 5000 becomes current on creation, so objects 11, 63 and 41 made next land in it.
      ASSERT_EQ(sw(apdu("80160100", cat({tlv(1, {1}), tlv(2, hex("5000")), tlv(3, hex("0000")), tlv(4, open)}))), 0x9000);
      ASSERT_EQ(sw(apdu("80060000", cat({tlv(0x18, {0}), tlv(0x19, {0x11}), tlv(0x1A, hex("030000")), tlv(0x06, {0x13}),
                                          tlv(0x04, hex("00")), tlv(0x10, kLoginKey)}))), 0x9000);
      // Logical object 0x63 lists just 0x11, so the same login serves the rows for 11 and for 63.
      ASSERT_EQ(sw(apdu("80060000", cat({tlv(0x18, {0}), tlv(0x19, {0x63}), tlv(0x1A, hex("020000")), tlv(0x06, {0x10}),
                                          tlv(0x04, hex("FF")), tlv(0x10, hex("11FFFF"))}))), 0x9000);
      // Has to come before 7000 is created, since that moves the current DF down and 41 would end
      // up there.
      if (p.target == OBJECT) {
        ASSERT_EQ(sw(apdu("80060000", cat({tlv(0x18, {0}), tlv(0x19, {0x41}), tlv(0x1A, hex("030000")), tlv(0x06, {0x13}),
                                            tlv(0x04, ac), tlv(0x10, kLoginKey)}))), 0x9000);
      }
      // Created inside 5000. Its access list is the one under test for the DF positions and fully
      // open otherwise.
      ASSERT_EQ(sw(apdu("80160100", cat({tlv(1, {1}), tlv(2, hex("7000")), tlv(3, hex("0000")),
                                          tlv(4, p.target == DF ? ac : open)}))), 0x9000);
      if (p.target == EF) {
        ASSERT_EQ(sw(apdu("80160100", cat({tlv(1, {2}), tlv(2, hex("0001")), tlv(3, hex("0004")), tlv(4, ac)}))), 0x9000);
      }
      // The current file is 7000 or the EF in it; the login still works because 0x11 lies above,
      // in 5000.
      if (v.login) {
        Bytes r = card.apdu(apdu("80170000", {}, 8));
        Bytes response = des3Ecb(kLoginKey, Bytes(r.begin(), r.begin() + 8));
        ASSERT_EQ(sw(apdu("80110011", tlv(0x10, response))), 0x9000);
      }
      // Where the command runs: EF positions on the selected EF (delete from its DF), DF 0/2/4 inside the
      // DF, DF 1/7 from its parent, objects from their DF.
      std::string path = "5000";
      // Deleting names the EF by its id, so the DF holding it must be current; the other EF
      // commands act on the selected EF.
      if (p.target == EF) path = p.byte == 1 ? "50007000" : "500070000001";
      if (p.target == DF && (p.byte == 0 || p.byte == 2 || p.byte == 4)) path = "50007000";
      // Moves within 5000 and below, so a login made just before is kept.
      ASSERT_EQ(sw(apdu("00A4080C", hex(path))), 0x9000);
      EXPECT_EQ(sw(p.command()), v.sw);
    }
  }
}

}  // namespace

namespace {

// A remotely unblocked user login key (byte 5 = 00, descriptor byte 13 set): its unblock stands for the
// remote one and logs the user in, so that the user's SM keys (byte 5 = 0x11) can be rewritten next.
TEST_F(SimMain, RemoteUnblockModeLetsTheUnblockSequenceRun) {
  ASSERT_EQ(createDf("5000"), 0x9000);
  // Thirteen 00 bytes come first in tag 5, which puts the 23 at position 13. Inside this test the
  // variable hides the fixture's login() method.
  Bytes login = cat({tlv(0x18, {0}), tlv(0x19, {0x11}), tlv(0x1A, hex("030000")), tlv(0x06, {0x13}),
                     tlv(0x04, hex("00FF11FFFF00")), tlv(0x05, hex("00000000000000000000000000 23")), tlv(0x10, kLoginKey)});
  ASSERT_EQ(sw(apdu("80060000", login)), 0x9000);
  Bytes smKey = cat({tlv(0x18, {1}), tlv(0x1A, hex("040200")), tlv(0x19, {0x12}), tlv(0x06, {0x10}),
                     tlv(0x04, hex("11FF11FFFF11")), tlv(0x10, Bytes(24, 0x12))});
  ASSERT_EQ(sw(apdu("80060000", smKey)), 0x9000);
  // Byte 5 of this key is 0x11, and nobody is verified yet, so its value can't be replaced.
  EXPECT_EQ(sw(apdu("80130012", tlv(0x10, Bytes(24, 0x22)))), 0x6982);
  // Blocks the login object directly, without sending wrong responses.
  ASSERT_TRUE(card.setTries({0x5000}, 0x11, 0));
  EXPECT_EQ(sw(apdu("80130011", tlv(0x10, kLoginKey))), 0x9000);
  // No challenge was answered: the unblock itself made 0x11 count as verified, which the next
  // command relies on.
  EXPECT_EQ(card.verifiedIds(), std::vector<uint8_t>{0x11});
  EXPECT_EQ(sw(apdu("80130012", tlv(0x10, Bytes(24, 0x22)))), 0x9000);
  // Unblocking an object also replaces its value, and this is how the key gets rewritten.
  EXPECT_EQ(card.findObject({0x5000}, 0x12)->value, Bytes(24, 0x22));
  EXPECT_EQ(card.findObject({0x5000}, 0x11)->tries, 3);
}

}  // namespace

namespace {

// The GET DATA answer of a mode, as hex without the status word; "6A88" when the mode is not answered.
std::string getData(MainApplet& token, uint8_t mode) {
  Bytes r = token.apdu(Bytes{0x00, 0xCA, 0x01, mode, 0x00});
  // A refused mode returns its status word as four hex digits, so one string comparison covers
  // answers and refusals alike.
  if (swOf(r) != 0x9000) {
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", swOf(r));
    return sw;
  }
  std::string out;
  char byte[3];
  // Starts after the tag and the one-byte length and stops before the two status bytes.
  for (size_t i = 2; i + 2 < r.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02X", r[i]);
    out += byte;
  }
  return out;
}

// Fixes the serial number so that the expected blocks can spell it out as 0104 01020304; the rest
// of the profile keeps its defaults.
MainAppletProfile identity(MainAppletProfile::Identity id) {
  MainAppletProfile profile;
  profile.identity = id;
  profile.serial = 0x01020304;
  return profile;
}

TEST(SimMainIdentity, ProfilesAnswerTheirModes) {
  using Identity = MainAppletProfile::Identity;
  // After the identity, the columns hold the expected answers for modes 07, 11, 12, 17 and 35. A
  // column reading 6A88 means the mode is refused.
  struct Row {
    Identity id;
    const char* block;
    const char* version;
    const char* kinds;
    const char* rsa2048;
    const char* capabilities;
  };
  // The spaces group the items for reading and are taken out before the comparison, as getData()
  // returns plain digits.
  const Row rows[] = {
      {Identity::Current,
       "010401020304 02020001 030401000000 040465000000 050100 0715" "4B6F7672612053696D756C6174656420546F6B656E"
       " 0D020C00 110100 15020800",
       "01090000", "0509", "01", "04020030050100"},
      {Identity::Legacy, "010401020304 02020000 06020007 0D020801 110100", "01010019", "05", "00", "6A88"},
      {Identity::V18,
       "010401020304 02021234 030402010000 04045F5E1000 050103 070F" "4B6F76726120546F6B656E20763138"
       " 080101 0D020702 110100 1312" "4649505320313430 2D32204C6576656C2033"
       " 1408" "43432045414C352B 15020C98 160109",
       "01080003", "0509", "01", "03020042050103"},
  };
  for (const Row& row : rows) {
    MainApplet token(identity(row.id));
    SCOPED_TRACE(row.version);
    std::string block;
    for (char c : std::string(row.block))
      if (c != ' ') block.push_back(c);
    EXPECT_EQ(getData(token, 0x07), block);
    EXPECT_EQ(getData(token, 0x11), row.version);
    EXPECT_EQ(getData(token, 0x12), row.kinds);
    EXPECT_EQ(getData(token, 0x17), row.rsa2048);
    EXPECT_EQ(getData(token, 0x35), row.capabilities);
  }
}

TEST(SimMainIdentity, OverridesReplaceAddAndRemove) {
  MainAppletProfile profile = identity(MainAppletProfile::Identity::Legacy);
  profile.companion = true;
  // Without this entry the Legacy identity refuses mode 35, as the test above shows, so here the
  // override adds an answer.
  profile.getData[0x35] = Bytes{0x04, 0x02, 0x00, 0x20};  // answered at any version
  // An empty optional removes what the identity would otherwise answer: mode 17 gave 00 for Legacy
  // and is now refused.
  profile.getData[0x17] = std::nullopt;
  profile.cfgItems[0x01] = Bytes{0xAA, 0xBB, 0xCC};        // the serial item overridden
  // Removes item 02 from the configuration block, so in the result item 06 follows item 01
  // directly.
  profile.cfgItems[0x02] = std::nullopt;
  // Adds an item Legacy does not have. It shows up as 13 04 46495053, after item 11 in tag order.
  profile.cfgItems[0x13] = Bytes{'F', 'I', 'P', 'S'};
  MainApplet token(profile);
  EXPECT_EQ(getData(token, 0x35), "04020020");
  EXPECT_EQ(getData(token, 0x17), "6A88");
  // Tags stay ascending; item 17 follows the companion switch.
  EXPECT_EQ(getData(token, 0x07), "0103AABBCC" "06020007" "0D020801" "110101" "130446495053");
}

}  // namespace
