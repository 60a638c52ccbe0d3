// EC private keys of the on-card format against the in-process simulated token, on a plain and a secure
// token: generation and import on both curves, CKA_EC_POINT, ECDSA and ECDH checked by OpenSSL, the curve
// files, refusals before any command, second authentication, deletion and collection.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/der.h"
#include "crypto/ecc.h"
#include "format5/format5.h"
#include "inproc.h"
#include "kovra/slotdriver.h"
#include "main_applet.h"
#include "ossl.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "../shared/bare_context.h"
#include "sim_tap.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/protmem.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
const Bytes kUserPin = str("1234");
const Bytes kAdminPass = str("administrator phrase");
const Bytes kSecondPin = str("second");

// The curve is compared by pointer, not by text, so callers must pass the kCurve constants
// themselves. Anything other than kCurveP384 is taken as P-256.
const char* osslName(const char* curve) { return curve == kCurveP384 ? "P-384" : "P-256"; }
// This is L, the length in bytes of one coordinate, of half a signature and of a shared secret: 32
// for P-256 and 48 for P-384.
int32_t sizeOf(const char* curve) { return curve == kCurveP384 ? 48 : 32; }

Bytes oidDer(const char* curve) {
  uint8_t der[80];
  const size_t n = derOidFromText(curve, der);
  return Bytes(der, der + n);
}

// A template whose values live in the object (referenced by the nodes).
struct Tmpl {
  AttrTemplate t;
  // Nodes point straight into these buffers. When the outer vector grows it moves its elements,
  // and a moved Bytes keeps its heap block, so pointers handed out earlier stay valid. Changing or
  // removing an element would leave a node dangling.
  std::vector<Bytes> keep;
  Tmpl() { tmplInit(&t); }
  // A copy would share the same nodes and free them twice, and its values would point into the
  // other object's keep.
  Tmpl(const Tmpl&) = delete;
  ~Tmpl() {
    // Values that a node only references belong to keep, so their pointers are cleared first and
    // tmplFree meets only values the nodes own.
    for (AttrNode* n = tmplFirst(&t); n != nullptr; n = tmplNext(&t, n)) n->value = n->ownsValue ? n->value : nullptr;
    tmplFree(&t);
  }
  Tmpl& ul(uint32_t type, uint32_t v) {
    tmplAddUlong(&t, type, v, nullptr);
    return *this;
  }
  Tmpl& bytes(uint32_t type, const Bytes& v) {
    keep.push_back(v);
    // An empty value goes in as a null pointer with length 0, so the attribute is present but
    // empty. That differs from leaving it out, which the incomplete-template rows of
    // RefusalsSendNothing depend on.
    tmplAddBytesRef(&t, type, keep.back().empty() ? nullptr : keep.back().data(),
                    static_cast<int32_t>(keep.back().size()), nullptr);
    return *this;
  }
};

// The record's attributes of a key; `curve` null leaves CKA_EC_PARAMS out.
void keyTemplate(Tmpl& t, const char* curve, bool alwaysAuthenticate = false) {
  // Tests that need a different value add the same type again after this call, for example
  // CKA_PRIVATE 0 or CKA_DERIVE 0, and count on the later value being the one that applies.
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_EC).ul(CKA_PRIVATE, 1).ul(CKA_SIGN, 1).ul(CKA_DERIVE, 1);
  t.bytes(CKA_START_DATE, {}).bytes(CKA_END_DATE, {}).bytes(CKA_LABEL, str("ec key")).bytes(CKA_SUBJECT, {});
  t.bytes(CKA_ID, {0x01, 0x02}).bytes(CKA_ALLOWED_MECHANISMS, {}).bytes(CKA_UNWRAP_TEMPLATE, {});
  t.ul(KVCKA_ALWAYS_LOGIN_USER, 0).bytes(KVCKA_CAPI_KEY_CONTAINER, str("ec container"));
  if (curve) t.bytes(CKA_EC_PARAMS, oidDer(curve));
  // The flag and the second PIN go in together. The tests later present this same kSecondPin
  // through format5Login2ndAuthPin.
  if (alwaysAuthenticate) t.ul(CKA_ALWAYS_AUTHENTICATE, 1).bytes(KVCKA_2NDAUTH_PIN, kSecondPin);
}

