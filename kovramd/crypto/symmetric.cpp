// Block ciphers in ECB and CBC with the four padding rules, CBC-MAC and the retail MAC, hashes,
// HMAC, random bytes and the checked memory wipe.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ct.h"
#include "tool/tool.h"

namespace {

bool isCipher(const KvCryptoCtx* ctx) { return ctx->block && ctx->blockLen > 0 && ctx->digestLen == 0; }
bool isHash(const KvCryptoCtx* ctx) {
  return ctx->block && ctx->blockLen == 0 && ctx->keyLen == 0 && ctx->digestLen > 0;
}

void releaseOne(KvCryptoCtx* ctx) {
  cryptoReleaseHandles(&ctx->keys[0]);
  cryptoReleaseHandles(&ctx->run);
}
void releaseThree(KvCryptoCtx* ctx) {
  for (CryptoHandleSet& k : ctx->keys) cryptoReleaseHandles(&k);
  cryptoReleaseHandles(&ctx->run);
}

// One block under the run key in the context's direction: CBC from a zero IV is ECB for one block.
int32_t runOneBlock(KvCryptoCtx* ctx, const uint8_t* in, uint8_t* out) {
  uint8_t zero[16] = {};
  int32_t bl = ctx->blockLen;
  return ctx->direction == KV_CRYPTO_ENCRYPT ? cryptoEncryptChained(&ctx->run, in, bl, out, zero, bl)
                                             : cryptoDecryptChained(&ctx->run, in, bl, out, zero, bl);
}

bool checkBlockArgs(KvCryptoCtx* ctx, const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
  return ctx && in && out && outLen && inLen == ctx->blockLen && ctx->direction <= 1;
}

// DES, AES and DES3_Lite: one transform under key 1.
int32_t singleBlock(KvCryptoCtx* ctx, const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
  if (!checkBlockArgs(ctx, in, inLen, out, outLen)) return RC_BAD_ARGUMENT;
  int32_t rc = ctx->direction == KV_CRYPTO_ENCRYPT ? cryptoEncryptBlock(&ctx->keys[0], in, inLen, out)
                                                   : cryptoDecryptBlock(&ctx->keys[0], in, inLen, out);
  *outLen = ctx->blockLen;
  return rc;
}

// Triple DES, EDE: one DES-EDE3 operation under the run key, or key by key.
int32_t tripleBlock(KvCryptoCtx* ctx, const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
  if (!checkBlockArgs(ctx, in, inLen, out, outLen)) return RC_BAD_ARGUMENT;
  if (ctx->run.cngKey) {
    *outLen = ctx->blockLen;
    return runOneBlock(ctx, in, out);
  }
  if (ctx->direction == KV_CRYPTO_ENCRYPT) {
    cryptoEncryptBlock(&ctx->keys[0], in, inLen, out);
    cryptoDecryptBlock(&ctx->keys[1], out, inLen, out);
    cryptoEncryptBlock(&ctx->keys[2], out, inLen, out);
  } else {
    cryptoDecryptBlock(&ctx->keys[2], in, inLen, out);
    cryptoEncryptBlock(&ctx->keys[1], out, inLen, out);
    cryptoDecryptBlock(&ctx->keys[0], out, inLen, out);
  }
  *outLen = ctx->blockLen;
  return RC_OK;
}

// Hash: with an output finish into it, else feed.
int32_t hashBlock(KvCryptoCtx* ctx, const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
  if (!ctx) return RC_BAD_ARGUMENT;
  if (out) {
    if (!outLen || ctx->finished) return RC_BAD_ARGUMENT;
    int32_t rc = cryptoFinishHash(&ctx->keys[0], out, ctx->digestLen);
    ctx->finished = 1;
    *outLen = ctx->digestLen;
    return rc;
  }
  if (!in || inLen < 0 || ctx->finished) return RC_BAD_ARGUMENT;
  return inLen ? cryptoHashData(&ctx->keys[0], in, inLen) : RC_OK;
}

// Random: a seed is accepted and ignored; without one, fill the output.
int32_t randomBlock(KvCryptoCtx*, const uint8_t* seed, int32_t seedLen, uint8_t* out, int32_t* outLen) {
  if (seed) return seedLen > 0 ? RC_OK : RC_BAD_ARGUMENT;
  if (!out || !outLen || *outLen <= 0) return RC_BAD_ARGUMENT;
  return cryptoGenRandom(out, *outLen);
}

// The run key beside the handle sets (see KvCryptoCtx::run).
int32_t importRunKey(const uint8_t* key, int32_t keyLength, CryptoAlgId alg, bool triple, KvCryptoBlockFn fn,
                     CryptoHandleSet* run) {
  if (fn == tripleBlock) {
    uint8_t k123[24];
    std::memcpy(k123, key, 16);
    std::memcpy(k123 + 16, keyLength == 24 ? key + 16 : key, 8);
    int32_t rc = cryptoImportSymKey(CRYPTO_ALG_3DES, k123, 24, run);
    explicit_bzero(k123, sizeof(k123));
    // Without a DES-EDE3 key from the platform the block routine works key by key.
    if (rc != RC_OK) return RC_OK;
  } else {
    int32_t rc = cryptoImportSymKey(alg, key, triple ? 8 : keyLength, run);  // DES3_Lite: key 1
    if (rc != RC_OK) return rc;
  }
  cryptoSetChainingCbc(run);
  return RC_OK;
}

int32_t setupCipher(KvCryptoCtx* ctx, KvCryptoSelector selector, uint32_t direction, const uint8_t* key,
                    int32_t keyLength, CryptoAlgId alg, int32_t blockLen, bool triple, KvCryptoBlockFn fn) {
  CryptoHandleSet sets[3] = {}, run = {};
  int32_t rc;
  if (triple) {
    const uint8_t* k3 = keyLength == 24 ? key + 16 : key;
    rc = cryptoImportSymKey(alg, key, 8, &sets[0]);
    if (rc == RC_OK) rc = cryptoImportSymKey(alg, key + 8, 8, &sets[1]);
    if (rc == RC_OK) rc = cryptoImportSymKey(alg, k3, 8, &sets[2]);
  } else {
    rc = cryptoImportSymKey(alg, key, keyLength, &sets[0]);
  }
  if (rc == RC_OK) rc = importRunKey(key, keyLength, alg, triple, fn, &run);
  if (rc != RC_OK) {
    for (CryptoHandleSet& s : sets) cryptoReleaseHandles(&s);
    cryptoReleaseHandles(&run);
    return rc;  // the context stays as it was
  }
  ctx->keys[0] = sets[0];
  ctx->keys[1] = sets[1];
  ctx->keys[2] = sets[2];
  ctx->run = run;
  ctx->direction = direction;
  ctx->selector = selector;
  ctx->keyLen = keyLength;
  ctx->blockLen = blockLen;
  ctx->digestLen = 0;
  ctx->hashBlockLen = 0;
  ctx->block = fn;
  ctx->release = triple ? releaseThree : releaseOne;
  return RC_OK;
}

int32_t setupHash(KvCryptoCtx* ctx, KvCryptoSelector selector, CryptoAlgId alg, int32_t digestLen,
                  int32_t hashBlockLen) {
  if (!ctx) return RC_BAD_ARGUMENT;
  CryptoHandleSet set{};
  int32_t rc = (alg == CRYPTO_ALG_MD5 || alg == CRYPTO_ALG_SHA1) ? cryptoCreateHash(alg, &set)
                                                                 : cryptoCreateShaHash(alg, &set);
  if (rc != RC_OK) return rc;  // no hash object: refused, the context left as it was
  ctx->keys[0] = set;
  ctx->blockLen = 0;
  ctx->keyLen = 0;
  ctx->selector = selector;
  ctx->digestLen = digestLen;
  ctx->hashBlockLen = hashBlockLen;
  ctx->block = hashBlock;
  ctx->release = releaseOne;
  ctx->finished = 0;
  return RC_OK;
}

// ---- streams --------------------------------------------------------------------------------------

bool validPadding(int32_t padding) { return padding >= KV_PAD_NONE && padding <= KV_PAD_ZEROS; }

// Whole-block runs that cannot go straight between the caller's buffers pass through a stack
// buffer of this size.
constexpr int32_t kRunChunk = 2048;

// Whether two buffers of len bytes are one and the same or do not overlap.
bool sameOrApart(const uint8_t* a, const uint8_t* b, int32_t len) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  auto n = static_cast<uintptr_t>(len);
  return x == y || x + n <= y || y + n <= x;
}

