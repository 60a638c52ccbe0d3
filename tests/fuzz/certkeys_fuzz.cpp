// libFuzzer target over the values of certificate and key objects. The first byte selects what the
// rest is:
//   0  a trusted-certificate list (the first 20 bytes the digest looked for)
//   1  a certificate value: validity, serial, subject and issuer as the certificate attributes read them
// Further selectors are the curve files, the card's EC points and the certificate usage rules.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/der.h"
#include "format5/object_values.h"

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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (selector) {
    case 0: trustedList(rest, n); break;
    case 1: certificateValue(rest, n); break;
    default: break;
  }
  return 0;
}
