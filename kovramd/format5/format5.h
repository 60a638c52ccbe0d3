// The on-card object format: the routines that the token layers call.
#pragma once
#include <cstdint>

#include "token/token_context.h"

struct AttrNode;

// 0, or 0xE1 for a token whose token-information file (6666/5000/000A) is not of version 5; while the
// user is logged in (either applet) 0 without reading.
int32_t format5CheckValidFormat(TokenContext* context);
// Byte 1 of 000A is readable and non-zero.
bool format5IsSecureFormat(TokenContext* context);
// Byte 2 of 000A when readable and at most 8, else -1.
int32_t format5GetColor(TokenContext* context);
// True for an RSA key (0x3000-0x3FFF) that lives on the companion applet.
bool format5RsaKeyOnSecondApplet(TokenContext* context, uint32_t handle);
// Raw RSA and ECDSA with a key; *outLength is the output's capacity in (the caller's out length) and
// its length out.
int32_t format5ExecRsaRaw(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                          int32_t* outLength);
int32_t format5ExecECDSA(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                         int32_t* outLength);

// ---- the on-card tree ----
struct CardPath;
struct AttrTemplate;
struct PkcsObject;
struct ToolListNode;

// The fixed paths, filled once by format5InitPaths (process attach).
enum Format5PathId : int32_t {
  F5P_ROOT,          // 6666
  F5P_SO_PIN_INFO,   // 6666/000F
  F5P_PLACEHOLDER,   // 6666/5001
  F5P_TOKEN_DF,      // 6666/5000
  F5P_USER_PIN_INFO, // 6666/5000/000F
  F5P_OBJECTS,       // 6666/5000/0220
  F5P_LABEL,         // 0002
  F5P_PIN_POLICY,    // 0003
  F5P_PIN_HISTORY,   // 0004
  F5P_LAST_CHANGE,   // 0005
  F5P_MUST_CHANGE,   // 0006
  F5P_PRIVATE_CACHING,  // 0007
  F5P_DEFAULT_KEYS,  // 0008
  F5P_SECOND_AUTH,   // 0009
  F5P_TOKEN_INFO,    // 000A
  F5P_PKI_MAP,       // 000B
  F5P_ITERATIONS,    // 000D
  F5P_TRUSTED,       // 000E
  F5P_9347,
  F5P_9347_6464,
  F5P_9347_6F00,
  F5P_9347_6E00,
  F5P_9347_7071,
  F5P_9347_7072,
  F5P_CURVES,        // 0ECC
  F5P_CURVE_P256,    // 0ECC/0001
  F5P_CURVE_P384,    // 0ECC/0002
  F5P_C000,
  F5P_C000_0001,
  F5P_CARDMOD_ROOT,  // B000
  F5P_CARDCF,        // B000/0002
  F5P_DEVICE_KEYS,   // 666A
  F5P_COUNT
};
const CardPath* format5Path(Format5PathId id);

// Object kinds: the top four bits of an object id.
enum Format5ObjectKind : int32_t {
  F5K_DATA = 0,
  F5K_CERTIFICATE = 1,
  F5K_RSA_PUBLIC = 2,
  F5K_RSA_PRIVATE = 3,
  F5K_SECRET = 4,
  F5K_EC_PUBLIC = 5,
  F5K_EC_PRIVATE = 6,
  F5K_SECRET2 = 7,
};
inline int32_t format5KindOfId(uint32_t id) { return static_cast<int32_t>((id >> 12) & 0xF); }
// True for the kinds whose record is id/0001 of a DF.
bool format5IsDfKind(int32_t kind);
void format5ObjectPath(CardPath* path, uint16_t id);
void format5RecordPath(CardPath* path, uint16_t id);
// 0, 0x31 (directory full) or the error of listing the object directory.
int32_t format5NewObjectId(TokenContext* context, int32_t kind, uint16_t* id);
// Serials drawn while looking for a free id (tests replace it; null restores toolRandom).
typedef int (*Format5RandomHook)();
void format5SetRandomHook(Format5RandomHook hook);
void format5KindInfo(int32_t kind, int32_t* clazz, int32_t* keyType, int32_t* variant);
int32_t format5KindOf(int32_t clazz, int32_t keyType, int32_t variant);

