// Default key containers and the attributes computed from certificates: the container chosen from the
// token's keys and certificates, the stored names of the default-containers object, the matching of keys
// and certificates, and the certificate class's derived attributes. Log module "PKCS11.capi".
#pragma once
#include <cstdint>

#include "pkcs11/attr.h"

struct PkcsObject;
struct PkcsToken;

// ---- over DER bytes (capi_usage.cpp: no token or object-layer header) ----

// What a certificate says about its use; all 0 without a readable notBefore.
struct CapiUsage {
  int32_t logon;        // lists smart-card logon
  int32_t enrollAgent;  // lists the enrolment agent
  int32_t anyPurpose;   // lists any purpose (without logon), or lists no purpose at all
  int64_t notBefore;    // seconds since 1970, UTC
};
void capiCertUsage(const uint8_t* cert, int32_t length, CapiUsage* usage);
// The first difference decides: logon, enrolment agent, any purpose, later notBefore; equal records
// let the candidate win.
bool capiIsBetterCandidate(const CapiUsage* candidate, const CapiUsage* best);

// The public part of a key as its certificate must show it.
struct CapiKey {
  int32_t isEc;
  const uint8_t* modulus;  // RSA: big-endian, leading zeros allowed
  int32_t modulusLength;
  const char* curve;       // EC: one of crypto/der.h's curve texts
  const uint8_t* xy;       // EC: X then Y, `size` bytes each
  int32_t size;
};
// An EC key from its CKA_EC_PARAMS and CKA_EC_POINT (DER): false when the curve is unknown or the point
// is not an uncompressed point of it.
bool capiEcKeyFromDer(const uint8_t* params, int32_t paramsLength, const uint8_t* point, int32_t pointLength,
                      CapiKey* key);
// RSA: equal moduli as numbers; EC: the same curve and equal X coordinates.
bool capiCertMatchesKey(const uint8_t* cert, int32_t length, const CapiKey* key);
// One certificate value of a search.
struct CapiCertValue {
  const uint8_t* bytes;
  int32_t length;
};
// The certificate of a key among values in search order: the matching one with the latest notBefore,
// the first found on a tie; certificates without notBefore are passed over. Its index, -1 for none.
int32_t capiBestCertForKey(const CapiCertValue* values, int32_t count, const CapiKey* key);

// ---- on the token's objects (capi.cpp) ----
int32_t obReadProxy_CapiAttr(PkcsObject* object, AttrNode* node);
int32_t obRead_CapiAttr(PkcsObject* object, AttrNode* node);
int32_t capiReadAttributes(PkcsObject* object, AttrTemplate* tmpl);
int32_t capiReadProxyAttributes(PkcsObject* proxy, AttrTemplate* tmpl);
int32_t capiUpdateDefaultContainers(PkcsObject* object, AttrTemplate* tmpl);
PkcsObject* capiFindContainerByName(PkcsToken* token, const uint8_t* name, int32_t length);
PkcsObject* capiFindCertForKey(PkcsObject* key);
PkcsObject* capiFindKeyForCert(PkcsObject* certificate);
PkcsObject* capiFindKeyByModulus(PkcsToken* token, const uint8_t* modulus, int32_t length);
PkcsObject* capiFindEcKey(PkcsToken* token, const char* curve, const uint8_t* xy);
int32_t certDeriveAttributes(PkcsObject* certificate, AttrTemplate* tmpl);
// The first 3 bytes of the certificate's SHA-1.
int32_t certCheckValue(const uint8_t* cert, int32_t length, uint8_t out[3]);