// The run key of a context in that direction, or null.
CryptoHandleSet* runKey(KvCryptoCtx* ctx, uint32_t direction) {
  return ctx->direction == direction && ctx->run.cngKey ? &ctx->run : nullptr;
}

// Chaining register = E(work block). With a run key this is the next step of its chain: the plain
// block (work XOR register) encrypted from the register, so that the key goes on without a new
// set-up.
int32_t encryptWork(KvCryptoCtx* ctx) {
  int32_t bl = ctx->blockLen;
  if (CryptoHandleSet* key = runKey(ctx, KV_CRYPTO_ENCRYPT)) {
    uint8_t plain[16], cipher[16];
    for (int32_t j = 0; j < bl; ++j) plain[j] = ctx->work[j] ^ ctx->iv[j];
    int32_t rc = cryptoEncryptChained(key, plain, bl, cipher, ctx->iv, bl);
    explicit_bzero(plain, sizeof(plain));
    return rc;
  }
  int32_t n = 0;
  return ctx->block(ctx, ctx->work, bl, ctx->iv, &n);
}

// CBC encryption of len bytes of whole blocks in one platform call, chained through the chaining
// register. Without an output only the chain advances (the MAC stream).
int32_t encRun(KvCryptoCtx* ctx, CryptoHandleSet* key, const uint8_t* in, int32_t len, uint8_t* out) {
  int32_t bl = ctx->blockLen;
  if (out && sameOrApart(in, out, len)) return cryptoEncryptChained(key, in, len, out, ctx->iv, bl);
  uint8_t scratch[kRunChunk];
  int32_t rc = RC_OK;
  for (int32_t off = 0; rc == RC_OK && off < len; off += kRunChunk) {
    int32_t n = len - off < kRunChunk ? len - off : kRunChunk;
    rc = cryptoEncryptChained(key, in + off, n, scratch, ctx->iv, bl);
    if (rc == RC_OK && out) std::memmove(out + off, scratch, static_cast<size_t>(n));
  }
  explicit_bzero(scratch, static_cast<size_t>(len < kRunChunk ? len : kRunChunk));
  return rc;
}

