// The CNG stand-in: provider names, symmetric key blobs, hashes, random, RSA key pairs, and the
// system-library loader.
#include <openssl/bn.h>

#include <cstring>
#include <utility>

#include "crypto_test_util.h"
#include "platform/bcrypt.h"
#include "platform/module.h"
#include "platform/sysmodule.h"
#include "platform/win.h"

using namespace cryptotest;

namespace {

// Owns one provider handle for a scope. The constructor cannot return the open status, so it keeps
// it in a field for the test to check, and h stays null after a refusal so that the destructor
// closes nothing. Pass the handle on, not the object: a copy would close the same handle a second
// time.
struct Alg {
  BCRYPT_ALG_HANDLE h = nullptr;
  explicit Alg(const char16_t* name) { status = win::BCryptOpenAlgorithmProvider(&h, name, nullptr, 0); }
  ~Alg() {
    if (h) win::BCryptCloseAlgorithmProvider(h, 0);
  }
  NTSTATUS status;
};

// Lays out a 12-byte header of three 32-bit fields (magic, version, key length) in host byte
// order, then the key. An 8-byte key gives a 20-byte blob. The defaults make a valid header, and a
// test can spoil the magic or the version while the length stays right.
Bytes keyBlob(const Bytes& key, ULONG magic = BCRYPT_KEY_DATA_BLOB_MAGIC, ULONG version = 1) {
  Bytes b(12 + key.size());
  ULONG len = static_cast<ULONG>(key.size());
  std::memcpy(b.data(), &magic, 4);
  std::memcpy(b.data() + 4, &version, 4);
  std::memcpy(b.data() + 8, &len, 4);
  if (!key.empty()) std::memcpy(b.data() + 12, key.data(), key.size());
  return b;
}

TEST(CngStandIn, ProviderNames) {
  EXPECT_NE(nullptr, win::bcryptLibCtx());
  const char16_t* good[] = {u"RNG",   u"FIPS186DSARNG", u"MD5",       u"SHA1",       u"SHA256",
                            u"SHA384", u"SHA512",       u"DES",       u"3DES",       u"AES",        u"RSA",
                            u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521", u"ECDH_P256", u"ECDH_P384",
                            u"ECDH_P521"};
  for (const char16_t* name : good) {
    Alg a(name);
    EXPECT_EQ(STATUS_SUCCESS, a.status);
    EXPECT_NE(nullptr, a.h);
  }
  // Each of these is close to a good name: wrong case, a curve not offered, a prefix without its
  // curve, a trailing space. Names must match whole and exactly, so neither case folding nor
  // prefix matching may creep into the lookup.
  const char16_t* bad[] = {u"sha1", u"ECDSA_P224", u"ECDH_", u"ECDSA", u"3DES_112", u"", u"AES "};
  for (const char16_t* name : bad) {
    Alg a(name);
    EXPECT_EQ(STATUS_NOT_FOUND, a.status);
    EXPECT_EQ(nullptr, a.h);
  }
  // The forced failure is process-wide state and lasts until the call with nullptr clears it.
  // Opening MD5 once more afterwards shows that the name works again and that later tests are not
  // affected.
  win::bcryptTestFailProvider(u"MD5");
  Alg failed(u"MD5");
  EXPECT_EQ(STATUS_NOT_FOUND, failed.status);
  win::bcryptTestFailProvider(nullptr);
  Alg back(u"MD5");
  EXPECT_EQ(STATUS_SUCCESS, back.status);
  // Providers stay in ECB (keys are switched to CBC one by one).
  Alg aes(u"AES");
  static const char16_t ecb[] = u"ChainingModeECB", cbc[] = u"ChainingModeCBC";
  EXPECT_EQ(STATUS_SUCCESS, win::BCryptSetProperty(aes.h, u"ChainingMode", (PUCHAR)ecb, sizeof(ecb), 0));
  // Setting the mode that is already in force succeeds, while CBC on the provider is refused. Code
  // that needs CBC has to set it on the imported key, as the CBC test below does.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, win::BCryptSetProperty(aes.h, u"ChainingMode", (PUCHAR)cbc, sizeof(cbc), 0));
}

TEST(CngStandIn, SymmetricKeyBlobs) {
  Alg des(u"DES"), aes(u"AES");
  // DES accepts 8 bytes only, so the two- and three-key lengths 16 and 24 are refused there,
  // although 24 is right for 3DES. AES accepts 16, 24 and 32; 20 lies between valid sizes and 8
  // below them.
  struct Row {
    BCRYPT_ALG_HANDLE alg;
    size_t keyLen;
    NTSTATUS st;
  } rows[] = {{des.h, 8, STATUS_SUCCESS},   {des.h, 16, STATUS_INVALID_PARAMETER}, {des.h, 24, STATUS_INVALID_PARAMETER},
              {aes.h, 16, STATUS_SUCCESS},  {aes.h, 24, STATUS_SUCCESS},  {aes.h, 32, STATUS_SUCCESS},
              {aes.h, 20, STATUS_INVALID_PARAMETER}, {aes.h, 8, STATUS_INVALID_PARAMETER}};
  for (const Row& row : rows) {
    Bytes blob = keyBlob(Bytes(row.keyLen, 0x11));
    BCRYPT_KEY_HANDLE k = nullptr;
    EXPECT_EQ(row.st, win::BCryptImportKey(row.alg, nullptr, u"KeyDataBlob", &k, nullptr, 0, blob.data(),
                                           static_cast<ULONG>(blob.size()), 0))
        << row.keyLen;
    // Half of the rows expect a refusal, which leaves k null, so only a key that was really made
    // is destroyed.
    if (k) win::BCryptDestroyKey(k);
  }
  BCRYPT_KEY_HANDLE k = nullptr;
  Bytes badMagic = keyBlob(Bytes(8, 1), 0x12345678), badVersion = keyBlob(Bytes(8, 1), BCRYPT_KEY_DATA_BLOB_MAGIC, 2);
  // 20 is the 12-byte header plus the 8-byte DES key. With the size and the length field right,
  // the refusal can come only from the magic here and from the version in the next call.
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            win::BCryptImportKey(des.h, nullptr, u"KeyDataBlob", &k, nullptr, 0, badMagic.data(), 20, 0));
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            win::BCryptImportKey(des.h, nullptr, u"KeyDataBlob", &k, nullptr, 0, badVersion.data(), 20, 0));
  // Single DES as DES-EDE3 under K||K||K, both directions ready.
  Bytes blob = keyBlob(hex("133457799BBCDFF1")), in = hex("0123456789ABCDEF"), out(8), back(8);
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptImportKey(des.h, nullptr, u"KeyDataBlob", &k, nullptr, 0, blob.data(),
                                                 static_cast<ULONG>(blob.size()), 0));
  ULONG n = 0;
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, in.data(), 8, nullptr, nullptr, 0, out.data(), 8, &n, 0));
  // A fixed known answer, so an error made the same way in both directions cannot hide behind the
  // round trip below. With one key used three times, the middle decryption of EDE undoes the first
  // encryption and plain DES is left.
  EXPECT_EQ("85e813540f0ab405", toHex(out));
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptDecrypt(k, out.data(), 8, nullptr, nullptr, 0, back.data(), 8, &n, 0));
  EXPECT_EQ(toHex(in), toHex(back));
  // No padding is added: 7 bytes are not a whole 8-byte block and are refused rather than filled
  // up. The next call has a whole block but room for only 4 bytes of output, which is a different
  // status.
  EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE, win::BCryptEncrypt(k, in.data(), 7, nullptr, nullptr, 0, out.data(), 8, &n, 0));
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, win::BCryptEncrypt(k, in.data(), 8, nullptr, nullptr, 0, out.data(), 4, &n, 0));
  win::BCryptDestroyKey(k);
}

