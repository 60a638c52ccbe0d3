/*
 * Turns raw byte strings into OpenSSL objects, runs an operation on them and hands the result back
 * as bytes, with the temporary objects released on the way out. Public keys come in as n and e or
 * as X ‖ Y and become an EVP_PKEY through rsaPublicKey or ecPublicKey, which verification,
 * encryption, key agreement and certificate building share. The one lasting state is the test CA,
 * created on first use, whose key signs the certificates of makeCert. Where a failure is reported,
 * it shows as false, an empty result or the "!" entry of storeNames.
 */
#include "ossl.h"

#include <ctime>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace ossl {

namespace {
// Runs a cipher in one go. The key must hold the 24 bytes that the 3DES ciphers read, since only
// its pointer is passed on, and a null iv is for ECB.
Bytes cipher(const EVP_CIPHER* type, const Bytes& key, const Bytes* iv, const Bytes& in, bool encrypt) {
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, type, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0);
  // Without padding the output is as long as the input, which must therefore be a multiple of the
  // 8-byte block.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// Builds a public key from big-endian n and a small e; the caller frees it. Returns null when
// OpenSSL refuses the values.
EVP_PKEY* rsaPublicKey(const Bytes& n, uint32_t e) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
  // The builder keeps only references to the numbers until this call copies them, so bn and be
  // must live at least to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(be);
  return key;
}

// Builds a public key from X ‖ Y; the caller frees it, and null means the point or the curve was
// refused.
EVP_PKEY* ecPublicKey(const std::string& name, const Bytes& xy) {
  // 04 marks an uncompressed point, so the 64 bytes of a P-256 point become 65.
  Bytes point = {0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM params[3];
  // The parameters point straight into group and point, so both must stay alive until
  // EVP_PKEY_fromdata has run. The copy is needed because the constructor wants a writable
  // pointer.
  std::string group = name;
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  params[2] = OSSL_PARAM_construct_end();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Every name other than "P-384" selects P-256.
int curveNid(const std::string& name) { return name == "P-384" ? NID_secp384r1 : NID_X9_62_prime256v1; }
}  // namespace

Bytes des3Ecb(const Bytes& key, const Bytes& in) { return cipher(EVP_des_ede3_ecb(), key, nullptr, in, true); }
Bytes des3Cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  return cipher(EVP_des_ede3_cbc(), key, &iv, in, encrypt);
}

Bytes cbcMac(const Bytes& key, Bytes data, int padding) {
  // Method 2 always adds the 80 byte, so 8 bytes of data grow to 16; with method 3 they stay 8, as
  // the loop below only fills a partial block.
  if (padding == 2) data.push_back(0x80);
  while (data.size() % 8) data.push_back(0);
  Bytes out = des3Cbc(key, Bytes(8, 0), data, true);
  // The MAC is the last cipher block, which depends on all the blocks before it.
  return Bytes(out.end() - 8, out.end());
}

Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// 256 selects SHA-256 and any other value SHA-1; the 64-byte buffer is then cut to 32 or 20 bytes.
Bytes sha(int bits, const Bytes& data) {
  Bytes out(64);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, bits == 256 ? EVP_sha256() : EVP_sha1(), nullptr);
  out.resize(n);
  return out;
}

// The digest is passed in ready-made, not computed here. With an empty md no hash is set, and
// OpenSSL compares the digest bytes directly with the unpadded content, without a DigestInfo
// around them.
bool rsaVerifyPkcs1(const Bytes& n, uint32_t e, const std::string& md, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY* key = rsaPublicKey(n, e);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (md.empty() || EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md.c_str())) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The bare power with no padding check, so a test can look at the whole padded block. With toy
// values n = 33, e = 3 and input 2 it gives 8.
Bytes rsaPublic(const Bytes& n, uint32_t e, const Bytes& in) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), *x = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr),
         *be = BN_new(), *r = BN_new();
  BN_set_word(be, e);
  BN_mod_exp(r, x, be, bn, ctx);
  Bytes out(n.size());
  // Pads on the left to the modulus length, so leading zero bytes of the result are kept.
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  BN_free(x);
  BN_free(be);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

// The padding is random, so two calls with the same message differ. The message can be at most 11
// bytes shorter than the modulus; a longer one makes OpenSSL fail and the result empty.
Bytes rsaEncryptPkcs1(const Bytes& n, uint32_t e, const Bytes& message) {
  EVP_PKEY* key = rsaPublicKey(n, e);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(n.size());
  size_t length = out.size();
  if (EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx, out.data(), &length, message.data(), message.size()) != 1)
    out.clear();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