// CBC decryption of len bytes of whole blocks in one platform call (the blocks are independent,
// so the platform decrypts them side by side), chained through the chaining register. Buffers
// that overlap without being the same go through a copy of the cipher text a chunk at a time.
int32_t decRun(KvCryptoCtx* ctx, CryptoHandleSet* key, const uint8_t* in, int32_t len, uint8_t* out) {
  int32_t bl = ctx->blockLen;
  if (sameOrApart(in, out, len)) return cryptoDecryptChained(key, in, len, out, ctx->iv, bl);
  uint8_t cipher[kRunChunk];
  for (int32_t off = 0; off < len; off += kRunChunk) {
    int32_t n = len - off < kRunChunk ? len - off : kRunChunk;
    std::memcpy(cipher, in + off, static_cast<size_t>(n));
    int32_t rc = cryptoDecryptChained(key, cipher, n, out + off, ctx->iv, bl);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// Encrypting stream: chaining register XOR data into the work block, one encryption per block;
// whole blocks from a block boundary on go in one run.
int32_t encStream(KvCryptoCtx* ctx, const uint8_t* in, int32_t len, uint8_t* out, int32_t* produced) {
  TOOL_ASSERT(CRYPTO_SOURCE, ctx->blockLen <= (int32_t)sizeof(ctx->iv));
  CryptoHandleSet* key = runKey(ctx, KV_CRYPTO_ENCRYPT);
  int32_t bl = ctx->blockLen;
  for (int32_t i = 0; i < len;) {
    if (key && ctx->buffered == 0 && len - i >= bl) {
      int32_t whole = (len - i) / bl * bl;
      int32_t rc = encRun(ctx, key, in + i, whole, out ? out + *produced : nullptr);
      if (rc != RC_OK) return rc;
      *produced += whole;
      i += whole;
      continue;
    }
    ctx->work[ctx->buffered] = ctx->iv[ctx->buffered] ^ in[i++];
    if (++ctx->buffered == bl) {
      ctx->buffered = 0;
      int32_t rc = encryptWork(ctx);
      if (rc != RC_OK) return rc;
      if (out) std::memcpy(out + *produced, ctx->iv, static_cast<size_t>(bl));
      *produced += bl;
    }
  }
  return RC_OK;
}

// Finishes the encrypting stream by the padding rule (validated by the caller).
int32_t encFinish(KvCryptoCtx* ctx, int32_t padding, uint8_t* out, int32_t* produced) {
  int32_t bl = ctx->blockLen, buf = ctx->buffered;
  switch (padding) {
    case KV_PAD_NONE:
      return buf == 0 ? RC_OK : RC_BAD_LENGTH;
    case KV_PAD_PKCS5:
      for (int32_t j = buf; j < bl; ++j) ctx->work[j] = ctx->iv[j] ^ static_cast<uint8_t>(bl - buf);
      break;
    case KV_PAD_ISO9797_M2:
      ctx->work[buf] = ctx->iv[buf] ^ 0x80;
      for (int32_t j = buf + 1; j < bl; ++j) ctx->work[j] = ctx->iv[j];
      break;
    case KV_PAD_ZEROS:
      if (buf == 0) return RC_OK;
      for (int32_t j = buf; j < bl; ++j) ctx->work[j] = ctx->iv[j];
      break;
    default:
      return RC_BAD_ARGUMENT;
  }
  ctx->buffered = 0;
  int32_t rc = encryptWork(ctx);
  if (rc != RC_OK) return rc;
  if (out) std::memcpy(out + *produced, ctx->iv, static_cast<size_t>(bl));
  *produced += bl;
  return RC_OK;
}

// Decrypting stream: the most recent plaintext block is held back in the work block. From a block
// boundary on, the whole blocks before the last one of the input go in one run (without an output
// only the chaining register moves: what counts is the held block).
int32_t decStream(KvCryptoCtx* ctx, const uint8_t* in, int32_t len, uint8_t* out, int32_t* produced) {
  TOOL_ASSERT(CRYPTO_SOURCE, ctx->blockLen <= (int32_t)sizeof(ctx->iv));
  CryptoHandleSet* key = runKey(ctx, KV_CRYPTO_DECRYPT);
  int32_t bl = ctx->blockLen;
  for (int32_t i = 0; i < len;) {
    if (ctx->buffered == bl) {
      if (out) std::memcpy(out + *produced, ctx->work, static_cast<size_t>(bl));
      *produced += bl;
      ctx->buffered = 0;
    }
    int32_t rest = len - i;
    if (key && ctx->buffered == 0 && rest > bl) {
      int32_t whole = rest % bl == 0 ? rest - bl : rest - rest % bl;
      if (out) {
        int32_t rc = decRun(ctx, key, in + i, whole, out + *produced);
        if (rc != RC_OK) return rc;
      } else {
        std::memcpy(ctx->iv, in + i + whole - bl, static_cast<size_t>(bl));
      }
      *produced += whole;
      i += whole;
      continue;
    }
    ctx->work[ctx->buffered++] = in[i++];
    if (ctx->buffered == bl && key) {
      // One block of the run key's chain: plain = D(cipher) XOR register, register = cipher.
      uint8_t cipher[16];
      std::memcpy(cipher, ctx->work, static_cast<size_t>(bl));
      int32_t rc = cryptoDecryptChained(key, cipher, bl, ctx->work, ctx->iv, bl);
      if (rc != RC_OK) return rc;
    } else if (ctx->buffered == bl) {
      uint8_t cipher[16];
      std::memcpy(cipher, ctx->work, static_cast<size_t>(bl));
      int32_t n = 0;
      int32_t rc = ctx->block(ctx, cipher, bl, ctx->work, &n);
      if (rc != RC_OK) return rc;
      for (int32_t j = 0; j < bl; ++j) ctx->work[j] ^= ctx->iv[j];
      std::memcpy(ctx->iv, cipher, static_cast<size_t>(bl));
    }
  }
  return RC_OK;
}

// Number of bytes of the held block that remain after unpadding, or RC_BAD_DATA. Every byte of
// the block is read whatever its value; the only branch is the final decision.
int32_t unpadHeld(const KvCryptoCtx* ctx, int32_t padding) {
  int32_t bl = ctx->blockLen;
  const uint8_t* b = ctx->work;
  if (padding == KV_PAD_NONE) return bl;
  uint32_t bad = 0, keep = 0;
  if (padding == KV_PAD_PKCS5) {
    int32_t n = b[bl - 1];
    bad = ctIsZero(static_cast<uint32_t>(n)) | ctLess(bl, n);
    for (int32_t j = 0; j < bl; ++j) {
      uint32_t inPad = ~ctLess(j, bl - n);
      bad |= inPad & ~ctIsZero(static_cast<uint32_t>(b[j]) ^ static_cast<uint32_t>(n));
    }
    keep = static_cast<uint32_t>(bl - n);
  } else {
    // ISO/IEC 9797-1 method 2: the last non-zero byte must be 0x80.
    uint32_t last = 0xFFFFFFFFu, mark = 0;
    for (int32_t j = 0; j < bl; ++j) last = ctSelect(~ctIsZero(b[j]), static_cast<uint32_t>(j), last);
    for (int32_t j = 0; j < bl; ++j) mark |= ctIsZero(static_cast<uint32_t>(j) ^ last) & b[j];
    bad = ctIsZero(~last) | ~ctIsZero(mark ^ 0x80u);
    keep = last;
  }
  return bad ? RC_BAD_DATA : static_cast<int32_t>(keep);
}

// The whole decryption of kvCryptoCbcFinal, into out (or only counted).
int32_t decryptFinal(KvCryptoCtx* ctx, const uint8_t* in, int32_t len, int32_t padding, uint8_t* out,
                     int32_t* produced) {
  int32_t rc = decStream(ctx, in, len, out, produced);
  if (rc != RC_OK) return rc;
  if (ctx->buffered != ctx->blockLen) return RC_BAD_LENGTH;
  int32_t keep = unpadHeld(ctx, padding);
  // The held block is consumed by the final step, whether its padding is good or not.
  ctx->buffered = 0;
  if (keep < 0) return keep;
  if (out && keep) std::memcpy(out + *produced, ctx->work, static_cast<size_t>(keep));
  *produced += keep;
  return RC_OK;
}

int32_t macFeedChecks(const KvCryptoCtx* ctx, const uint8_t* data, int32_t length) {
  if (!ctx || !ctx->block || length < 0 || (!data && length > 0)) return RC_BAD_ARGUMENT;
  if (!isCipher(ctx)) return RC_BAD_ARGUMENT;
  return RC_OK;
}

}  // namespace

// ---- selectors ------------------------------------------------------------------------------------

extern "C" int32_t kvCryptoAlgAES(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength) {
  if (!ctx || !key || direction > 1 || (keyLength != 16 && keyLength != 24 && keyLength != 32)) {
    return RC_BAD_ARGUMENT;
  }
  return setupCipher(ctx, kvCryptoAlgAES, direction, key, keyLength, CRYPTO_ALG_AES, 16, false, singleBlock);
}

extern "C" int32_t kvCryptoAlgDES(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength) {
  if (!ctx || !key || direction > 1 || keyLength != 8) return RC_BAD_ARGUMENT;
  return setupCipher(ctx, kvCryptoAlgDES, direction, key, keyLength, CRYPTO_ALG_DES, 8, false, singleBlock);
}

extern "C" int32_t kvCryptoAlgDES3(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength) {
  if (!ctx || !key || direction > 1 || (keyLength != 16 && keyLength != 24)) return RC_BAD_ARGUMENT;
  return setupCipher(ctx, kvCryptoAlgDES3, direction, key, keyLength, CRYPTO_ALG_DES, 8, true, tripleBlock);
}

extern "C" int32_t kvCryptoAlgDES3_Lite(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key,
                                        int32_t keyLength) {
  if (!ctx || !key || direction > 1 || (keyLength != 16 && keyLength != 24)) return RC_BAD_ARGUMENT;
  return setupCipher(ctx, kvCryptoAlgDES3_Lite, direction, key, keyLength, CRYPTO_ALG_DES, 8, true, singleBlock);
}

int32_t kvCryptoAlgMD5(KvCryptoCtx* ctx, uint32_t, const uint8_t*, int32_t) {
  return setupHash(ctx, kvCryptoAlgMD5, CRYPTO_ALG_MD5, 16, 64);
}

extern "C" int32_t kvCryptoAlgSHA1(KvCryptoCtx* ctx, uint32_t, const uint8_t*, int32_t) {
  return setupHash(ctx, kvCryptoAlgSHA1, CRYPTO_ALG_SHA1, 20, 64);
}

extern "C" int32_t kvCryptoAlgSHA256(KvCryptoCtx* ctx, uint32_t, const uint8_t*, int32_t) {
  return setupHash(ctx, kvCryptoAlgSHA256, CRYPTO_ALG_SHA256, 32, 64);
}

int32_t kvCryptoAlgSHA384(KvCryptoCtx* ctx, uint32_t, const uint8_t*, int32_t) {
  return setupHash(ctx, kvCryptoAlgSHA384, CRYPTO_ALG_SHA384, 48, 128);
}

int32_t kvCryptoAlgSHA512(KvCryptoCtx* ctx, uint32_t, const uint8_t*, int32_t) {
  return setupHash(ctx, kvCryptoAlgSHA512, CRYPTO_ALG_SHA512, 64, 128);
}

// ---- CBC ------------------------------------------------------------------------------------------

extern "C" int32_t kvCryptoCbcInit(KvCryptoCtx* ctx, KvCryptoSelector selector, uint32_t direction,
                                   const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) {
  if (!ctx || !selector) return RC_BAD_ARGUMENT;
  int32_t rc = selector(ctx, direction, key, keyLength);
  if (rc != RC_OK) return rc;
  if (!isCipher(ctx) || (iv && ivLength != ctx->blockLen) || ctx->blockLen > (int32_t)sizeof(ctx->iv)) {
    kvCryptoFree(ctx);
    return RC_BAD_ARGUMENT;
  }
  ctx->buffered = 0;
  std::memset(ctx->iv, 0, sizeof(ctx->iv));
  if (iv) std::memcpy(ctx->iv, iv, static_cast<size_t>(ctx->blockLen));
  return RC_OK;
}

extern "C" int32_t kvCryptoCbcRaw(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, uint8_t* output) {
  if (!ctx || !isCipher(ctx) || length < 0) return RC_BAD_ARGUMENT;
  int32_t bl = ctx->blockLen;
  TOOL_ASSERT(CRYPTO_SOURCE, ctx->blockLen <= (int32_t)sizeof(ctx->iv));
  if (length % bl != 0) return RC_BAD_LENGTH;
  if (length == 0) return RC_OK;
  if (!input || !output) return RC_BAD_ARGUMENT;
  if (CryptoHandleSet* key = runKey(ctx, KV_CRYPTO_ENCRYPT)) return encRun(ctx, key, input, length, output);
  if (CryptoHandleSet* key = runKey(ctx, KV_CRYPTO_DECRYPT)) return decRun(ctx, key, input, length, output);
  uint8_t tmp[16], keep[16];
  int32_t n = 0;
  for (int32_t off = 0; off < length; off += bl) {
    if (ctx->direction == KV_CRYPTO_ENCRYPT) {
      for (int32_t j = 0; j < bl; ++j) tmp[j] = ctx->iv[j] ^ input[off + j];
      int32_t rc = ctx->block(ctx, tmp, bl, output + off, &n);
      if (rc != RC_OK) return rc;
      std::memcpy(ctx->iv, output + off, static_cast<size_t>(bl));
    } else {
      std::memcpy(keep, input + off, static_cast<size_t>(bl));
      int32_t rc = ctx->block(ctx, keep, bl, tmp, &n);
      if (rc != RC_OK) return rc;
      for (int32_t j = 0; j < bl; ++j) output[off + j] = tmp[j] ^ ctx->iv[j];
      std::memcpy(ctx->iv, keep, static_cast<size_t>(bl));
    }
  }
  explicit_bzero(tmp, sizeof(tmp));
  return RC_OK;
}

extern "C" int32_t kvCryptoCbcFinal(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, int32_t padding,
                                    uint8_t* output, int32_t* outputLength) {
  if (!ctx || !outputLength || length < 0 || (!input && length > 0)) return RC_BAD_ARGUMENT;
  if (!isCipher(ctx) || !validPadding(padding)) return RC_BAD_ARGUMENT;
  int32_t bl = ctx->blockLen;
  // Lengths are summed in 64 bits: length + buffered + a block cannot wrap.
  int64_t total = static_cast<int64_t>(length) + ctx->buffered;
  int32_t produced = 0;
  if (ctx->direction == KV_CRYPTO_ENCRYPT) {
    if (padding == KV_PAD_NONE && total % bl != 0) return RC_BAD_LENGTH;
    // An output that its length could not state is refused before any byte is read.
    int64_t n = total + (padding != KV_PAD_NONE ? bl : 0);
    if (n / bl * bl > INT32_MAX) return RC_BAD_LENGTH;
    if (!output) {
      *outputLength = static_cast<int32_t>(n / bl * bl);
      return RC_OK;
    }
    int32_t rc = encStream(ctx, input, length, output, &produced);
    if (rc == RC_OK) rc = encFinish(ctx, padding, output, &produced);
    if (rc == RC_OK) *outputLength = produced;
    return rc;
  }
  if (padding == KV_PAD_ZEROS) return RC_BAD_ARGUMENT;
  if (total == 0 || total % bl != 0) return RC_BAD_LENGTH;
  if (!output) {
    if (padding == KV_PAD_NONE) {
      *outputLength = static_cast<int32_t>(total);
      return RC_OK;
    }
    // Run the stream without output to learn the exact length, then put the state back.
    uint8_t savedWork[16], savedIv[16];
    int32_t savedBuffered = ctx->buffered;
    std::memcpy(savedWork, ctx->work, sizeof(savedWork));
    std::memcpy(savedIv, ctx->iv, sizeof(savedIv));
    int32_t rc = decryptFinal(ctx, input, length, padding, nullptr, &produced);
    std::memcpy(ctx->work, savedWork, sizeof(savedWork));
    std::memcpy(ctx->iv, savedIv, sizeof(savedIv));
    ctx->buffered = savedBuffered;
    explicit_bzero(savedWork, sizeof(savedWork));
    explicit_bzero(savedIv, sizeof(savedIv));
    if (rc == RC_OK) *outputLength = produced;
    return rc;
  }
  int32_t rc = decryptFinal(ctx, input, length, padding, output, &produced);
  if (rc == RC_OK) *outputLength = produced;
  return rc;
}

// ---- MAC ------------------------------------------------------------------------------------------

extern "C" int32_t kvCryptoMacInit(KvCryptoCtx* ctx, KvCryptoSelector selector, const uint8_t* key,
                                   int32_t keyLength) {
  return kvCryptoCbcInit(ctx, selector, KV_CRYPTO_ENCRYPT, key, keyLength, nullptr, 0);
}

extern "C" int32_t kvCryptoMacUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length) {
  int32_t rc = macFeedChecks(ctx, data, length);
  if (rc != RC_OK) return rc;
  int32_t produced = 0;
  return encStream(ctx, data, length, nullptr, &produced);
}