TEST(CngStandIn, KeysInCbcChainThroughTheIv) {
  Alg tdes(u"3DES"), aes(u"AES");
  static const char16_t ecb[] = u"ChainingModeECB", cbc[] = u"ChainingModeCBC";
  // Returns the status together with the handle, so that refused lengths can be checked without a
  // key. On success the caller owns the key and must destroy it.
  auto import = [](BCRYPT_ALG_HANDLE alg, const Bytes& key) {
    Bytes blob = keyBlob(key);
    BCRYPT_KEY_HANDLE k = nullptr;
    NTSTATUS st = win::BCryptImportKey(alg, nullptr, u"KeyDataBlob", &k, nullptr, 0, blob.data(),
                                       static_cast<ULONG>(blob.size()), 0);
    return std::make_pair(st, k);
  };
  // 3DES takes K1||K2||K3 only.
  for (size_t len : {8u, 16u, 32u}) EXPECT_EQ(STATUS_INVALID_PARAMETER, import(tdes.h, Bytes(len, 1)).first) << len;
  struct Row {
    BCRYPT_ALG_HANDLE alg;
    size_t keyLen, bl;
    const char* ecbName;
    const char* cbcName;
  } rows[] = {{tdes.h, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"}, {aes.h, 32, 16, "AES-256-ECB", "AES-256-CBC"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cbcName);
    Seeded r(static_cast<uint32_t>(row.keyLen));
    // Six blocks of data: 48 bytes for 3DES and 96 for AES. That is enough to split the message
    // unevenly at a block boundary further down.
    Bytes key = r.bytes(row.keyLen), iv = r.bytes(row.bl), data = r.bytes(row.bl * 6);
    auto [st, k] = import(row.alg, key);
    ASSERT_EQ(STATUS_SUCCESS, st);
    ULONG n = 0;
    // The chaining buffer is a working copy, because a CBC call writes the next IV back into it.
    // The original iv is kept to compute the expected text and to restart the chain later.
    Bytes out(data.size()), chain = iv;
    // ECB takes no IV; CBC needs one of one block.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(row.bl), nullptr,
                                                           chain.data(), static_cast<ULONG>(row.bl), out.data(),
                                                           static_cast<ULONG>(row.bl), &n, 0));
    // No mode has been set on the key so far, so this also shows that a fresh key starts in ECB.
    // The expected text comes from OpenSSL's own cipher under the same key.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(data.size()), nullptr, nullptr, 0,
                                                 out.data(), static_cast<ULONG>(out.size()), &n, 0));
    EXPECT_EQ(toHex(evpCipher(row.ecbName, key, {}, data, true)), toHex(out));
    // From here on the same key handle works in CBC, without a new import.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptSetProperty(k, u"ChainingMode", (PUCHAR)cbc, sizeof(cbc), 0));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(row.bl), nullptr,
                                                           nullptr, 0, out.data(), static_cast<ULONG>(row.bl), &n, 0));
    // One byte short of a block, 7 for 3DES and 15 for AES, is refused instead of being filled up.
    // The refused calls must also leave the chaining buffer alone, since the next successful call
    // still relies on it holding iv.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(row.bl), nullptr,
                                                           chain.data(), static_cast<ULONG>(row.bl) - 1, out.data(),
                                                           static_cast<ULONG>(row.bl), &n, 0));
    // Two calls chained through the IV buffer equal one CBC pass; the buffer ends as the last block.
    Bytes expect = evpCipher(row.cbcName, key, iv, data, true);
    // Despite the name this is two blocks, a third of the data: 3DES runs 16 and then 32 bytes,
    // AES 32 and then 64. The unequal parts show that chaining does not depend on the length of a
    // call.
    ULONG half = static_cast<ULONG>(row.bl * 2);
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, data.data(), half, nullptr, chain.data(),
                                                 static_cast<ULONG>(row.bl), out.data(), half, &n, 0));
    // The IV argument is the buffer just as the first call left it. Resetting it between the two
    // calls would break the match with the single pass from the third block on.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, data.data() + half, static_cast<ULONG>(data.size()) - half, nullptr,
                                                 chain.data(), static_cast<ULONG>(row.bl), out.data() + half,
                                                 static_cast<ULONG>(data.size()) - half, &n, 0));
    EXPECT_EQ(toHex(expect), toHex(out));
    EXPECT_EQ(toHex(expect.data() + expect.size() - row.bl, row.bl), toHex(chain));
    // The same chain from a fresh IV again (the key starts over), then decryption in place.
    chain = iv;
    Bytes again(data.size());
    // The caller's buffer alone carries the chain. If the key remembered the last block of the
    // previous run, this pass would differ from its first block onward, even with the IV put back.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(data.size()), nullptr,
                                                 chain.data(), static_cast<ULONG>(row.bl), again.data(),
                                                 static_cast<ULONG>(again.size()), &n, 0));
    EXPECT_EQ(toHex(expect), toHex(again));
    chain = iv;
    // Input and output are the same buffer. The last ciphertext block has to be saved before it is
    // overwritten with plaintext, because it is what the IV buffer must hold at the end, as the
    // check after the data comparison demands.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptDecrypt(k, again.data(), static_cast<ULONG>(again.size()), nullptr,
                                                 chain.data(), static_cast<ULONG>(row.bl), again.data(),
                                                 static_cast<ULONG>(again.size()), &n, 0));
    EXPECT_EQ(toHex(data), toHex(again));
    EXPECT_EQ(toHex(expect.data() + expect.size() - row.bl, row.bl), toHex(chain));
    // Back to ECB.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptSetProperty(k, u"ChainingMode", (PUCHAR)ecb, sizeof(ecb), 0));
    // Passing no IV is right again once the mode is ECB. Equal output shows that nothing of the
    // CBC chain is left in the key.
    ASSERT_EQ(STATUS_SUCCESS, win::BCryptEncrypt(k, data.data(), static_cast<ULONG>(data.size()), nullptr, nullptr, 0,
                                                 out.data(), static_cast<ULONG>(out.size()), &n, 0));
    EXPECT_EQ(toHex(evpCipher(row.ecbName, key, {}, data, true)), toHex(out));
    // sizeof(cbc) fits this name too, as both have 15 characters and a terminator. The refusal is
    // therefore about the mode and not about a wrong length.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, win::BCryptSetProperty(k, u"ChainingMode", (PUCHAR)u"ChainingModeGCM",
                                                           sizeof(cbc), 0));
    win::BCryptDestroyKey(k);
  }
}

