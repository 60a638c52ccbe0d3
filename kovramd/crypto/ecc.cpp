// Curve table, CNG ECC blobs and the bridge to the system's libcrypto for the exported EC functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/ecc.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "crypto/der.h"
#include "crypto/mpi.h"
#include "platform/bcrypt.h"
#include "platform/module.h"
#include "platform/sysmodule.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

// Domain parameters (FIPS 186-4 / SEC 2).
constexpr uint8_t kP256P[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Group order n. eccScalarValid takes a private scalar only from 1 to n - 1, so this table sets
// the upper limit for signing, key agreement and public key derivation.
constexpr uint8_t kP256N[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84,
    0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

// Coefficient a, which equals p - 3 and is stored as the positive residue. eccPointOnCurve can
// therefore multiply it with x directly and needs no signed arithmetic.
constexpr uint8_t kP256A[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
};

constexpr uint8_t kP256B[32] = {
    0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD, 0x55,
    0x76, 0x98, 0x86, 0xBC, 0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53, 0xB0, 0xF6,
    0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B,
};

// The generator tables are only handed on through kCurveTable. publicFromScalar takes the
// generator from libcrypto's own group object instead.
constexpr uint8_t kP256Gx[32] = {
    0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
    0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0,
    0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
};

constexpr uint8_t kP256Gy[32] = {
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A,
    0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE,
    0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5,
};

constexpr uint8_t kP384P[48] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
};

constexpr uint8_t kP384N[48] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xC7, 0x63, 0x4D, 0x81, 0xF4, 0x37, 0x2D, 0xDF, 0x58, 0x1A, 0x0D, 0xB2,
    0x48, 0xB0, 0xA7, 0x7A, 0xEC, 0xEC, 0x19, 0x6A, 0xCC, 0xC5, 0x29, 0x73,
};

constexpr uint8_t kP384A[48] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFC,
};

constexpr uint8_t kP384B[48] = {
    0xB3, 0x31, 0x2F, 0xA7, 0xE2, 0x3E, 0xE7, 0xE4, 0x98, 0x8E, 0x05, 0x6B,
    0xE3, 0xF8, 0x2D, 0x19, 0x18, 0x1D, 0x9C, 0x6E, 0xFE, 0x81, 0x41, 0x12,
    0x03, 0x14, 0x08, 0x8F, 0x50, 0x13, 0x87, 0x5A, 0xC6, 0x56, 0x39, 0x8D,
    0x8A, 0x2E, 0xD1, 0x9D, 0x2A, 0x85, 0xC8, 0xED, 0xD3, 0xEC, 0x2A, 0xEF,
};

constexpr uint8_t kP384Gx[48] = {
    0xAA, 0x87, 0xCA, 0x22, 0xBE, 0x8B, 0x05, 0x37, 0x8E, 0xB1, 0xC7, 0x1E,
    0xF3, 0x20, 0xAD, 0x74, 0x6E, 0x1D, 0x3B, 0x62, 0x8B, 0xA7, 0x9B, 0x98,
    0x59, 0xF7, 0x41, 0xE0, 0x82, 0x54, 0x2A, 0x38, 0x55, 0x02, 0xF2, 0x5D,
    0xBF, 0x55, 0x29, 0x6C, 0x3A, 0x54, 0x5E, 0x38, 0x72, 0x76, 0x0A, 0xB7,
};

constexpr uint8_t kP384Gy[48] = {
    0x36, 0x17, 0xDE, 0x4A, 0x96, 0x26, 0x2C, 0x6F, 0x5D, 0x9E, 0x98, 0xBF,
    0x92, 0x92, 0xDC, 0x29, 0xF8, 0xF4, 0x1D, 0xBD, 0x28, 0x9A, 0x14, 0x7C,
    0xE9, 0xDA, 0x31, 0x13, 0xB5, 0xF0, 0xB8, 0xC0, 0x0A, 0x60, 0xB1, 0xCE,
    0x1D, 0x7E, 0x81, 0x9D, 0x7A, 0x43, 0x1D, 0x7C, 0x90, 0xEA, 0x0E, 0x5F,
};

