// The certificate-store stand-in from arbitrary bytes: a store that opens is enumerated, its certificates
// are added to a new store, which is saved and opened again: the same certificates in the same order,
// and OpenSSL reads the saved form whole.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/crypt32.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void check(bool ok) {
  if (!ok) std::abort();
}

// The blob type holds a non-const pointer, hence the cast. Input that is not a binary signed
// PKCS#7 message gives null; otherwise the caller owns the returned store and closes it.
win::HCERTSTORE open(const uint8_t* data, size_t size) {
  win::CRYPT_DATA_BLOB blob{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  win::HCERTSTORE store = nullptr;
  if (!win::CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                             CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, nullptr, nullptr))
    return nullptr;
  return store;
}

// Each call takes the previous context and, by the CryptoAPI contract, releases it, so the bytes
// are copied out at once and a loop run to null leaves no context to free.
std::vector<Bytes> certificates(win::HCERTSTORE store) {
  std::vector<Bytes> out;
  win::PCCERT_CONTEXT c = nullptr;
  while ((c = win::CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return out;
}

// The first call, without a buffer, asks for the size and the second fills a buffer of that size.
// The size must not change between the two.
Bytes save(win::HCERTSTORE store) {
  win::CRYPT_DATA_BLOB blob{0, nullptr};
  check(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  check(win::CertSaveStore(store, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  check(blob.cbData == out.size());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x10000) return 0;
  win::HCERTSTORE store = open(data, size);
  if (store == nullptr) return 0;
  const std::vector<Bytes> certs = certificates(store);
  win::HCERTSTORE fresh = win::CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  check(fresh != nullptr);
  // Holds the first copy of each certificate in input order: A, B, A gives A, B. The new store
  // must match it, so replacing an existing certificate has to keep its place.
  std::vector<Bytes> distinct;
  for (const Bytes& c : certs) {
    check(win::CertAddEncodedCertificateToStore(fresh, kEnc, c.data(), static_cast<DWORD>(c.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
    bool seen = false;
    for (const Bytes& d : distinct) seen = seen || d == c;
    if (!seen) distinct.push_back(c);
  }
  const Bytes saved = save(fresh);
  const unsigned char* p = saved.data();
  // d2i_PKCS7 moves p past what it read, so p at the end of the buffer proves that no bytes follow
  // the message.
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(saved.size()));
  check(p7 != nullptr && p == saved.data() + saved.size() && PKCS7_type_is_signed(p7));
  PKCS7_free(p7);
  win::HCERTSTORE again = open(saved.data(), saved.size());
  check(again != nullptr);
  check(certificates(again) == distinct);
  // The original's own save opens to its certificates too.
  const Bytes original = save(store);
  win::HCERTSTORE back = open(original.data(), original.size());
  check(back != nullptr && certificates(back) == certs);
  win::CertCloseStore(back, 0);
  win::CertCloseStore(again, 0);
  win::CertCloseStore(fresh, 0);
  win::CertCloseStore(store, 0);
  return 0;
}
