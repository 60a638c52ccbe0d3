/*
 * Checks a started token context against the fixed answers of one simulated identity, both in the
 * values returned and in the number of card commands spent on them. startToken prepares the
 * context, the caller runs the returned steps in order on that one context, and endToken releases
 * what it holds. The steps share caches and login state, so a command count rests on the clear at
 * the head of its step and on what earlier steps have cached. Attribute checks build a single
 * node, call kvjReadTokenObjAttr and hand back the node's error, length and bytes.
 */
#include "token_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/kvcache.h"
#include "token/token_identity.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace tokentable {

// Whitespace is dropped before the digits are paired, so "0100 FFFF" and "0100FFFF" both give 01
// 00 FF FF. A pair such as "GG" makes std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string d;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) d.push_back(c);
  // The bound i + 1 leaves out an unpaired last digit: "ABC" gives just AB.
  for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper case, high nibble first, so 0x4B becomes "4B". Expected strings must be written the same
// way, because they are compared as text.
std::string toHex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

// A failed ASSERT returns from this function alone, so a caller that must stop on a failed start
// has to ask HasFatalFailure itself.
void startToken(TokenContext* context) {
  context->appletOps = &kvjAppletOps;
  // Exactly 16 characters, 12 digits and 4 blanks, copied without a terminator. It comes first
  // because both cache initialisations below take the serial number.
  std::memcpy(context->serialNumber, "123401020304    ", 16);
  uint8_t marker[16] = {};
  ASSERT_EQ(kvCacheInit(&context->pubCache, 0, context->serialNumber), 0);
  ASSERT_EQ(kvCacheInit(&context->prvCache, 0, context->serialNumber), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context->pubCache, marker), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context->prvCache, marker), 0);
  ASSERT_EQ(kvjInit(context), 0u);
  ASSERT_EQ(kvjLock(context), 0u);
}

// The driver and the slot are left alone; the caller finalises them after this call.
void endToken(TokenContext* context) {
  kvCacheFree(&context->pubCache);
  kvCacheFree(&context->prvCache);
  // Walks over the addresses of the context's own pointers, so the nulling below reaches the
  // context and a second call finds no secret to free.
  for (ProtectedBuffer** secret : {&context->userSecret, &context->adminSecret, &context->secondAuthSecret}) {
    if (*secret) pbFree(*secret);
    *secret = nullptr;
  }
}

