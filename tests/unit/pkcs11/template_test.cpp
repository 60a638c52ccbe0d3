// Attribute nodes and templates, the dictionary, the class schemas, dates and RSA key records from
// templates (OpenSSL as the oracle for the keys).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkcs11/attr.h"
#include "pkcs11/schema.h"
#include "fixture.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A template on the stack, freed at scope end.
struct Tmpl {
  AttrTemplate t;
  // Initialising here and freeing in the destructor lets a test leave early through an ASSERT
  // without leaking nodes.
  Tmpl() { tmplInit(&t); }
  ~Tmpl() { tmplFree(&t); }
  // Lets tests write &t where the template functions expect an AttrTemplate pointer. As a result &
  // no longer gives the address of the wrapper itself.
  AttrTemplate* operator&() { return &t; }
  // Adds an owned copy of the bytes.
  AttrNode* bytes(uint32_t type, const Bytes& value) {
    AttrNode* a = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The node stays null after a failure, which the next step checks.
    EXPECT_EQ(0, tmplAddBuffer(&t, type, static_cast<int32_t>(value.size()), &a));
    if (a != nullptr && !value.empty()) std::memcpy(a->value, value.data(), value.size());
    return a;
  }
  // Stores the value in the form the type's format asks for, one byte for BOOL and four for LONG,
  // so callers need not know the size.
  AttrNode* ulong(uint32_t type, uint32_t value) {
    AttrNode* a = nullptr;
    EXPECT_EQ(0, tmplAddUlong(&t, type, value, &a));
    return a;
  }
};

// ---- nodes and templates ------------------------------------------------------------------------

TEST(Template, EmptyTemplateFindsNothingAndGivesTheDefault) {
  Tmpl t;
  EXPECT_TRUE(tmplIsEmpty(&t));
  EXPECT_EQ(nullptr, tFind(&t, CKA_CLASS));
  EXPECT_EQ(nullptr, tmplFirst(&t));
  // The default is an odd number so that it cannot be mistaken for a stored value.
  EXPECT_EQ(77u, tmplGetUlong(&t, CKA_CLASS, 77));
}

TEST(Template, AddsPutTheNewestNodeFirst) {
  Tmpl t;
  t.ulong(CKA_CLASS, 3);
  t.ulong(CKA_TOKEN, 1);
  ASSERT_NE(nullptr, tmplFirst(&t));
  // Insertion is at the head, so walking the list gives the reverse of the order of the calls.
  EXPECT_EQ(CKA_TOKEN, tmplFirst(&t)->type);
  EXPECT_EQ(CKA_CLASS, tmplNext(&t, tmplFirst(&t))->type);
  EXPECT_EQ(3u, tmplGetUlong(&t, CKA_CLASS, 9));
  EXPECT_EQ(1u, tmplGetUlong(&t, CKA_TOKEN, 9));
  EXPECT_EQ(2, tmplCount(&t));
}

TEST(Template, ReadsIntoBuffersAnswerAsTheDictionarySays) {
  Tmpl t;
  // LONG into a 4-byte buffer.
  AttrNode* l = nullptr;
  // The node owns a 4-byte buffer that the setter fills in place.
  ASSERT_EQ(0, tmplAddBuffer(&t, CKA_KEY_TYPE, 4, &l));
  attrSetUlong(l, 0x1F);
  EXPECT_EQ(4, l->length);
  EXPECT_EQ(0u, l->error);
  EXPECT_EQ(0x1Fu, attrGetUlong(l));
  // BOOL with no buffer: a length query, no error.
  AttrNode* b = nullptr;
  // A null reference with length 0 is how a caller asks for the size; the setter then reports the
  // length without writing.
  ASSERT_EQ(0, tmplAddBytesRef(&t, CKA_SIGN, nullptr, 0, &b));
  attrSetUlong(b, 1);
  EXPECT_EQ(1, b->length);
  EXPECT_EQ(0u, b->error);
  // done marks the node as answered, whether or not a value was stored.
  EXPECT_EQ(1u, b->done);
  // 10 text bytes into 3: 0x150, the size needed, the buffer untouched.
  uint8_t small[3] = {0xAA, 0xBB, 0xCC};
  AttrNode* s = nullptr;
  // The node borrows this array and does not own it, so freeing the template leaves it alone.
  ASSERT_EQ(0, tmplAddBytesRef(&t, CKA_LABEL, small, 3, &s));
  attrSetBytes(s, "0123456789", 10);
  EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL), s->error);
  EXPECT_EQ(10, s->length);
  // The first and last bytes are checked to show that not even a partial copy took place.
  EXPECT_EQ(0xAA, small[0]);
  EXPECT_EQ(0xCC, small[2]);
}

