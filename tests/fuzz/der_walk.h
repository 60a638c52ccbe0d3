// One input through every DER and X.509 routine: what der_fuzz runs per input, and what the unit
// tests replay for the corpus and the regression inputs. The input sits in a buffer of exactly its
// size, so that any read past it is caught.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/der.h"

namespace derfuzz {

// A walk over every element, children first; depth bounded.
inline void walk(DerCursor* parent, int depth) {
  if (depth > 64) return;
  DerCursor child;
  for (int i = 0; i < 4096 && derNext(0, &child, parent); ++i) {
    if (child.tag & 0x20) {
      walk(&child, depth + 1);
      if (!derAtEnd(&child)) return;  // an open indefinite element: nothing after it can be read
    }
    if (child.end) {
      char text[OID_TEXT_MAX];
      if (child.tag == 0x06) (void)oidToText(child.value, static_cast<size_t>(child.end - child.value), text);
      int64_t t;
      (void)derTime(&child, &t);
    }
  }
  (void)derAtEnd(parent);
}

inline void runOne(const uint8_t* data, size_t size) {
  // Exactly sized heap copy (the fuzzer's own buffer may be larger).
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!buf) return;
  if (size) std::memcpy(buf, data, size);

  X509View view;
  (void)x509Parse(buf, size, &view);
  const uint8_t* p = nullptr;
  size_t n = 0;
  int64_t t = 0;
  (void)x509GetSerial(buf, size, &p, &n);
  (void)x509GetIssuer(buf, size, &p, &n);
  (void)x509GetSubject(buf, size, &p, &n);
  (void)x509GetNotBefore(buf, size, &t);
  (void)x509GetNotAfter(buf, size, &t);
  (void)x509GetRsaModulus(buf, size, &p, &n);
  const char* curve = nullptr;
  (void)x509GetEcPublicKey(buf, size, &curve, &p);
  char text[OID_TEXT_MAX];
  int critical = 0;
  size_t pos = 0;
  for (int i = 0; i < 1024 && (pos = x509NextExtension(buf, size, pos, text, &critical, &p, &n)) != 0; ++i) {
  }
  pos = 0;
  for (int i = 0; i < 1024 && (pos = x509NextEkuOid(buf, size, pos, text)) != 0; ++i) {
  }
  (void)x509FindEku(buf, size, &p, &n);
  (void)x509HasEku(buf, size, "1.3.6.1.5.5.7.3.2");

  DerCursor top;
  if (derOpen(0, &top, buf, size) && (top.tag & 0x20)) walk(&top, 0);
  (void)oidToText(buf, size, text);
  (void)ecCurveFromParams(buf, size);
  for (size_t L : {32u, 48u, 66u}) (void)ecPointRaw(buf, size, L);
  std::free(buf);
}

}  // namespace derfuzz