// 521 bits do not fill whole bytes: (521 + 7) / 8 = 66, and 65 bytes hold 520 bits, so the leading
// byte carries a single bit. The other P-521 tables keep the same 66-byte width, with leading
// zeros where needed.
constexpr uint8_t kP521P[66] = {
    0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

constexpr uint8_t kP521N[66] = {
    0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 0x51, 0x86,
    0x87, 0x83, 0xBF, 0x2F, 0x96, 0x6B, 0x7F, 0xCC, 0x01, 0x48, 0xF7, 0x09,
    0xA5, 0xD0, 0x3B, 0xB5, 0xC9, 0xB8, 0x89, 0x9C, 0x47, 0xAE, 0xBB, 0x6F,
    0xB7, 0x1E, 0x91, 0x38, 0x64, 0x09,
};

constexpr uint8_t kP521A[66] = {
    0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
};

constexpr uint8_t kP521B[66] = {
    0x00, 0x51, 0x95, 0x3E, 0xB9, 0x61, 0x8E, 0x1C, 0x9A, 0x1F, 0x92, 0x9A,
    0x21, 0xA0, 0xB6, 0x85, 0x40, 0xEE, 0xA2, 0xDA, 0x72, 0x5B, 0x99, 0xB3,
    0x15, 0xF3, 0xB8, 0xB4, 0x89, 0x91, 0x8E, 0xF1, 0x09, 0xE1, 0x56, 0x19,
    0x39, 0x51, 0xEC, 0x7E, 0x93, 0x7B, 0x16, 0x52, 0xC0, 0xBD, 0x3B, 0xB1,
    0xBF, 0x07, 0x35, 0x73, 0xDF, 0x88, 0x3D, 0x2C, 0x34, 0xF1, 0xEF, 0x45,
    0x1F, 0xD4, 0x6B, 0x50, 0x3F, 0x00,
};

constexpr uint8_t kP521Gx[66] = {
    0x00, 0xC6, 0x85, 0x8E, 0x06, 0xB7, 0x04, 0x04, 0xE9, 0xCD, 0x9E, 0x3E,
    0xCB, 0x66, 0x23, 0x95, 0xB4, 0x42, 0x9C, 0x64, 0x81, 0x39, 0x05, 0x3F,
    0xB5, 0x21, 0xF8, 0x28, 0xAF, 0x60, 0x6B, 0x4D, 0x3D, 0xBA, 0xA1, 0x4B,
    0x5E, 0x77, 0xEF, 0xE7, 0x59, 0x28, 0xFE, 0x1D, 0xC1, 0x27, 0xA2, 0xFF,
    0xA8, 0xDE, 0x33, 0x48, 0xB3, 0xC1, 0x85, 0x6A, 0x42, 0x9B, 0xF9, 0x7E,
    0x7E, 0x31, 0xC2, 0xE5, 0xBD, 0x66,
};

constexpr uint8_t kP521Gy[66] = {
    0x01, 0x18, 0x39, 0x29, 0x6A, 0x78, 0x9A, 0x3B, 0xC0, 0x04, 0x5C, 0x8A,
    0x5F, 0xB4, 0x2C, 0x7D, 0x1B, 0xD9, 0x98, 0xF5, 0x44, 0x49, 0x57, 0x9B,
    0x44, 0x68, 0x17, 0xAF, 0xBD, 0x17, 0x27, 0x3E, 0x66, 0x2C, 0x97, 0xEE,
    0x72, 0x99, 0x5E, 0xF4, 0x26, 0x40, 0xC5, 0x50, 0xB9, 0x01, 0x3F, 0xAD,
    0x07, 0x61, 0x35, 0x3C, 0x70, 0x86, 0xA2, 0x72, 0xC2, 0x40, 0x88, 0xBE,
    0x94, 0x76, 0x9F, 0xD1, 0x66, 0x50,
};

// Ties an identifier to its parameters. The entry holds the address of the identifier pointer, not
// its text, so the pointer defined in another source file is read at lookup time and not while
// this table is initialised.
struct CurveEntry {
  const char* const* oid;
  EccCurveInfo info;
};
// The order inside each initializer must match the fields of EccCurveInfo: bits, libcrypto number,
// ECDSA name with public and private magic, the same three for ECDH, then p, n, a, b, Gx, Gy.
// Pointers to these entries are handed out by eccCurveFind and stay valid for the life of the
// process.
const CurveEntry kCurveTable[] = {
    {&kCurveP256,
     {256, NID_X9_62_prime256v1, u"ECDSA_P256", BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC,
      u"ECDH_P256", BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC, kP256P, kP256N, kP256A, kP256B,
      kP256Gx, kP256Gy}},
    {&kCurveP384,
     {384, NID_secp384r1, u"ECDSA_P384", BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC,
      u"ECDH_P384", BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC, kP384P, kP384N, kP384A, kP384B,
      kP384Gx, kP384Gy}},
    {&kCurveP521,
     {521, NID_secp521r1, u"ECDSA_P521", BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC,
      u"ECDH_P521", BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC, kP521P, kP521N, kP521A, kP521B,
      kP521Gx, kP521Gy}},
};
// The numbers are compiled in from the headers, while the library that interprets them is found at
// run time. Pinning the values stops the build if the headers ever disagree.
static_assert(NID_X9_62_prime256v1 == 415 && NID_secp384r1 == 715 && NID_secp521r1 == 716, "curve numbers");

// Byte width of the largest curve, P-521. The stack buffers below are sized from it, so a larger
// curve in kCurveTable needs this raised first.
constexpr int kMaxSize = 66;

// ---- libcrypto binding ----------------------------------------------------------------------------

struct OpensslApi {
  // Each member repeats the name of the function it points to, and the leading :: makes decltype
  // take the type from the global declaration in the header. A new function needs a member here
  // and a row in kEntries; without the row its pointer stays null.
  decltype(&::EC_KEY_new_by_curve_name) EC_KEY_new_by_curve_name;
  decltype(&::EC_KEY_free) EC_KEY_free;
  decltype(&::EC_KEY_generate_key) EC_KEY_generate_key;
  decltype(&::EC_KEY_get0_group) EC_KEY_get0_group;
  decltype(&::EC_KEY_get0_private_key) EC_KEY_get0_private_key;
  decltype(&::EC_KEY_set_public_key) EC_KEY_set_public_key;
  decltype(&::EC_GROUP_get0_generator) EC_GROUP_get0_generator;
  decltype(&::EC_GROUP_new_by_curve_name) EC_GROUP_new_by_curve_name;
  decltype(&::EC_GROUP_free) EC_GROUP_free;
  decltype(&::EC_POINT_new) EC_POINT_new;
  decltype(&::EC_POINT_copy) EC_POINT_copy;
  decltype(&::EC_POINT_free) EC_POINT_free;
  decltype(&::EC_POINT_set_affine_coordinates_GFp) EC_POINT_set_affine_coordinates_GFp;
  decltype(&::EC_POINT_get_affine_coordinates_GFp) EC_POINT_get_affine_coordinates_GFp;
  decltype(&::EC_KEY_set_private_key) EC_KEY_set_private_key;
  decltype(&::EC_POINT_mul) EC_POINT_mul;
  decltype(&::BN_new) BN_new;
  decltype(&::BN_bin2bn) BN_bin2bn;
  decltype(&::BN_bn2bin) BN_bn2bin;
  decltype(&::BN_num_bits) BN_num_bits;
  decltype(&::BN_clear_free) BN_clear_free;
  decltype(&::ECDSA_do_sign) ECDSA_do_sign;
  decltype(&::ECDSA_SIG_free) ECDSA_SIG_free;
  decltype(&::ECDSA_do_verify) ECDSA_do_verify;
  decltype(&::ECDH_compute_key) ECDH_compute_key;
  decltype(&::ECDSA_SIG_get0) ECDSA_SIG_get0;
};

// Builds the lookup string, the offset and the flag from one name, so the symbol asked for and the
// member it is stored in cannot drift apart.
#define KV_ENTRY(name, required) {#name, offsetof(OpensslApi, name), required}
struct EntryDef {
  const char* name;
  size_t offset;
  bool required;  // every entry point that is called must resolve
};
// opensslLoad walks this table. The two rows marked false may leave a null pointer in g_api; no
// function in this file calls them, and one that starts to must turn its row to true.
const EntryDef kEntries[] = {
    KV_ENTRY(EC_KEY_new_by_curve_name, true),
    KV_ENTRY(EC_KEY_free, true),
    KV_ENTRY(EC_KEY_generate_key, true),
    KV_ENTRY(EC_KEY_get0_group, true),
    KV_ENTRY(EC_KEY_get0_private_key, true),
    KV_ENTRY(EC_KEY_set_public_key, false),
    KV_ENTRY(EC_GROUP_get0_generator, true),
    KV_ENTRY(EC_GROUP_new_by_curve_name, true),
    KV_ENTRY(EC_GROUP_free, true),
    KV_ENTRY(EC_POINT_new, true),
    KV_ENTRY(EC_POINT_copy, true),
    KV_ENTRY(EC_POINT_free, true),
    KV_ENTRY(EC_POINT_set_affine_coordinates_GFp, true),
    KV_ENTRY(EC_POINT_get_affine_coordinates_GFp, true),
    KV_ENTRY(EC_KEY_set_private_key, true),
    KV_ENTRY(EC_POINT_mul, true),
    KV_ENTRY(BN_new, true),
    KV_ENTRY(BN_bin2bn, true),
    KV_ENTRY(BN_bn2bin, true),
    KV_ENTRY(BN_num_bits, true),
    KV_ENTRY(BN_clear_free, true),
    KV_ENTRY(ECDSA_do_sign, true),
    KV_ENTRY(ECDSA_SIG_free, true),
    KV_ENTRY(ECDSA_do_verify, false),
    KV_ENTRY(ECDH_compute_key, true),
    KV_ENTRY(ECDSA_SIG_get0, true),
};
#undef KV_ENTRY

OpensslApi g_api;                      // written once, before the state's release store
std::atomic<int32_t> g_state{-1};      // -1 not loaded, 1 loaded
std::mutex g_loadLock;
char g_soname[64] = "libcrypto.so.3";

// The pointer itself is never null, but its members are until opensslLoad has returned RC_OK. The
// exported functions ensure this by going through enter() first.
const OpensslApi* api() { return &g_api; }

// ---- checks with the table's constants ------------------------------------------------------------

struct Num {
  // Little numbers sit in a full-size array whose unused digits are zero, so values of different
  // curves can be compared over MP_MAX_DIGITS. The destructor wipes the digits because
  // eccScalarValid keeps a private scalar in one.
  MpDigit d[MP_MAX_DIGITS];
  Num() { mpZero(d, MP_MAX_DIGITS); }
  ~Num() { mpWipe(d, sizeof(d)); }
};

// a = (a + b) mod p, both below p.
void addMod(Num& a, const Num& b, const Num& p, int digits) {
  // The extra digit catches the carry out of the top digit of p. As both inputs are below p, the
  // sum is below 2p and one subtraction is enough: with p = 7, 5 + 4 = 9 becomes 2.
  mpAdd(a.d, a.d, b.d, digits + 1);
  if (mpCmp(a.d, p.d, digits + 1) >= 0) mpSub(a.d, a.d, p.d, digits + 1);
}

// Writes a number right-aligned at a fixed width; false when it does not fit.
bool bnToFixed(const BIGNUM* bn, uint8_t* out, int width) {
  if (!bn) return false;
  // BN_num_bits ignores leading zeros, so the byte count can be smaller than the field. A 250-bit
  // value gives n = 32, a 248-bit one n = 31, which at width 32 leaves one zero byte in front.
  // Zero gives n = 0 and an all-zero field.
  int n = (api()->BN_num_bits(bn) + 7) / 8;
  if (n > width) return false;
  std::memset(out, 0, static_cast<size_t>(width - n));
  return api()->BN_bn2bin(bn, out + (width - n)) == n;
}

// Q = d * G at byte-size width: the generator copied into a new point, multiplied by the scalar.
bool publicFromScalar(const EccCurveInfo* info, const BIGNUM* d, uint8_t* xy) {
  // Needs a loaded library, and xy must have room for 2 * L bytes, X then Y. A failure can leave X
  // already written, so callers pass a local buffer and copy it out only on success.
  const OpensslApi* a = api();
  int L = eccCurveSize(info);
  EC_GROUP* group = a->EC_GROUP_new_by_curve_name(info->nid);
  // The generator is borrowed from the group and must not be freed; base is an own copy that is.
  const EC_POINT* g = group ? a->EC_GROUP_get0_generator(group) : nullptr;
  EC_POINT* base = group ? a->EC_POINT_new(group) : nullptr;
  EC_POINT* q = group ? a->EC_POINT_new(group) : nullptr;
  BIGNUM* x = a->BN_new();
  BIGNUM* y = a->BN_new();
  // The chain stops at the first failure, so no call runs with a null group, point or number. In
  // EC_POINT_mul the null third argument drops the generator term, leaving q = d * base.
  bool ok = group && g && base && q && x && y && a->EC_POINT_copy(base, g) == 1 &&
            a->EC_POINT_mul(group, q, nullptr, base, d, nullptr) == 1 &&
            a->EC_POINT_get_affine_coordinates_GFp(group, q, x, y, nullptr) == 1 && bnToFixed(x, xy, L) &&
            bnToFixed(y, xy + L, L);
  // BN_clear_free accepts null, so x and y need no test. The points go before the group they were
  // created from.
  a->BN_clear_free(x);
  a->BN_clear_free(y);
  if (q) a->EC_POINT_free(q);
  if (base) a->EC_POINT_free(base);
  if (group) a->EC_GROUP_free(group);
  return ok;
}

// Common entry checks of the exported functions: loaded library and a known curve.
int32_t enter(const char* curve, const EccCurveInfo** info) {
  // Loading comes first, which is what lets the callers use api() afterwards. A missing library, a
  // null curve and an unknown curve all give the same RC_NOT_SUPPORTED.
  if (opensslLoad() != RC_OK) return RC_NOT_SUPPORTED;
  *info = eccCurveFind(curve);
  return *info ? RC_OK : RC_NOT_SUPPORTED;
}

}  // namespace