TEST(Template, ErrorRanks) {
  struct Case {
    // Codes are set in this order on one node. A higher rank replaces a lower one and never the
    // reverse; from low to high the ranks run 0x150, 0x12, 0x11, 0x30. A later 0x31 does not
    // displace 0x30.
    std::vector<int32_t> codes;
    uint32_t error;
    // 0x11 and 0x12 set the length to -1 even when another code wins: 0x30 followed by 0x11 keeps
    // error 0x30 but ends at -1. The other codes leave the 5 bytes as they were.
    int32_t length;
  } cases[] = {
      {{0x150, 0x12}, 0x12, -1},  {{0x30, 0x11}, 0x30, -1}, {{0x12, 0x30}, 0x30, -1},
      {{0x30, 0x31}, 0x30, 5},    {{0x150}, 0x150, 5},      {{0x12, 0x11}, 0x11, -1},
      {{0x11, 0x150}, 0x11, -1},
  };
  for (const Case& c : cases) {
    Tmpl t;
    AttrNode* a = t.bytes(CKA_LABEL, Bytes(5, 'x'));
    for (int32_t code : c.codes) attrSetError(a, code);
    EXPECT_EQ(c.error, a->error) << c.codes[0];
    EXPECT_EQ(c.length, a->length) << c.codes[0];
    EXPECT_EQ(1u, a->done);
  }
}

TEST(Template, UlongSettersAndMinimalIntegers) {
  Tmpl t;
  AttrNode* a = t.bytes(CKA_MODULUS, Bytes(8));
  // Leading zero bytes are left out, so 65537 takes three of the eight bytes. Zero has no
  // significant byte and gives length 0.
  attrSetMinimalInt(a, 0x010001);
  ASSERT_EQ(3, a->length);
  EXPECT_EQ(0, std::memcmp(a->value, "\x01\x00\x01", 3));
  attrSetMinimalInt(a, 0);
  EXPECT_EQ(0, a->length);
  AttrNode* text = t.bytes(CKA_LABEL, Bytes(8));
  attrSetUlong(text, 5);  // not BOOL or LONG: an empty answer
  EXPECT_EQ(0, text->length);
  EXPECT_EQ(1u, text->done);
  AttrNode* odd = t.bytes(CKA_ID, Bytes(3, 1));
  // The bytes are all 1, so a result of 0 shows that the odd length was rejected and not partly
  // read.
  EXPECT_EQ(0u, attrGetUlong(odd));  // neither 1 nor 4 bytes
  EXPECT_EQ(0u, attrGetUlong(nullptr));
}

// The child process writes this report and the parent reads it after the child has ended.
std::string assertReport() {
  return kovratest::readFile(kovratest::testEnv().tempDir + "/Kovra.log/nexo_assert_1.0.0.0.txt");
}

// Programming errors end the process with the assertion report of the template module.
TEST(TemplateDeath, UlongValueOnAnotherFormatAndAbsentTypesAssert) {
  // The threadsafe style starts the test program anew for each death test instead of continuing in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*body)();
    // Compared with the report as literal text, so rewording the condition in the template module
    // breaks the test even if its behaviour stays the same.
    const char* expression;
  } cases[] = {
      {[] {
         Tmpl t;
         // A label has the text format, which the value setter does not accept. attrSetUlong
         // differs: it answers such a node with an empty value.
         AttrNode* a = t.bytes(CKA_LABEL, Bytes(2));
         attrSetUlongValue(a, 1);
       },
       "format==ATT_FORMAT_BOOL || format==ATT_FORMAT_LONG"},
      {[] {
         Tmpl t;
         tmplIsSet(&t, CKA_LABEL);
       },
       "a"},
      {[] {
         Tmpl t;
         // Setting needs an existing node; the call does not add the missing type.
         tmplSetUlong(&t, CKA_TOKEN, 1);
       },
       "a"},
  };
  for (const Case& c : cases) {
    // Removes the report of the previous case, which could otherwise satisfy the checks below.
    std::remove((kovratest::testEnv().tempDir + "/Kovra.log/nexo_assert_1.0.0.0.txt").c_str());
    EXPECT_EXIT(c.body(), testing::ExitedWithCode(255), "");
    std::string report = assertReport();
    EXPECT_NE(std::string::npos, report.find("File: \"PKCS11\\PkcsTemplate\"")) << report;
    EXPECT_NE(std::string::npos, report.find(std::string("Expression:\"") + c.expression + "\"")) << report;
  }
}