// ---- object records ----
uint8_t format5OwnerAccess(int32_t kind, uint8_t value);
void format5SetPrivateAccess(int32_t isPrivate, uint8_t ac[10]);
bool format5IsPrivateAccess(const uint8_t ac[10]);
// Expands a record read from the card in a new block (toolFree): 0, 0x30 or 0x02.
int32_t format5ExpandRecord(int32_t kind, uint8_t** buffer, int32_t* length);
int32_t format5CreateRegularFile(TokenContext* context, uint16_t id, const AttrTemplate* tmpl);
// Encodes the record a template gives for `kind` without sending anything: 0, or the codec's refusal
// (0xD0 for a missing item).
int32_t format5CheckRecordTemplate(int32_t kind, const AttrTemplate* tmpl);
// Forgets what the caches hold under an object's DF (ids are reused): the object information of 0x31
// and 0x32, the RSA information of 0x31, the EC public key, and the free-memory data.
void format5ForgetObjectCache(TokenContext* context, uint16_t id);
// 1 private, 0 not; *result gets the failure of reading the file's information (0: none).
int32_t format5IsPrivate(TokenContext* context, uint16_t id, int32_t* result);
int32_t format5ReadAttr(TokenContext* context, uint16_t id, struct AttrNode* node);
int32_t format5WriteRegular(TokenContext* context, uint16_t id, const AttrTemplate* tmpl);
int32_t format5DelRegular(TokenContext* context, uint16_t id);
int32_t format5GetSize_Regular(TokenContext* context, uint16_t id, int32_t* size);
int32_t format5RecordLength(TokenContext* context, uint16_t id);
// 1 when the record file reads whole and expands, 0 when it reads whole and does not; a failed read is
// returned as it is (negative or a PKCS#11 value above 1).
int32_t format5RecordValid(TokenContext* context, uint16_t id);
int32_t format5GarbageCollection_Regular(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes);
uint32_t format5GarbageCollection(TokenContext* context, int32_t reclaim, int32_t* bytes);

// ---- logins (login.cpp) ----
struct Format5LoginKey;
struct ProtectedBuffer;
// 0, or `failure` for a PIN longer than 256 bytes (16 in Common Criteria mode) or of negative length.
int32_t format5PinLengthCheck(TokenContext* context, int32_t length, int32_t cc, int32_t failure);
int32_t format5LoginKeyInit(Format5LoginKey* key, int32_t alternate, int32_t admin, ProtectedBuffer* cached,
                            int32_t secure, int32_t cc, TokenContext* context);
int32_t format5LoginKeyInitEmpty(Format5LoginKey* key, int32_t alternate, int32_t admin, TokenContext* context);
// The current set from the role's cached secret; 0x101 without one.
int32_t format5LoginKeyFromCache(Format5LoginKey* key, int32_t admin, TokenContext* context);
void format5SoKeyFromPassphrase(const uint8_t* passphrase, int32_t length, uint8_t out[24]);
int32_t format5LoginKeyDerive(Format5LoginKey* key, const uint8_t* pin, int32_t length, int32_t iterations);
// The user's iteration count: 500 on applets reporting their flag bits, else 000D (999 when absent); a
// malformed 000D is 0x30, any other read failure is returned.
int32_t format5UserIterations(TokenContext* context, int32_t* iterations);
int32_t format5LoginKeyDeriveIter(Format5LoginKey* key, const uint8_t* pin, int32_t length);
int32_t format5LoginKeyLoad(Format5LoginKey* key, const uint8_t* pin, int32_t length);
int32_t format5DeriveHistoryKey(TokenContext* context, const uint8_t* pin, int32_t length, const uint8_t* salt,
                                uint8_t out[24]);
