// Certificate-store stand-in over OpenSSL 3 (see crypt32.h).
#include "platform/crypt32.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win.h"

namespace win {
namespace {

using Bytes = std::vector<BYTE>;
// Reported to callers of CryptQueryObject; a single certificate context carries X509_ASN_ENCODING
// alone.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct Store;

// A certificate of a store: the public context first, so that a PCCERT_CONTEXT is the record.
struct CertRecord {
  CERT_CONTEXT context;
  // context.pbCertEncoded points into this vector, so it must not be changed or resized once
  // newRecord has filled it.
  Bytes bytes;
  Store* store;
  // Guarded by storesLock(), not by the store's own lock.
  int references;  // the store's (while listed) and the callers'
  bool listed;
};

// The store's lock guards the two lists, storesLock() the reference counts. Where both are needed,
// the store's lock is taken first; the opposite order could deadlock. The object outlives
// CertCloseStore while a caller still holds one of its certificates.
struct Store {
  std::mutex lock;
  std::vector<CertRecord*> certificates;
  std::vector<Bytes> crls;
  int references;  // 1 until closed, plus one per live certificate record
};

// One mutex for the counts of all stores. A count cannot be guarded by the store's own lock,
// because the last release deletes the store and that lock with it.
std::mutex& storesLock() {
  static std::mutex m;
  return m;
}

Store* storeOf(HCERTSTORE handle) { return static_cast<Store*>(handle); }
// Valid only for contexts that newRecord made, since it relies on context being the first member.
// It also removes the const of the public pointer.
CertRecord* recordOf(PCCERT_CONTEXT context) {
  return reinterpret_cast<CertRecord*>(const_cast<CERT_CONTEXT*>(context));
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The thread that brings the count to 0 deletes the store, outside the mutex. The caller must not
// hold store->lock, which may be destroyed here.
void releaseStore(Store* store) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(storesLock());
    last = --store->references == 0;
  }
  if (last) delete store;
}

// Drops one reference of a record (the caller holds the stores lock); true when the store loses it.
bool dropRecord(CertRecord* record) {
  if (--record->references > 0) return false;
  delete record;
  return true;
}

// Call it without holding storesLock(), which is not recursive and is taken again in releaseStore.
// The store pointer is read first because the record may be gone after dropRecord.
void releaseRecord(CertRecord* record) {
  Store* store = record->store;
  bool storeRef;
  {
    std::lock_guard<std::mutex> guard(storesLock());
    storeRef = dropRecord(record);
  }
  if (storeRef) releaseStore(store);
}

// ---- DER walking of a SignedData blob (definite lengths only) ----
struct Tlv {
  BYTE tag;
  const BYTE* start;  // the whole element
  size_t size;
  const BYTE* body;
  size_t bodySize;
};

// Reads one element header and checks that the body fits. Lengths below 80 are in the byte itself;
// otherwise the low seven bits count the length bytes, so 82 01 00 means 256. A count of 0
// (indefinite length) or above 4 is refused.
bool readTlv(const BYTE* p, size_t left, Tlv* out) {
  if (left < 2) return false;
  size_t pos = 1;
  const BYTE first = p[pos++];
  size_t length;
  if (first < 0x80) {
    length = first;
  } else {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || pos + n > left) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | p[pos++];
  }
  // Written as a subtraction because pos never exceeds left here, whereas pos + length might wrap
  // where size_t has 32 bits.
  if (length > left - pos) return false;
  out->tag = p[0];
  out->start = p;
  out->size = pos + length;
  out->body = p + pos;
  out->bodySize = length;
  return true;
}

// The elements of a constructed body.
bool children(const BYTE* body, size_t size, std::vector<Tlv>* out) {
  size_t pos = 0;
  while (pos < size) {
    Tlv t;
    if (!readTlv(body + pos, size - pos, &t)) return false;
    out->push_back(t);
    pos += t.size;
  }
  return true;
}

// The raw certificates and CRLs of a SignedData blob that d2i_PKCS7 accepted whole.
bool splitSignedData(const BYTE* data, size_t size, std::vector<Tlv>* certs, std::vector<Tlv>* crls) {
  Tlv info;
  if (!readTlv(data, size, &info) || info.tag != 0x30 || info.size != size) return false;
  std::vector<Tlv> parts;
  if (!children(info.body, info.bodySize, &parts) || parts.size() < 2 || parts[1].tag != 0xA0) return false;
  Tlv signedData;
  if (!readTlv(parts[1].body, parts[1].bodySize, &signedData) || signedData.tag != 0x30) return false;
  std::vector<Tlv> fields;
  if (!children(signedData.body, signedData.bodySize, &fields)) return false;
  for (const Tlv& f : fields) {
    if (f.tag == 0xA0 && !children(f.body, f.bodySize, certs)) return false;
    if (f.tag == 0xA1 && !children(f.body, f.bodySize, crls)) return false;
  }
  return true;
}

