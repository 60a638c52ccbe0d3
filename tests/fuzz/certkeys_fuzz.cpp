// libFuzzer target over the values of certificate and key objects. The first byte selects what the
// rest is:
//   0  a trusted-certificate list (the first 20 bytes the digest looked for)
//   1  a certificate value: validity, serial, subject and issuer as the certificate attributes read them
//   2  a curve file: bit 0 of the next byte picks L (32 or 48), then 6L bytes of expected parameters and
//      the file's content
//   3  a card's EC point: bit 0 of the next byte picks L, the rest is the point
//   4  a certificate value: the usage rules and the key match for RSA and both curves
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/der.h"
#include "format5/object_values.h"
#include "pkcs11/capi.h"
#include "tool/tool.h"

// The library's assertion report, for tool/bytes.cpp compiled alone: a failed assertion is a finding.
void toolAssertFail(const char*, int, const char*) { __builtin_trap(); }

namespace {
void trustedList(const uint8_t* data, size_t size) {
  uint8_t digest[20] = {};
  const size_t n = size < 20 ? size : 20;
  if (n > 0) std::memcpy(digest, data, n);
  int32_t found = -2, freeEntry = -2;
  const int32_t rc = format5TrustedScan(data + n, static_cast<int32_t>(size - n), digest, &found, &freeEntry);
  if (rc != 0 && (found != -1 || freeEntry != -1)) __builtin_trap();
  if (found >= 0 && (found % 20 != 0 || std::memcmp(data + n + found, digest, 20) != 0)) __builtin_trap();
  if (freeEntry >= 0 && freeEntry % 20 != 0) __builtin_trap();
}

void certificateValue(const uint8_t* data, size_t size) {
  int64_t t = 0;
  (void)x509GetNotBefore(data, size, &t);
  (void)x509GetNotAfter(data, size, &t);
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (x509GetSerial(data, size, &p, &n) != 0 && (p < data || p + n > data + size)) __builtin_trap();
  if (x509GetSubject(data, size, &p, &n) != 0 && (p < data || p + n > data + size)) __builtin_trap();
  if (x509GetIssuer(data, size, &p, &n) != 0 && (p < data || p + n > data + size)) __builtin_trap();
}
void curveFile(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int32_t L = (data[0] & 1) ? 48 : 32;
  const size_t params = 6 * static_cast<size_t>(L);
  if (size < 1 + params) return;
  const uint8_t* p = data + 1;
  const Format5CurveParams curve{L, p, p + L, p + 2 * L, p + 3 * L, p + 4 * L, p + 5 * L};
  const uint8_t* file = p + params;
  const size_t length = size - 1 - params;
  const int32_t rc = format5CurveFileCheck(file, static_cast<int32_t>(length), &curve);
  const bool same = length == params && std::memcmp(file, p, params) == 0;
  if ((rc == 0) != same || (rc != 0 && rc != 0x30)) __builtin_trap();
  uint8_t built[6 * FORMAT5_CURVE_SIZE_MAX];
  if (!format5CurveFileBuild(&curve, built) || std::memcmp(built, p, params) != 0) __builtin_trap();
}

void cardPoint(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int32_t L = (data[0] & 1) ? 48 : 32;
  uint8_t out[FORMAT5_EC_POINT_DER_MAX];
  int32_t length = sizeof out;
  const int32_t rc = format5EcPointValue(data + 1, static_cast<int32_t>(size - 1), L, out, &length);
  if ((rc == 0) != (size - 1 == 2 * static_cast<size_t>(L))) __builtin_trap();
  if (rc == 0) {
    const uint8_t* xy = ecPointRaw(out, static_cast<size_t>(length), static_cast<size_t>(L));
    if (xy == nullptr || std::memcmp(xy, data + 1, 2 * static_cast<size_t>(L)) != 0) __builtin_trap();
  }
}

void certificateUse(const uint8_t* data, size_t size) {
  const auto length = static_cast<int32_t>(size);
  CapiUsage usage{};
  capiCertUsage(data, length, &usage);
  if (usage.logon && usage.anyPurpose) __builtin_trap();
  const uint8_t* modulus = nullptr;
  size_t modulusLength = 0;
  if (x509GetRsaModulus(data, size, &modulus, &modulusLength)) {
    const CapiKey key{0, modulus, static_cast<int32_t>(modulusLength), nullptr, nullptr, 0};
    if (!capiCertMatchesKey(data, length, &key)) __builtin_trap();
  }
  const char* curve = nullptr;
  const uint8_t* xy = nullptr;
  if (x509GetEcPublicKey(data, size, &curve, &xy)) {
    const int32_t L = curve == kCurveP384 ? 48 : curve == kCurveP256 ? 32 : 66;
    const CapiKey key{1, nullptr, 0, curve, xy, L};
    if (!capiCertMatchesKey(data, length, &key)) __builtin_trap();
    const CapiKey other{1, nullptr, 0, curve == kCurveP256 ? kCurveP384 : kCurveP256, xy, L};
    if (capiCertMatchesKey(data, length, &other)) __builtin_trap();
  }
  const CapiCertValue value{data, length};
  const CapiKey none{0, nullptr, 0, nullptr, nullptr, 0};
  if (capiBestCertForKey(&value, 1, &none) != -1) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (selector) {
    case 0: trustedList(rest, n); break;
    case 1: certificateValue(rest, n); break;
    case 2: curveFile(rest, n); break;
    case 3: cardPoint(rest, n); break;
    case 4: certificateUse(rest, n); break;
    default: break;
  }
  return 0;
}
