// Token format and initialisation: the format request, the options a format runs with, the capability
// record, the routines of TokenOps slots 24 and 25, the Format5 tree a format creates, and the machine
// values (factory secrets) a format reads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pkcs11/attr.h"
#include "token/token_context.h"

// The caller's format request. A node is the caller's when its mark is set (tmplIsSet); nodes an object
// layer added with a default (mark 0) count as not given. The routines never write it.
struct FormatTemplate {
  AttrTemplate tokenObject;     // CKA_LABEL, KVCKA_ONE_FACTOR, KVCKA_FIPS, KVCKA_CC, KVCKA_RSM, ...
  AttrTemplate reserved;        // not used by the format
  AttrTemplate pinPolicy;       // the policy file's attributes, CKA_MODIFIABLE, KVCKA_OWNER
  AttrTemplate secondAuth;      // KVCKA_2NDAUTH_CREATE, CKA_MODIFIABLE, KVCKA_OWNER
  AttrTemplate privateCaching;  // KVCKA_CACHE_PRIVATE, CKA_MODIFIABLE, KVCKA_OWNER
  AttrTemplate currentKey;      // CKA_VALUE: the 16-byte start key now on the token
  AttrTemplate newKey;          // CKA_VALUE: the new 16-byte start key
  AttrTemplate deviceKey;       // CKA_KEY_TYPE when a device certificate is to be made
  uint32_t inheritSettings;
  uint32_t rsmOff;              // forces KVCKA_RSM to 0
  uint32_t userMustChange;
  const uint8_t* userPin;       // up to 256 bytes
  int32_t userPinLength;
  uint8_t userRetry;
  const uint8_t* soPin;         // the administrator pass phrase, up to 256 bytes
  int32_t soPinLength;
  uint8_t soRetry;
  KvjProgressCallback progressCallback;
  void* progressContext;
};

// Built by kvjInitToken for one format, wiped at its end.
struct FormatOptions {
  uint8_t clearFirst;       // GET DATA 0x16: ERASE FILES before FORMAT
  uint8_t reserved0;
  uint16_t counters[2];     // the cardcf freshness counters, each plus one
  uint8_t hidToken;         // feature bit 14
  uint8_t companionApplet;  // configuration item 0x11 non-zero
  uint8_t keepDeviceKeys;   // 666A exists: WIPE instead of FORMAT
  uint8_t openRootFirst;    // 6666's conditions are reset before the WIPE
  uint8_t vendorOtpApplet;  // the applet reports its flag bits
  uint8_t rootAbsent;       // with keepDeviceKeys: 6666 is gone already (a torn WIPE), nothing to wipe
  uint8_t reserved1[20];
};
static_assert(sizeof(FormatOptions) == 32, "FormatOptions layout");
static_assert(offsetof(FormatOptions, counters) == 2 && offsetof(FormatOptions, hidToken) == 6 &&
                  offsetof(FormatOptions, vendorOtpApplet) == 10,
              "FormatOptions offsets");

// Capability and request record of kvjGetFormatCaps: one byte per choice, 0 not offered, 1 offered, 2
// required.
struct FormatCaps {
  uint8_t bytes[21];
};
static_assert(sizeof(FormatCaps) == 21, "FormatCaps layout");
enum : int32_t {
  FCAP_FORMAT = 0, FCAP_1 = 1, FCAP_ADMIN_PIN = 2, FCAP_USER_PIN = 3, FCAP_FIPS = 5, FCAP_HMAC_SHA1 = 6,
  FCAP_RSA_2048 = 7, FCAP_11 = 11, FCAP_12 = 12, FCAP_13 = 13, FCAP_14 = 14, FCAP_17 = 17, FCAP_CC = 18,
  FCAP_RSM = 19, FCAP_20 = 20, FCAP_COUNT = 21
};

// kvjInitTokenEx flags: stop after the dry run (its totals in probeBytes and probeCommands; the card is
// not changed).
enum : uint32_t { KVJ_FORMAT_DRY_RUN_ONLY = 0x1 };