// ---- curve table ----------------------------------------------------------------------------------

const EccCurveInfo* eccCurveFind(const char* curve) {
  if (!curve) return nullptr;
  for (const CurveEntry& e : kCurveTable) {
    // Compares the text, not the pointer, so a caller's own copy of the identifier matches as
    // well.
    if (std::strcmp(curve, *e.oid) == 0) return &e.info;
  }
  return nullptr;
}

int32_t eccCurveBits(const char* curve) {
  const EccCurveInfo* info = eccCurveFind(curve);
  return info ? info->bits : 0;
}

// Rounds up to whole bytes: 256 gives 32, 384 gives 48, 521 gives 66. A null entry gives 0, which
// is how kvEccGetByteSize reports an unknown curve.
int32_t eccCurveSize(const EccCurveInfo* info) { return info ? (info->bits + 7) / 8 : 0; }

extern "C" int32_t kvEccGetByteSize(const char* curve) { return eccCurveSize(eccCurveFind(curve)); }

// Checks 1 <= scalar < n. Neither pointer is tested here: info must come from a successful lookup
// and scalar must point to a full curve width of bytes, so callers test for null earlier in the
// same condition.
bool eccScalarValid(const EccCurveInfo* info, const uint8_t* scalar) {
  int L = eccCurveSize(info);
  Num s, n;
  mpDecode(s.d, MP_MAX_DIGITS, scalar, static_cast<size_t>(L));
  mpDecode(n.d, MP_MAX_DIGITS, info->n, static_cast<size_t>(L));
  return !mpIsZero(s.d, MP_MAX_DIGITS) && mpCmp(s.d, n.d, MP_MAX_DIGITS) < 0;
}