TEST(CngStandIn, HashesFinishOnceAtTheExactSize) {
  Alg sha(u"SHA256");
  BCRYPT_HASH_HANDLE h = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptCreateHash(sha.h, &h, nullptr, 0, nullptr, 0, 0));
  // One byte more than a SHA-256 digest, so that the oversized request below names a length the
  // buffer really has.
  Bytes data = {'a', 'b', 'c'}, out(33);
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptHashData(h, data.data(), 3, 0));
  // A wrong size must not use up the hash: the next call asks for 32 bytes on the same handle and
  // still gets the digest of the data fed before.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptFinishHash(h, out.data(), 33, 0));
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptFinishHash(h, out.data(), 32, 0));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", toHex(out.data(), 32));
  // After a successful finish the handle takes neither more data nor a second finish. It still
  // exists, though, and has to be destroyed.
  EXPECT_EQ(STATUS_INVALID_HANDLE, win::BCryptHashData(h, data.data(), 3, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, win::BCryptFinishHash(h, out.data(), 32, 0));
  win::BCryptDestroyHash(h);
  Alg rng(u"RNG");
  Bytes r(16);
  EXPECT_EQ(STATUS_SUCCESS, win::BCryptGenRandom(rng.h, r.data(), 16, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, win::BCryptGenRandom(nullptr, r.data(), 16, 0));
}

TEST(CngStandIn, RsaKeyPairsAndFullPrivateBlob) {
  Alg rsa(u"RSA");
  BCRYPT_KEY_HANDLE k = nullptr;
  // 448 and 16448 are multiples of 64, so they are refused for being too small and too large. 520
  // lies within the range but is no multiple of 64.
  for (ULONG bits : {0u, 448u, 520u, 16448u}) {
    EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptGenerateKeyPair(rsa.h, &k, bits, 0)) << bits;
  }
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptGenerateKeyPair(rsa.h, &k, 576, 0));
  ULONG size = 0;
  // A generated pair cannot be exported until it is finalized, not even to ask for the size. The
  // same call succeeds after BCryptFinalizeKeyPair.
  EXPECT_EQ(STATUS_INVALID_HANDLE, win::BCryptExportKey(k, nullptr, u"RSAFULLPRIVATEBLOB", nullptr, 0, &size, 0));
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptFinalizeKeyPair(k, 0));
  // With no output buffer the call only reports the size needed, and the allocation below relies
  // on it.
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptExportKey(k, nullptr, u"RSAFULLPRIVATEBLOB", nullptr, 0, &size, 0));
  // The header takes 24 bytes, the public exponent 3, the modulus 72, the two primes, two CRT
  // exponents and the coefficient 36 each, and the private exponent 72: 351 in all.
  EXPECT_EQ(24u + 3 + 72 + 5 * 36 + 72, size);
  Bytes blob(size);
  ULONG got = 0;
  // One byte too few is refused. The count goes into a separate variable so that size keeps the
  // full length for the real export.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            win::BCryptExportKey(k, nullptr, u"RSAFULLPRIVATEBLOB", blob.data(), size - 1, &got, 0));
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptExportKey(k, nullptr, u"RSAFULLPRIVATEBLOB", blob.data(), size, &got, 0));
  BCRYPT_RSAKEY_BLOB hdr;
  // Copied out rather than read through a cast pointer, which keeps the access free of alignment
  // and aliasing questions.
  std::memcpy(&hdr, blob.data(), sizeof(hdr));
  EXPECT_EQ(0x33415352u, hdr.Magic);
  EXPECT_EQ(576u, hdr.BitLength);
  EXPECT_EQ(3u, hdr.cbPublicExp);
  EXPECT_EQ(72u, hdr.cbModulus);
  EXPECT_EQ(36u, hdr.cbPrime1);
  EXPECT_EQ(36u, hdr.cbPrime2);
  const uint8_t* p = blob.data() + 24;
  EXPECT_EQ("010001", toHex(p, 3));
  // Offsets count from the end of the header: the modulus follows the 3-byte exponent, the first
  // prime starts at 3 + 72 = 75 and the second at 75 + 36 = 111.
  BIGNUM* n = BN_bin2bn(p + 3, 72, nullptr);
  BIGNUM* P = BN_bin2bn(p + 75, 36, nullptr);
  BIGNUM* Q = BN_bin2bn(p + 111, 36, nullptr);
  BIGNUM* pq = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(pq, P, Q, ctx);
  // The product matches only if the three fields sit at the right offsets, are padded to full
  // width and are big-endian, which is how BN_bin2bn reads them.
  EXPECT_EQ(0, BN_cmp(n, pq));
  BN_free(n);
  BN_free(P);
  BN_free(Q);
  BN_free(pq);
  BN_CTX_free(ctx);
  EXPECT_EQ(STATUS_NOT_SUPPORTED, win::BCryptExportKey(k, nullptr, u"RSAPUBLICBLOB", nullptr, 0, &size, 0));
  win::BCryptDestroyKey(k);
}

TEST(CngStandIn, SystemLibraryByBareNameOnly) {
  HMODULE m = win::LoadLibraryExA("libcrypto.so.3", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(nullptr, m);
  EXPECT_NE(nullptr, win::GetProcAddress(m, "EC_KEY_new_by_curve_name"));
  win::FreeLibrary(m);
  // The same library that has just loaded is refused when given by path, so a caller cannot choose
  // the directory.
  EXPECT_EQ(nullptr, win::LoadLibraryExA("/usr/lib/x86_64-linux-gnu/libcrypto.so.3", nullptr,
                                         LOAD_LIBRARY_SEARCH_SYSTEM32));
  // The error has to be read before the next loader call, which may replace it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), win::GetLastError());
  EXPECT_EQ(nullptr, win::LoadLibraryExA("libkovra-none.so.1", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  // This bare name loaded above with the system-directory flag. Only the missing flag is
  // different, so it is the reason for the refusal.
  EXPECT_EQ(nullptr, win::LoadLibraryExA("libcrypto.so.3", nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), win::GetLastError());
}

}  // namespace