TEST(Template, PublicExponent) {
  struct Case {
    // Leading zeros do not count, so 00 00 00 00 03 reads as 3 although it has five bytes. 01 00
    // 00 00 01 has five significant bytes, does not fit in 32 bits and gives 0, the same answer as
    // an empty or absent attribute.
    Bytes e;
    uint32_t value;
  } cases[] = {{{0x01, 0x00, 0x01}, 65537}, {{0x00, 0x00, 0x00, 0x00, 0x03}, 3}, {{1, 0, 0, 0, 1}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    Tmpl t;
    t.bytes(CKA_PUBLIC_EXPONENT, c.e);
    EXPECT_EQ(c.value, tmplGetPublicExponent(&t));
  }
  Tmpl none;
  EXPECT_EQ(0u, tmplGetPublicExponent(&none));
}

// ---- comparison ---------------------------------------------------------------------------------

struct EqualCase {
  uint32_t type;
  // The value from the search template goes in as the first argument and the stored one as the
  // second; the serial number rows try the wrapped form on both sides.
  Bytes search;
  Bytes stored;
  bool equal;
};

TEST(AttrValueEquals, Table) {
  // A serial number may carry a DER INTEGER header on either side: in 02 02 01 02 the tag is 2,
  // the length is 2 and the content is 01 02. With 02 03 01 02 the length does not fit the two
  // bytes left, so nothing is stripped and the values differ. Big integers ignore leading zeros,
  // while CKA_ID is compared byte for byte. Template attributes do not match even when their bytes
  // are equal.
  const EqualCase cases[] = {
      {CKA_SERIAL_NUMBER, {1, 2}, {2, 2, 1, 2}, true},
      {CKA_SERIAL_NUMBER, {2, 2, 1, 2}, {1, 2}, true},
      {CKA_SERIAL_NUMBER, {2, 3, 1, 2}, {1, 2}, false},
      {CKA_SERIAL_NUMBER, {1, 2}, {2, 3, 1, 2}, false},
      {CKA_SERIAL_NUMBER, {2, 1, 5}, {5}, true},
      {CKA_SERIAL_NUMBER, {2, 0}, {}, false},
      {CKA_SERIAL_NUMBER, {1, 2}, {1, 3}, false},
      {CKA_MODULUS, {0, 0, 0xC1}, {0xC1}, true},
      {CKA_PRIME_1, {0xC1}, {0, 0xC1}, true},
      {CKA_ID, {0, 0xC1}, {0xC1}, false},
      {CKA_ID, {2, 1, 0xC1}, {0xC1}, false},
      {CKA_ID, {}, {}, true},
      {CKA_WRAP_TEMPLATE, {1}, {1}, false},
  };
  for (const EqualCase& c : cases) {
    Tmpl s, v;
    AttrNode* a = s.bytes(c.type, c.search);
    AttrNode* b = v.bytes(c.type, c.stored);
    EXPECT_EQ(c.equal, attrValueEquals(a, b)) << std::hex << c.type << " " << c.search.size();
  }
}

TEST(AttrValueEquals, TypesAndUnavailableValues) {
  Tmpl t;
  AttrNode* a = t.bytes(CKA_ID, {1});
  AttrNode* b = t.bytes(CKA_LABEL, {1});
  // Equal bytes are not enough; the attribute types have to agree as well.
  EXPECT_FALSE(attrValueEquals(a, b));
  AttrNode* u1 = t.bytes(CKA_VALUE, {1, 2, 3, 4, 5, 6});
  AttrNode* u2 = t.bytes(CKA_VALUE, {});
  attrSetError(u1, CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(-1, u1->length);
  // An unavailable value has length -1 and an empty one has length 0, and the two must not be
  // confused in either order.
  EXPECT_FALSE(attrValueEquals(u1, u2));
  EXPECT_FALSE(attrValueEquals(u2, u1));
  attrSetError(u2, CKR_ATTRIBUTE_TYPE_INVALID);
  // Two unavailable values count as equal, even though their error codes differ.
  EXPECT_TRUE(attrValueEquals(u1, u2));
}

TEST(TmplMatches, EveryNodeMatchedAndNoExtraTypes) {
  Tmpl search, values;
  search.ulong(CKA_CLASS, 1);
  search.bytes(CKA_SERIAL_NUMBER, {1, 2});
  values.bytes(CKA_SERIAL_NUMBER, {2, 2, 1, 2});
  values.ulong(CKA_CLASS, 1);
  // The nodes stand in a different order on the two sides and the serial numbers differ in form,
  // yet they match.
  EXPECT_TRUE(tmplMatches(&search, &values));
  // A type that the search template lacks is enough to turn the match into a failure.
  values.bytes(CKA_ID, {9});
  EXPECT_FALSE(tmplMatches(&search, &values));
  Tmpl other;
  other.ulong(CKA_CLASS, 2);
  other.bytes(CKA_SERIAL_NUMBER, {1, 2});
  EXPECT_FALSE(tmplMatches(&search, &other));
}

TEST(TmplCopyForRead, ReversedOwnBuffersMarksAndUnavailableNodes) {
  Tmpl src, dst;
  dst.bytes(CKA_LABEL, {1});  // a destination node that the copy drops
  src.ulong(CKA_CLASS, 3);
  src.bytes(CKA_ID, {1, 2, 3, 4, 5, 6, 7});
  AttrNode* gone = src.bytes(CKA_VALUE, {});
  attrSetError(gone, CKR_ATTRIBUTE_SENSITIVE);
  // The destination is emptied before the copy, so its old label must be gone afterwards.
  tmplCopyForRead(&dst, &src);
  ASSERT_EQ(3, tmplCount(&dst));
  AttrNode* first = tmplFirst(&dst);
  // The source lists its newest node first. Copying in that order with insertion at the head turns
  // it round, so the class, added first, comes out in front.
  EXPECT_EQ(CKA_CLASS, first->type);
  AttrNode* id = tFind(&dst, CKA_ID);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(1u, id->ownsValue);
  // A separate buffer means that freeing either template does not disturb the other.
  EXPECT_NE(tFind(&src, CKA_ID)->value, id->value);
  EXPECT_EQ(0, std::memcmp(id->value, "\x01\x02\x03\x04\x05\x06\x07", 7));
  EXPECT_EQ(1, tmplIsSet(&dst, CKA_ID));
  EXPECT_EQ(3u, tmplGetUlong(&dst, CKA_CLASS, 0));
  AttrNode* v = tFind(&dst, CKA_VALUE);
  // The copy keeps the length of -1 for an unavailable value but drops the error code, so its
  // error reads 0.
  EXPECT_EQ(-1, v->length);
  EXPECT_EQ(nullptr, v->value);
  EXPECT_EQ(0u, v->error);
  EXPECT_EQ(nullptr, tFind(&dst, CKA_LABEL));
}

// ---- dictionary ---------------------------------------------------------------------------------

TEST(AttrInfo, CountsNamesAndRepeatedNumbers) {
  int32_t count = 0;
  const AttrInfo* rows = attrInfoTable(&count);
  // The eight per-format counts further down add up to this number, so a new row has to change
  // both the total and one of them.
  ASSERT_EQ(233, count);
  int perFormat[10] = {};
  std::set<std::string> names;
  std::set<uint32_t> seen, repeated;
  for (int32_t i = 0; i < count; ++i) {
    // Guards the index into perFormat, which has ten places.
    ASSERT_LT(rows[i].format, 10u);
    ++perFormat[rows[i].format];
    EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    // Names must be unique but numbers need not be: a failed insert collects the type as repeated.
    if (!seen.insert(rows[i].type).second) repeated.insert(rows[i].type);
  }
  EXPECT_EQ(66, perFormat[ATT_FORMAT_BOOL]);
  EXPECT_EQ(101, perFormat[ATT_FORMAT_LONG]);
  EXPECT_EQ(22, perFormat[ATT_FORMAT_TEXT]);
  EXPECT_EQ(25, perFormat[ATT_FORMAT_BYTES]);
  EXPECT_EQ(9, perFormat[ATT_FORMAT_SECRET]);
  EXPECT_EQ(2, perFormat[ATT_FORMAT_BIGINT]);
  EXPECT_EQ(6, perFormat[ATT_FORMAT_SECRET_BIGINT]);
  EXPECT_EQ(2, perFormat[ATT_FORMAT_TEMPLATE]);
  // These five numbers have more than one row under different names.
  EXPECT_EQ((std::set<uint32_t>{0x8000120A, 0x8000120B, 0x8000120C, 0x8000120D, 0x8000120E}), repeated);
  for (uint32_t type : repeated) {
    // A lookup by number can return only one of the rows, and it has to be the PIN policy one.
    // Reordering the table could change which row is found.
    const AttrInfo* info = attrInfoFind(type);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(0, std::strncmp(info->name, "KVCKA_PIN_", 10)) << info->name;
    EXPECT_EQ(ATT_FORMAT_LONG, info->format);
  }
}

TEST(AttrInfo, SpotTable) {
  struct Case {
    uint32_t type;
    uint32_t format;
    const char* name;
  } cases[] = {
      {0x0, ATT_FORMAT_LONG, "CKA_CLASS"},
      {0x11, ATT_FORMAT_SECRET, "CKA_VALUE"},
      {0x82, ATT_FORMAT_BYTES, "CKA_SERIAL_NUMBER"},
      {0x120, ATT_FORMAT_BIGINT, "CKA_MODULUS"},
      {0x128, ATT_FORMAT_SECRET_BIGINT, "CKA_COEFFICIENT"},
      {0x40000211, ATT_FORMAT_TEMPLATE, "CKA_WRAP_TEMPLATE"},
      {0x8000120E, ATT_FORMAT_LONG, "KVCKA_PIN_MIX_LEVEL"},
      {0x8000120A, ATT_FORMAT_LONG, "KVCKA_PIN_NUMBERS"},
      {0xFFFF0002, ATT_FORMAT_SECRET, "KVCKA_SECURE_IMPORT"},
      {0x1, ATT_FORMAT_BOOL, "CKA_TOKEN"},
      {0x3, ATT_FORMAT_TEXT, "CKA_LABEL"},
      {0x12345678, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.format, attrFormat(c.type)) << std::hex << c.type;
    const AttrInfo* info = attrInfoFind(c.type);
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, info);
    } else {
      ASSERT_NE(nullptr, info);
      EXPECT_STREQ(c.name, info->name);
    }
  }
}