// Takes X and Y at full curve width, one after the other, and checks them against the curve
// equation using only the table's constants, so it works without libcrypto. Both pointers must be
// valid.
bool eccPointOnCurve(const EccCurveInfo* info, const uint8_t* xy) {
  size_t L = static_cast<size_t>(eccCurveSize(info));
  Num x, y, p, a, b;
  mpDecode(x.d, MP_MAX_DIGITS, xy, L);
  mpDecode(y.d, MP_MAX_DIGITS, xy + L, L);
  mpDecode(p.d, MP_MAX_DIGITS, info->p, L);
  mpDecode(a.d, MP_MAX_DIGITS, info->a, L);
  mpDecode(b.d, MP_MAX_DIGITS, info->b, L);
  // Coordinates must already be reduced. Otherwise x and x + p would pass as two encodings of one
  // point, and addMod needs inputs below p.
  if (mpCmp(x.d, p.d, MP_MAX_DIGITS) >= 0 || mpCmp(y.d, p.d, MP_MAX_DIGITS) >= 0) return false;
  // Digits actually used by p, so the modular steps run at the size of the curve and not at
  // MP_MAX_DIGITS.
  int k = mpDigits(p.d, MP_MAX_DIGITS);
  // y^2 = x^3 + a*x + b (mod p)
  Num lhs, rhs, t;
  // t is used twice: first for x^2, which gives x^3 in rhs, then for a*x. The point (0, 0) fails
  // the comparison, since the left side is 0 and the right side is b.
  mpModMul(lhs.d, y.d, y.d, p.d, k);
  mpModMul(t.d, x.d, x.d, p.d, k);
  mpModMul(rhs.d, t.d, x.d, p.d, k);
  mpModMul(t.d, a.d, x.d, p.d, k);
  addMod(rhs, t, p, k);
  addMod(rhs, b, p, k);
  return mpCmp(lhs.d, rhs.d, MP_MAX_DIGITS) == 0;
}