// An OpenSSL key pair: the private value (minimal big-endian) and X ‖ Y.
struct OsslEc {
  Bytes d, xy;
};
OsslEc osslKey(const char* curve) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", osslName(curve));
  // OpenSSL allocates the number when the pointer starts as null, so this function owns it and
  // must free it below.
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  OsslEc out;
  // BN_num_bytes leaves out leading zero bytes, so d can be shorter than L. A P-256 value whose
  // top byte is zero comes out as 31 bytes, which import has to accept as well.
  out.d.resize(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.d.data());
  uint8_t point[200];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
  // The first byte is the marker of an uncompressed point and is skipped. For P-256, n is 65 and
  // xy gets 64 bytes; for P-384 it is 97 and 96.
  out.xy.assign(point + 1, point + n);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return out;
}

Bytes sha(int bits, const std::string& text) {
  const EVP_MD* md = bits == 512 ? EVP_sha512() : bits == 384 ? EVP_sha384() : EVP_sha256();
  // 64 bytes hold the longest digest used here, SHA-512; the resize below cuts the buffer to what
  // was written, such as 32 bytes for SHA-256.
  Bytes out(64);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Each test gets a new simulated card, a token tree built by raw commands and a logged-in user;
// the parameter selects a plain or a secure token. The helpers act through format5 calls on the
// shared context, while snapshot, fileContent and direct model edits reach into the card behind
// the host's back, so a test that edits the card must also invalidate the host's cache.
class EcKeys : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    open({});
    buildTree(GetParam());
    // The login needs the user PIN object, so it can come only after buildTree. A test that
    // reopens the card has to repeat all three steps in this order.
    ASSERT_EQ(format5LoginUser(&context, kUserPin.data(), static_cast<int32_t>(kUserPin.size())), 0u);
  }
  void TearDown() override { close(); }

  void open(const std::vector<std::string>& options) {
    inproctest::openBareContext(options, &context, &Tap::wrap);
    // A fatal assertion inside the helper ends only the helper, so the failure has to be checked
    // here. opened then stays false and close() leaves the half-made context alone.
    if (HasFatalFailure()) return;
    opened = true;
  }
  void buildTree(bool secure) {
    const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Files are created in whichever directory is selected, so each new directory is selected by
    // its path from the top before anything goes into it: 6666, then 5000 inside it, then the
    // token's files.
    ASSERT_EQ(kvj_SELECT_FILE(&context, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
    const uint16_t root[1] = {0x6666};
    ASSERT_EQ(kvj_SELECT_FILE(&context, root, 1, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
    const uint16_t token[2] = {0x6666, 0x5000};
    ASSERT_EQ(kvj_SELECT_FILE(&context, token, 2, nullptr), 0);
    // Byte 1 records whether the token is secure. The same flag goes to both
    // format5CreatePinObjects calls below, so the file and the PIN objects describe the same kind
    // of token.
    const uint8_t info[8] = {5, static_cast<uint8_t>(secure ? 1 : 0), 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x000A, 8, open, nullptr, info, 8), 0);
    const uint8_t zeros[2] = {0, 0};
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x0005, 2, open, nullptr, zeros, 2), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x0006, 1, open, nullptr, zeros, 1), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x0220, 0, open, nullptr, nullptr, 0), 0);
    // The raw commands above moved the card's selection. A length of -1 fits no real path, so the
    // code that follows cannot mistake a remembered path for the current one.
    context.currentPath.length = -1;
    // The two calls differ only in the fifth argument and the secret: 1 with the administrator's
    // phrase, 0 with the user's PIN.
    ASSERT_EQ(format5CreatePinObjects(&context, secure, 0, 0, 1, 5, kAdminPass.data(),
                                      static_cast<int32_t>(kAdminPass.size()), 999),
              0);
    ASSERT_EQ(format5CreatePinObjects(&context, secure, 0, 0, 0, 5, kUserPin.data(),
                                      static_cast<int32_t>(kUserPin.size()), 999),
              0);
  }
  void close() {
    // One test closes and reopens the card itself and TearDown closes again, so a second call, or
    // one after a failed open, must do nothing.
    if (!opened) return;
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
    // The pointers are set to null as well as freed, because the same context object may be opened
    // again within one test.
    for (ProtectedBuffer** secret : {&context.userSecret, &context.adminSecret, &context.secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
    opened = false;
  }
  kovrasim::MainApplet* model(ksim::Card& card) { return ksim::mainAppletModel(card.applet(ksim::kMainAid)); }
  std::string snapshot() {
    std::string s;
    // The state is read from the card model directly, so taking a snapshot adds nothing to
    // Tap::log and cannot upset the command counts.
    ksim::inprocWithCard(0, [&](ksim::Card& card) { s = model(card)->dump(); });
    return s;
  }
  std::vector<uint8_t> fileContent(const std::vector<uint16_t>& path, bool* exists = nullptr) {
    Bytes out;
    bool found = false;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::SimFile* f = model(card)->findFile(path);
      // Existence is reported separately because an empty result alone could mean either an empty
      // file or none. The path may also name a directory, which is how tests check that a key's DF
      // is gone.
      found = f != nullptr;
      if (f) out = f->content;
    });
    if (exists) *exists = found;
    return out;
  }
  size_t commands() const { return Tap::log.size(); }
  // The count runs on through a test, so callers take a reading before and after an action and
  // compare the difference.
  int creates() const { return Tap::count(Bytes{0x80, 0x16}); }

  uint32_t generate(const char* curve, bool alwaysAuthenticate = false) {
    Tmpl t;
    keyTemplate(t, curve, alwaysAuthenticate);
    uint32_t handle = 0;
    const uint32_t rc = format5GenEccKeyPair(&context, curve, &t.t, &handle);
    // An ASSERT cannot be used in a function that returns a value. After a failure the test goes
    // on with whatever handle holds, which starts as 0.
    EXPECT_EQ(rc, 0u) << curve;
    return handle;
  }
  uint32_t import(const char* curve, const Bytes& d) {
    Tmpl t;
    keyTemplate(t, curve);
    t.bytes(CKA_VALUE, d);
    uint32_t handle = 0;
    const int32_t rc = format5CreateEccPrvKey(&context, &t.t, &handle);
    EXPECT_EQ(rc, 0) << curve;
    return handle;
  }
  // CKA_EC_POINT as answered, and X ‖ Y out of it.
  int32_t ecPoint(uint32_t handle, Bytes* der) {
    AttrNode node;
    attrInit(&node, CKA_EC_POINT);
    uint8_t buffer[200];
    node.value = buffer;
    // The length goes in as the buffer's capacity and is read back below as the number of bytes
    // written.
    node.length = sizeof buffer;
    const int32_t rc = format5ReadEccPrvKeyAttr(&context, static_cast<uint16_t>(handle), &node);
    if (rc == 0 && der) der->assign(buffer, buffer + node.length);
    return rc;
  }
  Bytes pointOf(uint32_t handle, const char* curve) {
    Bytes der;
    EXPECT_EQ(ecPoint(handle, &der), 0);
    const size_t L = static_cast<size_t>(sizeOf(curve));
    // The answer is an OCTET STRING around an uncompressed point: tag 04, length 2L + 1, marker
    // 04, then X ‖ Y. P-256 gives 04 41 04 and 67 bytes in all, P-384 gives 04 61 04 and 99. Both
    // lengths are below 128, so one length byte is enough.
    const uint8_t head[3] = {0x04, static_cast<uint8_t>(2 * L + 1), 0x04};
    EXPECT_EQ(der.size(), 2 * L + 3);
    EXPECT_TRUE(der.size() >= 3 && std::equal(head, head + 3, der.begin()));
    // A wrong size gives an empty result, so the comparisons and OpenSSL checks that follow fail
    // instead of reading past the end.
    return der.size() == 2 * L + 3 ? Bytes(der.begin() + 3, der.end()) : Bytes();
  }
  // The default capacity exceeds the 96 bytes of a P-384 signature; a test passes a smaller one to
  // provoke CKR_BUFFER_TOO_SMALL. A null signature means that only the return code matters.
  int32_t sign(uint32_t handle, const Bytes& hash, Bytes* signature, int32_t capacity = 132) {
    Bytes out(static_cast<size_t>(capacity));
    int32_t length = capacity;
    const int32_t rc = format5ExecECDSA(&context, handle, hash.data(), static_cast<int32_t>(hash.size()), out.data(),
                                        &length);
    if (rc == 0 && signature) signature->assign(out.begin(), out.begin() + length);
    return rc;
  }
  uint32_t derive(uint32_t handle, const char* curve, const Bytes& peer, Bytes* secret) {
    // format5ExecECDH is given no output capacity, so the buffer has to be large enough for either
    // curve. Only the first L bytes are handed on as the secret.
    Bytes out(66);
    const uint32_t rc = format5ExecECDH(&context, handle, curve, peer.data(), static_cast<int32_t>(peer.size()),
                                        out.data());
    if (rc == 0 && secret) secret->assign(out.begin(), out.begin() + sizeOf(curve));
    return rc;
  }

  TokenContext context;
  bool opened = false;
};

