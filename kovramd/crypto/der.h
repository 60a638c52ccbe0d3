// Allocation-free DER reader and writer with the X.509 certificate access of the token layers and
// the card module. Every routine works in place on the caller's bytes and returns pointers into
// them; a failed routine writes none of its outputs.
#pragma once
#include <cstddef>
#include <cstdint>

// The three curves the library knows, by object identifier text. Routines that return a curve
// return one of these pointers.
extern const char* const kCurveP256;  // "1.2.840.10045.3.1.7"
extern const char* const kCurveP384;  // "1.3.132.0.34"
extern const char* const kCurveP521;  // "1.3.132.0.35"

// Room for the longest identifier text oidToText writes (254 characters and the terminator).
enum : int { OID_TEXT_MAX = 255, OID_DER_MAX = 64 };

// A view of one TLV inside a buffer. An all-zero cursor is empty (what every failed read leaves).
struct DerCursor {
  uint8_t tag;                // one-byte tag
  const uint8_t* start;       // the tag byte
  const uint8_t* value;       // first content byte
  const uint8_t* next;        // next unread child (starts at value); null while an indefinite child is open
  const uint8_t* end;         // just past the content; null for an indefinite length until its end is found
  DerCursor* parent;          // the cursor whose content holds this element, or null
  const uint8_t* limit;       // no read through this cursor goes past this point
};

// Object identifiers.
int oidFromText(const char* text, uint8_t* out, size_t* outLen);  // out: OID_DER_MAX bytes
int oidToText(const uint8_t* content, size_t length, char* out);  // out: OID_TEXT_MAX chars
size_t derPutOid(uint8_t* out, const uint8_t* content, size_t length);
size_t derOidFromText(const char* text, uint8_t* out);

// Cursor.
int derReadTlv(uint8_t expectedTag, DerCursor* cursor, const uint8_t* position, const uint8_t* limit);
int derOpen(uint8_t expectedTag, DerCursor* cursor, const uint8_t* buffer, size_t length);
int derNext(uint8_t expectedTag, DerCursor* child, DerCursor* parent);
int derNextEither(uint8_t tagA, uint8_t tagB, DerCursor* child, DerCursor* parent);
int derAtEnd(DerCursor* cursor);
uint32_t beToUint(const uint8_t* bytes, size_t count);
size_t derPutLength(uint8_t* out, size_t length);

// Times (seconds since 1970, UTC).
int derUtcTime(const DerCursor* cursor, int64_t* out);
int derGeneralizedTime(const DerCursor* cursor, int64_t* out);
int derTime(const DerCursor* cursor, int64_t* out);
int derTimeParse(const char* text, size_t length, int yearDigits, int64_t* out);

// Certificates.
struct X509View {
  uint32_t version;
  DerCursor serial;
  DerCursor signatureAlgorithm;
  DerCursor issuer;
  DerCursor notAfter;
  DerCursor notBefore;
  DerCursor subject;
  DerCursor subjectPublicKeyInfo;
  DerCursor issuerUniqueId;
  DerCursor subjectUniqueId;
  DerCursor extensions;
  DerCursor outerSignatureAlgorithm;
  DerCursor signatureValue;
};
int x509Parse(const uint8_t* cert, size_t length, X509View* view);
int x509GetSerial(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen);
int x509GetIssuer(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen);
int x509GetSubject(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen);
int x509GetNotBefore(const uint8_t* cert, size_t length, int64_t* out);
int x509GetNotAfter(const uint8_t* cert, size_t length, int64_t* out);
int x509GetRsaModulus(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen);
int x509GetEcPublicKey(const uint8_t* cert, size_t length, const char** curve, const uint8_t** point);
// Positions are byte offsets into the certificate: 0 reads the first item; each successful call
// returns the position of the following one, and a call at the end (or on error) returns 0.
size_t x509NextExtension(const uint8_t* cert, size_t length, size_t position, char* oidText, int* critical,
                         const uint8_t** value, size_t* valueLen);
int x509FindEku(const uint8_t* cert, size_t length, const uint8_t** value, size_t* valueLen);
size_t x509NextEkuOid(const uint8_t* cert, size_t length, size_t position, char* oidText);
int x509HasEku(const uint8_t* cert, size_t length, const char* oidText);

// EC.
const char* ecCurveFromParams(const uint8_t* der, size_t length);
// An OCTET STRING of exactly 2 * coordLen + 1 content bytes starting 0x04: a pointer to X.
const uint8_t* ecPointRaw(const uint8_t* der, size_t length, size_t coordLen);
size_t derEcPoint(int curveBits, const uint8_t* xy, uint8_t* out);