namespace {

// One attribute of the token-information object with a buffer of `capacity` bytes (-1: a length query).
struct Answer {
  // The attribute's own result, separate from the return value of the call; 0 means it was read.
  uint32_t error;
  // The length the call left in the node. With a buffer that is too small it is the size needed,
  // not a count of bytes written.
  int32_t length;
  // Stays empty for a length query, a failed read and an attribute of length 0.
  Bytes value;
};
Answer readAttr(TokenContext* c, uint32_t type, int32_t capacity = 300) {
  AttrNode node;
  attrInit(&node, type);
  // At least one byte is allocated, so a capacity of 0 still passes a real pointer and stays
  // distinct from a length query, which passes null. The 0xEE fill makes bytes the call did not
  // write stand out.
  Bytes buffer(capacity > 0 ? static_cast<size_t>(capacity) : 1, 0xEE);
  if (capacity >= 0) {
    node.value = buffer.data();
    node.length = capacity;
  } else {
    node.value = nullptr;
    node.length = 0;
  }
  // The call returns 0 even when the attribute is refused; the refusal is found in node.error.
  EXPECT_EQ(kvjReadTokenObjAttr(c, &node), 0);
  Answer a{node.error, node.length, {}};
  // The error test guards the copy: after a 3-byte read of a 4-byte value node.length is 4, which
  // would run past the buffer.
  if (capacity >= 0 && node.error == 0 && node.length > 0) a.value.assign(buffer.begin(), buffer.begin() + node.length);
  return a;
}
// Takes values of 4 bytes in host order or of a single byte, so a lone 03 gives 3. Another size
// gives 0, and a refused read gives 0 as well but is reported by the expectation on the error.
uint32_t ulongAttr(TokenContext* c, uint32_t type) {
  Answer a = readAttr(c, type, 4);
  EXPECT_EQ(a.error, 0u) << std::hex << type;
  uint32_t v = 0;
  if (a.value.size() == 4) std::memcpy(&v, a.value.data(), 4);
  else if (a.value.size() == 1) v = a.value[0];
  return v;
}
// Builds the string from the byte range, so a terminating NUL that belongs to the value is kept
// and has to appear in the expected text.
std::string textAttr(TokenContext* c, uint32_t type) {
  Answer a = readAttr(c, type);
  EXPECT_EQ(a.error, 0u) << std::hex << type;
  return std::string(a.value.begin(), a.value.end());
}

// Every attribute of the token-information object.
const uint32_t kAttributes[] = {
    CKA_CLASS, CKA_PRIVATE, CKA_MODIFIABLE, CKA_HW_FEATURE_TYPE, 0x80001101, 0x80001102, 0x80001104, 0x80001106,
    0x80001107, 0x80001108, 0x80001109, 0x8000110A, 0x8000110B, 0x8000110C, 0x8000110E, 0x8000111B, 0x8000111F,
    0x80001122, 0x80001123, 0x80001124, 0x80001125, 0x80001126, 0x80001127, 0x8000112A, 0x8000112E, 0x8000112F,
    0x80001130, 0x80001132, 0x80001133, 0x80001135, 0x80001136, 0x80001137, 0x80001138, 0x80001139, 0x8000113A,
    0x8000113B, 0x8000113C, 0x8000113D, 0x8000113E, 0x8000113F, 0x80001140, 0x80001141, 0x80001142, 0x80001143,
    0x8000114A, 0x8000114D, 0x8000114E, 0x8000114F, 0x80001150, 0x80001151, 0x80001152, 0x80001153, 0x80001154,
    0x80001155,
};

}  // namespace