extern "C" int32_t kvCryptoMacUpdatePadded(KvCryptoCtx* ctx, const uint8_t* data, int32_t length,
                                           int32_t padding) {
  int32_t rc = macFeedChecks(ctx, data, length);
  if (rc != RC_OK) return rc;
  if (!validPadding(padding)) return RC_BAD_ARGUMENT;
  int32_t produced = 0;
  rc = encStream(ctx, data, length, nullptr, &produced);
  return rc == RC_OK ? encFinish(ctx, padding, nullptr, &produced) : rc;
}

extern "C" int32_t kvCryptoMacResult(KvCryptoCtx* ctx, int32_t padding, uint8_t* output, int32_t* outputLength) {
  if (!ctx || !ctx->block || !isCipher(ctx)) return RC_BAD_ARGUMENT;
  if (padding == KV_PAD_NONE || !validPadding(padding)) return RC_BAD_ARGUMENT;
  int32_t produced = 0;
  int32_t rc = encFinish(ctx, padding, nullptr, &produced);
  if (rc != RC_OK) return rc;
  if (ctx->selector == kvCryptoAlgDES3_Lite) {
    // Retail finish (ISO/IEC 9797-1 MAC algorithm 3): E(K3, D(K2, register)), then the copy.
    uint8_t tmp[8];
    cryptoDecryptBlock(&ctx->keys[1], ctx->iv, 8, tmp);
    cryptoEncryptBlock(&ctx->keys[2], tmp, 8, ctx->iv);
    explicit_bzero(tmp, sizeof(tmp));
  }
  if (output) std::memcpy(output, ctx->iv, static_cast<size_t>(ctx->blockLen));
  if (outputLength) *outputLength = ctx->blockLen;
  return RC_OK;
}