// ---- CNG blobs ------------------------------------------------------------------------------------

int32_t cngImportEcc(const char* curve, BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, int32_t,
                     const uint8_t* privateScalar) {
  const EccCurveInfo* info = eccCurveFind(curve);
  if (!info || !key) return RC_GENERAL;
  // The blob is a header, then X, Y and, for a private key, the scalar, each L bytes wide. With
  // the 8-byte header a P-256 private blob takes 8 + 3 * 32 = 104 bytes.
  ULONG L = static_cast<ULONG>(eccCurveSize(info));
  uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kMaxSize] = {};
  // The ECDSA magic is used whatever the caller intends, so algorithm has to be an ECDSA provider
  // for the same curve.
  BCRYPT_ECCKEY_BLOB hdr{privateScalar ? info->ecdsaPrivateMagic : info->ecdsaPublicMagic, L};
  std::memcpy(blob, &hdr, sizeof(hdr));
  ULONG size = static_cast<ULONG>(sizeof(hdr)) + 2 * L;
  if (privateScalar) {
    // X and Y in front of the scalar stay zero from the initializer. cngEccPublicFromPrivate
    // depends on the provider working out the point from the scalar, because it reads that point
    // back by export.
    std::memcpy(blob + size, privateScalar, L);
    size += L;
  }
  NTSTATUS rv = win::BCryptImportKeyPair(algorithm, nullptr, privateScalar ? u"ECCPRIVATEBLOB" : u"ECCPUBLICBLOB",
                                         key, blob, size, 0);
  // The blob may hold the private scalar. explicit_bzero is used because a plain memset on a
  // buffer that is not read again may be optimised away.
  explicit_bzero(blob, sizeof(blob));
  return rv == STATUS_SUCCESS ? RC_OK : RC_GENERAL;
}