// The step lambdas capture nothing, so the returned table stays usable after this function ends;
// only the local add helper refers to its variables.
std::vector<Step> v18Table() {
  std::vector<Step> steps;
  auto add = [&](const char* name, std::function<void(TokenContext*, const Env&)> run) {
    steps.push_back({name, std::move(run)});
  };
  add("serial number, one GET DATA 7 per call", [](TokenContext* c, const Env& env) {
    env.clear();
    for (int i = 0; i < 2; ++i) {
      char serial[16];
      // The expected serial ends in four blanks. Filling the buffer first lets the comparison hold
      // whether kvjGetSN writes that padding or leaves it.
      std::memset(serial, ' ', sizeof serial);
      EXPECT_EQ(kvjGetSN(c, serial), 0u);
      EXPECT_EQ(std::string(serial, 16), "123401020304    ");
    }
    // Two calls cost two commands: the serial number is read from the card anew and not kept.
    EXPECT_EQ(env.count("00CA0107"), 2);
  });
  add("applet version, release and key kinds, each read once", [](TokenContext* c, const Env& env) {
    env.clear();
    // The second round must be answered without further commands, which is what the counts of 1
    // below prove. They also need these values not to have been cached by the token start or by
    // the step before.
    for (int i = 0; i < 2; ++i) {
      uint8_t version[2] = {};
      uint16_t revision = 0;
      EXPECT_EQ(getAppletVersion(c, version, &revision), 1);
      EXPECT_EQ(version[0], 1);
      EXPECT_EQ(version[1], 8);
      EXPECT_EQ(revision, 3);
      // The major version is the low byte and the minor the high byte: 1 + 8 * 256 = 0x0801. The
      // release 0x0207 is packed the same way from the bytes 07 02.
      EXPECT_EQ(kvjGetAppletMajorMinor(c), 0x0801);
      EXPECT_TRUE(kvjIsApplet18(c));
      EXPECT_EQ(kvjGetOsRelease(c), 0x0207);
      EXPECT_TRUE(kvjIsRsa2048Supported(c));
      EXPECT_TRUE(kvjSupportsPkcs1Keys(c));
    }
    EXPECT_EQ(env.count("00CA0111"), 1);
    EXPECT_EQ(env.count("00CA0117"), 1);
    EXPECT_EQ(env.count("00CA0112"), 1);
    EXPECT_EQ(env.count("00CA0107"), 1);  // the configuration block, cached
  });
  add("capability block", [](TokenContext* c, const Env& env) {
    env.clear();
    EXPECT_EQ(kvjGetEcKeySize(c), 521);  // no tag 4: tag 3, byte 1 = 0x42
    EXPECT_FALSE(kvjIsEccSupported(c));
    EXPECT_EQ(ctxGetAppletFlags(c), 3u);
    EXPECT_TRUE(ctxAppletFlagsSet(c));
    EXPECT_TRUE(ctxAppletFlag2(c));
    uint8_t value[2];
    int32_t length = 1;
    // One byte is offered for a two-byte value. The call refuses and replaces the length by the
    // size needed.
    EXPECT_EQ(kvjGetCapabilityTag(c, 3, value, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 2);
    length = 0;
    // A tag that is absent is an error even for a length query, not a length of 0.
    EXPECT_EQ(kvjGetCapabilityTag(c, 9, nullptr, &length), CKR_DEVICE_ERROR);
    // One command serves the whole step, including the lookup of the absent tag.
    EXPECT_EQ(env.count("00CA0135"), 1);
  });
  add("configuration items", [](TokenContext* c, const Env&) {
    char fips[260];
    const int32_t fipsLength = kvjGetFipsText(c, fips);
    // The text is cut by the returned length, so the check does not depend on a terminator.
    EXPECT_EQ(std::string(fips, static_cast<size_t>(fipsLength)), "FIPS 140-2 Level 3");
    EXPECT_EQ(kvjGetFipsLevel(c), 2);
    uint8_t hw[4];
    tokenGetHwVersion(c, hw);
    EXPECT_EQ(toHex(hw, 4), "02010000");
    uint16_t word = 0;
    EXPECT_EQ(cardGetTokenHW(c, &word), 0u);
    // The same first two bytes as above, 02 01, read with the low byte first: 2 + 1 * 256 =
    // 0x0102.
    EXPECT_EQ(word, 0x0102);
    EXPECT_EQ(tokenGetCaseModel(c), 9);
    char name[256];
    // A null buffer asks for the size alone. It counts the terminator: 15 characters of "Kovra
    // Token v18" plus 1.
    EXPECT_EQ(tokenGetProductName(c, nullptr), 16);
    EXPECT_EQ(tokenGetProductName(c, name), 16);
    EXPECT_STREQ(name, "Kovra Token v18");
    EXPECT_EQ(tokenGetColor(c), 3);
    uint8_t date[8];
    tokenGetProductionDate(c, date);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(date), 8), "20200913");
    EXPECT_TRUE(tokenHasLcd(c));
    EXPECT_FALSE(kvjHasCompanion(c));
    // Bits 3 and 4 differ, as do 15 and 16, so an index that is off by one in either direction
    // fails.
    const std::pair<int, bool> bits[] = {{2, true},   {3, true},   {4, false}, {11, true},
                                         {12, true},  {14, false}, {15, true}, {16, false}};
    for (auto [bit, set] : bits) EXPECT_EQ(kvjHasFeature(c, bit), set) << bit;
  });
  add("identity from the reader", [](TokenContext* c, const Env& env) {
    env.clear();
    uint16_t fw = 0;
    EXPECT_EQ(cardGetTokenFW(c, &fw), 0u);
    char model[256];
    tokenGetModelString(c, model);
    // Without the reader's answer the same calls must still succeed, falling back to class 0x01, a
    // plain model string and zeros.
    if (env.escape) {
      EXPECT_EQ(tokenClassify(c), 0x22u);
      EXPECT_STREQ(model, "Token 2.1.0.0 2.5.4660");
      // Firmware 2.5 with the major in the low byte: 2 + 5 * 256 = 0x0502.
      EXPECT_EQ(fw, 0x0502);
      EXPECT_EQ(ulongAttr(c, KVCKA_FW_REVISION), 4660u);
      Answer wayfar = readAttr(c, KVCKA_WAYFAR_VERSION, 2);
      EXPECT_EQ(toHex(wayfar.value.data(), wayfar.value.size()), "0100");
    } else {
      EXPECT_EQ(tokenClassify(c), 0x01u);
      EXPECT_STREQ(model, "Token JC");
      EXPECT_EQ(fw, 0);
      EXPECT_EQ(ulongAttr(c, KVCKA_FW_REVISION), 0u);
      Answer wayfar = readAttr(c, KVCKA_WAYFAR_VERSION, 2);
      EXPECT_EQ(toHex(wayfar.value.data(), wayfar.value.size()), "0000");
    }
  });
  add("key information", [](TokenContext* c, const Env&) {
    struct Row {
      uint32_t keyType;
      uint32_t rc, minimum, step, maximum, answered, hwSign, hwDecrypt, hwUnwrap, hwDerive, pkcs1, rsaWord;
    };
    const Row rows[] = {
        {CKK_RSA, 0, 2048, 0, 2048, 1, 0x3104, 0x3100, 0x2100, 0, 1, 240},
        {CKK_EC, 0, 256, 0x11, 521, 1, 0x4000, 0, 0, 0x8000, 0, 0},
        {CKK_GENERIC_SECRET, 0, 1, 0x11, 2, 1, 0, 0, 0, 0, 0, 0},
        {CKK_AES, 0, 1, 0x11, 2, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
      KeyInfo ki;
      std::memset(&ki, 0, sizeof ki);
      ki.keyType = row.keyType;
      // Marker values that show which limits were written. RSA replaces all three, EC replaces
      // minimum and maximum but keeps the step 0x11, and the last two rows keep 1, 0x11 and 2.
      ki.minimum = 1, ki.step = 0x11, ki.maximum = 2;  // limits the token does not answer stay
      EXPECT_EQ(kvjGetKeyInfo(c, 0, &ki), row.rc);
      KeyInfo want;
      std::memset(&want, 0, sizeof want);
      want.keyType = row.keyType;
      want.minimum = row.minimum, want.step = row.step, want.maximum = row.maximum, want.answered = row.answered;
      want.hwSign = row.hwSign, want.hwDecrypt = row.hwDecrypt, want.hwUnwrap = row.hwUnwrap;
      want.hwDerive = row.hwDerive, want.pkcs1Keys = row.pkcs1, want.rsaWord = row.rsaWord;
      // Compares the whole structure byte by byte, so a write to a field that no row lists fails
      // too. Both structures are zeroed beforehand to make padding bytes equal.
      EXPECT_EQ(toHex(reinterpret_cast<uint8_t*>(&ki), sizeof ki), toHex(reinterpret_cast<uint8_t*>(&want), sizeof want))
          << "key type " << row.keyType;
    }
  });
  add("memory and format check", [](TokenContext* c, const Env& env) {
    env.clear();
    uint32_t total = 0, free = 0;
    EXPECT_EQ(kvjGetTokenTotalMem(c, &total), 0u);
    EXPECT_EQ(kvjGetTokenFreeMem(c, &free), 0u);
    EXPECT_EQ(total, 80000u);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
    EXPECT_EQ(kvjCheckValidFormat(c), 0u);  // no 6666: a token that can be formatted
    EXPECT_EQ(env.count("80180000"), 0);    // 000A never read
    // Starting from 7 shows that both outputs are really set to 0 and not just left alone.
    int32_t user = 7, admin = 7;
    EXPECT_EQ(kvjGetPinPresence(c, &user, &admin), 0);
    EXPECT_EQ(user + admin, 0);
    const uint32_t freeAttr = ulongAttr(c, KVCKA_FREE_MEMORY);
    EXPECT_EQ(freeAttr, free);
    ulongAttr(c, KVCKA_FREE_MEMORY);
    // kvjGetTokenFreeMem accounts for one command and the two attribute reads for one each, 1 + 2
    // = 3.
    EXPECT_EQ(env.count("00CA0114"), 3);  // the cached value once, the attribute every time
  });
  add("token-information attributes", [](TokenContext* c, const Env&) {
    EXPECT_EQ(ulongAttr(c, CKA_CLASS), CKO_HW_FEATURE);
    EXPECT_EQ(ulongAttr(c, CKA_HW_FEATURE_TYPE), KVCKH_TOKEN_INFO);
    // The identifier as a number, while KVCKA_CARD_ID below gives the same digits as raw bytes 01
    // 02 03 04.
    EXPECT_EQ(ulongAttr(c, KVCKA_TOKEN_ID), 0x01020304u);
    Answer id = readAttr(c, KVCKA_CARD_ID);
    EXPECT_EQ(toHex(id.value.data(), id.value.size()), "01020304");
    Answer version = readAttr(c, KVCKA_CARD_VERSION);
    EXPECT_EQ(toHex(version.value.data(), version.value.size()), "0108");
    // The terminator is part of this value and of the product name, but not of the certification
    // texts or the date.
    EXPECT_EQ(textAttr(c, KVCKA_OS_NAME), std::string("Kovra Java Applet 1.8.3") + '\0');
    EXPECT_EQ(textAttr(c, KVCKA_PRODUCT_NAME), std::string("Kovra Token v18") + '\0');
    EXPECT_EQ(textAttr(c, KVCKA_CC_CERTIFIED), "CC EAL5+");
    EXPECT_EQ(textAttr(c, KVCKA_FIPS_CERTIFIED), "FIPS 140-2 Level 3");
    EXPECT_EQ(textAttr(c, KVCKA_PRODUCTION_DATE), "20200913");
    Answer release = readAttr(c, KVCKA_OS_RELEASE_VERSION);
    EXPECT_EQ(toHex(release.value.data(), release.value.size()), "0702");
    EXPECT_EQ(ulongAttr(c, KVCKA_CARD_REVISION), 3u);
    EXPECT_EQ(ulongAttr(c, KVCKA_PIN_TIMEOUT), 0xFFFFFFFFu);
    EXPECT_EQ(ulongAttr(c, KVCKA_COLOR), 3u);
    EXPECT_EQ(ulongAttr(c, KVCKA_CASE_MODEL), 9u);
    EXPECT_EQ(ulongAttr(c, KVCKA_RESERVED_RSA_KEYS_2048), 0xFFFFFFFFu);  // not in CC mode
    EXPECT_EQ(ulongAttr(c, KVCKA_UNLOCK_COUNT), 0u);
    EXPECT_EQ(ulongAttr(c, KVCKA_FORMAT_VERSION), 5u);
    Answer unknown = readAttr(c, 0x80001199);
    EXPECT_EQ(unknown.error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  });
  add("attribute sweep: length query, exact buffer, one byte short", [](TokenContext* c, const Env&) {
    for (uint32_t type : kAttributes) {
      Answer query = readAttr(c, type, -1);
      EXPECT_EQ(query.error, 0u) << std::hex << type;
      // Fatal on purpose: the length becomes the next capacity, and a negative one would turn that
      // read into another length query.
      ASSERT_GE(query.length, 0) << std::hex << type;
      Answer exact = readAttr(c, type, query.length);
      EXPECT_EQ(exact.error, 0u) << std::hex << type;
      EXPECT_EQ(exact.length, query.length) << std::hex << type;
      // For a length of 0, one byte short would be -1, which readAttr takes as a length query.
      if (query.length > 0) {
        Answer shortAnswer = readAttr(c, type, query.length - 1);
        EXPECT_EQ(shortAnswer.error, static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL)) << std::hex << type;
        EXPECT_EQ(shortAnswer.length, query.length) << std::hex << type;
      }
    }
  });
  add("card random bytes: 32, 32, 6", [](TokenContext* c, const Env& env) {
    env.clear();
    uint8_t buffer[70];
    // 70 bytes are fetched in blocks of at most 32: 32 + 32 + 6. The last header byte counted
    // below is the block length, 0x20 or 0x06.
    EXPECT_EQ(cardGenerateRandom(c, buffer, 70), 0u);
    EXPECT_EQ(env.count("80170000"), 3);
    EXPECT_EQ(env.count("8017000020"), 2);
    EXPECT_EQ(env.count("8017000006"), 1);
    // Zero and negative lengths count as success.
    EXPECT_EQ(cardGenerateRandom(c, buffer, 0), 0u);
    EXPECT_EQ(cardGenerateRandom(c, buffer, -1), 0u);
  });
  add("init counters without the card module's file", [](TokenContext* c, const Env&) {
    uint16_t counters[2] = {7, 7};
    EXPECT_EQ(cardReadInitCounters(c, counters), RC_NOT_FOUND);
    // Both counters are cleared from 7 to 0 even though the call reports a missing file.
    EXPECT_EQ(counters[0] + counters[1], 0);
  });
  add("sign and decrypt dispatch", [](TokenContext* c, const Env&) {
    uint8_t out[256];
    int32_t outLength = sizeof out;
    const uint8_t data[20] = {};
    // The unknown mechanism 0x1234 gives 0x70 from signing and from decryption alike, while the
    // CKM_RSA_PKCS call gives 0x54, as does unwrapping.
    EXPECT_EQ(kvjSignFinal(c, 0x3001, 0x1234, data, 20, out, &outLength), 0x70u);
    EXPECT_EQ(kvjCryptFinal(c, 0x3001, CKM_RSA_PKCS, 1, data, 20, out, &outLength), 0x54u);
    EXPECT_EQ(kvjCryptFinal(c, 0x3001, 0x1234, 0, data, 20, out, &outLength), 0x70u);
    EXPECT_EQ(kvjSignInit(c, 0x3001, CKM_ECDSA), 0u);
    EXPECT_EQ(kvjUnwrapKey(c), 0x54u);
  });
  add("logout with every flag set and the companion selected", [](TokenContext* c, const Env& env) {
    env.clear();
    // The flags are set by hand because no login has taken place; logout has to act on them alone.
    c->userLoggedIn = c->adminLoggedIn = c->mvkUserVerified = c->mvkSelected = 1;
    // The context owns these buffers from here on. The lengths leave out the terminator, and
    // logout must release and null all three pointers, or endToken would find them again.
    ASSERT_EQ(pbCreateFrom("user-secret", 11, &c->userSecret), 0);
    ASSERT_EQ(pbCreateFrom("admin-secret", 12, &c->adminSecret), 0);
    ASSERT_EQ(pbCreateFrom("second", 6, &c->secondAuthSecret), 0);
    EXPECT_EQ(kvjLogout(c), 0u);
    EXPECT_EQ(env.count("00A40400"), 1);
    EXPECT_EQ(env.count("80090211"), 1);  // RESET SECURITY of the user's and the administrator's login keys
    EXPECT_EQ(env.count("80090221"), 1);
    EXPECT_EQ(c->userLoggedIn + c->adminLoggedIn + c->mvkUserVerified, 0);
    EXPECT_EQ(c->userSecret, nullptr);
    EXPECT_EQ(c->adminSecret, nullptr);
    EXPECT_EQ(c->secondAuthSecret, nullptr);
  });
  return steps;
}

}  // namespace tokentable