int32_t format5Derive2ndAuthKey(TokenContext* context, const uint8_t* pin, int32_t length, const uint8_t* salt,
                                uint8_t out[24]);
int32_t format5Des3Encrypt8(const uint8_t key[24], const uint8_t in[8], uint8_t out[8]);
int32_t format5GetChallenge(TokenContext* context, const CardPath* df, uint8_t out[8]);
int32_t format5ExternalAuth(Format5LoginKey* key, const uint8_t response[8], int32_t cache);
int32_t loginKey(Format5LoginKey* key);
int32_t format5LoginKeyCache(Format5LoginKey* key);
void format5LoginKeyForget(Format5LoginKey* key);
int32_t format5EnsureUserLogin(TokenContext* context);
int32_t format5EnsureSoLogin(TokenContext* context);
uint32_t format5EnsureUserLoginOp(TokenContext* context);  // TokenOps slot 34
uint32_t format5EnsureSoLoginOp(TokenContext* context);    // TokenOps slot 35
uint32_t format5LoginUser(TokenContext* context, const uint8_t* pin, int32_t length);
uint32_t format5LoginSo(TokenContext* context, const uint8_t* pin, int32_t length);
int32_t format5Logout(TokenContext* context);
int32_t format5LoginKeyStore(Format5LoginKey* key, const Format5LoginKey* other, int32_t randomise);
// Writes the key set into its objects without touching the salt on the card.
int32_t format5LoginKeyWriteOnly(Format5LoginKey* key, const Format5LoginKey* other);
int32_t format5LoginKeyRenew(Format5LoginKey* key, const Format5LoginKey* other, const uint8_t* pin,
                             int32_t length);
int32_t format5SetKeyChanging(Format5LoginKey* key, uint8_t flag);
int32_t format5GetKeyChanging(Format5LoginKey* key, uint8_t* flag);
int32_t format5ResumeKeyChange(Format5LoginKey* key, const uint8_t* pin, int32_t length);
// 1 exists, 0 not, else the failure of asking the card.
int32_t format5AnyPinExists(TokenContext* context);
int32_t format5UserPinExists(TokenContext* context);
int32_t format5SoPinExists(TokenContext* context);

// ---- PIN management (pin.cpp) ----
int32_t format5CreatePinObjects(TokenContext* context, int32_t fips, int32_t cc, int32_t rsm, int32_t admin,
                                int32_t retryCounter, const uint8_t* pin, int32_t length, int32_t iterations);
uint32_t format5InitPin(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter,
                        int32_t mustChange, const uint8_t* unblock, int32_t unblockLength);
int32_t format5InitUserPin(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter,
                           int32_t mustChange, const uint8_t* unblock, int32_t unblockLength);
uint32_t format5SetSoPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                         int32_t newLength);
uint32_t format5SetSoKey(TokenContext* context, const uint8_t* key);
uint32_t format5SetUserPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                           int32_t newLength, int32_t historySize);
int32_t format5ChangePinKeys(Format5LoginKey* current, Format5LoginKey* alternate, const uint8_t* oldPin,
                             int32_t oldLength, const uint8_t* newPin, int32_t newLength, int32_t historySize);
uint32_t format5LoginSoKey(TokenContext* context, const uint8_t* response);
uint32_t format5CheckPinHistory(TokenContext* context, const uint8_t* pin, int32_t length, int32_t historySize);
int32_t format5UpdateUserPinHistory(TokenContext* context, const uint8_t* salt, const uint8_t* historyKey,
                                    int32_t historySize);