// Whether the bytes are one X.509 certificate over their whole length that encodes back to them.
bool exactCertificate(const BYTE* bytes, size_t size) {
  const unsigned char* p = bytes;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (x == nullptr) return false;
  // d2i_X509 moves p past what it consumed, so trailing bytes show up as a difference here.
  bool ok = static_cast<size_t>(p - bytes) == size;
  if (ok) {
    unsigned char* back = nullptr;
    const int n = i2d_X509(x, &back);
    ok = n == static_cast<int>(size) && std::memcmp(back, bytes, size) == 0;
    OPENSSL_free(back);
  }
  X509_free(x);
  return ok;
}

// Writes the shortest form: 5 becomes 05, and 300 becomes 82 01 2C. The digits are collected low
// byte first and emitted high byte first. Four digits limit the length to below 4 GiB.
void appendLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<BYTE>(length));
    return;
  }
  BYTE digits[4];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<BYTE>(v);
  out->push_back(static_cast<BYTE>(0x80 | n));
  while (n > 0) out->push_back(digits[--n]);
}

void appendTlv(Bytes* out, BYTE tag, const Bytes& body) {
  out->push_back(tag);
  appendLength(out, body.size());
  out->insert(out->end(), body.begin(), body.end());
}

// The degenerate SignedData of the store's certificates and CRLs.
Bytes encodeStore(Store* store) {
  static const BYTE kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  static const BYTE kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  Bytes sd = {0x02, 0x01, 0x01, 0x31, 0x00};  // version 1, no digest algorithms
  appendTlv(&sd, 0x30, Bytes(kDataOid, kDataOid + sizeof kDataOid));
  Bytes certs;
  // Certificates are joined without a wrapper of their own; the A0 tag takes the place of the
  // set's tag. A store without certificates omits the field, and the CRLs below follow the same
  // rule with A1.
  for (const CertRecord* r : store->certificates) certs.insert(certs.end(), r->bytes.begin(), r->bytes.end());
  if (!store->certificates.empty()) appendTlv(&sd, 0xA0, certs);
  Bytes crls;
  for (const Bytes& c : store->crls) crls.insert(crls.end(), c.begin(), c.end());
  if (!store->crls.empty()) appendTlv(&sd, 0xA1, crls);
  sd.push_back(0x31);
  sd.push_back(0x00);  // no signers
  Bytes explicitSd;
  appendTlv(&explicitSd, 0x30, sd);
  Bytes info(kSignedDataOid, kSignedDataOid + sizeof kSignedDataOid);
  appendTlv(&info, 0xA0, explicitSd);
  Bytes out;
  appendTlv(&out, 0x30, info);
  return out;
}

// The one reference is the store's list entry. The store's own count is not raised here, so
// whoever lists the record must do that, or the store would be deleted too early.
CertRecord* newRecord(Store* store, const BYTE* bytes, size_t size) {
  auto* r = new CertRecord();
  r->bytes.assign(bytes, bytes + size);
  r->store = store;
  r->references = 1;
  r->listed = true;
  r->context.dwCertEncodingType = X509_ASN_ENCODING;
  r->context.pbCertEncoded = r->bytes.data();
  r->context.cbCertEncoded = static_cast<DWORD>(r->bytes.size());
  r->context.pCertInfo = nullptr;
  r->context.hCertStore = store;
  return r;
}

// Appends a record to a store that nobody else sees yet.
void appendNew(Store* store, const BYTE* bytes, size_t size) {
  CertRecord* r = newRecord(store, bytes, size);
  store->certificates.push_back(r);
  ++store->references;
}