bool rsaVerifyPss(const Bytes& n, uint32_t e, const std::string& md, const Bytes& digest, const Bytes& sig,
                  int saltLength) {
  EVP_PKEY* key = rsaPublicKey(n, e);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const EVP_MD* hash = EVP_get_digestbyname(md.c_str());
  // The order matters: the padding mode is set before the salt length and the MGF1 hash, which
  // OpenSSL accepts only for a fitting mode. An unknown hash name gives false.
  bool ok = hash != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, hash) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, hash) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Bytes curveFile(const std::string& name) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(curveNid(name));
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
  // Rounds the field size up to bytes: 256 bits give 32 and 384 give 48, so the result is 192 or
  // 288 bytes long.
  int l = (EC_GROUP_get_degree(g) + 7) / 8;
  Bytes out(6 * static_cast<size_t>(l));
  // The order belongs to the group, so it is not freed with the others, and the group has to
  // outlive the loop below.
  const BIGNUM* parts[6] = {p, a, b, EC_GROUP_get0_order(g), x, y};
  // Fixed-width output keeps each value at offset i * l even when it has leading zeros.
  for (int i = 0; i < 6; ++i) BN_bn2binpad(parts[i], out.data() + i * l, l);
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_free(x);
  BN_free(y);
  EC_GROUP_free(g);
  return out;
}

// rs is r ‖ s in two equal halves, and hash is the finished digest. EVP_PKEY_verify expects a DER
// signature, so the halves are re-encoded first.
bool ecdsaVerify(const std::string& name, const Bytes& xy, const Bytes& hash, const Bytes& rs) {
  EVP_PKEY* key = ecPublicKey(name, xy);
  if (!key) return false;
  size_t l = rs.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes over both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(l), nullptr), BN_bin2bn(rs.data() + l, static_cast<int>(l), nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = derLength > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool ecdhPeer(const std::string& name, const Bytes& cardXY, Bytes& peerXY, Bytes& shared) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str());
  EVP_PKEY* card = ecPublicKey(name, cardXY);
  if (!peer || !card) {
    // Either one may be null here; EVP_PKEY_free accepts that.
    EVP_PKEY_free(peer);
    EVP_PKEY_free(card);
    return false;
  }
  uint8_t point[200];
  size_t pointLength = 0;
  bool ok = EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength) == 1 &&
            pointLength > 1 && point[0] == 0x04;
  // Drops the leading 04, leaving X ‖ Y in the form that ecPublicKey takes.
  if (ok) peerXY.assign(point + 1, point + pointLength);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
  size_t length = 0;
  // The first derive call, with a null buffer, only asks for the length; the second one below
  // writes the secret.
  ok = ok && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, card) == 1 &&
       EVP_PKEY_derive(ctx, nullptr, &length) == 1;
  if (ok) {
    shared.resize(length);
    ok = EVP_PKEY_derive(ctx, shared.data(), &length) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(card);
  return ok;
}

}  // namespace ossl

namespace ossl {
// On failure the result has only e set and an empty n, which is how a caller can tell.
RsaKey rsaGenerate(int bits, uint32_t e) {
  RsaKey k;
  k.e = e;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  if (EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(gen, bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen, exponent) != 1 || EVP_PKEY_keygen(gen, &key) != 1)
    key = nullptr;
  BN_free(exponent);
  EVP_PKEY_CTX_free(gen);
  if (key == nullptr) return k;
  const char* names[7] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                          OSSL_PKEY_PARAM_RSA_D};
  // Runs parallel to names: entry i receives the parameter names[i], so the two lists must be
  // changed together.
  Bytes* out[7] = {&k.n, &k.p, &k.q, &k.dp, &k.dq, &k.qinv, &k.d};
  for (int i = 0; i < 7; ++i) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, names[i], &v);
    // n and d, at 0 and 6, get the full width and the five others half: 2048 bits give 256 and 128
    // bytes. Shorter values are padded with leading zeros, as the key blob relies on these sizes.
    out[i]->assign(i == 0 || i == 6 ? bits / 8 : bits / 16, 0);
    BN_bn2binpad(v, out[i]->data(), static_cast<int>(out[i]->size()));
    // Wiped as it is freed, since most of these values are private.
    BN_clear_free(v);
  }
  EVP_PKEY_free(key);
  return k;
}
namespace {
// Appends the low byte first: 65537 becomes 01 00 01 00.
void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Components are kept big-endian and the blobs want them little-endian, hence the reverse
// iterators.
void putReversed(Bytes& b, const Bytes& v) { b.insert(b.end(), v.rbegin(), v.rend()); }
}  // namespace

