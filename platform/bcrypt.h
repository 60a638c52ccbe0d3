// CNG (bcrypt) stand-in over OpenSSL 3. Every object lives in the platform's one private library
// context with the "default" provider loaded explicitly and no configuration file read, so the
// host's own OpenSSL set-up (a FIPS-only openssl.cnf, say) neither affects nor sees it.
//
// Algorithms: "RNG", "FIPS186DSARNG", "MD5", "SHA1", "SHA256", "SHA384", "SHA512", "DES", "3DES",
// "AES", "RSA", and "ECDSA_" / "ECDH_" followed by "P256", "P384" or "P521". Symmetric keys work
// without padding, in ECB or (set on the key) CBC; DES runs as DES-EDE3 under K||K||K (the default
// provider has no single DES); 3DES takes the 24 bytes K1||K2||K3.
#pragma once
#include "kovra/win32.h"

#include <openssl/types.h>

namespace win {

// The platform's private OpenSSL library context (made on first use, never freed). The memory
// protection stand-in shares it.
OSSL_LIB_CTX* bcryptLibCtx();

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
// "ChainingMode": "ChainingModeECB" on the DES, 3DES and AES providers; "ChainingModeECB" or
// "ChainingModeCBC" on a symmetric key.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                           ULONG dwFlags);

// Symmetric keys: blob type "KeyDataBlob" (BCRYPT_KEY_DATA_BLOB_HEADER, then the key bytes).
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbInput,
                         ULONG cbInput, ULONG dwFlags);
// ECB keys take no IV; CBC keys an IV of one block, which the call replaces by the last cipher
// block. Input and output may be the same buffer.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// Hashes. BCryptFinishHash requires exactly the digest size; feeding or finishing a finished hash
// gives STATUS_INVALID_HANDLE.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);

// Key pairs. RSA: 512 to 16384 bits in steps of 64, e = 65537, export "RSAFULLPRIVATEBLOB".
// ECC: import "ECCPUBLICBLOB" / "ECCPRIVATEBLOB" (points on the curve, scalars in [1, n-1]; a
// private blob with X||Y all zero gets Q = d*G), export "ECCPUBLICBLOB".
NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength,
                               ULONG dwFlags);
NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags);
NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                         PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);

// ---- test switches --------------------------------------------------------------------------
// Makes BCryptOpenAlgorithmProvider of that name fail with STATUS_NOT_FOUND (null clears).
void bcryptTestFailProvider(LPCWSTR algId);
// Number of successful BCryptOpenAlgorithmProvider calls so far.
int bcryptTestOpenCount();
// Makes BCryptGenRandom fail (true) or work again (false).
void bcryptTestFailRandom(bool fail);

}  // namespace win