int32_t cngExportEccPublic(const char* curve, BCRYPT_KEY_HANDLE key, uint8_t* xy) {
  const EccCurveInfo* info = eccCurveFind(curve);
  if (!info || !xy) return RC_GENERAL;
  ULONG L = static_cast<ULONG>(eccCurveSize(info));
  uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kMaxSize];
  ULONG size = static_cast<ULONG>(sizeof(BCRYPT_ECCKEY_BLOB)) + 2 * L, got = 0;
  NTSTATUS rv = win::BCryptExportKey(key, nullptr, u"ECCPUBLICBLOB", blob, size, &got, 0);
  BCRYPT_ECCKEY_BLOB hdr;
  std::memcpy(&hdr, blob, sizeof(hdr));
  // Success alone is not enough: the size and the width in the header must match the named curve,
  // so a key of another curve is refused before xy is written.
  if (rv != STATUS_SUCCESS || got != size || hdr.cbKey != L) return RC_GENERAL;
  std::memcpy(xy, blob + sizeof(hdr), 2 * L);
  return RC_OK;
}

// Derives X and Y by importing the bare scalar and exporting the public half. The result codes
// tell bad arguments, a call made too early and missing CNG support apart, and the state check
// precedes any CNG call.
int32_t cngEccPublicFromPrivate(const char* curve, const uint8_t* privateScalar, uint8_t* xy) {
  if (!privateScalar || !xy) return RC_BAD_ARGUMENT;
  const EccCurveInfo* info = eccCurveFind(curve);
  if (!info) return RC_NOT_SUPPORTED;
  if (toolNotYetAttached()) return RC_BAD_STATE;
  if (!cngEccAvailable() || !cryptoUseCng()) return RC_NOT_SUPPORTED;
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (win::BCryptOpenAlgorithmProvider(&alg, info->ecdsaName, nullptr, 0) != STATUS_SUCCESS) return RC_NOT_SUPPORTED;
  BCRYPT_KEY_HANDLE key = nullptr;
  int32_t rc = cngImportEcc(curve, alg, &key, 0, privateScalar);
  // The key exists only if the import worked, and it is destroyed before its provider is closed.
  // The export result is what the function returns.
  if (rc == RC_OK) {
    rc = cngExportEccPublic(curve, key, xy);
    (void)win::BCryptDestroyKey(key);
  }
  (void)win::BCryptCloseAlgorithmProvider(alg, 0);
  return rc;
}

// ---- libcrypto ------------------------------------------------------------------------------------