// ---- schemas ------------------------------------------------------------------------------------

TEST(Schema, WalksEndAtClassWithoutRepeatsAndEveryTypeHasARow) {
  // Attributes per schema, indexed like the schema table. Adding an attribute to a list that
  // several schemas share changes several of these numbers.
  const int expected[22] = {9, 27, 33, 50, 23, 34, 30, 30, 30, 31, 31, 31, 46, 76, 20, 5, 5, 5, 8, 6, 28, 13};
  int32_t count = 0;
  const ClassSchema* schemas = schemaTable(&count);
  ASSERT_EQ(22, count);
  for (int32_t i = 0; i < count; ++i) {
    std::set<uint32_t> types;
    const SchemaAttr* last = nullptr;
    int n = 0;
    // The walk goes through schemaNextAttr because the entries of a schema need not lie in one
    // block.
    for (const SchemaAttr* e = schemas[i].first; e != nullptr; e = schemaNextAttr(e)) {
      ++n;
      EXPECT_TRUE(types.insert(e->type).second) << "schema " << i << " type " << std::hex << e->type;
      EXPECT_NE(nullptr, attrInfoFind(e->type)) << "schema " << i << " type " << std::hex << e->type;
      last = e;
      // Stops a walk that would run in a circle; the longest schema has 76 entries.
      ASSERT_LT(n, 200);
    }
    EXPECT_EQ(expected[i], n) << "schema " << i;
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(CKA_CLASS, last->type);
  }
  EXPECT_EQ(CKA_KEY_TYPE, schemaSubtypeAttr(CKO_SECRET_KEY));
  EXPECT_EQ(0u, schemaSubtypeAttr(CKO_DATA));
  EXPECT_EQ(0u, schemaSubtypeAttr(CKO_DOMAIN_PARAMETERS));
  // Compares addresses, so the position of a schema in the table matters: AES secret keys must
  // stay at index 9.
  EXPECT_EQ(&schemas[9], schemaFind(CKO_SECRET_KEY, CKK_AES));
  // Data objects have no subtype attribute, so the subtype given here is ignored.
  EXPECT_EQ(&schemas[0], schemaFind(CKO_DATA, 12345));
  const SchemaAttr* trusted = schemaFindAttr(&schemas[6], CKA_TRUSTED);
  ASSERT_NE(nullptr, trusted);
  EXPECT_EQ(0u, trusted->flags);
}