// ---- ECB ------------------------------------------------------------------------------------------

int32_t kvCryptoEcbInit(KvCryptoCtx* ctx, KvCryptoSelector selector, uint32_t, const uint8_t* key,
                        int32_t keyLength) {
  if (!ctx || !selector) return RC_BAD_ARGUMENT;
  int32_t rc = selector(ctx, KV_CRYPTO_ENCRYPT, key, keyLength);
  if (rc != RC_OK) return rc;
  if (!isCipher(ctx)) {
    kvCryptoFree(ctx);
    return RC_BAD_ARGUMENT;
  }
  return RC_OK;
}

int32_t kvCryptoEcb(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, uint8_t* output) {
  if (!ctx || !isCipher(ctx) || length < 0) return RC_BAD_ARGUMENT;
  if (length % ctx->blockLen != 0) return RC_BAD_LENGTH;
  if (length == 0) return RC_OK;
  if (!input || !output) return RC_BAD_ARGUMENT;
  int32_t n = 0;
  for (int32_t off = 0; off < length; off += ctx->blockLen) {
    int32_t rc = ctx->block(ctx, input + off, ctx->blockLen, output + off, &n);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// ---- hashes ---------------------------------------------------------------------------------------

extern "C" int32_t kvCryptoHashInit(KvCryptoCtx* ctx, KvCryptoSelector selector) {
  if (!ctx || !selector) return RC_BAD_ARGUMENT;
  int32_t rc = selector(ctx, 0, nullptr, 0);
  if (rc != RC_OK) return rc;
  if (!isHash(ctx)) {
    kvCryptoFree(ctx);
    return RC_BAD_ARGUMENT;
  }
  return RC_OK;
}

extern "C" int32_t kvCryptoHashUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length) {
  if (!ctx || !ctx->block) return RC_BAD_ARGUMENT;
  if (length <= 0) return RC_OK;
  if (!data || !isHash(ctx) || ctx->finished) return RC_BAD_ARGUMENT;
  return ctx->block(ctx, data, length, nullptr, nullptr);
}

extern "C" int32_t kvCryptoHashResult(KvCryptoCtx* ctx, uint8_t* output, int32_t* length) {
  if (!ctx || !ctx->block || !isHash(ctx) || !length) return RC_BAD_ARGUMENT;
  if (!output) {
    *length = ctx->digestLen;
    return RC_OK;
  }
  if (ctx->finished) return RC_BAD_ARGUMENT;
  return ctx->block(ctx, nullptr, 0, output, length);
}

// ---- HMAC -----------------------------------------------------------------------------------------

int32_t kvCryptoHmacInit(KvCryptoCtx* ctx, KvCryptoSelector hash, const uint8_t* key, int32_t keyLength) {
  if (!ctx || !hash || keyLength < 0 || (!key && keyLength > 0)) return RC_BAD_ARGUMENT;
  int32_t rc = kvCryptoHashInit(ctx, hash);
  if (rc != RC_OK) return rc;
  int32_t hb = ctx->hashBlockLen;
  if (hb <= 0 || hb > (int32_t)sizeof(ctx->work)) {
    kvCryptoFree(ctx);
    return RC_BAD_ARGUMENT;
  }
  uint8_t hashedKey[64];
  if (keyLength > hb) {
    // A key longer than the hash block is replaced by its hash.
    KvCryptoCtx tmp{};
    int32_t n = sizeof(hashedKey);
    rc = kvCryptoHashInit(&tmp, hash);
    if (rc == RC_OK) rc = kvCryptoHashUpdate(&tmp, key, keyLength);
    if (rc == RC_OK) rc = kvCryptoHashResult(&tmp, hashedKey, &n);
    kvCryptoFree(&tmp);
    if (rc != RC_OK) {
      kvCryptoFree(ctx);
      return rc;
    }
    key = hashedKey;
    keyLength = n;
  }
  uint8_t inner[128];
  for (int32_t i = 0; i < hb; ++i) {
    uint8_t k = i < keyLength ? key[i] : 0;
    ctx->work[i] = k ^ 0x5C;
    inner[i] = k ^ 0x36;
  }
  rc = ctx->block(ctx, inner, hb, nullptr, nullptr);
  explicit_bzero(inner, sizeof(inner));
  explicit_bzero(hashedKey, sizeof(hashedKey));
  if (rc != RC_OK) kvCryptoFree(ctx);
  return rc;
}

int32_t kvCryptoHmacUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length) {
  if (!ctx || !ctx->block || !isHash(ctx) || length < 0 || (!data && length > 0)) return RC_BAD_ARGUMENT;
  if (length == 0) return RC_OK;
  if (ctx->finished) return RC_BAD_ARGUMENT;
  return ctx->block(ctx, data, length, nullptr, nullptr);
}

