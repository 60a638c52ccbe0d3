/*
 * Builds a token, composes creation templates and supplies a table of lifecycle rows that run
 * through whatever slot driver the context has. Each row creates, imports or generates one object,
 * compares its attributes, has OpenSSL check the results of a key's operations, and deletes the
 * object again. Where the runner supplies a snapshot function, the card's state after the delete
 * must equal the state before the create. The certificate and import rows call relogin halfway, so
 * that their second read cannot come from the caches. The rows need the user and the administrator
 * logged in, as buildToken leaves them when it sets the PINs.
 */
#include "certkeys_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace certkeys {

// relogin logs in with these same two values, so they must stay the ones buildToken gives to
// format5CreatePinObjects.
const Bytes kUserPin = {'1', '2', '3', '4'};
const Bytes kAdminPass = {'a', 'd', 'm', 'i', 'n', 'i', 's', 't', 'r', 'a', 't', 'o', 'r'};

Template& Template::ulong(uint32_t type, uint32_t v) {
  tmplAddUlong(&t, type, v, nullptr);
  return *this;
}
// An empty value still adds a node of length zero, which differs from leaving the attribute out:
// creation refuses a template that lacks a record item. The copy is skipped then, since data() of
// an empty vector may be null and memcpy must not get a null pointer.
Template& Template::bytes(uint32_t type, const Bytes& b) {
  AttrNode* node = nullptr;
  tmplAddBuffer(&t, type, static_cast<int32_t>(b.size()), &node);
  if (!b.empty()) std::memcpy(node->value, b.data(), b.size());
  return *this;
}
Template& Template::empty(uint32_t type) {
  AttrNode* node = nullptr;
  tmplAdd(&t, type, &node);
  return *this;
}
// Repeats until no node of the type is left, so duplicates go as well. Each round searches from
// the start because the node just found has been freed. Tests call this before adding an attribute
// again with another value.
Template& Template::without(uint32_t type) {
  for (AttrNode* n = tFind(&t, type); n != nullptr; n = tFind(&t, type)) {
    listRemove(&n->link);
    attrClear(n);
    toolFree(n);
  }
  return *this;
}

