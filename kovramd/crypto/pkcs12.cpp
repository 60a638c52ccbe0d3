// PKCS#12 key derivation (RFC 7292 appendix B.2) for the on-card format's PIN keys.
#include <climits>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

constexpr int kV = 64;         // block size v, for every hash
constexpr int kOutput = 24;    // n
constexpr int kSaltLength = 20;

// Hashes a, then b when bLen is positive, in a context of its own that is released on failure too.
// out may be the same buffer as a, as in derive's iteration loop, because the digest is written
// only after the input has been absorbed.
int32_t hashOnce(KvCryptoSelector hash, const uint8_t* a, int32_t aLen, const uint8_t* b, int32_t bLen,
                 uint8_t* out) {
  KvCryptoCtx ctx{};
  int32_t n = 0;
  int32_t rc = kvCryptoHashInit(&ctx, hash);
  if (rc == RC_OK) rc = kvCryptoHashUpdate(&ctx, a, aLen);
  if (rc == RC_OK && bLen > 0) rc = kvCryptoHashUpdate(&ctx, b, bLen);
  if (rc == RC_OK) rc = kvCryptoHashResult(&ctx, out, &n);
  kvCryptoFree(&ctx);
  return rc;
}

int32_t derive(KvCryptoSelector hash, const uint8_t* password, int32_t passwordLength, const uint8_t* salt,
               int32_t iterations, uint8_t id, uint8_t* output) {
  if (!hash || !salt || !output || passwordLength < 0 || iterations < 0 || (!password && passwordLength > 0)) {
    return RC_BAD_ARGUMENT;
  }
  if (iterations == 0) iterations = 1;  // no caller asks for 0; it behaves as 1
  // Leaves room for rounding up to 64 and adding the salt block without overflowing int32_t.
  if (passwordLength > INT_MAX - 2 * kV) return RC_BAD_LENGTH;
  int32_t pLen = passwordLength ? (passwordLength + kV - 1) / kV * kV : 0;
  int32_t iLen = kV + pLen;

  // Digest size u from a hash context of the selector.
  KvCryptoCtx probe{};
  int32_t rc = kvCryptoHashInit(&probe, hash);
  int32_t u = probe.digestLen;
  kvCryptoFree(&probe);
  if (rc != RC_OK) return rc;
  // A holds 64 bytes, so a longer digest would overrun it.
  if (u <= 0 || u > 64) return RC_BAD_ARGUMENT;

  auto* I = static_cast<uint8_t*>(toolAlloc(iLen));
  if (!I) return RC_NO_MEMORY;
  uint8_t D[kV], A[64], B[kV], result[kOutput];
  std::memset(D, id, sizeof(D));
  // The 20 salt bytes repeat to fill the block: three full copies, then the first four bytes.
  for (int i = 0; i < kV; ++i) I[i] = salt[i % kSaltLength];
  for (int32_t i = 0; i < pLen; ++i) I[kV + i] = password[i % passwordLength];

  int produced = 0;
  while (rc == RC_OK && produced < kOutput) {
    rc = hashOnce(hash, D, kV, I, iLen, A);
    for (int32_t it = 1; rc == RC_OK && it < iterations; ++it) rc = hashOnce(hash, A, u, nullptr, 0, A);
    if (rc != RC_OK) break;
    // With a 20-byte digest the first round yields 20 bytes and the second only the 4 still
    // needed.
    int take = u < kOutput - produced ? u : kOutput - produced;
    std::memcpy(result + produced, A, static_cast<size_t>(take));
    produced += take;
    if (produced >= kOutput) break;
    // Every 64-byte block of I becomes (block + B + 1) mod 2^512.
    for (int i = 0; i < kV; ++i) B[i] = A[i % u];
    for (int32_t off = 0; off < iLen; off += kV) {
      // The initial carry supplies the + 1. Blocks are big-endian, so the sum runs from the last
      // byte, and the carry left after byte 0 is dropped.
      unsigned carry = 1;
      for (int i = kV - 1; i >= 0; --i) {
        unsigned sum = static_cast<unsigned>(I[off + i]) + B[i] + carry;
        I[off + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
      }
    }
  }
  // The caller's buffer is written only on success, always with 24 bytes.
  if (rc == RC_OK) std::memcpy(output, result, sizeof(result));
  toolFree(I);
  explicit_bzero(A, sizeof(A));
  explicit_bzero(B, sizeof(B));
  explicit_bzero(result, sizeof(result));
  return rc;
}

}  // namespace

int32_t pkcs12DeriveKey(KvCryptoSelector hash, const uint8_t* password, int32_t passwordLength,
                        const uint8_t* salt, int32_t, int32_t iterations, uint8_t id, uint8_t* output) {
  // No password byte may reach the log: logging is off for the calling record meanwhile.
  int32_t previous = logEnable(0);
  // All of derive's early returns come back here, so the previous logging state is restored on
  // errors too.
  int32_t rc = derive(hash, password, passwordLength, salt, iterations, id, output);
  logEnable(previous);
  return rc;
}

int32_t pkcs12DeriveKeyFromPin(int32_t, const uint8_t* pin, int32_t pinLength, const uint8_t* salt, int32_t,
                               int32_t iterations, uint8_t id, uint8_t* output) {
  if (pinLength < 0 || (!pin && pinLength > 0)) return RC_BAD_ARGUMENT;
  // Keeps 2 * pinLength + 2 within int32_t.
  if (pinLength > (INT_MAX - 2) / 2) return RC_BAD_LENGTH;
  // BMPString: every PIN byte zero-extended (no character decoding), then two zero bytes.
  int32_t len = 2 * pinLength + 2;
  auto* bmp = static_cast<uint8_t*>(toolAlloc(len));
  if (!bmp) return RC_NO_MEMORY;
  // PIN bytes 31 32 become 00 31 00 32 00 00. The terminator counts as password, so an empty PIN
  // still fills one password block.
  for (int32_t i = 0; i < pinLength; ++i) {
    bmp[2 * i] = 0;
    bmp[2 * i + 1] = pin[i];
  }
  bmp[len - 2] = 0;
  bmp[len - 1] = 0;
  int32_t rc = pkcs12DeriveKey(kvCryptoAlgSHA1, bmp, len, salt, 0, iterations, id, output);
  toolFree(bmp);
  return rc;
}