// Generation and import on both curves: the point answered is the key's, and signatures and shared
// secrets check with OpenSSL.
TEST_P(EcKeys, CreateUseAndDelete) {
  for (const char* curve : {kCurveP256, kCurveP384}) {
    SCOPED_TRACE(curve);
    // Generation must come first: it makes the curve file, so the import round can demand that
    // deletion restores the exact snapshot from before.
    for (int imported = 0; imported < 2; ++imported) {
      SCOPED_TRACE(imported ? "import" : "generation");
      const std::string before = snapshot();
      OsslEc host = osslKey(curve);
      // One import keeps a leading zero byte in front of the value: it is dropped.
      Bytes d = host.d;
      // With the zero in front, a full P-256 value is 33 bytes long and still accepted, whereas
      // RefusalsSendNothing has a 33-byte value with a nonzero first byte refused.
      if (imported) d.insert(d.begin(), 0x00);
      const uint32_t handle = imported ? import(curve, d) : generate(curve);
      ASSERT_EQ(format5KindOfId(handle), F5K_EC_PRIVATE);
      const Bytes xy = pointOf(handle, curve);
      if (imported) {
        // Only an imported key has a point known beforehand. For a generated key, the signature
        // and ECDH checks below prove that the answered point belongs to the private value.
        EXPECT_EQ(xy, host.xy);
      }
      AttrNode value;
      attrInit(&value, CKA_VALUE);
      ASSERT_EQ(format5ReadEccPrvKeyAttr(&context, static_cast<uint16_t>(handle), &value), 0);
      // The call itself returns 0 and the refusal is put in the attribute's own error field, so
      // both have to be checked.
      EXPECT_EQ(value.error, static_cast<uint32_t>(CKR_ATTRIBUTE_SENSITIVE));
      AttrNode label;
      attrInit(&label, CKA_LABEL);
      uint8_t text[32];
      label.value = text;
      label.length = sizeof text;
      ASSERT_EQ(format5ReadEccPrvKeyAttr(&context, static_cast<uint16_t>(handle), &label), 0);
      EXPECT_EQ(Bytes(text, text + label.length), str("ec key"));
      const char* recorded = nullptr;
      ASSERT_EQ(format5EccKeyCurve(&context, static_cast<uint16_t>(handle), &recorded), 0);
      // This compares pointers, so the call must return the kCurve constant itself; osslName and
      // sizeOf rely on that identity.
      EXPECT_EQ(recorded, curve);

      // ECDSA: a hash of L bytes, and a longer one cut to its leftmost L bytes.
      const size_t L = static_cast<size_t>(sizeOf(curve));
      Bytes signature;
      const Bytes hash = sha(curve == kCurveP384 ? 384 : 256, "message");
      ASSERT_EQ(sign(handle, hash, &signature), 0);
      EXPECT_EQ(signature.size(), 2 * L);
      EXPECT_TRUE(ossl::ecdsaVerify(osslName(curve), xy, hash, signature));
      const Bytes longer = sha(512, "longer");
      ASSERT_EQ(sign(handle, longer, &signature), 0);
      // The verifier gets the digest already cut to L bytes, 32 or 48 of the 64, so the check pins
      // down which bytes the signing code used.
      EXPECT_TRUE(ossl::ecdsaVerify(osslName(curve), xy, Bytes(longer.begin(), longer.begin() + static_cast<long>(L)),
                                    signature));
      // Too small an output: nothing sent.
      const size_t sent = commands();
      // One byte short of 2L, which is 63 for P-256 and 95 for P-384, is the closest failing size.
      EXPECT_EQ(sign(handle, hash, nullptr, static_cast<int32_t>(2 * L - 1)), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(commands(), sent);

      // ECDH against an OpenSSL peer.
      Bytes peer, shared, secret;
      ASSERT_TRUE(ossl::ecdhPeer(osslName(curve), xy, peer, shared));
      ASSERT_EQ(derive(handle, curve, peer, &secret), 0u);
      EXPECT_EQ(secret, shared);

      // Deleting leaves the token as it was and nothing cached under the key's DF.
      ASSERT_EQ(format5DelEccPrvKey(&context, static_cast<uint16_t>(handle)), 0);
      CardPath df{};
      format5ObjectPath(&df, static_cast<uint16_t>(handle));
      uint8_t point[CARDFS_ECC_PUB_KEY_MAX];
      int32_t n = sizeof point;
      // Ids are used again for new keys, so a point left in the cache under this path could be
      // answered for a later key that has another one.
      EXPECT_NE(cardfs_cacheGetEccPubKey(&context, &df, point, &n), 0);
      std::string after = snapshot();
      if (imported == 0) {
        // The first key of a curve made its curve file; it stays.
        EXPECT_NE(after, before);
      } else {
        EXPECT_EQ(after, before);
      }
    }
  }
}

// The first key of a curve creates 0ECC and its file (p, a, b, n, Gx, Gy as OpenSSL has them), the
// next key of that curve no file; the other curve adds only its own file.
TEST_P(EcKeys, CurveFilesAreMadeOnce) {
  int before = creates();
  const uint32_t first = generate(kCurveP256);
  EXPECT_EQ(creates() - before, 4);  // 0ECC, the curve file, the key's DF, the record
  EXPECT_EQ(fileContent({0x6666, 0x5000, 0x0ECC, 0x0001}), ossl::curveFile("P-256"));
  before = creates();
  const uint32_t second = generate(kCurveP256);
  EXPECT_EQ(creates() - before, 2);
  EXPECT_NE(first, second);
  before = creates();
  generate(kCurveP384);
  // 0ECC is already there, so the three are the P-384 curve file, the key's DF and its record.
  EXPECT_EQ(creates() - before, 3);
  EXPECT_EQ(fileContent({0x6666, 0x5000, 0x0ECC, 0x0002}), ossl::curveFile("P-384"));
}

// A curve file that differs from the curve (wrong length, one byte of Gy) makes every use of keys of that
// curve 0x30 and is never rewritten; the other curve is unaffected.
TEST_P(EcKeys, ForeignCurveFileIsRefused) {
  // Both keys are made while the curve files are still good, since generation is itself refused
  // once the file is changed. The ECDH peer is also prepared now, so that a bad point cannot be
  // the cause of 0x30.
  const uint32_t p384 = generate(kCurveP384);
  const uint32_t p256 = generate(kCurveP256);
  const Bytes hash = sha(384, "m");
  Bytes peer, shared;
  ASSERT_TRUE(ossl::ecdhPeer("P-384", pointOf(p384, kCurveP384), peer, shared));
  const std::vector<uint16_t> path = {0x6666, 0x5000, 0x0ECC, 0x0002};
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant ? "changed Gy" : "192 bytes");
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::SimFile* f = model(card)->findFile(path);
      ASSERT_NE(f, nullptr);
      // Each variant starts again from the right content, so the second differs from it in a
      // single bit of the last byte and has the full length.
      f->content = ossl::curveFile("P-384");
      // 192 bytes is six values of 32, the size that would suit P-256; six P-384 values of 48 take
      // 288.
      if (variant == 0) f->content.resize(192);
      else f->content.back() ^= 0x01;
    });
    // The file was changed behind the host's back, so whatever the host remembers of it has to go
    // before the new content can be noticed.
    cardfs_invalidateCache(&context);
    const Bytes planted = fileContent(path);
    Tmpl t;
    keyTemplate(t, kCurveP384);
    uint32_t handle = 0;
    EXPECT_EQ(format5GenEccKeyPair(&context, kCurveP384, &t.t, &handle), 0x30u);
    EXPECT_EQ(sign(p384, hash, nullptr), 0x30);
    EXPECT_EQ(derive(p384, kCurveP384, peer, nullptr), 0x30u);
    EXPECT_EQ(fileContent(path), planted);
    // The P-256 key serves as the control: the refusal must depend on the curve in use, not on the
    // state of 0ECC as a whole.
    EXPECT_EQ(sign(p256, sha(256, "m"), nullptr), 0);
  }
}