// For a half-built store whose records have no outside holders: it ignores the counts and deletes
// directly.
void destroyUnshared(Store* store) {
  for (CertRecord* r : store->certificates) delete r;
  delete store;
}
}  // namespace

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void*) {
  // The provider is compared as a pointer value, not as text, so a provider given by name is
  // refused.
  if (provider != CERT_STORE_PROV_MEMORY || flags != CERT_STORE_CREATE_NEW_FLAG) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  Store* store = new (std::nothrow) Store();
  if (store == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  store->references = 1;
  return store;
}

BOOL CryptQueryObject(DWORD objectType, const void* object, DWORD contentFlags, DWORD formatFlags, DWORD,
                      DWORD* encodingType, DWORD* contentType, DWORD* formatType, HCERTSTORE* storeOut,
                      HCRYPTMSG* message, const void** context) {
  // Outputs are cleared before the first check, so a failed call leaves no stale handle behind.
  // The message and context outputs stay null on success as well.
  if (message != nullptr) *message = nullptr;
  if (context != nullptr) *context = nullptr;
  if (storeOut != nullptr) *storeOut = nullptr;
  if (objectType != CERT_QUERY_OBJECT_BLOB || object == nullptr || storeOut == nullptr ||
      (contentFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED) == 0 || (formatFlags & CERT_QUERY_FORMAT_FLAG_BINARY) == 0)
    return fail(static_cast<DWORD>(E_INVALIDARG));
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(object);
  if (blob->cbData > 0 && blob->pbData == nullptr) return fail(static_cast<DWORD>(E_INVALIDARG));
  if (blob->cbData == 0 || blob->cbData > 0x7FFFFFFF) return fail(static_cast<DWORD>(CRYPT_E_NO_MATCH));
  const unsigned char* p = blob->pbData;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(blob->cbData));
  // p is compared only when parsing succeeded. Extra bytes after the PKCS #7 structure make the
  // blob a non-match.
  const bool whole = p7 != nullptr && static_cast<DWORD>(p - blob->pbData) == blob->cbData;
  const bool isSigned = p7 != nullptr && PKCS7_type_is_signed(p7);
  PKCS7_free(p7);
  if (!whole || !isSigned) return fail(static_cast<DWORD>(CRYPT_E_NO_MATCH));
  std::vector<Tlv> certs, crls;
  // OpenSSL's parse only decides whether the blob is acceptable. The contents are taken from the
  // raw bytes, so each stored certificate is byte for byte the one in the blob.
  if (!splitSignedData(blob->pbData, blob->cbData, &certs, &crls))
    return fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  // Checked before a store exists, so one bad certificate fails the whole call and nothing has to
  // be undone.
  for (const Tlv& c : certs)
    if (!exactCertificate(c.start, c.size)) return fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  Store* store = nullptr;
  try {
    store = new Store();
    store->references = 1;
    for (const Tlv& c : certs) appendNew(store, c.start, c.size);
    for (const Tlv& c : crls) store->crls.emplace_back(c.start, c.start + c.size);
  } catch (const std::bad_alloc&) {
    if (store != nullptr) destroyUnshared(store);
    return fail(ERROR_OUTOFMEMORY);
  }
  if (encodingType != nullptr) *encodingType = kEncoding;
  if (contentType != nullptr) *contentType = CERT_QUERY_CONTENT_PKCS7_SIGNED;
  if (formatType != nullptr) *formatType = CERT_QUERY_FORMAT_BINARY;
  *storeOut = store;
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE handle, DWORD encoding, const BYTE* bytes, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* out) {
  if (out != nullptr) *out = nullptr;
  if (handle == nullptr || (encoding & X509_ASN_ENCODING) == 0 ||
      disposition != CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES || bytes == nullptr || size == 0 ||
      size > 0x7FFFFFFF)
    return fail(static_cast<DWORD>(E_INVALIDARG));
  if (!exactCertificate(bytes, size)) return fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  Store* store = storeOf(handle);
  CertRecord* record = nullptr;
  CertRecord* replaced = nullptr;
  try {
    // Held from the search to the insertion; otherwise two threads adding the same certificate
    // could both find it absent and list it twice.
    std::lock_guard<std::mutex> guard(store->lock);
    record = newRecord(store, bytes, size);
    size_t i = 0;
    // Only an identical encoding counts as existing. The new record takes over its position, so
    // the order of the list does not change.
    while (i < store->certificates.size() &&
           !(store->certificates[i]->bytes.size() == size &&
             std::memcmp(store->certificates[i]->bytes.data(), bytes, size) == 0))
      ++i;
    if (i < store->certificates.size()) {
      replaced = store->certificates[i];
      store->certificates[i] = record;
    } else {
      store->certificates.push_back(record);
    }
    std::lock_guard<std::mutex> g2(storesLock());
    // The new record's share in the store. In a replacement this comes before the old share is
    // released: a store with one certificate goes from 2 to 3 and back to 2.
    ++store->references;
    if (out != nullptr) {
      // The caller's reference, added to the list's, so the context stays valid even if the
      // certificate is removed from the store.
      ++record->references;
      *out = &record->context;
    }
  } catch (const std::bad_alloc&) {
    // The record is not in the list here, since the allocation that failed was its own or the
    // list's; it is null in the first case.
    delete record;
    return fail(ERROR_OUTOFMEMORY);
  }
  if (replaced != nullptr) {
    replaced->listed = false;
    // Done after the store's lock is released. Callers that still hold the old context keep it
    // alive.
    releaseRecord(replaced);
  }
  return TRUE;
}