// The blob has no length fields for its parts: a reader derives them from the bit length, so the
// part sizes must be those of rsaGenerate. For 2048 bits that is 20 + 256 + 5 * 128 + 256 = 1172
// bytes.
Bytes rsaPrivateKeyBlob(const RsaKey& key, uint32_t algId) {
  Bytes b = {7, 2, 0, 0};
  putLe32(b, algId);
  putLe32(b, 0x32415352U);
  putLe32(b, static_cast<uint32_t>(key.n.size() * 8));
  putLe32(b, key.e);
  for (const Bytes* part : {&key.n, &key.p, &key.q, &key.dp, &key.dq, &key.qinv, &key.d}) putReversed(b, *part);
  return b;
}

// The same 20-byte start as the private blob but with type 6, followed by the modulus alone: 276
// bytes for 2048 bits.
Bytes rsaPublicKeyBlob(const Bytes& n, uint32_t e, uint32_t algId) {
  Bytes b = {6, 2, 0, 0};
  putLe32(b, algId);
  putLe32(b, 0x31415352U);
  putLe32(b, static_cast<uint32_t>(n.size() * 8));
  putLe32(b, e);
  putReversed(b, n);
  return b;
}
}  // namespace ossl

// ---- test certificates ----
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace ossl {
namespace {
// Filled once by testCa and kept until the process ends, so certificates can borrow the key and
// name without copying them.
struct TestCa {
  EVP_PKEY* key = nullptr;
  X509_NAME* name = nullptr;
  Bytes der;
};

Bytes derOf(X509* x) {
  unsigned char* out = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it has to go back through
  // OPENSSL_free.
  const int n = i2d_X509(x, &out);
  Bytes b;
  if (n > 0) b.assign(out, out + n);
  OPENSSL_free(out);
  return b;
}

// The caller frees the result. ASN1_TIME_set chooses the encoding by the year; the other call
// forces GeneralizedTime.
ASN1_TIME* timeOf(int64_t t, bool generalized) {
  if (generalized) return ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(t));
  return ASN1_TIME_set(nullptr, static_cast<time_t>(t));
}

// Fills in a certificate but does not sign it, so that extensions can still be added. The caller
// owns it and keeps ownership of the names and the key.
X509* newCert(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* key, const Bytes& serial, int64_t notBefore,
              int64_t notAfter, bool generalized) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  Bytes s = serial.empty() ? Bytes{1} : serial;
  // Read as an unsigned number, so 80 and 00 80 both end up encoded as 00 80.
  BIGNUM* bn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, i);
  ASN1_INTEGER_free(i);
  BN_free(bn);
  ASN1_TIME* nb = timeOf(notBefore, generalized);
  ASN1_TIME* na = timeOf(notAfter, generalized);
  // The set1 calls store copies, so nb and na are freed here.
  X509_set1_notBefore(x, nb);
  X509_set1_notAfter(x, na);
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_set_pubkey(x, key);
  return x;
}

const TestCa& testCa() {
  static TestCa ca;
  static std::once_flag once;
  // Threads that arrive during the first call wait until the CA is complete. Its key is new in
  // each process, so its certificate differs between runs.
  std::call_once(once, [] {
    ca.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ca.name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(ca.name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kovra test CA"),
                               -1, -1, 0);
    // Self-signed: the same name serves as subject and issuer, and its own key signs it.
    X509* x = newCert(ca.name, ca.name, ca.key, Bytes{0x7E, 0x57}, 1600000000, 2000000000, false);
    X509_sign(x, ca.key, EVP_sha256());
    ca.der = derOf(x);
    X509_free(x);
  });
  return ca;
}

X509* parse(const Bytes& cert) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. The result is null when
  // parsing fails, and the caller frees it.
  const unsigned char* p = cert.data();
  return d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
}

Bytes nameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  Bytes b;
  if (n > 0) b.assign(out, out + n);
  OPENSSL_free(out);
  return b;
}
}  // namespace

Bytes caCert() { return testCa().der; }

Bytes makeCert(const CertSpec& spec) {
  const TestCa& ca = testCa();
  // An empty curve name selects the RSA fields of the spec; otherwise the point is used.
  EVP_PKEY* key = spec.curve.empty() ? rsaPublicKey(spec.n, spec.e) : ecPublicKey(spec.curve, spec.point);
  if (key == nullptr) return {};
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1, -1, 0);
  X509* x = newCert(subject, ca.name, key, spec.serial, spec.notBefore, spec.notAfter, spec.generalized);
  bool ok = true;
  // Eku::Empty skips the loop below and so yields an extension whose list has no entries, unlike
  // None, which adds no extension.
  if (spec.eku != CertSpec::Eku::None) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    if (spec.eku == CertSpec::Eku::List) {
      for (const std::string& oid : spec.ekus) {
        ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
        // A bad identifier only clears ok, so the function still runs through the one clean-up
        // path and returns empty.
        if (o == nullptr) ok = false;
        else sk_ASN1_OBJECT_push(eku, o);
      }
    }
    // The list is encoded into the certificate, not handed over, so it is freed below either way.
    ok = ok && X509_add1_ext_i2d(x, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  }
  // Has to come last, because the signature covers the serial, validity, names, key and extensions
  // set before it.
  ok = ok && X509_sign(x, ca.key, EVP_sha256()) > 0;
  Bytes der = ok ? derOf(x) : Bytes{};
  X509_free(x);
  X509_NAME_free(subject);
  EVP_PKEY_free(key);
  return der;
}