uint32_t format5SetMustChangePassword(TokenContext* context);
int32_t format5SetMustChange(TokenContext* context, int32_t flag);
bool format5MustChangePin(TokenContext* context);
bool format5UserPinLow(TokenContext* context);
bool format5HasPinPolicy(TokenContext* context);
uint32_t format5Login2ndAuthPin(TokenContext* context, uint32_t id, const uint8_t* pin, int32_t length);
int32_t login2ndAuthKey(TokenContext* context, uint16_t id, const uint8_t* key);
int32_t format5Relogin2ndAuth(TokenContext* context, uint16_t id);
int32_t format5Create2ndAuthKey(TokenContext* context, uint16_t id, const uint8_t* pin, int32_t length);
uint32_t format5UnlockGetChallenge(TokenContext* context, uint8_t* buffer, int32_t* length);
uint32_t format5UnlockComplete(TokenContext* context, const uint8_t* response, int32_t responseLength,
                               const uint8_t* pin, int32_t pinLength, int32_t retryCounter, int32_t mustChange);
// The unblock data of a Common Criteria response: byte i = response[8 + i] XOR (challenge || response[0..7])[i].
int32_t format5UnmaskUnblock(const uint8_t challenge[8], const uint8_t* response, int32_t length, uint8_t out[16]);

// ---- certificates (cert.cpp) ----
int32_t format5CreateCert(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle);
int32_t format5ReadCertAttr(TokenContext* context, uint16_t id, struct AttrNode* node);
// CKA_TRUSTED alone changes the trust; with any other attribute beside it 0xD1, nothing written.
int32_t format5WriteCert(TokenContext* context, uint16_t id, AttrTemplate* tmpl);
// RC_ACCESS_DENIED before any delete for a certificate that may not be destroyed.
int32_t format5DelCert(TokenContext* context, uint16_t id);
int32_t format5GetSize_Cert(TokenContext* context, uint16_t id, int32_t* size);
int32_t format5GarbageCollection_Cert(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes);
// id/0002, the value file.
void format5CertFilePath(CardPath* path, uint16_t id);
// The value in a new block (toolFree; none for an empty file), after the user login when it is private.
int32_t format5ReadCertValue(TokenContext* context, uint16_t id, uint8_t** out, int32_t* length);
int32_t format5CertHash(TokenContext* context, uint16_t id, uint8_t out[20]);
// The whole trusted list in a new block (an absent file is the empty list).
int32_t format5ReadTrustedList(TokenContext* context, uint8_t** list, int32_t* length);
// *offset: the digest's entry or -1; 0x20 for a list whose length is not a multiple of 20.
int32_t format5FindTrusted(TokenContext* context, const uint8_t digest[20], int32_t* offset);
int32_t format5SetTrusted(TokenContext* context, const uint8_t digest[20], int32_t trusted);

// ---- RSA private keys (rsa_key.cpp) ----
struct KvjRsaKeyInfo;
int32_t format5CreateRsaPrvKey(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle);
// TokenOps slot 43.
uint32_t format5GenRsaKeyPair(TokenContext* context, int32_t bits, AttrTemplate* tmpl, uint32_t exponent,
                              uint32_t* handle);
int32_t format5ReadRsaPrvKeyAttr(TokenContext* context, uint16_t id, struct AttrNode* node);
// KVCKA_USAGE_COUNTER alone sets the counter; with any other attribute beside it 0xD1, nothing written.
int32_t format5WriteRsaObject(TokenContext* context, uint16_t id, AttrTemplate* tmpl);
int32_t format5DelRsaPrvKey(TokenContext* context, uint16_t id, const uint8_t* pin, int32_t pinLength);
int32_t format5GetSize_RsaPrvKey(TokenContext* context, uint16_t id, int32_t* size);
int32_t format5GarbageCollection_RsaPrvKey(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes);
// Common Criteria tokens: the companion applet's key directories that hold a key no RSA key record names
// (a torn import or generation); counted into `bytes` (the key's size), deactivated when reclaiming. An
// unreadable record ends it before anything changes.
int32_t format5GarbageCollection_CompanionDirs(TokenContext* context, int32_t reclaim, int32_t* bytes);
// TokenOps slot 72: 0 when the key's record exists, else the file system's error.
uint32_t format5CheckBrokenPrvKey(TokenContext* context, uint32_t handle);
// One boolean attribute of a key: *value, or the failure of reading it.
int32_t format5RsaKeyAttrFlag(TokenContext* context, uint16_t id, uint32_t type, bool* value);
// The boolean value of one attribute, false on any failure.
bool format5RsaKeyAttrBool(TokenContext* context, uint16_t id, uint32_t type);
// The placement rule of a private key: 1 when it goes to the companion applet.
int32_t format5RsaKeyToCompanion(TokenContext* context, const AttrTemplate* tmpl, int32_t bits);
int32_t format5CreateRsaKeyDir(TokenContext* context, uint8_t use, int32_t secureImport, uint16_t* id);
int32_t format5LockRsaKeyAccess(TokenContext* context, uint16_t id);