int32_t kvCryptoHmacResult(KvCryptoCtx* ctx, uint8_t* output, int32_t* length) {
  if (!ctx || !ctx->block || !isHash(ctx) || !length) return RC_BAD_ARGUMENT;
  if (!output) {
    *length = ctx->digestLen;
    return RC_OK;
  }
  if (ctx->finished) return RC_BAD_ARGUMENT;
  uint8_t innerDigest[128];
  int32_t n = 0;
  int32_t rc = ctx->block(ctx, nullptr, 0, innerDigest, &n);
  KvCryptoCtx outer{};
  if (rc == RC_OK) rc = kvCryptoHashInit(&outer, ctx->selector);
  if (rc == RC_OK) rc = kvCryptoHashUpdate(&outer, ctx->work, ctx->hashBlockLen);
  if (rc == RC_OK) rc = kvCryptoHashUpdate(&outer, innerDigest, n);
  if (rc == RC_OK) rc = kvCryptoHashResult(&outer, output, length);
  kvCryptoFree(&outer);
  explicit_bzero(innerDigest, sizeof(innerDigest));
  return rc;
}

int32_t cryptoSha1(const uint8_t* data, int32_t length, uint8_t output[20]) {
  if (!output) return RC_BAD_ARGUMENT;
  KvCryptoCtx ctx{};
  int32_t n = 20;
  int32_t rc = kvCryptoHashInit(&ctx, kvCryptoAlgSHA1);
  if (rc == RC_OK) rc = kvCryptoHashUpdate(&ctx, data, length);
  if (rc == RC_OK) rc = kvCryptoHashResult(&ctx, output, &n);
  kvCryptoFree(&ctx);
  return rc;
}

