// Certificate-store stand-in over OpenSSL 3: in-memory stores of encoded certificates, opened empty or
// from a binary PKCS#7 SignedData blob, and saved back as PKCS#7.
//
// Certificates and CRLs are kept as their exact bytes, in the order they arrive. A certificate is taken
// only when it parses as X.509 over its whole length and re-encodes to the same bytes, so equality of
// certificates is equality of their bytes. The saved form is a degenerate SignedData (version 1, no
// digest algorithms, id-data without content, the certificates, then the CRLs, no signers); signers and
// any other part of an opened blob are not kept.
//
// Only the providers, encodings and flags named here are served; anything else fails with E_INVALIDARG.
// Every failure sets GetLastError.
#pragma once
#include "kovra/win32.h"

namespace win {

typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef ULONG_PTR HCRYPTPROV_LEGACY;

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;  // always null here
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define CERT_STORE_PROV_MEMORY (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(2)))
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_QUERY_OBJECT_BLOB 2u
#define CERT_QUERY_CONTENT_PKCS7_SIGNED 8u
#define CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED (1u << CERT_QUERY_CONTENT_PKCS7_SIGNED)
#define CERT_QUERY_FORMAT_BINARY 1u
#define CERT_QUERY_FORMAT_FLAG_BINARY (1u << CERT_QUERY_FORMAT_BINARY)
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_SAVE_AS_PKCS7 2u
#define CERT_STORE_SAVE_TO_MEMORY 2u
#define CRYPT_E_NO_MATCH (static_cast<HRESULT>(0x80092009))
#define CRYPT_E_ASN1_BADTAG (static_cast<HRESULT>(0x8009310B))

// CERT_STORE_PROV_MEMORY with CERT_STORE_CREATE_NEW_FLAG only.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// A CRYPT_DATA_BLOB (CERT_QUERY_OBJECT_BLOB) holding binary PKCS#7 SignedData, opened as a new store in
// *phCertStore. The other outputs may be null; *phMsg and *ppvContext are set to null.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);
// CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: a certificate with the same bytes is replaced in
// its place, else the certificate is appended. ppCertContext may be null; otherwise it receives a
// reference the caller frees.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// The certificate after pPrevCertContext (null: the first), which is released; null at the end
// (CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// Removes the certificate from its store and releases the reference passed in.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// CERT_STORE_SAVE_AS_PKCS7 to CERT_STORE_SAVE_TO_MEMORY (pvSaveToPara a CRYPT_DATA_BLOB): a null pbData
// asks for the size; a short buffer gets the size and ERROR_MORE_DATA.
BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo, void* pvSaveToPara,
                   DWORD dwFlags);
// Releases the store's own reference; certificates still referenced keep it alive.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

}  // namespace win