int32_t opensslLoad() {
  // Fast path without the lock. The acquire load pairs with the release store at the end, so a
  // thread that reads 1 also sees the complete g_api.
  if (g_state.load(std::memory_order_acquire) == 1) return RC_OK;
  std::lock_guard<std::mutex> guard(g_loadLock);
  // Another thread may have finished loading while this one waited for the lock. The mutex already
  // orders the memory here, so a relaxed load is enough.
  if (g_state.load(std::memory_order_relaxed) == 1) return RC_OK;
  HMODULE module = win::LoadLibraryExA(g_soname, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return RC_NOT_SUPPORTED;
  // Pointers are collected in a local table and copied to g_api only when every required one was
  // found, so a failed attempt leaves neither a half-filled g_api nor a changed g_state.
  OpensslApi table{};
  for (const EntryDef& e : kEntries) {
    FARPROC f = win::GetProcAddress(module, e.name);
    if (!f && e.required) {
      // An incomplete library is not used; a later call looks again.
      win::FreeLibrary(module);
      return RC_NOT_SUPPORTED;
    }
    // Copies the pointer's bytes to the member's offset, as FARPROC differs from the members'
    // types. An optional function that was not found is stored as null.
    std::memcpy(reinterpret_cast<char*>(&table) + e.offset, &f, sizeof(f));
  }
  g_api = table;
  g_state.store(1, std::memory_order_release);  // the library stays loaded for the process
  return RC_OK;
}

// Takes the load lock because opensslLoad reads g_soname under it. The name matters only until the
// first successful load; after that the fast path returns before looking at it. Null restores the
// default, and names over 63 characters are cut.
void eccTestSetLibraryName(const char* soname) {
  std::lock_guard<std::mutex> guard(g_loadLock);
  const char* name = soname ? soname : "libcrypto.so.3";
  std::strncpy(g_soname, name, sizeof(g_soname) - 1);
  g_soname[sizeof(g_soname) - 1] = 0;
}

extern "C" int32_t eccSupported_openssl() { return opensslLoad() == RC_OK ? 1 : 0; }

// Writes the scalar to privateScalar at curve width and, if publicPoint is not null, X and Y at
// twice that. Error returns before key creation leave both buffers untouched, while a later
// failure zeroes them.
extern "C" int32_t eccGenerate_openssl(const char* curve, uint8_t* privateScalar, uint8_t* publicPoint) {
  const EccCurveInfo* info = nullptr;
  int32_t rc = enter(curve, &info);
  if (rc != RC_OK) return rc;
  if (!privateScalar) return RC_BAD_ARGUMENT;
  const OpensslApi* a = api();
  int L = eccCurveSize(info);
  uint8_t d[kMaxSize], xy[2 * kMaxSize];
  EC_KEY* key = a->EC_KEY_new_by_curve_name(info->nid);
  bool ok = key && a->EC_KEY_generate_key(key) == 1;
  const BIGNUM* scalar = ok ? a->EC_KEY_get0_private_key(key) : nullptr;
  // The scalar is borrowed from the key, so both the copy and the public point computation must
  // happen before EC_KEY_free.
  ok = ok && scalar && bnToFixed(scalar, d, L) && (!publicPoint || publicFromScalar(info, scalar, xy));
  if (key) a->EC_KEY_free(key);
  if (ok) {
    // Outputs are filled only after every step has worked, so a caller never receives a scalar
    // without the point it asked for.
    std::memcpy(privateScalar, d, static_cast<size_t>(L));
    if (publicPoint) std::memcpy(publicPoint, xy, 2 * static_cast<size_t>(L));
  } else {
    explicit_bzero(privateScalar, static_cast<size_t>(L));
    if (publicPoint) explicit_bzero(publicPoint, 2 * static_cast<size_t>(L));
  }
  explicit_bzero(d, sizeof(d));
  return ok ? RC_OK : RC_GENERAL;
}

extern "C" int32_t eccGetPubKey_openssl(const char* curve, const uint8_t* privateScalar, uint8_t* publicPoint) {
  const EccCurveInfo* info = nullptr;
  int32_t rc = enter(curve, &info);
  if (rc != RC_OK) return rc;
  // The null tests come first because eccScalarValid reads the scalar. Zero or a value of n and
  // above is refused here, before a BIGNUM is made of it.
  if (!privateScalar || !publicPoint || !eccScalarValid(info, privateScalar)) return RC_BAD_ARGUMENT;
  const OpensslApi* a = api();
  int L = eccCurveSize(info);
  uint8_t xy[2 * kMaxSize];
  BIGNUM* d = a->BN_bin2bn(privateScalar, L, nullptr);
  bool ok = d && publicFromScalar(info, d, xy);
  a->BN_clear_free(d);
  if (ok) {
    std::memcpy(publicPoint, xy, 2 * static_cast<size_t>(L));
  } else {
    explicit_bzero(publicPoint, 2 * static_cast<size_t>(L));
  }
  return ok ? RC_OK : RC_GENERAL;
}

// The signature is r followed by s, each padded to the curve width and not DER encoded: 64 bytes
// for P-256, 96 for P-384, 132 for P-521. The digest is passed on as given and is not hashed here.
extern "C" int32_t eccSign_openssl(const char* curve, const uint8_t* privateScalar, const uint8_t* digest,
                                   int32_t digestLength, uint8_t* signature) {
  const EccCurveInfo* info = nullptr;
  int32_t rc = enter(curve, &info);
  if (rc != RC_OK) return rc;
  if (!privateScalar || !digest || digestLength <= 0 || !signature || !eccScalarValid(info, privateScalar)) {
    return RC_BAD_ARGUMENT;
  }
  const OpensslApi* a = api();
  int L = eccCurveSize(info);
  uint8_t rs[2 * kMaxSize];
  EC_KEY* key = a->EC_KEY_new_by_curve_name(info->nid);
  BIGNUM* d = a->BN_bin2bn(privateScalar, L, nullptr);
  // libcrypto keeps its own copy of the scalar, so d still has to be freed below. Signing needs
  // only the private half, so no public key is set.
  bool ok = key && d && a->EC_KEY_set_private_key(key, d) == 1;
  ECDSA_SIG* sig = ok ? a->ECDSA_do_sign(digest, digestLength, key) : nullptr;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) a->ECDSA_SIG_get0(sig, &r, &s);
  // r and s belong to sig and become invalid with ECDSA_SIG_free, so they are converted first. If
  // signing failed, the test of sig keeps the null r and s from being used.
  ok = sig && bnToFixed(r, rs, L) && bnToFixed(s, rs + L, L);
  if (sig) a->ECDSA_SIG_free(sig);
  a->BN_clear_free(d);
  if (key) a->EC_KEY_free(key);
  if (ok) {
    std::memcpy(signature, rs, 2 * static_cast<size_t>(L));
  } else {
    explicit_bzero(signature, 2 * static_cast<size_t>(L));
  }
  return ok ? RC_OK : RC_GENERAL;
}