Bytes certSubject(const Bytes& cert) {
  X509* x = parse(cert);
  // The name is still owned by the certificate, so it is encoded before x is freed.
  Bytes b = x ? nameDer(X509_get_subject_name(x)) : Bytes{};
  X509_free(x);
  return b;
}

Bytes certIssuer(const Bytes& cert) {
  X509* x = parse(cert);
  Bytes b = x ? nameDer(X509_get_issuer_name(x)) : Bytes{};
  X509_free(x);
  return b;
}

Bytes certSerial(const Bytes& cert) {
  X509* x = parse(cert);
  Bytes b;
  if (x) {
    unsigned char* out = nullptr;
    // The result includes tag and length: serial 01 comes back as 02 01 01.
    const int n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &out);
    if (n > 0) b.assign(out, out + n);
    OPENSSL_free(out);
  }
  X509_free(x);
  return b;
}

bool certValidity(const Bytes& cert, int64_t& notBefore, int64_t& notAfter) {
  X509* x = parse(cert);
  if (x == nullptr) return false;
  struct tm a {}, b {};
  const bool ok = ASN1_TIME_to_tm(X509_get0_notBefore(x), &a) == 1 && ASN1_TIME_to_tm(X509_get0_notAfter(x), &b) == 1;
  X509_free(x);
  if (!ok) return false;
  // The parsed fields are in UTC, so timegm is used; mktime would shift them by the local time
  // zone. Both outputs stay untouched on failure.
  notBefore = static_cast<int64_t>(timegm(&a));
  notAfter = static_cast<int64_t>(timegm(&b));
  return true;
}

bool ecGenerate(const std::string& curve, Bytes& scalar, Bytes& xy) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
  if (key == nullptr) return false;
  // Bytes per coordinate. The length check below wants 1 + 2 * l, 65 or 97, so a curve of another
  // size returns false.
  const size_t l = curve == "P-384" ? 48 : 32;
  BIGNUM* d = nullptr;
  uint8_t point[200];
  size_t pointLength = 0;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength) == 1 &&
            pointLength == 2 * l + 1;
  if (ok) {
    // Padded to l bytes, since a random scalar can start with zero bytes.
    scalar.assign(l, 0);
    BN_bn2binpad(d, scalar.data(), static_cast<int>(l));
    xy.assign(point + 1, point + pointLength);
  }
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return ok;
}
}  // namespace ossl

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

namespace ossl {

Bytes makeStore(const std::vector<Bytes>& certs) {
  PKCS7* p7 = PKCS7_new();
  // The type must be set before content is created or certificates are added, as it decides which
  // structure holds them.
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const Bytes& c : certs) {
    const unsigned char* p = c.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
    // The store takes its own reference, so x is freed right after. Certificates are appended,
    // which keeps the order of the input.
    PKCS7_add_certificate(p7, x);
    X509_free(x);
  }
  unsigned char* out = nullptr;
  const int n = i2d_PKCS7(p7, &out);
  Bytes bytes = n > 0 ? Bytes(out, out + n) : Bytes();
  OPENSSL_free(out);
  PKCS7_free(p7);
  return bytes;
}

std::vector<std::string> storeNames(const Bytes& der, int* crls) {
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  // d2i_PKCS7 leaves p after the last byte it read, so one extra byte at the end already gives
  // "!". The type is checked before p7->d.sign is used because d is a union.
  if (p7 == nullptr || p != der.data() + der.size() || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    return {"!"};
  }
  std::vector<std::string> names;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  // The list can be null when the store holds no certificates, and the names then come back empty.
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    // Zeroed for each certificate, so a subject without a common name gives an empty string. Names
    // longer than 63 bytes are cut.
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certs, i)), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
  }
  // Written only for a valid store; after "!" the caller's value is unchanged.
  if (crls != nullptr) *crls = p7->d.sign->crl != nullptr ? sk_X509_CRL_num(p7->d.sign->crl) : 0;
  PKCS7_free(p7);
  return names;
}

}  // namespace ossl