namespace {
// Access conditions for the files buildToken creates. It works before any PIN exists, so creating
// entries below these directories must not need a login.
const uint8_t kOpen[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Signs in one call. The 512-byte buffer leaves room beyond the 256 bytes of a 2048-bit signature;
// length goes in as the capacity and comes back as the size. On failure out ends up empty, so no
// stale bytes can pass a comparison.
uint32_t signRaw(TokenContext* c, uint32_t handle, uint32_t mechanism, const Bytes& in, Bytes& out) {
  out.assign(512, 0);
  int32_t length = static_cast<int32_t>(out.size());
  const uint32_t rc = kvjTokenOps.signFinal(c, handle, mechanism, in.data(), static_cast<int32_t>(in.size()),
                                            out.data(), &length);
  out.resize(rc == 0 ? static_cast<size_t>(length) : 0);
  return rc;
}

// Follows the buffer convention of signRaw. With raw RSA the result is the full block, leading
// zero included, which useRsaKey compares as it stands.
uint32_t decrypt(TokenContext* c, uint32_t handle, uint32_t mechanism, const Bytes& in, Bytes& out) {
  out.assign(512, 0);
  int32_t length = static_cast<int32_t>(out.size());
  const uint32_t rc = kvjTokenOps.cryptFinal(c, handle, mechanism, 0, in.data(), static_cast<int32_t>(in.size()),
                                             out.data(), &length);
  out.resize(rc == 0 ? static_cast<size_t>(length) : 0);
  return rc;
}

// Eight characters without a terminator, as PKCS #11 stores a date. A time that does not convert
// is expected on the card as eight zero bytes.
Bytes date(int64_t seconds) {
  char text[8];
  if (!dateFromTime(text, seconds)) return Bytes(8, 0);
  return Bytes(text, text + 8);
}

bool listed(const std::vector<uint32_t>& handles, uint32_t handle) {
  for (uint32_t h : handles)
    if (h == handle) return true;
  return false;
}

// A certificate of about `size` bytes (the subject's name fills it up).
Bytes certificateOfSize(size_t size, const ossl::RsaKey& key) {
  ossl::CertSpec spec;
  spec.n = key.n;
  spec.e = key.e;
  spec.serial = {0x12, 0x34, 0x56};
  Bytes der = ossl::makeCert(spec);
  // A certificate over a 1024-bit key is already longer than 200 bytes, so the 200 rows use it
  // unpadded and only the 2000 rows come in here.
  if (der.size() < size) {
    spec.subjectCn = std::string(size - der.size(), 'k');
    // An X.509 common name may have at most 64 characters, so a larger gap is filled with extended
    // key usages instead.
    if (spec.subjectCn.size() > 64) {
      spec.subjectCn = std::string(64, 'k');
      spec.eku = ossl::CertSpec::Eku::List;
      // One usage takes 12 bytes in DER: tag, length and ten content bytes. Dividing the gap by 10
      // therefore ends somewhat above the target: 1500 missing bytes give 150 entries and about
      // 1800 bytes. The last arc stays between 1 and 9, which keeps the entries equally long.
      const size_t extra = (size - ossl::makeCert(spec).size()) / 10;
      for (size_t i = 0; i < extra; ++i) spec.ekus.push_back("1.3.6.1.4.1.311.20.2." + std::to_string(i % 9 + 1));
    }
    der = ossl::makeCert(spec);
  }
  return der;
}

// One certificate from create to delete. The ASSERT lines leave the function at once, so after
// such a failure the object may still be on the card.
void certificateRow(TokenContext* c, const std::function<std::string()>& snapshot, const Bytes& value,
                    bool isPrivate) {
  const std::string before = snapshot ? snapshot() : std::string();
  Template t;
  certTemplate(t, value, isPrivate);
  uint32_t handle = 0;
  ASSERT_EQ(format5CreateObject(c, &t.t, &handle), 0u);
  EXPECT_EQ(format5KindOfId(handle), F5K_CERTIFICATE);
  EXPECT_TRUE(listed(find(c, CKO_CERTIFICATE), handle));
  EXPECT_EQ(readAttr(c, handle, CKA_VALUE), value);
  EXPECT_EQ(readUlong(c, handle, CKA_CLASS), CKO_CERTIFICATE);
  EXPECT_EQ(readUlong(c, handle, CKA_CERTIFICATE_TYPE), 0u);
  EXPECT_EQ(readUlong(c, handle, CKA_PRIVATE), isPrivate ? 1u : 0u);
  // No trust write has happened for this value, so it must read as untrusted without the template
  // saying anything about it.
  EXPECT_EQ(readUlong(c, handle, CKA_TRUSTED), 0u);
  EXPECT_EQ(readAttr(c, handle, CKA_LABEL), Bytes({'c', 'e', 'r', 't'}));
  EXPECT_EQ(readAttr(c, handle, CKA_CHECK_VALUE), Bytes());
  int64_t notBefore = 0, notAfter = 0;
  // The template carries no dates, so what is read here must come from the certificate itself. The
  // check is left out when OpenSSL cannot give the validity.
  if (ossl::certValidity(value, notBefore, notAfter)) {
    EXPECT_EQ(readAttr(c, handle, CKA_START_DATE), date(notBefore));
    EXPECT_EQ(readAttr(c, handle, CKA_END_DATE), date(notAfter));
  }
  int32_t size = 0;
  EXPECT_EQ(format5GetObjectSize(c, handle, &size), 0u);
  // The size also counts the object's record, hence strictly more than the value alone.
  EXPECT_GT(size, static_cast<int32_t>(value.size()));
  // A fresh process reads the same.
  relogin(c);
  EXPECT_EQ(readAttr(c, handle, CKA_VALUE), value);
  ASSERT_EQ(format5DestroyObject(c, handle, nullptr, 0), 0u);
  EXPECT_FALSE(listed(find(c, CKO_CERTIFICATE), handle));
  if (snapshot) {
    EXPECT_EQ(snapshot(), before);
  }
}

// Signatures and decryptions of a key, each checked by OpenSSL.
void useRsaKey(TokenContext* c, uint32_t handle, const Bytes& n, uint32_t e) {
  // The modulus length in bytes, which is also the block size of the raw operations: 128 for a
  // 1024-bit key.
  const size_t k = n.size();
  // CKM_RSA_PKCS over a DigestInfo-less hash.
  const Bytes hash = ossl::sha(256, ossl::random(40));
  Bytes sig;
  ASSERT_EQ(signRaw(c, handle, CKM_RSA_PKCS, hash, sig), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(n, e, "", hash, sig));
  // Raw: the public operation gives the input back.
  Bytes raw = ossl::random(k);
  // A leading zero byte keeps the block below the modulus, whose top bit is set. A random block
  // above the modulus would be refused or come back reduced.
  raw[0] = 0;
  ASSERT_EQ(signRaw(c, handle, CKM_RSA_X_509, raw, sig), 0u);
  EXPECT_EQ(ossl::rsaPublic(n, e, sig), raw);
  // SHA-256 with PKCS #1 on the card.
  const Bytes message = ossl::random(100);
  // The token hashes the message itself with this mechanism, so it is set up with signInit first;
  // the two mechanisms above go straight to signFinal.
  ASSERT_EQ(kvjTokenOps.signInit(c, handle, CKM_SHA256_RSA_PKCS), 0u);
  ASSERT_EQ(signRaw(c, handle, CKM_SHA256_RSA_PKCS, message, sig), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(n, e, "SHA256", ossl::sha(256, message), sig));
  // Decryption of OpenSSL ciphertexts.
  const Bytes secret = ossl::random(24);
  Bytes plain;
  ASSERT_EQ(decrypt(c, handle, CKM_RSA_PKCS, ossl::rsaEncryptPkcs1(n, e, secret), plain), 0u);
  EXPECT_EQ(plain, secret);
  ASSERT_EQ(decrypt(c, handle, CKM_RSA_X_509, ossl::rsaPublic(n, e, raw), plain), 0u);
  EXPECT_EQ(plain, raw);
}

// Shared by imported and generated keys. It expects the container name that rsaKeyTemplate sets by
// default, so a row with another name cannot use it.
void checkRsaAttributes(TokenContext* c, uint32_t handle, const Bytes& n, uint32_t e) {
  EXPECT_TRUE(listed(find(c, CKO_PRIVATE_KEY, CKK_RSA), handle));
  EXPECT_EQ(readUlong(c, handle, CKA_CLASS), CKO_PRIVATE_KEY);
  EXPECT_EQ(readUlong(c, handle, CKA_KEY_TYPE), CKK_RSA);
  EXPECT_EQ(readAttr(c, handle, CKA_MODULUS), n);
  Bytes exponent;
  // Big-endian without leading zero bytes: 65537 is 00 01 00 01, the first byte is skipped and 01
  // 00 01 remains, the inner zero being kept because exponent is no longer empty. 3 gives the
  // single byte 03.
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!exponent.empty() || ((e >> shift) & 0xFF) != 0) exponent.push_back(static_cast<uint8_t>(e >> shift));
  EXPECT_EQ(readAttr(c, handle, CKA_PUBLIC_EXPONENT), exponent);
  EXPECT_EQ(readUlong(c, handle, CKA_SENSITIVE), 1u);
  EXPECT_EQ(readUlong(c, handle, CKA_EXTRACTABLE), 0u);
  // The private parts must be refused as sensitive and not merely read as empty, so the error code
  // is compared.
  for (uint32_t secret : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                          CKA_COEFFICIENT}) {
    uint32_t error = 0;
    readAttr(c, handle, secret, &error);
    EXPECT_EQ(error, static_cast<uint32_t>(CKR_ATTRIBUTE_SENSITIVE)) << std::hex << secret;
  }
  // The bit length is not offered by this layer: the answer is an unknown type, not a value
  // computed from the modulus.
  uint32_t error = 0;
  readAttr(c, handle, CKA_MODULUS_BITS, &error);
  EXPECT_EQ(error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  EXPECT_EQ(readAttr(c, handle, KVCKA_CAPI_KEY_CONTAINER), Bytes({'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r'}));
}

// p is passed beside the key so that a row can give the prime in another encoding, while the
// expected modulus and exponent still come from key.
void importRow(TokenContext* c, const std::function<std::string()>& snapshot, const ossl::RsaKey& key, const Bytes& p) {
  const std::string before = snapshot ? snapshot() : std::string();
  Template t;
  rsaKeyTemplate(t, true);
  rsaComponents(t, key, p);
  uint32_t handle = 0;
  ASSERT_EQ(format5CreateObject(c, &t.t, &handle), 0u);
  EXPECT_EQ(format5KindOfId(handle), F5K_RSA_PRIVATE);
  checkRsaAttributes(c, handle, key.n, key.e);
  useRsaKey(c, handle, key.n, key.e);
  relogin(c);
  EXPECT_EQ(readAttr(c, handle, CKA_MODULUS), key.n);
  ASSERT_EQ(format5DestroyObject(c, handle, nullptr, 0), 0u);
  EXPECT_FALSE(listed(find(c, CKO_PRIVATE_KEY), handle));
  if (snapshot) {
    EXPECT_EQ(snapshot(), before);
  }
}

// Generation returns the public key through the template: the modulus is read from the node that
// was empty before the call and then serves as the reference for the attribute and OpenSSL checks.
void generateRow(TokenContext* c, const std::function<std::string()>& snapshot, int bits, uint32_t e) {
  const std::string before = snapshot ? snapshot() : std::string();
  Template t;
  rsaKeyTemplate(t, true);
  // Both nodes must be present although they have no value; generation without either is refused
  // as an incomplete template.
  t.empty(CKA_MODULUS).empty(CKA_PUBLIC_EXPONENT);
  uint32_t handle = 0;
  ASSERT_EQ(kvjTokenOps.genRsaKeyPair(c, bits, &t.t, e, &handle), 0u);
  const AttrNode* modulus = tFind(&t.t, CKA_MODULUS);
  ASSERT_NE(modulus, nullptr);
  ASSERT_EQ(modulus->length, bits / 8);
  const Bytes n(static_cast<const uint8_t*>(modulus->value), static_cast<const uint8_t*>(modulus->value) + bits / 8);
  checkRsaAttributes(c, handle, n, e);
  useRsaKey(c, handle, n, e);
  ASSERT_EQ(format5DestroyObject(c, handle, nullptr, 0), 0u);
  if (snapshot) {
    EXPECT_EQ(snapshot(), before);
  }
}
}  // namespace