// Start with null and pass each result back in. The call consumes the reference to previous, also
// at the end, so a full loop has nothing left to free; a caller that stops early must free the
// last context itself.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE handle, PCCERT_CONTEXT previous) {
  if (handle == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  Store* store = storeOf(handle);
  CertRecord* next = nullptr;
  {
    std::lock_guard<std::mutex> guard(store->lock);
    size_t i = 0;
    if (previous != nullptr) {
      CertRecord* prev = recordOf(previous);
      while (i < store->certificates.size() && store->certificates[i] != prev) ++i;
      // If previous is no longer listed, the search stops at the end and the enumeration finishes.
      i = i < store->certificates.size() ? i + 1 : store->certificates.size();
    }
    if (i < store->certificates.size()) {
      next = store->certificates[i];
      std::lock_guard<std::mutex> g2(storesLock());
      // Taken while the store's lock still keeps the record in the list; after that, another
      // thread could delete it.
      ++next->references;
    }
  }
  if (previous != nullptr) releaseRecord(recordOf(previous));
  if (next == nullptr) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return next != nullptr ? &next->context : nullptr;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  if (context == nullptr) return fail(static_cast<DWORD>(E_INVALIDARG));
  CertRecord* record = recordOf(context);
  Store* store = record->store;
  bool wasListed = false;
  {
    std::lock_guard<std::mutex> guard(store->lock);
    // The record is found by address, so another record with equal bytes would not be removed.
    for (size_t i = 0; i < store->certificates.size(); ++i) {
      if (store->certificates[i] == record) {
        store->certificates.erase(store->certificates.begin() + static_cast<std::ptrdiff_t>(i));
        wasListed = true;
        break;
      }
    }
    record->listed = false;
  }
  // Two separate references end here. If the certificate had already been removed or replaced,
  // only the caller's is released. The context must not be used after the call.
  if (wasListed) releaseRecord(record);  // the store's reference
  releaseRecord(record);                 // the caller's
  return TRUE;
}

// Returns the same pointer with one more reference, so each duplicate needs its own free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(storesLock());
  ++recordOf(context)->references;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) releaseRecord(recordOf(context));
  return TRUE;
}

BOOL CertSaveStore(HCERTSTORE handle, DWORD encoding, DWORD saveAs, DWORD saveTo, void* para, DWORD flags) {
  if (handle == nullptr || (encoding & PKCS_7_ASN_ENCODING) == 0 || saveAs != CERT_STORE_SAVE_AS_PKCS7 ||
      saveTo != CERT_STORE_SAVE_TO_MEMORY || para == nullptr || flags != 0)
    return fail(static_cast<DWORD>(E_INVALIDARG));
  auto* blob = static_cast<CRYPT_DATA_BLOB*>(para);
  Store* store = storeOf(handle);
  Bytes encoded;
  try {
    std::lock_guard<std::mutex> guard(store->lock);
    // Encoded under the lock into a private buffer, then copied out without it. The list may
    // change between a size query and the real call, so the size is checked afresh each time.
    encoded = encodeStore(store);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_OUTOFMEMORY);
  }
  const DWORD need = static_cast<DWORD>(encoded.size());
  // A null pointer asks for the size only and succeeds, whereas a buffer that is too small fails
  // with ERROR_MORE_DATA; both report the size needed.
  if (blob->pbData == nullptr) {
    blob->cbData = need;
    return TRUE;
  }
  if (blob->cbData < need) {
    blob->cbData = need;
    return fail(ERROR_MORE_DATA);
  }
  std::memcpy(blob->pbData, encoded.data(), need);
  blob->cbData = need;
  return TRUE;
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD flags) {
  if (handle == nullptr) return TRUE;
  if (flags != 0) return fail(static_cast<DWORD>(E_INVALIDARG));
  Store* store = storeOf(handle);
  std::vector<CertRecord*> listed;
  {
    std::lock_guard<std::mutex> guard(store->lock);
    // Emptied under the lock but released after it, because releaseRecord may end in deleting
    // records and must not run with the store's lock held.
    listed.swap(store->certificates);
    for (CertRecord* r : listed) r->listed = false;
  }
  for (CertRecord* r : listed) releaseRecord(r);
  // Gives up the reference from opening, so a handle may be closed only once. With one certificate
  // still held by a caller, the count goes from 2 to 1 here, and the later free of that context
  // deletes the store.
  releaseStore(store);
  return TRUE;
}

}  // namespace win
