// Certificate usage, candidate ranking and key-to-certificate matching over DER bytes.
#include <cstring>

#include "crypto/der.h"
#include "pkcs11/capi.h"
#include "tool/tool.h"

namespace {
// Works out from raw certificate bytes what a certificate may be used for, which of two usage
// records ranks higher, and which certificate belongs to a key. capiCertUsage fills the record
// that capiIsBetterCandidate compares, while capiEcKeyFromDer builds the EC form of the key that
// capiCertMatchesKey and capiBestCertForKey take. Nothing here allocates or keeps state between
// calls. Unreadable input gives a zeroed record, false or -1.
constexpr const char* kLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr const char* kEnrollAgent = "1.3.6.1.4.1.311.20.2.1";
constexpr const char* kAnyPurpose = "2.5.29.37.0";

int32_t curveSize(const char* curve) {
  // Compares addresses, not characters: the curve must be the very constant from crypto/der.h. A
  // copy of the same text, like null, yields 0, which callers treat as an unknown curve.
  if (curve == kCurveP256) return 32;
  if (curve == kCurveP384) return 48;
  if (curve == kCurveP521) return 66;
  return 0;
}

bool readable(const uint8_t* bytes, int32_t length) { return bytes != nullptr && length > 0; }
}  // namespace

void capiCertUsage(const uint8_t* cert, int32_t length, CapiUsage* usage) {
  if (usage == nullptr) return;
  std::memset(usage, 0, sizeof *usage);
  int64_t notBefore = 0;
  // The record is already zeroed here, so a certificate without a readable notBefore reports no
  // usage at all, not even any purpose.
  if (!readable(cert, length) || !x509GetNotBefore(cert, static_cast<size_t>(length), &notBefore)) return;
  usage->notBefore = notBefore;
  const auto n = static_cast<size_t>(length);
  char oid[OID_TEXT_MAX];
  const bool listsAny = x509NextEkuOid(cert, n, 0, oid) != 0;
  if (!listsAny) {
    // No extension, or one listing no purpose: good for anything.
    usage->anyPurpose = 1;
    return;
  }
  usage->logon = x509HasEku(cert, n, kLogon);
  // Asked only without logon, so a certificate listing both purposes ranks by logon and has
  // anyPurpose 0.
  if (!usage->logon) usage->anyPurpose = x509HasEku(cert, n, kAnyPurpose);
  usage->enrollAgent = x509HasEku(cert, n, kEnrollAgent);
}

bool capiIsBetterCandidate(const CapiUsage* candidate, const CapiUsage* best) {
  if (candidate == nullptr) return false;
  if (best == nullptr) return true;
  // Each test returns only when the two records differ in that flag, so a later date can't
  // outweigh a higher flag: a logon certificate from 2015 beats an enrolment-agent one from 2020.
  if ((candidate->logon != 0) != (best->logon != 0)) return candidate->logon != 0;
  if ((candidate->enrollAgent != 0) != (best->enrollAgent != 0)) return candidate->enrollAgent != 0;
  if ((candidate->anyPurpose != 0) != (best->anyPurpose != 0)) return candidate->anyPurpose != 0;
  if (candidate->notBefore != best->notBefore) return candidate->notBefore > best->notBefore;
  return true;
}

bool capiEcKeyFromDer(const uint8_t* params, int32_t paramsLength, const uint8_t* point, int32_t pointLength,
                      CapiKey* key) {
  if (key == nullptr || !readable(params, paramsLength) || !readable(point, pointLength)) return false;
  // The key is written only after both the curve and the point are accepted; on false the caller's
  // record keeps its former contents.
  const char* curve = ecCurveFromParams(params, static_cast<size_t>(paramsLength));
  const int32_t size = curveSize(curve);
  if (size == 0) return false;
  const uint8_t* xy = ecPointRaw(point, static_cast<size_t>(pointLength), static_cast<size_t>(size));
  if (xy == nullptr) return false;
  *key = {1, nullptr, 0, curve, xy, size};
  return true;
}

bool capiCertMatchesKey(const uint8_t* cert, int32_t length, const CapiKey* key) {
  if (key == nullptr || !readable(cert, length)) return false;
  const auto n = static_cast<size_t>(length);
  if (!key->isEc) {
    const uint8_t* modulus = nullptr;
    size_t modulusLength = 0;
    if (!readable(key->modulus, key->modulusLength) || !x509GetRsaModulus(cert, n, &modulus, &modulusLength))
      return false;
    return toolBigEndianEqual(modulus, static_cast<int>(modulusLength), key->modulus, key->modulusLength);
  }
  const char* curve = nullptr;
  const uint8_t* xy = nullptr;
  if (key->xy == nullptr || key->size <= 0 || !x509GetEcPublicKey(cert, n, &curve, &xy)) return false;
  // Only the first half of the point is compared, for example 32 of the 64 bytes on P-256. The
  // size test comes first because key->size sets how far memcmp reads.
  return curve == key->curve && curveSize(curve) == key->size &&
         std::memcmp(xy, key->xy, static_cast<size_t>(key->size)) == 0;
}

int32_t capiBestCertForKey(const CapiCertValue* values, int32_t count, const CapiKey* key) {
  int32_t best = -1;
  int64_t bestTime = 0;
  for (int32_t i = 0; values != nullptr && i < count; ++i) {
    int64_t notBefore = 0;
    if (!readable(values[i].bytes, values[i].length) ||
        !x509GetNotBefore(values[i].bytes, static_cast<size_t>(values[i].length), &notBefore))
      continue;
    if (!capiCertMatchesKey(values[i].bytes, values[i].length, key)) continue;
    // The strict comparison keeps the earlier index on a tie: matching values with notBefore 100,
    // 300, 300 give index 1. Testing best < 0 first lets a date before 1970, which is negative,
    // still win as the first match.
    if (best < 0 || notBefore > bestTime) {
      best = i;
      bestTime = notBefore;
    }
  }
  return best;
}