// Works with plain applet commands up to the files, then through the format layer for the PINs.
// Each parent has to be selected before its children are created, since CREATE FILE acts in the
// selected directory.
void buildToken(TokenContext* c, bool secure, bool withPins) {
  ASSERT_EQ(kvj_SELECT_FILE(c, nullptr, 0, nullptr), 0);
  // A card with the device-keys profile has 6666 from the factory.
  const int32_t root6666 = kvj_CREATE_FILE(c, 1, 0x6666, 0, kOpen, nullptr, nullptr, 0);
  ASSERT_TRUE(root6666 == 0 || root6666 == RC_EXISTS) << root6666;
  const uint16_t root[1] = {0x6666};
  ASSERT_EQ(kvj_SELECT_FILE(c, root, 1, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x5000, 0, kOpen, nullptr, nullptr, 0), 0);
  const uint16_t token[2] = {0x6666, 0x5000};
  ASSERT_EQ(kvj_SELECT_FILE(c, token, 2, nullptr), 0);
  // Byte 1 marks the secure format, which format5IsSecureFormat has to report further down. Byte 6
  // stays 0 here; setting it turns on the Common Criteria mode.
  const uint8_t info[8] = {5, static_cast<uint8_t>(secure ? 1 : 0), 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x000A, 8, kOpen, nullptr, info, 8), 0);
  const uint8_t zeros[6] = {};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0005, 2, kOpen, nullptr, zeros, 2), 0);
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0006, 1, kOpen, nullptr, zeros, 1), 0);
  // Two-byte key ids, high byte first; zeros mean that no default key is chosen.
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0008, 6, kOpen, nullptr, zeros, 6), 0);
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x0220, 0, kOpen, nullptr, nullptr, 0), 0);
  // The commands above went past the file layer, so its idea of the selected path and its cached
  // records no longer fit the card. Without these two lines the next check could work from an
  // outdated selection or record.
  c->currentPath.length = -1;
  cardfs_invalidateCache(c);
  ASSERT_EQ(format5IsSecureFormat(c), secure);
  if (!withPins) return;
  // Applets that report their flag bits take the user's iteration count 500.
  const int32_t iterations = ctxAppletFlagsSet(c) ? 500 : 999;
  // The fifth argument tells the roles apart: 1 with the administrator's password here, 0 with the
  // user's PIN in the next call.
  ASSERT_EQ(format5CreatePinObjects(c, secure ? 1 : 0, 0, 0, 1, 5, kAdminPass.data(),
                                    static_cast<int32_t>(kAdminPass.size()), iterations),
            0);
  ASSERT_EQ(format5CreatePinObjects(c, secure ? 1 : 0, 0, 0, 0, 5, kUserPin.data(),
                                    static_cast<int32_t>(kUserPin.size()), iterations),
            0);
  relogin(c);
}