struct CheckCase {
  const char* what;
  uint32_t objectClass;
  uint32_t subtype;
  // SA_C applies the rules for creating an object from given values and SA_G those for generating
  // a key. An RSA public key needs the modulus and exponent for the first but the modulus bits for
  // the second.
  uint32_t mask;
  std::vector<uint32_t> given;  // types given with a 1-byte value (BOOL/LONG types get their own form)
  int32_t result;
  int nodes;  // -1: not checked
};

// Gives each type a value of fitting form. The contents do not matter here, as the check table is
// concerned with presence.
void fill(Tmpl& t, const std::vector<uint32_t>& types) {
  for (uint32_t type : types) {
    uint32_t format = attrFormat(type);
    if (format == ATT_FORMAT_BOOL || format == ATT_FORMAT_LONG) t.ulong(type, 0);
    else t.bytes(type, {0x42});
  }
}

TEST(Schema, CheckTable) {
  // A completed template has one node for each attribute of its schema, such as 27 for a
  // certificate. AES ends at 30 although its schema lists 31, because the 0xFFFF0002 type is not
  // added. A class without a schema is refused before anything is added, hence 0 nodes.
  const CheckCase cases[] = {
      {"certificate without subject", CKO_CERTIFICATE, 0, SA_C, {CKA_VALUE}, CKR_TEMPLATE_INCOMPLETE, 5},
      {"certificate", CKO_CERTIFICATE, 0, SA_C, {CKA_SUBJECT, CKA_VALUE}, 0, 27},
      {"RSA public, generate, no bits", CKO_PUBLIC_KEY, CKK_RSA, SA_G, {}, CKR_TEMPLATE_INCOMPLETE, -1},
      {"RSA public, generate", CKO_PUBLIC_KEY, CKK_RSA, SA_G, {CKA_MODULUS_BITS}, 0, 33},
      {"RSA public, import", CKO_PUBLIC_KEY, CKK_RSA, SA_C, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, 0, 33},
      {"RSA private without prime 2",
       CKO_PRIVATE_KEY,
       CKK_RSA,
       SA_C,
       {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_EXPONENT_1, CKA_EXPONENT_2,
        CKA_COEFFICIENT},
       CKR_TEMPLATE_INCOMPLETE,
       -1},
      {"EC public, generate", CKO_PUBLIC_KEY, CKK_EC, SA_G, {CKA_EC_PARAMS}, 0, 23},
      {"EC public, import without point", CKO_PUBLIC_KEY, CKK_EC, SA_C, {CKA_EC_PARAMS}, CKR_TEMPLATE_INCOMPLETE,
       -1},
      {"EC public, import", CKO_PUBLIC_KEY, CKK_EC, SA_C, {CKA_EC_PARAMS, CKA_EC_POINT}, 0, 23},
      {"AES generate without length", CKO_SECRET_KEY, CKK_AES, SA_G, {}, CKR_TEMPLATE_INCOMPLETE, -1},
      {"AES import without value", CKO_SECRET_KEY, CKK_AES, SA_C, {CKA_VALUE_LEN}, CKR_TEMPLATE_INCOMPLETE, -1},
      {"AES import (no 0xFFFF0002 node)", CKO_SECRET_KEY, CKK_AES, SA_C, {CKA_VALUE}, 0, 30},
      {"token information", CKO_HW_FEATURE, KVCKH_TOKEN_INFO, SA_C, {}, 0, 76},
      {"battery", CKO_HW_FEATURE, KVCKH_BATTERY, SA_C, {}, 0, 8},
      {"PIN policy without type", CKO_HW_FEATURE, KVCKH_PIN_POLICY, SA_C, {}, CKR_TEMPLATE_INCOMPLETE, -1},
      {"RC2", CKO_SECRET_KEY, CKK_RC2, SA_C, {}, CKR_TEMPLATE_INCONSISTENT, 0},
      {"domain parameters", CKO_DOMAIN_PARAMETERS, 0, SA_C, {}, CKR_TEMPLATE_INCONSISTENT, 0},
      {"unknown feature", CKO_HW_FEATURE, 0x80005010, SA_C, {}, CKR_TEMPLATE_INCONSISTENT, 0},
  };
  for (const CheckCase& c : cases) {
    Tmpl t;
    fill(t, c.given);
    // The check completes the template itself, adding defaults as it goes, so the node count below
    // is part of its result.
    EXPECT_EQ(c.result, tmplCheckForClass(&t, c.objectClass, c.subtype, c.mask)) << c.what;
    if (c.nodes >= 0) {
      EXPECT_EQ(c.nodes, tmplCount(&t)) << c.what;
    }
  }
}