// TokenOps slot 25: kvjInitTokenEx with flags 0.
uint32_t kvjInitToken(TokenContext* context, const FormatTemplate* format);
uint32_t kvjInitTokenEx(TokenContext* context, const FormatTemplate* format, uint32_t flags);
// TokenOps slot 24.
uint32_t kvjGetFormatCaps(TokenContext* context, const uint8_t* request, uint8_t* caps);
// AES-128-ECB under the start key over blocks of 0x00, 0x01 and 0x02: the 48-byte administration key.
int32_t kvjExpandStartKey(const uint8_t startKey[16], uint8_t out[48]);

// ---- the parts of a format (format_init.cpp, format5_layout.cpp) ----
// The request as the format reads it: private copies of the caller's templates holding only the
// caller's nodes, with the values the rules chose written in; freed and wiped by formatRequestFree.
struct FormatRequest {
  FormatTemplate t;
  int32_t oneFactor, fips, cc, rsm, hmac, rsa2048, iterations;
  int32_t secondAuth;   // KVCKA_2NDAUTH_CREATE
  int32_t soGiven, userGiven;
  int32_t keyChange;    // a current or new key is given and they differ
};
int32_t formatRequestInit(FormatRequest* request, const FormatTemplate* format);
void formatRequestFree(FormatRequest* request);
// The rules: 0, 0xD1, 0x30, 0x54 or 0x13 (the bounds of the values), nothing sent but reads.
int32_t kvjCheckFormatRules(TokenContext* context, FormatRequest* request, const FormatOptions* options);
// One pass (dryRun: count only).
int32_t kvjFormatToken(TokenContext* context, const FormatOptions* options, FormatRequest* request,
                       int32_t dryRun);
// The Format5 tree but its token-information file (steps 1-14, 16 and 17); the pass writes 000A last.
int32_t format5CreateLayout(TokenContext* context, const FormatOptions* options, const FormatRequest* request);
// 6666/5000/000A, the mark of a finished format.
int32_t format5CreateTokenInfo(TokenContext* context, const FormatRequest* request);
// A transparent file in `df` with read 0x00 and write and kind 5 = `writeValue`.
int32_t format5CreateFileInDir(TokenContext* context, const CardPath* df, uint16_t id, const uint8_t* content,
                               int32_t size, uint8_t writeValue);
// The write rule of a feature template: 0xFF unless CKA_MODIFIABLE is true, then 0x11 when KVCKA_OWNER is
// true, else 0x21.
uint8_t formatOwnerRule(const AttrTemplate* tmpl);
// True when the template holds the attribute with a value.
bool formatGiven(const AttrTemplate* tmpl, uint32_t type);
uint32_t formatUlong(const AttrTemplate* tmpl, uint32_t type, uint32_t fallback);

// ---- machine values (format_config.cpp) ----
// HKEY_LOCAL_MACHINE\SOFTWARE\ORVANTA\AUTHENTICATION\Nexo\Format: the tokens' factory values, read for
// each format, wiped after use, logged only as sensitive buffers.
enum FormatSecret : int32_t {
  FMT_DEFAULT_ADMIN_KEY,    // "DefaultAdminKey", REG_BINARY, 48 bytes
  FMT_COMPANION_ADMIN_PIN,  // "CompanionAdminPin", REG_BINARY, 16 bytes
  FMT_CLEARING_PIN,         // "ClearingPin", REG_SZ, 5 characters
  FMT_CLEARING_PIN_HID,     // "ClearingPinHid", REG_SZ, 8 characters
  FMT_SIM_DEFAULT_PIN,      // "SimDefaultPin", REG_SZ, 1 to 256 characters
};
// The value into `out` (capacity 256) and its length: 0, or RC_NOT_FOUND when it is absent or not of its
// type and length.
int32_t formatConfigRead(FormatSecret which, uint8_t out[256], int32_t* length);
// The key path and value name (for messages and tests).
const char* formatConfigKey();
const char* formatConfigName(FormatSecret which);