// The caches are dropped after the logout and before the logins, so that the logins read the PIN
// files from the card. Both roles are needed afterwards: the trust list, for one, refuses changes
// without the administrator.
void relogin(TokenContext* c) {
  kvjLogout(c);
  cardfs_invalidateCache(c);
  ASSERT_EQ(format5LoginUser(c, kUserPin.data(), static_cast<int32_t>(kUserPin.size())), 0u);
  ASSERT_EQ(format5LoginSo(c, kAdminPass.data(), static_cast<int32_t>(kAdminPass.size())), 0u);
}

// Items without content are given as empty values and not left out, because a missing record item
// makes the create fail with CKR_TEMPLATE_INCOMPLETE.
void certTemplate(Template& t, const Bytes& value, bool isPrivate, const std::string& label) {
  t.ulong(CKA_CLASS, CKO_CERTIFICATE)
      .ulong(CKA_CERTIFICATE_TYPE, 0)
      .ulong(CKA_TOKEN, 1)
      .ulong(CKA_PRIVATE, isPrivate ? 1 : 0)
      .ulong(CKA_MODIFIABLE, 1)
      .ulong(CKA_CERTIFICATE_CATEGORY, 0)
      .ulong(KVCKA_CERTIFICATE_ARCHIVED, 0)
      .text(KVCKA_CERTIFICATE_FNAME, "")
      .ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0)
      .text(CKA_LABEL, label)
      .bytes(CKA_ID, {0x01, 0x02})
      .bytes(CKA_VALUE, value);
}