// ---- other ----------------------------------------------------------------------------------------

extern "C" int32_t kvCryptoFree(KvCryptoCtx* ctx) {
  if (!ctx) return RC_BAD_ARGUMENT;
  if (ctx->release) ctx->release(ctx);
  explicit_bzero(ctx, sizeof(*ctx));
  return RC_OK;
}

extern "C" int32_t kvCryptoRandomGenerate(KvCryptoCtx* generator, uint8_t* output, int32_t length) {
  if (!output || length <= 0) return RC_BAD_ARGUMENT;
  KvCryptoCtx* g = generator ? generator : cryptoDefaultRng();
  // Only a random generator: a hash or cipher context would write its own length, not `length`.
  if (!g || g->block != randomBlock) return RC_BAD_ARGUMENT;
  int32_t n = length;
  return g->block(g, nullptr, 0, output, &n);
}

extern "C" int32_t kvZeroMemory(void* buffer, int32_t length) {
  if (length < 0 || (!buffer && length != 0)) return RC_BAD_ARGUMENT;
  if (length) explicit_bzero(buffer, static_cast<size_t>(length));
  return RC_OK;
}

// The default generator's block routine (the set-up lives in rng_default.cpp).
KvCryptoBlockFn cryptoRandomBlockRoutine() { return randomBlock; }
