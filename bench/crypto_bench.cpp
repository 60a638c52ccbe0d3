// Crypto layer beside OpenSSL EVP on the same data; prints ours/OpenSSL per pair (no thresholds).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tool/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable bytes 7, 38, 69 and so on, modulo 256, so both sides of a pair work on identical
// input without a random source.
Bytes data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// Ties our selector to the OpenSSL name of the same cipher, so that one entry drives both halves
// of a pair.
struct CipherCase {
  const char* name;
  KvCryptoSelector sel;
  int keyLen;
  const char* evp;
};
const CipherCase kCiphers[] = {{"3DES-CBC", kvCryptoAlgDES3, 24, "DES-EDE3-CBC"},
                               {"AES128-CBC", kvCryptoAlgAES, 16, "AES-128-CBC"},
                               {"AES256-CBC", kvCryptoAlgAES, 32, "AES-256-CBC"}};

// Direction 0 encrypts and 1 decrypts. Key set-up stays outside the loop, so only the bulk pass is
// timed. The registered lengths are multiples of 16, so out needs no room for padding.
void oursCipher(benchmark::State& st, const CipherCase* c, uint32_t direction, size_t len) {
  Bytes key = data(static_cast<size_t>(c->keyLen)), in = data(len), out(len);
  KvCryptoCtx ctx{};
  kvCryptoCbcInit(&ctx, c->sel, direction, key.data(), c->keyLen, nullptr, 0);
  for (auto _ : st) {
    kvCryptoCbcRaw(&ctx, in.data(), static_cast<int32_t>(len), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kvCryptoFree(&ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void evpCipher(benchmark::State& st, const CipherCase* c, uint32_t direction, size_t len) {
  // The 16 zero bytes of IV cover AES; triple DES uses the first 8.
  Bytes key = data(static_cast<size_t>(c->keyLen)), in = data(len), out(len + 32), iv(16, 0);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c->evp, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP counts the other way round, 1 for encryption, so the direction is inverted here.
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), direction == 0 ? 1 : 0, nullptr);
  // With padding on, a decrypting update would hold back the last block; turned off, each call
  // returns the full len bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : st) {
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

// A whole MAC per iteration (set-up, data, ISO/IEC 9797-1 method 2 padding, result) beside one
// OpenSSL CBC pass over the padded data under a fresh context.
void oursMac(benchmark::State& st, size_t len) {
  // A 16-byte key means two-key triple DES. EVP's DES-EDE3 wants 24 bytes, hence the longer key in
  // evpMac; both still do three DES passes per block.
  Bytes key = data(16), in = data(len), mac(8);
  for (auto _ : st) {
    KvCryptoCtx ctx{};
    int32_t n = 0;
    kvCryptoMacInit(&ctx, kvCryptoAlgDES3, key.data(), 16);
    kvCryptoMacUpdate(&ctx, in.data(), static_cast<int32_t>(len));
    kvCryptoMacResult(&ctx, 2, mac.data(), &n);
    kvCryptoFree(&ctx);
    benchmark::DoNotOptimize(mac.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void evpMac(benchmark::State& st, size_t len) {
  // The extra 8 bytes stand for the padding block that method 2 adds to a message of whole blocks:
  // 1024 bytes become 1032, or 129 DES blocks.
  Bytes key = data(24), in = data(len + 8), out(len + 64), iv(8, 0);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  for (auto _ : st) {
    // Made and freed inside the loop to match oursMac, which also sets up its context for each
    // MAC.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), 1, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len + 8));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void oursHash(benchmark::State& st, KvCryptoSelector sel, size_t len) {
  // 64 bytes hold either digest used here, 20 for SHA-1 and 32 for SHA-256.
  Bytes in = data(len), out(64);
  for (auto _ : st) {
    KvCryptoCtx ctx{};
    int32_t n = 0;
    kvCryptoHashInit(&ctx, sel);
    kvCryptoHashUpdate(&ctx, in.data(), static_cast<int32_t>(len));
    kvCryptoHashResult(&ctx, out.data(), &n);
    kvCryptoFree(&ctx);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void evpHash(benchmark::State& st, const char* md, size_t len) {
  Bytes in = data(len), out(64);
  // Fetched once outside the loop, so the provider lookup is not part of the hash time.
  EVP_MD* m = EVP_MD_fetch(nullptr, md, nullptr);
  unsigned int n = 0;
  for (auto _ : st) {
    EVP_Digest(in.data(), len, out.data(), &n, m, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_free(m);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void oursHmac(benchmark::State& st) {
  Bytes key = data(32), in = data(1024), out(32);
  for (auto _ : st) {
    KvCryptoCtx ctx{};
    int32_t n = 0;
    kvCryptoHmacInit(&ctx, kvCryptoAlgSHA256, key.data(), 32);
    kvCryptoHmacUpdate(&ctx, in.data(), 1024);
    kvCryptoHmacResult(&ctx, out.data(), &n);
    kvCryptoFree(&ctx);
    benchmark::DoNotOptimize(out.data());
  }
}

void evpHmac(benchmark::State& st) {
  Bytes key = data(32), in = data(1024), out(32);
  unsigned int n = 0;
  for (auto _ : st) {
    // The one-shot call includes the key set-up, as the init call in oursHmac does.
    HMAC(EVP_sha256(), key.data(), 32, in.data(), 1024, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- RSA --------------------------------------------------------------------------------------------

struct RsaFixture {
  EVP_PKEY* pkey = nullptr;
  // The same key twice: crt also holds the primes and their derived values, donly just the modulus
  // and exponents, so the two ways of computing can be timed apart.
  KvRsaKey crt{}, donly{};
  // Big-endian and padded to the modulus length, the form in which both sides take them; c is the
  // input block.
  Bytes n, d, c;
};

// Loads a key once per size. The returned pointer stays valid when another size is added, because
// std::map does not move its entries. The OpenSSL key is kept for the life of the process.
RsaFixture* rsaFixture(int bits) {
  static std::map<int, RsaFixture> cache;
  auto it = cache.find(bits);
  if (it != cache.end()) return &it->second;
  RsaFixture& f = cache[bits];
  // The keys are the test fixtures beside this file's folder.
  std::string here = __FILE__;
  // Cuts the source path at its last /bench/, so /src/bench/crypto_bench.cpp gives /src. The path
  // is fixed at build time, so the source tree has to be there when the benchmark runs.
  std::string root = here.substr(0, here.rfind("/bench/"));
  std::string path = root + "/tests/fixtures/rsa/rsa" + std::to_string(bits) + ".pem";
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return nullptr;
  f.pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // For 2048 bits, 256 bytes for the modulus and d, and 128 for each prime and CRT value.
  size_t big = static_cast<size_t>(bits) / 8, half = big / 2;
  auto get = [&](const char* name, size_t w) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(f.pkey, name, &b);
    Bytes o(w);
    // Pads on the left to a fixed width; a plain conversion would drop leading zero bytes and
    // shift the number in its field.
    BN_bn2binpad(b, o.data(), static_cast<int>(w));
    BN_clear_free(b);
    return o;
  };
  f.n = get(OSSL_PKEY_PARAM_RSA_N, big);
  f.d = get(OSSL_PKEY_PARAM_RSA_D, big);
  Bytes p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, half), q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, half);
  Bytes dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, half), dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
  Bytes qi = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
  kvRsaImport(&f.crt, bits, f.n.data(), 65537, f.d.data(), p.data(), q.data(), dp.data(), dq.data(), qi.data());
  // Null for the five CRT values leaves this key with d alone.
  kvRsaImport(&f.donly, bits, f.n.data(), 65537, f.d.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
  f.c = data(big);
  // A top byte of 0x01 keeps the input below the modulus, whose top byte is at least 0x80 at full
  // length.
  f.c[0] = 0x01;
  return &f;
}

void oursRsa(benchmark::State& st, int bits, bool crt) {
  RsaFixture* f = rsaFixture(bits);
  Bytes out(static_cast<size_t>(bits) / 8);
  for (auto _ : st) {
    kvRsaDecrypt(crt ? &f->crt : &f->donly, f->c.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void evpRsa(benchmark::State& st, int bits, bool crt) {
  RsaFixture* f = rsaFixture(bits);
  size_t big = static_cast<size_t>(bits) / 8;
  Bytes out(big);
  if (crt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f->pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    // Raw decryption, to match kvRsaDecrypt; with padding on, OpenSSL would look for a padding
    // structure that this made-up input does not have.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    for (auto _ : st) {
      // The call reads this as the buffer size and overwrites it with the result length, so it is
      // set again each time.
      size_t ol = big;
      EVP_PKEY_decrypt(ctx, out.data(), &ol, f->c.data(), big);
      benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
  } else {
    // The EVP key carries its CRT values, so the d-only case calls modular exponentiation directly
    // on numbers converted before timing starts.
    BN_CTX* bctx = BN_CTX_new();
    BIGNUM *n = BN_bin2bn(f->n.data(), static_cast<int>(big), nullptr),
           *d = BN_bin2bn(f->d.data(), static_cast<int>(big), nullptr),
           *c = BN_bin2bn(f->c.data(), static_cast<int>(big), nullptr), *m = BN_new();
    for (auto _ : st) {
      BN_mod_exp(m, c, d, n, bctx);
      benchmark::DoNotOptimize(m);
    }
    BN_free(n);
    BN_clear_free(d);
    BN_free(c);
    BN_free(m);
    BN_CTX_free(bctx);
  }
}

// Keeps each run's time and prints ours/OpenSSL for the pairs at the end. With repetitions
// (--benchmark_repetitions=N, on a busy machine) the pairs are the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Means, deviations and other aggregates are dropped. A later run under the same name
      // replaces the earlier time.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // This time is in the run's own unit. Both halves of a pair must therefore be registered
      // with the same unit, or the ratio would be off by the unit factor.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  // Runs after the last benchmark, when both halves of a pair have been recorded.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio ours/OpenSSL (time per iteration)\n");
    for (const auto& [name, t] : times_) {
      size_t at = name.find("/ours");
      if (at == std::string::npos) continue;
      // The 5 is the length of "/ours". Whatever follows is kept, so "SHA1/1024/ours_median" looks
      // for "SHA1/1024/openssl_median".
      std::string other = name.substr(0, at) + "/openssl" + name.substr(at + 5);
      auto it = times_.find(other);
      // A partner can be absent when a filter selected one half; such a name is skipped, as is a
      // zero time that would divide by zero.
      if (it != times_.end() && it->second > 0) std::printf("  %-40s %8.2f\n", name.substr(0, at).c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

void registerAll() {
  // Must be a reference: the address of c is stored with the benchmark and used after this loop
  // ends, so it has to point into the static table.
  for (const CipherCase& c : kCiphers) {
    for (uint32_t dir : {0u, 1u}) {
      for (size_t len : {1024u, 65536u}) {
        // Gives names such as "3DES-CBC-enc/1024". Finalize finds pairs by name alone, so the two
        // halves must differ only in "/ours" and "/openssl".
        std::string base = std::string(c.name) + (dir ? "-dec/" : "-enc/") + std::to_string(len);
        benchmark::RegisterBenchmark((base + "/ours").c_str(), oursCipher, &c, dir, len);
        benchmark::RegisterBenchmark((base + "/openssl").c_str(), evpCipher, &c, dir, len);
      }
    }
  }
  for (size_t len : {1024u, 65536u}) {
    std::string base = "3DES-CBC-MAC/" + std::to_string(len);
    benchmark::RegisterBenchmark((base + "/ours").c_str(), oursMac, len);
    benchmark::RegisterBenchmark((base + "/openssl").c_str(), evpMac, len);
  }
  for (size_t len : {1024u, 65536u}) {
    std::string l = std::to_string(len);
    benchmark::RegisterBenchmark(("SHA1/" + l + "/ours").c_str(), oursHash, kvCryptoAlgSHA1, len);
    benchmark::RegisterBenchmark(("SHA1/" + l + "/openssl").c_str(), evpHash, "SHA1", len);
    benchmark::RegisterBenchmark(("SHA256/" + l + "/ours").c_str(), oursHash, kvCryptoAlgSHA256, len);
    benchmark::RegisterBenchmark(("SHA256/" + l + "/openssl").c_str(), evpHash, "SHA256", len);
  }
  benchmark::RegisterBenchmark("HMAC-SHA256/1024/ours", oursHmac);
  benchmark::RegisterBenchmark("HMAC-SHA256/1024/openssl", evpHmac);
  // Two sizes, each with CRT and with d alone, make four pairs; both halves use milliseconds to
  // keep the ratio meaningful.
  for (int bits : {2048, 4096}) {
    for (bool crt : {true, false}) {
      std::string base = "RSA" + std::to_string(bits) + (crt ? "-private-crt" : "-private-d");
      benchmark::RegisterBenchmark((base + "/ours").c_str(), oursRsa, bits, crt)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/openssl").c_str(), evpRsa, bits, crt)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The library's attach, as far as the crypto layer needs it.
  toolSetNotYetAttached(false);
  cryptoInitDefaultRng();
  // The benchmarks are registered at run time, so this must come before RunSpecifiedBenchmarks,
  // which runs just those it finds registered.
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Replaces the default console output and must live until the run ends, since its Finalize
  // prints the ratios.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