TEST(Schema, DefaultsOfTheCheck) {
  {
    // Certificate: the defaults before the failure stay; with subject and value: type 0 and class 1.
    Tmpl t;
    t.bytes(CKA_VALUE, {1});
    // The missing subject stops the check after four defaults have been added; with the given
    // value that makes the 5 nodes of the table above.
    ASSERT_EQ(CKR_TEMPLATE_INCOMPLETE, tmplCheckForClass(&t, CKO_CERTIFICATE, 0, SA_C));
    EXPECT_EQ(0u, tmplGetUlong(&t, CKA_CERTIFICATE_TYPE, 9));
    for (uint32_t type : {CKA_CERTIFICATE_CATEGORY, CKA_START_DATE, CKA_END_DATE})
      EXPECT_NE(nullptr, tFind(&t, type)) << type;
    // The identifier comes after the point of failure, so no default for it exists yet.
    EXPECT_EQ(nullptr, tFind(&t, CKA_ID));
    t.bytes(CKA_SUBJECT, {1});
    // A second check on the same template succeeds once the subject is there; the defaults left by
    // the first run do not get in its way.
    ASSERT_EQ(0, tmplCheckForClass(&t, CKO_CERTIFICATE, 0, SA_C));
    EXPECT_EQ(1u, tmplGetUlong(&t, CKA_CLASS, 9));
    EXPECT_EQ(1u, tmplGetUlong(&t, CKA_MODIFIABLE, 9));
    EXPECT_EQ(0u, tmplGetUlong(&t, CKA_TOKEN, 9));
    // The default label is a present but empty node, not a missing one.
    EXPECT_EQ(0, tFind(&t, CKA_LABEL)->length);
  }
  {
    Tmpl t;
    fill(t, {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    ASSERT_EQ(0, tmplCheckForClass(&t, CKO_PUBLIC_KEY, CKK_RSA, SA_C));
    for (uint32_t type : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
      EXPECT_EQ(1u, tmplGetUlong(&t, type, 9)) << type;
    EXPECT_EQ(0u, tmplGetUlong(&t, CKA_DERIVE, 9));
    // The key type was not given; it is filled in from the subtype argument.
    EXPECT_EQ(CKK_RSA, tmplGetUlong(&t, CKA_KEY_TYPE, 9));
  }
  {
    // Private keys are private; the library's private types are never added.
    Tmpl t;
    fill(t, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
             CKA_EXPONENT_2, CKA_COEFFICIENT});
    // Asks for a public object on purpose: the check must overwrite this 0 with 1 instead of
    // keeping the caller's value.
    t.ulong(CKA_PRIVATE, 0);
    ASSERT_EQ(0, tmplCheckForClass(&t, CKO_PRIVATE_KEY, CKK_RSA, SA_C));
    EXPECT_EQ(1u, tmplGetUlong(&t, CKA_PRIVATE, 9));
    EXPECT_EQ(nullptr, tFind(&t, KVCKA_SECURE_IMPORT));
    EXPECT_EQ(3u, tmplGetUlong(&t, CKA_CLASS, 9));
  }
  {
    Tmpl t;
    t.bytes(CKA_VALUE, Bytes(16, 7));
    ASSERT_EQ(0, tmplCheckForClass(&t, CKO_SECRET_KEY, CKK_AES, SA_C));
    AttrNode* len = tFind(&t, CKA_VALUE_LEN);
    ASSERT_NE(nullptr, len);
    EXPECT_EQ(4, len->length);
    // The length is a plain default of 0 and is not worked out from the 16 bytes of the value.
    EXPECT_EQ(0u, attrGetUlong(len));
    EXPECT_EQ(0u, tmplGetUlong(&t, CKA_SENSITIVE, 9));  // the secret-key list's first entry has no mark
  }
  {
    Tmpl t;
    ASSERT_EQ(0, tmplCheckForClass(&t, CKO_HW_FEATURE, KVCKH_BATTERY, SA_C));
    // These are the numbers with several rows in the dictionary. The defaults must come out as
    // 4-byte LONG values whichever name the schema means by them.
    for (uint32_t type : {0x8000120Eu, 0x8000120Au, 0x8000120Bu, 0x8000120Cu, 0x8000120Du}) {
      AttrNode* a = tFind(&t, type);
      ASSERT_NE(nullptr, a);
      EXPECT_EQ(4, a->length) << std::hex << type;
    }
    EXPECT_EQ(KVCKH_BATTERY, tmplGetUlong(&t, CKA_HW_FEATURE_TYPE, 0));
  }
}

// ---- dates --------------------------------------------------------------------------------------

TEST(DateFromTime, Table) {
  struct Case {
    // 253402300799 is the last second of the year 9999, and one more would need a five-digit year.
    // Times before 1970 are accepted, as 1950 shows, yet -1 is refused.
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "19700101"},           {951782400, "20000229"}, {-631152000, "19500101"},
      {253402300799, "99991231"}, {253402300800, nullptr}, {-1, nullptr},
  };
  for (const Case& c : cases) {
    // Eight digits and the terminator. The filler shows that a refused time leaves the buffer
    // untouched.
    char out[9] = "xxxxxxxx";
    int32_t ok = dateFromTime(out, c.seconds);
    if (c.text == nullptr) {
      EXPECT_EQ(0, ok) << c.seconds;
      EXPECT_STREQ("xxxxxxxx", out);
    } else {
      EXPECT_EQ(1, ok) << c.seconds;
      EXPECT_STREQ(c.text, out);
    }
  }
}

// ---- RSA key records ----------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null if the file cannot be opened or parsed; callers must test the result before using
// the key.
Pkey loadKey(const std::string& name) {
  std::string path = std::string(KOVRA_FIXTURE_DIR) + "/rsa/" + name;
  FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_NE(nullptr, f) << path;
  if (f == nullptr) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

Bytes minimal(EVP_PKEY* k, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which this function then has to free.
  BIGNUM* b = nullptr;
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &b)) << name;
  // BN_num_bytes counts no leading zero bytes, so the result is the shortest form and can be one
  // byte less than the usual component size.
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  // Clears the number before freeing it, since most of the components are private.
  BN_clear_free(b);
  return out;
}