// Used for import and for generation, so it holds no key components: rsaComponents adds them for
// an import, two empty nodes take their place for a generation. The empty import PIN is required
// as a node even where no PIN is used.
void rsaKeyTemplate(Template& t, bool isPrivate, const std::string& container) {
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .ulong(CKA_KEY_TYPE, CKK_RSA)
      .ulong(CKA_TOKEN, 1)
      .ulong(CKA_PRIVATE, isPrivate ? 1 : 0)
      .ulong(CKA_MODIFIABLE, 1)
      .ulong(CKA_SIGN, 1)
      .ulong(CKA_DECRYPT, 1)
      .ulong(CKA_UNWRAP, 1)
      .ulong(CKA_SENSITIVE, 1)
      .ulong(CKA_EXTRACTABLE, 0)
      .text(CKA_START_DATE, "")
      .text(CKA_END_DATE, "")
      .text(CKA_LABEL, "key")
      .text(CKA_SUBJECT, "")
      .bytes(CKA_ID, {0x01, 0x02})
      .text(KVCKA_CAPI_KEY_CONTAINER, container)
      .text(CKA_ALLOWED_MECHANISMS, "")
      .text(CKA_UNWRAP_TEMPLATE, "")
      .ulong(KVCKA_KSP, 0)
      .ulong(KVCKA_ALWAYS_LOGIN_USER, 0)
      .text(KVCKA_IMPORT_PIN, "");
}

// Only the CRT components go in, not the private exponent. The public exponent is encoded without
// leading zeros, the same way checkRsaAttributes expects it back.
void rsaComponents(Template& t, const ossl::RsaKey& key, const Bytes& p) {
  Bytes e;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!e.empty() || ((key.e >> shift) & 0xFF) != 0) e.push_back(static_cast<uint8_t>(key.e >> shift));
  t.bytes(CKA_MODULUS, key.n)
      .bytes(CKA_PUBLIC_EXPONENT, e)
      .bytes(CKA_PRIME_1, p)
      .bytes(CKA_PRIME_2, key.q)
      .bytes(CKA_EXPONENT_1, key.dp)
      .bytes(CKA_EXPONENT_2, key.dq)
      .bytes(CKA_COEFFICIENT, key.qinv);
}

// The node borrows buffer for the read. error gets the result of the whole read if that failed,
// otherwise the node's own error, and 0 on success; a failure of either kind returns an empty
// value.
Bytes readAttr(TokenContext* c, uint32_t handle, uint32_t type, uint32_t* error) {
  Template t;
  Bytes buffer(4096, 0);
  AttrNode* node = nullptr;
  tmplAdd(&t.t, type, &node);
  node->value = buffer.data();
  node->length = static_cast<int32_t>(buffer.size());
  const uint32_t rc = format5ReadObjectAttrs(c, handle, &t.t);
  Bytes out;
  if (error) *error = rc != 0 ? rc : node->error;
  if (rc == 0 && node->error == 0 && node->length >= 0) out.assign(buffer.begin(), buffer.begin() + node->length);
  // Template's destructor frees what its nodes own, and this memory belongs to the vector, so the
  // pointer is taken out first.
  node->value = nullptr;
  return out;
}