// The shared secret is the raw X coordinate at curve width, with no hash or key derivation
// applied. peerPoint is X then Y without a leading format byte.
extern "C" int32_t ecdh_openssl(const char* curve, const uint8_t* privateScalar, const uint8_t* peerPoint,
                                uint8_t* sharedSecret) {
  const EccCurveInfo* info = nullptr;
  int32_t rc = enter(curve, &info);
  if (rc != RC_OK) return rc;
  // An off-curve peer point would leak the scalar (invalid-curve attack): refused before libcrypto.
  if (!privateScalar || !peerPoint || !sharedSecret || !eccScalarValid(info, privateScalar) ||
      !eccPointOnCurve(info, peerPoint)) {
    return RC_BAD_ARGUMENT;
  }
  const OpensslApi* a = api();
  int L = eccCurveSize(info);
  uint8_t secret[kMaxSize];
  EC_KEY* key = a->EC_KEY_new_by_curve_name(info->nid);
  // The group belongs to key, so it is not freed here, and key must outlive the peer point's use
  // of it.
  const EC_GROUP* group = key ? a->EC_KEY_get0_group(key) : nullptr;
  EC_POINT* peer = group ? a->EC_POINT_new(group) : nullptr;
  BIGNUM* x = a->BN_bin2bn(peerPoint, L, nullptr);
  BIGNUM* y = a->BN_bin2bn(peerPoint + L, L, nullptr);
  BIGNUM* d = a->BN_bin2bn(privateScalar, L, nullptr);
  // The null last argument of ECDH_compute_key asks for the plain coordinate. Its return value is
  // a byte count, so it must equal L: 66 for P-521, leading zeros included.
  bool ok = peer && x && y && d && a->EC_POINT_set_affine_coordinates_GFp(group, peer, x, y, nullptr) == 1 &&
            a->EC_KEY_set_private_key(key, d) == 1 &&
            a->ECDH_compute_key(secret, static_cast<size_t>(L), peer, key, nullptr) == L;
  a->BN_clear_free(x);
  a->BN_clear_free(y);
  a->BN_clear_free(d);
  if (peer) a->EC_POINT_free(peer);
  if (key) a->EC_KEY_free(key);
  if (ok) {
    std::memcpy(sharedSecret, secret, static_cast<size_t>(L));
  } else {
    explicit_bzero(sharedSecret, static_cast<size_t>(L));
  }
  // Wiped on both paths, after the copy, since the local buffer may hold the secret even when the
  // call is reported as failed.
  explicit_bzero(secret, sizeof(secret));
  return ok ? RC_OK : RC_GENERAL;
}