// Every refusal comes before the first command.
TEST_P(EcKeys, RefusalsSendNothing) {
  const uint32_t p256 = generate(kCurveP256);
  const OsslEc host = osslKey(kCurveP256);
  const uint8_t explicitParams[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  const uint8_t unknownOid[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
  const EccCurveInfo* info = eccCurveFind(kCurveP256);
  struct Row {
    const char* name;
    std::function<int32_t()> run;
    int32_t expected;
  };
  // Given params replace the curve's own, so the template never holds two sets of them, and a null
  // d leaves CKA_VALUE out. The extra step runs last so that it can override what keyTemplate set.
  auto importWith = [&](const char* curve, const Bytes* params, const Bytes* d, auto extra) {
    Tmpl t;
    keyTemplate(t, params ? nullptr : curve);
    if (params) t.bytes(CKA_EC_PARAMS, *params);
    if (d) t.bytes(CKA_VALUE, *d);
    extra(t);
    uint32_t handle = 0;
    return format5CreateEccPrvKey(&context, &t.t, &handle);
  };
  auto none = [](Tmpl&) {};
  const Bytes explicitBytes(explicitParams, explicitParams + sizeof explicitParams);
  const Bytes unknownBytes(unknownOid, unknownOid + sizeof unknownOid);
  const Bytes p521 = oidDer(kCurveP521);
  // A private value must lie between 1 and n - 1, so 0 and n are the nearest values outside. The
  // 33-byte value starts with 0x01, so no leading zero can be dropped to make it fit.
  const Bytes zero(32, 0), order(info->n, info->n + 32), tooLong(33, 0x01);
  Bytes offCurve = pointOf(p256, kCurveP256);
  // X is kept and only the lowest bit of Y flips, so the length stays right and the curve equation
  // is what must fail.
  offCurve.back() ^= 1;
  Bytes aboveP(64, 0xFF);
  const Bytes short63(63, 0x01);
  Bytes peer384, shared;
  // The peer is a proper P-384 point, so the row with the other curve can fail only because the
  // key is a P-256 key.
  ASSERT_TRUE(ossl::ecdhPeer("P-384", osslKey(kCurveP384).xy, peer384, shared));
  Row rows[] = {
      {"P-521 import", [&] { return importWith(nullptr, &p521, &host.d, none); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown curve", [&] { return importWith(nullptr, &unknownBytes, &host.d, none); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"explicit parameters", [&] { return importWith(nullptr, &explicitBytes, &host.d, none); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"P-521 generation",
       [&] {
         Tmpl t;
         keyTemplate(t, nullptr);
         uint32_t h = 0;
         return static_cast<int32_t>(format5GenEccKeyPair(&context, kCurveP521, &t.t, &h));
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"non-private",
       [&] { return importWith(kCurveP256, nullptr, &host.d, [](Tmpl& t) { t.ul(CKA_PRIVATE, 0); }); },
       CKR_TEMPLATE_INCONSISTENT},
      {"non-private generation",
       [&] {
         Tmpl t;
         keyTemplate(t, kCurveP256);
         t.ul(CKA_PRIVATE, 0);
         uint32_t h = 0;
         return static_cast<int32_t>(format5GenEccKeyPair(&context, kCurveP256, &t.t, &h));
       },
       CKR_TEMPLATE_INCONSISTENT},
      {"secure import",
       [&] { return importWith(kCurveP256, nullptr, &host.d, [](Tmpl& t) { t.bytes(KVCKA_SECURE_IMPORT, {1, 2}); }); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"no value", [&] { return importWith(kCurveP256, nullptr, nullptr, none); }, CKR_TEMPLATE_INCOMPLETE},
      {"no parameters",
       [&] {
         Tmpl t;
         keyTemplate(t, nullptr);
         t.bytes(CKA_VALUE, host.d);
         uint32_t h = 0;
         return format5CreateEccPrvKey(&context, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"no label in the record",
       [&] {
         Tmpl t;
         t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, oidDer(kCurveP256));
         t.bytes(CKA_VALUE, host.d);
         uint32_t h = 0;
         return format5CreateEccPrvKey(&context, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"zero value", [&] { return importWith(kCurveP256, nullptr, &zero, none); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"value n", [&] { return importWith(kCurveP256, nullptr, &order, none); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"value of L + 1 bytes", [&] { return importWith(kCurveP256, nullptr, &tooLong, none); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"ECDH with the other curve", [&] { return static_cast<int32_t>(derive(p256, kCurveP384, peer384, nullptr)); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"63-byte point", [&] { return static_cast<int32_t>(derive(p256, kCurveP256, short63, nullptr)); },
       RC_BAD_ARGUMENT},
      {"off-curve point", [&] { return static_cast<int32_t>(derive(p256, kCurveP256, offCurve, nullptr)); },
       RC_BAD_ARGUMENT},
      {"coordinates not below p", [&] { return static_cast<int32_t>(derive(p256, kCurveP256, aboveP, nullptr)); },
       RC_BAD_ARGUMENT},
  };
  // The record of the first key is cached now; nothing else may reach the card.
  Bytes warm;
  // Reading the point and the curve up front fills the host's cache. Without this, the ECDH rows
  // could fetch the key's record and break the count although the refusal itself was right.
  ASSERT_EQ(ecPoint(p256, &warm), 0);
  const char* c = nullptr;
  ASSERT_EQ(format5EccKeyCurve(&context, static_cast<uint16_t>(p256), &c), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t sent = commands();
    EXPECT_EQ(r.run(), r.expected);
    EXPECT_EQ(commands(), sent);
  }
}

// The card's point must be 2L bytes of the record's curve.
TEST_P(EcKeys, CardPointOfAnotherLengthIsRefused) {
  const uint32_t handle = generate(kCurveP256);
  // The point becomes 65 and then 62 bytes instead of 64, so one length above and one below are
  // tried. Each round sets the size from 64, not from the previous round's result.
  for (int delta : {1, -2}) {
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::SimObject* key = model(card)->findObject({0x6666, 0x5000, 0x0220, static_cast<uint16_t>(handle)}, 0x31);
      ASSERT_NE(key, nullptr);
      key->ecQ.resize(static_cast<size_t>(64 + delta), 0x00);
    });
    cardfs_invalidateCache(&context);
    EXPECT_EQ(ecPoint(handle, nullptr), CKR_DEVICE_ERROR) << delta;
  }
}

// One second authentication allows one operation of an always-authenticate key.
TEST_P(EcKeys, SecondAuthenticationCountsOnce) {
  for (const char* curve : {kCurveP256, kCurveP384}) {
    SCOPED_TRACE(curve);
    const uint32_t handle = generate(curve, true);
    ASSERT_NE(handle, 0u);
    int32_t needs = 0;
    ASSERT_EQ(format5KeyNeedsAuth(&context, static_cast<uint16_t>(handle), &needs), 0);
    EXPECT_EQ(needs, 1);
    const Bytes xy = pointOf(handle, curve);
    const Bytes hash = sha(curve == kCurveP384 ? 384 : 256, "m");
    // Without a second authentication: 0x101 and no key operation sent.
    const int ops = Tap::count(Bytes{0x80, 0x0C});
    EXPECT_EQ(sign(handle, hash, nullptr), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Tap::count(Bytes{0x80, 0x0C}), ops);
    ASSERT_EQ(format5Login2ndAuthPin(&context, handle, kSecondPin.data(), static_cast<int32_t>(kSecondPin.size())), 0u);
    Bytes signature;
    ASSERT_EQ(sign(handle, hash, &signature), 0);
    EXPECT_TRUE(ossl::ecdsaVerify(osslName(curve), xy, hash, signature));
    EXPECT_EQ(sign(handle, hash, nullptr), CKR_USER_NOT_LOGGED_IN);
    Bytes peer, shared, secret;
    ASSERT_TRUE(ossl::ecdhPeer(osslName(curve), xy, peer, shared));
    // Signing has used up the authentication, and ECDH draws on the same one, so changing to the
    // other operation does not help. The second login below is again good for just one operation.
    EXPECT_EQ(derive(handle, curve, peer, nullptr), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(format5Login2ndAuthPin(&context, handle, kSecondPin.data(), static_cast<int32_t>(kSecondPin.size())), 0u);
    ASSERT_EQ(derive(handle, curve, peer, &secret), 0u);
    EXPECT_EQ(secret, shared);
    EXPECT_EQ(derive(handle, curve, peer, nullptr), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
    // Deleting takes the salt file and object 0x32 with it.
    const std::string before = snapshot();
    ASSERT_EQ(format5DelEccPrvKey(&context, static_cast<uint16_t>(handle)), 0);
    bool exists = true;
    (void)fileContent({0x6666, 0x5000, 0x0220, static_cast<uint16_t>(handle)}, &exists);
    EXPECT_FALSE(exists);
    EXPECT_NE(snapshot(), before);
  }
}

// A card that reports no EC support gets no point with an import: it computes its own, the same.
TEST_P(EcKeys, ImportWithoutTheHostPoint) {
  // A card reporting EC support gets the host's point with the key (seen in the plain command).
  {
    const OsslEc host = osslKey(kCurveP256);
    Tap::log.clear();
    ASSERT_NE(import(kCurveP256, host.d), 0u);
    bool withPoint = false;
    for (auto& [command, response] : Tap::log)
      if (command.size() > 2 && (command[0] & 0xF0) == 0x80 && command[1] == 0x06)
        withPoint = std::search(command.begin(), command.end(), host.xy.begin(), host.xy.end()) != command.end();
    // On a secure token the data travels encrypted, so the point cannot be found in the command
    // even though it is sent; only the plain token can show it.
    EXPECT_EQ(withPoint, !GetParam());
  }
  close();
  open({"--get-data", "35=050100"});
  buildTree(GetParam());
  ASSERT_EQ(format5LoginUser(&context, kUserPin.data(), static_cast<int32_t>(kUserPin.size())), 0u);
  // This confirms that the option took effect. Otherwise the rest would run against a card with EC
  // support and prove nothing about the other path.
  ASSERT_FALSE(kvjIsEccSupported(&context));
  const OsslEc host = osslKey(kCurveP256);
  Tap::log.clear();
  const uint32_t handle = import(kCurveP256, host.d);
  ASSERT_NE(handle, 0u);
  bool sawCreate = false;
  for (auto& [command, response] : Tap::log) {
    if (command.size() < 2 || (command[0] & 0xF0) != 0x80 || command[1] != 0x06) continue;
    sawCreate = true;
    // Plain tokens show the command's data: the private value, but no point.
    if (!GetParam()) {
      // Half of X is enough to give the point away, so a command carrying only part of it is
      // caught too. std::search returns the end when nothing matches.
      EXPECT_EQ(std::search(command.begin(), command.end(), host.xy.begin(), host.xy.begin() + 16), command.end());
    }
  }
  // Without this the loop could pass by finding no matching command at all.
  EXPECT_TRUE(sawCreate);
  EXPECT_EQ(pointOf(handle, kCurveP256), host.xy);
}

// A derive-less key is refused by the card.
TEST_P(EcKeys, KeyWithoutDeriveIsRefusedByTheCard) {
  Tmpl t;
  keyTemplate(t, kCurveP256);
  t.ul(CKA_DERIVE, 0);
  uint32_t handle = 0;
  // Creation has to succeed, since the missing permission matters only on use. The check at the
  // end accepts any nonzero code, as the refusal comes from the card.
  ASSERT_EQ(format5GenEccKeyPair(&context, kCurveP256, &t.t, &handle), 0u);
  Bytes peer, shared;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", pointOf(handle, kCurveP256), peer, shared));
  EXPECT_NE(derive(handle, kCurveP256, peer, nullptr), 0u);
}

// Collection: a DF without record (or without its key) is garbage; a good key is not; a failing read
// ends the collection with nothing deleted.
TEST_P(EcKeys, Collection) {
  const uint32_t good = generate(kCurveP256);
  uint16_t bare = 0;
  ASSERT_EQ(format5CreateEccKeyDir(&context, 0, 0x11, &bare), 0);
  int32_t bytes = -1;
  // With 0 as the third argument the call only reports: the 8 bytes found for the bare directory
  // below are still there when the full collection counts them.
  ASSERT_EQ(format5GarbageCollection_EccPrvKey(&context, static_cast<uint16_t>(good), 0, &bytes), 0);
  EXPECT_EQ(bytes, 0);
  ASSERT_EQ(format5GarbageCollection_EccPrvKey(&context, bare, 0, &bytes), 0);
  EXPECT_EQ(bytes, 8);
  // Transient failures of each read: the result, nothing deleted.
  const std::string before = snapshot();
  for (uint16_t sw : {0x6F00, 0x6982}) {
    for (const Bytes& header : {Bytes{0x80, 0x08}, Bytes{0x00, 0xA4}}) {
      SCOPED_TRACE(sw);
      // With a filled cache the reads might not reach the card and the planted fault would never
      // fire. Two status words on two commands give four failing runs.
      cardfs_invalidateCache(&context);
      Tap::faults.push_back({header, 1, sw, false});
      int32_t total = 0;
      EXPECT_NE(format5GarbageCollection(&context, 1, &total), 0u);
      Tap::faults.clear();
      EXPECT_EQ(snapshot(), before);
    }
  }
  cardfs_invalidateCache(&context);
  int32_t total = 0;
  ASSERT_EQ(format5GarbageCollection(&context, 1, &total), 0u);
  // The 8 bytes match what the single check reported for the bare directory, so the good key added
  // nothing to the total.
  EXPECT_EQ(total, 8);
  bool exists = true;
  (void)fileContent({0x6666, 0x5000, 0x0220, bare}, &exists);
  EXPECT_FALSE(exists);
  Bytes signature;
  EXPECT_EQ(sign(good, sha(256, "m"), &signature), 0);
  // The freed id is reused without the old key's cached answers.
  EXPECT_EQ(ecPoint(good, nullptr), 0);
}

// Every test runs twice, and the parameter becomes the suffix Plain or Secure in its name.
INSTANTIATE_TEST_SUITE_P(Token, EcKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Secure" : "Plain"; });

}  // namespace