// ---- secret keys (secret_key.cpp) ----
int32_t format5GarbageCollection_SecKeySensitive(TokenContext* context, uint16_t id, int32_t reclaim,
                                                 int32_t* bytes);

// ---- EC private keys and curve files (ecc_key.cpp) ----
// The curve file of P-256 or P-384, null for any other curve text.
const CardPath* format5CurvePath(const char* curve);
// With `create`, makes 0ECC and the curve file when the card says they are missing; then the file must
// hold exactly the curve's parameters: 0, 0x30, 0x13 for another curve, or a file-system error.
int32_t ensureCurveFile(TokenContext* context, const char* curve, int32_t create);
// TokenOps slot 44.
uint32_t format5GenEccKeyPair(TokenContext* context, const char* curve, AttrTemplate* tmpl, uint32_t* handle);
// Import, from format5CreateObject.
int32_t format5CreateEccPrvKey(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle);
int32_t format5ReadEccPrvKeyAttr(TokenContext* context, uint16_t id, struct AttrNode* node);
// CKA_EC_POINT from key object 0x31: the card's point must be 2L bytes of the record's curve, else 0x30.
int32_t format5ReadEccPoint(TokenContext* context, uint16_t id, struct AttrNode* node);
// The record's curve (P-256 or P-384, one of crypto/der.h's texts); 0x13 for any other.
int32_t format5EccKeyCurve(TokenContext* context, uint16_t id, const char** curve);
// CKA_ALWAYS_AUTHENTICATE of the key's record, with the result of reading it.
int32_t format5KeyNeedsAuth(TokenContext* context, uint16_t id, int32_t* needs);
// TokenOps slot 47: the peer point (X then Y) of the key's curve; the secret (L bytes) into `out`.
uint32_t format5ExecECDH(TokenContext* context, uint32_t handle, const char* curve, const uint8_t* point,
                         int32_t pointLength, uint8_t* out);
int32_t format5DelEccPrvKey(TokenContext* context, uint16_t id);
int32_t format5GarbageCollection_EccPrvKey(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes);
// A new kind-6 id and its DF (`g`: the user's condition, 0x11, or 0x00 without PINs).
int32_t format5CreateEccKeyDir(TokenContext* context, int32_t secureImport, uint8_t g, uint16_t* id);

// Retry counter (maximum when `maximum`) of the user or administrator PIN: -1 without that PIN, 0 when
// it cannot be read.
int32_t format5GetRetry(TokenContext* context, int32_t admin, int32_t maximum);
int32_t format5GetUserPinAge(TokenContext* context);

// ---- token features and object dispatch ----
// TokenOps slots 16 and 37-42.
uint32_t format5GetTokenFlag(TokenContext* context, uint32_t flag, uint32_t* value);
uint32_t format5DestroyObject(TokenContext* context, uint32_t handle, const uint8_t* pin, int32_t pinLength);
uint32_t format5ReadObjectAttrs(TokenContext* context, uint32_t handle, AttrTemplate* tmpl);
uint32_t format5GetObjectSize(TokenContext* context, uint32_t handle, int32_t* size);
// Appends the handles found (value list) to `list`.
uint32_t format5FindObjects(TokenContext* context, const AttrTemplate* find, ToolListNode* list);
uint32_t format5CreateObject(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle);
uint32_t format5WriteObject(TokenContext* context, uint32_t handle, AttrTemplate* tmpl, PkcsObject* object);

