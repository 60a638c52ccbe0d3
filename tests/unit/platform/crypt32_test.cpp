// The certificate-store stand-in against stores and certificates made with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/win.h"

namespace {
using Bytes = std::vector<uint8_t>;
// Names both the certificate and the message encoding, as the store calls take them in one
// argument.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Created on first use and kept until the process ends, so callers must not free it. One key
// serves for all certificates and the CRL.
EVP_PKEY* key() {
  static EVP_PKEY* k = EVP_EC_gen("P-256");
  return k;
}

// Makes a self-signed certificate, valid for an hour from now, that the caller must free.
// Different names and serials give different encodings, by which the tests tell certificates
// apart.
X509* makeCert(const char* cn, long serial) {
  X509* x = X509_new();
  // The field counts from zero: 2 stands for version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // A pointer into the certificate, not a copy, so it is not freed here. Setting it as the issuer
  // copies it.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key());
  // Signing comes last, because the signature covers the fields set above.
  X509_sign(x, key(), EVP_sha256());
  return x;
}

Bytes der(X509* x) {
  // With a null pointer i2d_X509 allocates the output itself and leaves p at its start, so p can
  // be both copied from and freed.
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

X509_CRL* makeCrl() {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  // Made only for its name, which the CRL copies, so it can be freed before returning.
  X509* issuer = makeCert("CRL issuer", 99);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
  ASN1_TIME* t = ASN1_TIME_set(nullptr, 1600000000);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_free(t);
  X509_CRL_sign(crl, key(), EVP_sha256());
  X509_free(issuer);
  return crl;
}

// A degenerate SignedData made by OpenSSL.
Bytes opensslStore(const std::vector<X509*>& certs, X509_CRL* crl) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  // Adding takes a reference of its own, so the caller still owns its certificates and CRL after
  // PKCS7_free.
  for (X509* c : certs) PKCS7_add_certificate(p7, c);
  if (crl != nullptr) PKCS7_add_crl(p7, crl);
  unsigned char* p = nullptr;
  const int n = i2d_PKCS7(p7, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  PKCS7_free(p7);
  return out;
}

win::HCERTSTORE open(const Bytes& bytes, DWORD* error = nullptr) {
  win::CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  win::HCERTSTORE store = nullptr;
  // Cleared first, so that a nonzero code read afterwards comes from this query and not from an
  // earlier call.
  win::SetLastError(0);
  // Only a binary signed PKCS #7 message is accepted as content, which is why a bare certificate
  // is refused in the RefusedInputs test.
  const BOOL ok = win::CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, nullptr,
                                        nullptr);
  if (error != nullptr) *error = win::GetLastError();
  return ok ? store : nullptr;
}

std::vector<Bytes> listed(win::HCERTSTORE store) {
  std::vector<Bytes> out;
  win::PCCERT_CONTEXT c = nullptr;
  // Each call takes over and frees the context passed in, so the loop frees none itself. The bytes
  // are copied out before the context is handed back.
  while ((c = win::CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return out;
}

Bytes save(win::HCERTSTORE store) {
  win::CRYPT_DATA_BLOB blob{0, nullptr};
  // The usual two calls: a null data pointer asks for the size only, then the same blob, with a
  // buffer of that size, receives the bytes.
  EXPECT_TRUE(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  EXPECT_TRUE(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  out.resize(blob.cbData);
  return out;
}

// What OpenSSL reads from saved bytes: the certificates and the CRL count.
void opensslReads(const Bytes& saved, std::vector<Bytes>* certs, int* crls) {
  // The parser moves p forward, so comparing it with the end of the input shows that no bytes are
  // left over after the message.
  const unsigned char* p = saved.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(saved.size()));
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(p, saved.data() + saved.size());
  ASSERT_TRUE(PKCS7_type_is_signed(p7));
  // OpenSSL may leave this stack null when there are no certificates, hence the test in the loop.
  // It belongs to p7 and is not freed separately.
  STACK_OF(X509)* xs = p7->d.sign->cert;
  for (int i = 0; xs != nullptr && i < sk_X509_num(xs); ++i) certs->push_back(der(sk_X509_value(xs, i)));
  *crls = p7->d.sign->crl != nullptr ? sk_X509_CRL_num(p7->d.sign->crl) : 0;
  PKCS7_free(p7);
}

// Three distinct certificates and a CRL, freed together when the test's scope ends, also when a
// fatal assertion returns early.
struct Certs {
  X509* a = makeCert("R1", 1);
  X509* b = makeCert("R2", 2);
  X509* c = makeCert("R3", 3);
  X509_CRL* crl = makeCrl();
  ~Certs() {
    X509_free(a);
    X509_free(b);
    X509_free(c);
    X509_CRL_free(crl);
  }
};

TEST(Crypt32, OpensAnOpensslStoreInOrderAndSavesItBack) {
  Certs k;
  win::HCERTSTORE store = open(opensslStore({k.a, k.b}, k.crl));
  ASSERT_NE(store, nullptr);
  const std::vector<Bytes> expected = {der(k.a), der(k.b)};
  EXPECT_EQ(listed(store), expected);
  const Bytes saved = save(store);
  std::vector<Bytes> back;
  int crls = 0;
  opensslReads(saved, &back, &crls);
  // Equal vectors prove both the exact bytes and the order after a save.
  EXPECT_EQ(back, expected);
  EXPECT_EQ(crls, 1);
  EXPECT_TRUE(win::CertCloseStore(store, 0));
  // The saved form opens again to the same certificates.
  store = open(saved);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(listed(store), expected);
  win::CertCloseStore(store, 0);
}

TEST(Crypt32, EmptyStoreSavesAShellOpensslReads) {
  win::HCERTSTORE store =
      win::CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_NE(store, nullptr);
  const Bytes saved = save(store);
  std::vector<Bytes> back;
  // Starts at -1 so that the expected 0 must have been written by opensslReads.
  int crls = -1;
  opensslReads(saved, &back, &crls);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(crls, 0);
  win::CertCloseStore(store, 0);
}

TEST(Crypt32, AddReplacesEqualBytesInPlaceAndAppendsOthers) {
  Certs k;
  win::HCERTSTORE store = open(opensslStore({k.a, k.b}, nullptr));
  ASSERT_NE(store, nullptr);
  const Bytes a = der(k.a), c = der(k.c);
  win::PCCERT_CONTEXT added = nullptr;
  // The first certificate is added again. It must keep its place without becoming a second entry,
  // while c, which is new, goes to the end: a, b, c.
  ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, kEnc, a.data(), static_cast<DWORD>(a.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &added));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(Bytes(added->pbCertEncoded, added->pbCertEncoded + added->cbCertEncoded), a);
  EXPECT_EQ(added->hCertStore, store);
  // The context returned through the last argument belongs to the caller; the second add passes
  // null and has nothing to free.
  win::CertFreeCertificateContext(added);
  ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, kEnc, c.data(), static_cast<DWORD>(c.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
  const std::vector<Bytes> expected = {a, der(k.b), c};
  EXPECT_EQ(listed(store), expected);
  win::CertCloseStore(store, 0);
}

TEST(Crypt32, DeleteEveryCertificateKeepsTheCrl) {
  Certs k;
  win::HCERTSTORE store = open(opensslStore({k.a, k.b, k.c}, k.crl));
  ASSERT_NE(store, nullptr);
  win::PCCERT_CONTEXT c = nullptr;
  // Starts from null on every round, because deleting also frees the context, which could then not
  // serve as the previous one. The loop ends because the store shrinks each time.
  while ((c = win::CertEnumCertificatesInStore(store, nullptr)) != nullptr)
    EXPECT_TRUE(win::CertDeleteCertificateFromStore(c));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  std::vector<Bytes> back;
  int crls = 0;
  opensslReads(save(store), &back, &crls);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(crls, 1);
  win::CertCloseStore(store, 0);
}

TEST(Crypt32, ADuplicatedContextOutlivesDeletionAndClose) {
  Certs k;
  win::HCERTSTORE store = open(opensslStore({k.a, k.b}, nullptr));
  ASSERT_NE(store, nullptr);
  win::PCCERT_CONTEXT first = win::CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(first, nullptr);
  // A separate reference, used after the original has been deleted and the store closed.
  win::PCCERT_CONTEXT kept = win::CertDuplicateCertificateContext(first);
  // Deleting the current one during an enumeration: the duplicate goes on.
  win::PCCERT_CONTEXT next = win::CertEnumCertificatesInStore(store, win::CertDuplicateCertificateContext(first));
  // Frees first, which is still valid here because the enumeration above was given a duplicate to
  // consume.
  win::CertDeleteCertificateFromStore(first);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Bytes(next->pbCertEncoded, next->pbCertEncoded + next->cbCertEncoded), der(k.b));
  win::CertFreeCertificateContext(next);
  win::CertCloseStore(store, 0);
  EXPECT_EQ(Bytes(kept->pbCertEncoded, kept->pbCertEncoded + kept->cbCertEncoded), der(k.a));
  win::CertFreeCertificateContext(kept);
}

TEST(Crypt32, SaveSizeQueryAndShortBuffer) {
  Certs k;
  win::HCERTSTORE store = open(opensslStore({k.a}, nullptr));
  ASSERT_NE(store, nullptr);
  win::CRYPT_DATA_BLOB blob{0, nullptr};
  ASSERT_TRUE(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  const DWORD need = blob.cbData;
  Bytes buffer(need - 1);
  // One byte short: the call must fail and still report the full size in cbData, so a caller can
  // retry with it.
  blob = {need - 1, buffer.data()};
  EXPECT_FALSE(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(blob.cbData, need);
  win::CertCloseStore(store, 0);
}

TEST(Crypt32, RefusedInputs) {
  Certs k;
  const Bytes good = opensslStore({k.a}, nullptr);
  struct Row {
    const char* what;
    Bytes bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut(good.begin(), good.end() - 1);
  // The garbage row is well-formed DER, a sequence holding the integer 1, so it fails on its
  // structure and not on its lengths.
  const Row rows[] = {{"empty", {}}, {"garbage", {0x30, 0x03, 0x02, 0x01, 0x01}}, {"trailing byte", trailing},
                      {"cut", cut}, {"a certificate, not a store", der(k.a)}};
  for (const Row& row : rows) {
    DWORD error = 0;
    EXPECT_EQ(open(row.bytes, &error), nullptr) << row.what;
    // The exact code is left open; it only has to be set.
    EXPECT_NE(error, 0u) << row.what;
  }
  EXPECT_EQ(win::CertOpenStore(reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(10)), kEnc, 0,
                               CERT_STORE_CREATE_NEW_FLAG, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  // The memory provider without the create-new flag is refused as an invalid argument.
  EXPECT_EQ(win::CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(E_INVALIDARG));

  win::HCERTSTORE store = win::CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_NE(store, nullptr);
  // A certificate that does not encode back to its bytes (a long-form length) is refused.
  Bytes a = der(k.a);
  // 0x82 says that two length bytes follow, which the rewriting below depends on.
  ASSERT_EQ(a[1], 0x82);
  Bytes odd = {0x30, 0x83, 0x00};
  // Keeps the two length bytes and puts 0x83 0x00 before them, so a header 30 82 01 2C becomes 30
  // 83 00 01 2C. The length is still 300, but DER demands the shortest form, so encoding it again
  // gives other bytes.
  odd.insert(odd.end(), a.begin() + 2, a.end());
  EXPECT_FALSE(win::CertAddEncodedCertificateToStore(store, kEnc, odd.data(), static_cast<DWORD>(odd.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  EXPECT_FALSE(win::CertAddEncodedCertificateToStore(store, kEnc, a.data(), static_cast<DWORD>(a.size()), 1, nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  // Neither refused add may leave anything behind in the store.
  EXPECT_TRUE(listed(store).empty());
  win::CertCloseStore(store, 0);
}
}  // namespace