// The template of an imported key: each component as its minimal big-endian bytes, 00 before n and p.
void keyTemplate(Tmpl& t, EVP_PKEY* k) {
  Bytes n = minimal(k, OSSL_PKEY_PARAM_RSA_N);
  // The extra zero makes the modulus one byte longer than the key size, 257 bytes for 2048 bits;
  // the conversion must not take that for a larger key.
  n.insert(n.begin(), 0);
  Bytes p = minimal(k, OSSL_PKEY_PARAM_RSA_FACTOR1);
  p.insert(p.begin(), 0);
  t.bytes(CKA_MODULUS, n);
  t.bytes(CKA_PUBLIC_EXPONENT, minimal(k, OSSL_PKEY_PARAM_RSA_E));
  t.bytes(CKA_PRIVATE_EXPONENT, minimal(k, OSSL_PKEY_PARAM_RSA_D));
  t.bytes(CKA_PRIME_1, p);
  t.bytes(CKA_PRIME_2, minimal(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
  t.bytes(CKA_EXPONENT_1, minimal(k, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  t.bytes(CKA_EXPONENT_2, minimal(k, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  t.bytes(CKA_COEFFICIENT, minimal(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
}

TEST(TmplToRsaKey, FixtureKeysSignAndOpenSslVerifies) {
  struct Case {
    const char* file;
    int bits;
    // This key's first CRT exponent is one byte short, 2048 / 16 - 1 = 127 bytes, so it has to be
    // padded on the left in the record.
    bool shortDp;
  } cases[] = {{"rsa1024.pem", 1024, false}, {"rsa2048.pem", 2048, false}, {"rsa2048-short-dp.pem", 2048, true}};
  for (const Case& c : cases) {
    Pkey k = loadKey(c.file);
    ASSERT_TRUE(k) << c.file;
    if (c.shortDp) {
      // Confirms that the fixture really has the short exponent; without it the case would prove
      // nothing beyond the plain 2048-bit one.
      EXPECT_EQ(static_cast<size_t>(c.bits / 16 - 1), minimal(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1).size());
    }
    Tmpl t;
    keyTemplate(t, k.get());
    KvRsaKey key;
    ASSERT_EQ(0, tmplToRsaKey(&t, &key)) << c.file;
    EXPECT_EQ(c.bits, key.bits);
    // A PKCS#1 v1.5 block of a SHA-256 digest, signed with the record's private operation.
    const size_t len = static_cast<size_t>(c.bits) / 8;
    uint8_t digest[32];
    // Any fixed pattern will do, because both sides work on the finished digest and nothing is
    // hashed here.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
    static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Filling with 0xFF first leaves the padding in place once the other parts are written over
    // it.
    Bytes block(len, 0xFF);
    block[0] = 0;
    block[1] = 1;
    size_t tail = sizeof(kPrefix) + 32;
    // The separator sits right before the prefix. With 2048 bits the tail is 19 + 32 = 51 bytes,
    // so it lands at 256 - 51 - 1 = 204, the prefix at 205 and the digest at 224.
    block[len - tail - 1] = 0;
    std::memcpy(&block[len - tail], kPrefix, sizeof(kPrefix));
    std::memcpy(&block[len - 32], digest, 32);
    Bytes sig(len);
    // The private operation on a ready-padded block is the signature. The block and the output
    // both have the full length of the modulus.
    ASSERT_EQ(0, kvRsaDecrypt(&key, block.data(), sig.data())) << c.file;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()));
    // OpenSSL checks with its own copy of the key, so an error in any component used by the
    // private operation shows up here.
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest, sizeof(digest))) << c.file;
    EVP_PKEY_CTX_free(ctx);
    kvRsaFree(&key);
  }
}

// The size comes from whichever component is present. A 256-byte n or d gives 256 * 8 = 2048 bits;
// the coefficient is half as long, so its 128 bytes count as 128 * 16 = 2048. The leading zero of
// the 257-byte modulus is not counted.
TEST(TmplToRsaKey, KeySizeFromTheComponents) {
  struct Case {
    const char* what;
    uint32_t type;
    Bytes value;
    int bits;
  } cases[] = {
      {"00 || n", CKA_MODULUS, [] { Bytes n(257, 0xC3); n[0] = 0; return n; }(), 2048},
      {"d alone", CKA_PRIVATE_EXPONENT, Bytes(256, 0x55), 2048},
      {"qInv alone", CKA_COEFFICIENT, Bytes(128, 0x55), 2048},
  };
  for (const Case& c : cases) {
    Tmpl t;
    t.bytes(c.type, c.value);
    KvRsaKey key;
    EXPECT_EQ(0, tmplToRsaKey(&t, &key)) << c.what;
    EXPECT_EQ(c.bits, key.bits) << c.what;
  }
  // Right-aligned: a short d lands at the end of its window.
  Tmpl t;
  t.bytes(CKA_MODULUS, Bytes(128, 0xC3));
  t.bytes(CKA_PRIVATE_EXPONENT, {0x12, 0x34});
  t.bytes(CKA_PUBLIC_EXPONENT, {0x00, 0x01, 0x00, 0x01});
  KvRsaKey key;
  ASSERT_EQ(0, tmplToRsaKey(&t, &key));
  EXPECT_EQ(1024, key.bits);
  // The window is 512 bytes whatever the key size, so a two-byte value ends up at 510 and 511 with
  // zeros before it.
  EXPECT_EQ(0x12, key.privateExponent[510]);
  EXPECT_EQ(0x34, key.privateExponent[511]);
  EXPECT_EQ(0, key.privateExponent[509]);
  // All four bytes are kept, including the leading zero, and they start at 512 - 4 = 508.
  EXPECT_EQ(0, std::memcmp(key.publicExponent + 508, "\x00\x01\x00\x01", 4));
}

TEST(TmplToRsaKey, OversizedComponentsAreRefusedWithTheRecordWiped) {
  struct Case {
    const char* what;
    uint32_t type;
    Bytes value;
  } cases[] = {
      {"p of bits/16+1 bytes", CKA_PRIME_1, Bytes(129, 0x77)},
      {"513-byte n", CKA_MODULUS, Bytes(513, 0x77)},
      {"5-byte exponent", CKA_PUBLIC_EXPONENT, {1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Tmpl t;
    // A 256-byte modulus fixes the size at 2048 bits, which leaves 2048 / 16 = 128 bytes for a
    // prime; the 129 bytes of the first case are one too many. The modulus case brings its own
    // value and must not get a second node.
    if (c.type != CKA_MODULUS) t.bytes(CKA_MODULUS, Bytes(256, 0xC3));
    t.bytes(c.type, c.value);
    KvRsaKey key;
    // A non-zero fill makes the wipe visible: a record that was never touched would fail the
    // comparison below.
    std::memset(&key, 0x5A, sizeof(key));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, tmplToRsaKey(&t, &key)) << c.what;
    KvRsaKey zero;
    std::memset(&zero, 0, sizeof(zero));
    // Compares the whole record, so key parts copied before the refusal must be gone as well.
    EXPECT_EQ(0, std::memcmp(&key, &zero, sizeof(key))) << c.what;
  }
  Tmpl empty;
  KvRsaKey key;
  // With no component at all there is nothing to take a size from, and the same error comes back.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, tmplToRsaKey(&empty, &key));
}

}  // namespace