// Pseudo-object handles.
enum : uint32_t {
  F5H_TOKEN_INFO = 0x200000,
  F5H_PIN_POLICY = 0x210000,
  F5H_PBA = 0x220000,
  F5H_PRIVATE_CACHING = 0x230000,
  F5H_SECOND_AUTH = 0x240000,
  F5H_DEFAULT_KEYS = 0x270000,
  F5H_PARTITIONS = 0x280000,
};

int32_t format5ListRegularObj(TokenContext* context, int32_t kind, ToolListNode* list);
int32_t format5ReadTokenObjAttr(TokenContext* context, struct AttrNode* node);

// The PIN policy in memory (file form: u16 fields big-endian).
struct Format5PinPolicy {
  uint16_t minAge;
  uint16_t maxAge;
  uint16_t warnPeriod;
  uint8_t minLength;
  uint8_t historySize;
  uint8_t flags;
  uint8_t maxRepeated;
  uint8_t numbers;
  uint8_t special;
  uint8_t upperCase;
  uint8_t lowerCase;
  int32_t length;  // 9 or 14 as read from the card
};
void format5ParsePinPolicy(const uint8_t* bytes, int32_t length, Format5PinPolicy* policy);
void format5ApplyPinPolicy(const AttrTemplate* tmpl, Format5PinPolicy* policy);
// Writes policy->length bytes (9 or 14).
void format5SerializePinPolicy(const Format5PinPolicy* policy, uint8_t out[14]);
int32_t format5ReadPinPolicy(TokenContext* context, Format5PinPolicy* policy);
int32_t format5WritePinPolicy(TokenContext* context, const Format5PinPolicy* policy);
// The 30-byte initial content of 0003 from a format template.
void format5BuildPinPolicy(const AttrTemplate* tmpl, uint8_t out[30]);
// The write condition of 0003 (0xFF when it is missing): 0 or the failure of reading it.
int32_t format5PinPolicyOwner(TokenContext* context, uint8_t* condition);
int32_t format5ReadPQAttr(TokenContext* context, struct AttrNode* node);
int32_t format5WritePQ(TokenContext* context, const AttrTemplate* tmpl);
int32_t format5ReadCapiAttr(TokenContext* context, struct AttrNode* node);
int32_t format5WriteCapi(TokenContext* context, const AttrTemplate* tmpl);
// The container name of RSA private key `id`, at most 256 bytes; empty for 0 or an id that names no RSA
// private key of the object directory.
int32_t getKeyContainer(TokenContext* context, uint16_t id, uint8_t* buffer, int32_t* length);
int32_t storeDefaultKeyContainer(TokenContext* context, int32_t offset, struct AttrNode* node);
int32_t writeDefaultKeyContainer(TokenContext* context, int32_t offset, const uint8_t* name, int32_t length);
// Zeroes every slot of 0008 naming `id`, in one command (before the key is deleted).
int32_t format5ClearDefaultKeyContainer(TokenContext* context, uint16_t id);
int32_t format5Get2ndAuthMode(TokenContext* context);
bool format5Is2ndAuthMode(TokenContext* context);
// The label of 0002 (at most 32 bytes, up to the first zero): its length, 0 when unreadable.
int32_t format5ReadLabel(TokenContext* context, uint8_t out[32]);
int32_t format5WriteLabel(TokenContext* context, const uint8_t* label, int32_t length);
uint16_t format5ReadPkiVersion(TokenContext* context);
bool format5IsCcMode(TokenContext* context);