// Accepts one-byte values, as booleans have, and four-byte values in host order. A failed read
// gives 0xDEADBEEF, so that it cannot pass for an expected 0 or 1, whereas a value of another
// length, an empty one included, gives 0.
uint32_t readUlong(TokenContext* c, uint32_t handle, uint32_t type) {
  uint32_t error = 0;
  const Bytes b = readAttr(c, handle, type, &error);
  if (error != 0) return 0xDEADBEEF;
  if (b.size() == 1) return b[0];
  uint32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

// keyType is 64 bits wide so that -1 can mean any type without taking a value from the 32-bit
// range.
std::vector<uint32_t> find(TokenContext* c, uint32_t clazz, int64_t keyType) {
  Template q;
  q.ulong(CKA_CLASS, clazz);
  if (keyType >= 0) q.ulong(CKA_KEY_TYPE, static_cast<uint32_t>(keyType));
  ToolListNode list;
  listInit(&list);
  std::vector<uint32_t> out;
  EXPECT_EQ(format5FindObjects(c, &q.t, &list), 0u);
  // The list is circular and ends back at its head. Each node carries the handle itself in its
  // pointer field, hence the cast through uintptr_t instead of a dereference.
  for (ToolListNode* n = list.next; n != &list; n = n->next)
    out.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
  listFreeAll(&list);
  return out;
}

// dP is roughly evenly spread below p, so its first byte is zero about once in 200 to 256 keys and
// 3000 draws hardly ever miss. When it returns false, key holds the last key drawn.
bool shortDpKey(int bits, ossl::RsaKey& key) {
  for (int i = 0; i < 3000; ++i) {
    key = ossl::rsaGenerate(bits);
    if (key.dp[0] == 0) return true;
  }
  return false;
}

std::vector<Step> lifecycleTable(bool) {
  std::vector<Step> steps;
  // Static, so that generation happens once and the lambdas can use the keys without capturing
  // them, even after this function has returned.
  static const ossl::RsaKey k1024 = ossl::rsaGenerate(1024);
  static const ossl::RsaKey k2048 = ossl::rsaGenerate(2048);
  for (bool isPrivate : {false, true}) {
    for (size_t size : {200u, 2000u}) {
      // size and isPrivate are captured by value because the steps run long after these loops have
      // ended.
      steps.push_back({"certificate", (isPrivate ? "private " : "public ") + std::to_string(size),
                       [=](TokenContext* c, const std::function<std::string()>& snapshot) {
                         certificateRow(c, snapshot, certificateOfSize(size, k1024), isPrivate);
                       }});
    }
  }
  steps.push_back({"import", "1024", [](TokenContext* c, const std::function<std::string()>& s) {
                     importRow(c, s, k1024, k1024.p);
                   }});
  steps.push_back({"import", "2048", [](TokenContext* c, const std::function<std::string()>& s) {
                     importRow(c, s, k2048, k2048.p);
                   }});
  steps.push_back({"import", "1024 with 00 before p", [](TokenContext* c, const std::function<std::string()>& s) {
                     // One byte longer than the prime itself, as a signed DER integer would carry
                     // it: 65 bytes instead of 64. The import has to accept it and yield the same
                     // key.
                     Bytes p = {0x00};
                     p.insert(p.end(), k1024.p.begin(), k1024.p.end());
                     importRow(c, s, k1024, p);
                   }});
  steps.push_back({"import", "short dP", [](TokenContext* c, const std::function<std::string()>& s) {
                     ossl::RsaKey key;
                     if (!shortDpKey(1024, key)) GTEST_SKIP() << "no key with a short dP drawn";
                     // Drops the leading zero byte, so dP arrives with 63 bytes where the other
                     // CRT components of a 1024-bit key have up to 64. A key imported with the
                     // bytes misaligned would fail the signature checks of importRow.
                     Bytes dp(key.dp.begin() + 1, key.dp.end());
                     ossl::RsaKey shortened = key;
                     shortened.dp = dp;
                     importRow(c, s, shortened, key.p);
                   }});
  for (int bits : {1024, 2048}) {
    for (uint32_t e : {65537u, 3u}) {
      steps.push_back({"generation", std::to_string(bits) + " e " + std::to_string(e),
                       [=](TokenContext* c, const std::function<std::string()>& s) { generateRow(c, s, bits, e); }});
    }
  }
  return steps;
}

}  // namespace certkeys
